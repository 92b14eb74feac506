// The peer transport of the phone link and the live room: PeerJS with the configured signalling
// and ICE servers, behind a small interface so that tests hand in their own peers.
import { loadNetConfig, peerOptions } from '../net'

export interface PeerEvents {
  on(event: string, handler: (...args: any[]) => void): unknown
  off?(event: string, handler?: (...args: any[]) => void): unknown
}

export interface DataConnLike extends PeerEvents {
  send(message: unknown): unknown
  close(options?: { flush?: boolean }): void
  open?: boolean
}

export interface MediaCallLike extends PeerEvents {
  peer?: string
  answer(stream?: MediaStream): void
  close(): void
}

export interface PeerLike extends PeerEvents {
  open?: boolean
  connect(id: string, options?: Record<string, unknown>): DataConnLike
  call?(id: string, stream: MediaStream): MediaCallLike
  destroy(): void
}

export type CreatePeer = (options: { legacy: boolean }) => PeerLike | Promise<PeerLike>

/** True when this web view can open peer connections (WebRTC). */
export function hasWebRtc(): boolean {
  return typeof globalThis.RTCPeerConnection === 'function'
}

/** A PeerJS peer on our signalling server, or on the library's public one (`legacy`). */
export const createPeerJs: CreatePeer = async ({ legacy }) => {
  const [{ Peer }, config] = await Promise.all([import('peerjs'), loadNetConfig()])
  return new Peer(peerOptions(config, legacy)) as unknown as PeerLike
}

/** The error type PeerJS reports on a peer, or undefined. */
export function peerErrorType(err: unknown): string | undefined {
  return typeof err === 'object' && err !== null ? ((err as { type?: unknown }).type as string | undefined) : undefined
}
