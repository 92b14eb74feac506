// Test peers standing in for PeerJS: a peer whose connections and calls the test drives by hand.
import type { CreatePeer, DataConnLike, MediaCallLike, PeerLike } from './peer'

type Handler = (...args: any[]) => void

class Emitter {
  private handlers = new Map<string, Handler[]>()
  on(event: string, h: Handler) {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), h])
    return this
  }
  off(event: string, h?: Handler) {
    this.handlers.set(event, h ? (this.handlers.get(event) ?? []).filter((x) => x !== h) : [])
    return this
  }
  emit(event: string, ...args: unknown[]) {
    for (const h of this.handlers.get(event) ?? []) h(...args)
  }
}

export class FakeConn extends Emitter implements DataConnLike {
  sent: any[] = []
  closed = false
  constructor(
    readonly peerId: string,
    readonly options: Record<string, unknown> | undefined,
  ) {
    super()
  }
  send(message: unknown) {
    if (this.closed) throw new Error('closed')
    this.sent.push(message)
  }
  close() {
    if (this.closed) return
    this.closed = true
    this.emit('close')
  }
  /** The phone's side: a message arrives. */
  deliver(message: unknown) {
    this.emit('data', message)
  }
}

export class FakeCall extends Emitter implements MediaCallLike {
  answered: MediaStream | undefined | null = null
  closed = false
  constructor(
    readonly peer: string,
    readonly stream?: MediaStream,
  ) {
    super()
  }
  answer(stream?: MediaStream) {
    this.answered = stream
  }
  close() {
    this.closed = true
  }
}

export class FakePeer extends Emitter implements PeerLike {
  conns: FakeConn[] = []
  calls: FakeCall[] = []
  destroyed = false
  constructor(readonly legacy: boolean) {
    super()
  }
  connect(id: string, options?: Record<string, unknown>) {
    const c = new FakeConn(id, options)
    this.conns.push(c)
    return c
  }
  call(id: string, stream: MediaStream) {
    const c = new FakeCall(id, stream)
    this.calls.push(c)
    return c
  }
  destroy() {
    this.destroyed = true
  }
  get lastConn() {
    return this.conns.at(-1)!
  }
}

/** A factory that records every peer it makes. */
export function fakePeers(): { create: CreatePeer; peers: FakePeer[] } {
  const peers: FakePeer[] = []
  return {
    peers,
    create: ({ legacy }) => {
      const p = new FakePeer(legacy)
      peers.push(p)
      return p
    },
  }
}
