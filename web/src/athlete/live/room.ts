// Joining the phone's live room as an observer: figures over a data connection, voice over a media
// call. Same signalling logic as the phone link.
import { createPeerJs, peerErrorType, type CreatePeer, type DataConnLike, type MediaCallLike, type PeerLike } from '../sync/peer'
import { normalizeSyncCode } from '../sync/receiver'
import { gpsPairs, sanitizeRoomStats, type RoomStats } from './stats'

export const ROOM_PEER_PREFIX = 'qvroom-'
export const LIVE_ERRORS = Object.freeze({ MIC_DENIED: 'MIC_DENIED', MIC_UNAVAILABLE: 'MIC_UNAVAILABLE' } as const)
export type LiveError = (typeof LIVE_ERRORS)[keyof typeof LIVE_ERRORS]
export type RoomPhase = 'idle' | 'connecting' | 'waiting' | 'live' | 'ended' | 'error'

export interface LiveRoomOptions {
  createPeer?: CreatePeer
  legacyFallback?: boolean
  getMic?: () => Promise<MediaStream>
  nickname?: string
  retryWindowMs?: number
  retryBackoffMs?: number
  onPhase?: (phase: RoomPhase) => void
  onHello?: (from: { actorId: string | null; nickname: string | null }) => void
  onStats?: (stats: RoomStats) => void
  onGpsSnapshot?: (points: [number, number][]) => void
  onPeerPause?: (paused: boolean) => void
  onPeerEnd?: () => void
  onVoice?: (talking: boolean) => void
  onRemoteAudio?: (stream: MediaStream) => void
  onMic?: (state: { active: boolean; muted: boolean; error: LiveError | null }) => void
}

export interface LiveRoom {
  connect(code: string): Promise<void>
  leave(): void
  toggleMic(): boolean
}

const ACTOR_ALPHABET = 'abcdefghijklmnopqrstuvwxyz0123456789'

/** "coach-" and 8 random characters. */
export function newActorId(random: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
  return 'coach-' + Array.from(random(8), (b) => ACTOR_ALPHABET[b % 36]).join('')
}

const defaultMic = () => navigator.mediaDevices.getUserMedia({ audio: true, video: false })

export function createLiveRoom(options: LiveRoomOptions = {}): LiveRoom {
  const createPeer = options.createPeer ?? createPeerJs
  const allowFallback = options.legacyFallback ?? options.createPeer === undefined
  const retryWindowMs = options.retryWindowMs ?? 0
  const backoffMs = options.retryBackoffMs ?? 3000
  const getMic = options.getMic ?? defaultMic
  const nickname = String(options.nickname ?? 'Coach').slice(0, 32)
  const actorId = newActorId()

  let peer: PeerLike | null = null
  let conn: DataConnLike | null = null
  /** The connection once open: the only one messages are sent on. */
  let live: DataConnLike | null = null
  let call: MediaCallLike | null = null
  let incoming: MediaCallLike | null = null
  let mic: MediaStream | null = null
  let muted = false
  let retry: ReturnType<typeof setTimeout> | null = null
  let over = false
  let roomId = ''

  const phase = (p: RoomPhase) => options.onPhase?.(p)

  function teardown(): void {
    over = true
    if (retry !== null) clearTimeout(retry)
    retry = null
    for (const c of [call, incoming]) {
      try {
        c?.close()
      } catch {
        /* closed */
      }
    }
    call = null
    incoming = null
    for (const t of mic?.getTracks() ?? []) t.stop()
    mic = null
    const c = conn
    const p = peer
    conn = null
    live = null
    peer = null
    try {
      c?.close()
    } catch {
      /* closed */
    }
    try {
      p?.destroy()
    } catch {
      /* destroyed */
    }
  }

  function end(): void {
    if (over) return
    teardown()
    phase('ended')
    options.onPeerEnd?.()
  }

  function error(): void {
    if (over) return
    teardown()
    phase('error')
  }

  async function startVoice(p: PeerLike): Promise<void> {
    let stream: MediaStream
    try {
      stream = await getMic()
    } catch (e) {
      const denied = typeof e === 'object' && e !== null && (e as { name?: string }).name === 'NotAllowedError'
      options.onMic?.({ active: false, muted: false, error: denied ? 'MIC_DENIED' : 'MIC_UNAVAILABLE' })
      return
    }
    if (over || peer !== p) {
      for (const t of stream.getTracks()) t.stop()
      return
    }
    mic = stream
    muted = false
    try {
      call = p.call?.(roomId, stream) ?? null
    } catch {
      call = null
    }
    options.onMic?.({ active: true, muted: false, error: null })
  }

  function onMessage(msg: unknown): void {
    if (typeof msg !== 'object' || msg === null) return
    const m = msg as Record<string, unknown>
    switch (m.type) {
      case 'roomHello': {
        const from = typeof m.from === 'object' && m.from !== null ? (m.from as Record<string, unknown>) : {}
        options.onHello?.({
          actorId: typeof from.actorId === 'string' ? from.actorId.slice(0, 64) : null,
          nickname: typeof from.nickname === 'string' ? from.nickname.slice(0, 32) : null,
        })
        return
      }
      case 'roomStats':
        options.onStats?.(sanitizeRoomStats(m.payload))
        return
      case 'roomGpsSnapshot':
        options.onGpsSnapshot?.(gpsPairs(m.points))
        return
      case 'roomPeerPause':
        options.onPeerPause?.(m.paused === true)
        return
      case 'roomVoice': {
        const payload = typeof m.payload === 'object' && m.payload !== null ? (m.payload as { state?: unknown }) : {}
        options.onVoice?.(payload.state === 'on')
        return
      }
      case 'roomPeerStop':
      case 'roomBye':
        end()
        return
      default:
    }
  }

  function openConnection(): void {
    const p = peer
    if (!p || over) return
    let c: DataConnLike
    try {
      c = p.connect(roomId)
    } catch {
      return error()
    }
    conn = c
    c.on('open', () => {
      if (over || conn !== c) return
      live = c
      phase('live')
      try {
        c.send({ type: 'roomHello', from: { actorId, nickname }, client: 'dashboard', role: 'observer' })
      } catch {
        return end()
      }
      void startVoice(p)
    })
    c.on('data', (d: unknown) => {
      if (conn === c && !over) onMessage(d)
    })
    c.on('close', () => {
      if (conn === c) end()
    })
  }

  return {
    async connect(rawCode: string): Promise<void> {
      roomId = ROOM_PEER_PREFIX + normalizeSyncCode(rawCode)
      phase('connecting')
      const deadline = Date.now() + retryWindowMs
      let legacy = false
      let fallbackTried = false
      const startPeer = async (): Promise<void> => {
        let p: PeerLike
        try {
          p = await createPeer({ legacy })
        } catch {
          return error()
        }
        if (over) {
          p.destroy()
          return
        }
        peer = p
        p.on('open', () => {
          if (peer === p) openConnection()
        })
        // Voice from the phone: only the room's own peer is answered.
        p.on('call', (incomingCall: MediaCallLike) => {
          if (over || peer !== p || incomingCall.peer !== roomId) {
            try {
              incomingCall.close()
            } catch {
              /* closed */
            }
            return
          }
          incoming?.close()
          incoming = incomingCall
          incomingCall.on('stream', (s: MediaStream) => options.onRemoteAudio?.(s))
          incomingCall.answer()
        })
        p.on('error', (err: unknown) => {
          if (peer !== p || over) return
          if (peerErrorType(err) !== 'peer-unavailable') return error()
          conn = null
          if (allowFallback && !fallbackTried) {
            fallbackTried = true
            legacy = !legacy
            peer = null
            p.destroy()
            void startPeer()
            return
          }
          fallbackTried = false
          if (retryWindowMs > 0 && Date.now() < deadline) {
            phase('waiting')
            retry = setTimeout(() => {
              retry = null
              openConnection()
            }, backoffMs)
            return
          }
          error()
        })
        if (p.open) openConnection()
      }
      await startPeer()
    },
    leave(): void {
      if (over) return
      try {
        live?.send({ type: 'roomBye' })
      } catch {
        /* gone */
      }
      end()
    },
    toggleMic(): boolean {
      if (!mic) return muted
      muted = !muted
      for (const t of mic.getAudioTracks()) t.enabled = !muted
      try {
        live?.send({ type: 'roomVoice', payload: { state: muted ? 'off' : 'on' } })
      } catch {
        /* gone */
      }
      options.onMic?.({ active: true, muted, error: null })
      return muted
    },
  }
}
