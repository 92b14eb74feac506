// Receiving an athlete's vault from the phone app over a PeerJS data connection: hello, mode,
// meta, chunks, end; length and SHA-256 checked before the bytes are handed on.
import { sha256HexBytes } from '@/vault/hash'
import { createPeerJs, peerErrorType, type CreatePeer, type DataConnLike, type PeerLike } from './peer'

export const SYNC_ERRORS = Object.freeze({
  BAD_PROTO: 'BAD_PROTO',
  PROTOCOL: 'PROTOCOL',
  CHECKSUM: 'CHECKSUM',
  TOO_LARGE: 'TOO_LARGE',
  TIMEOUT: 'TIMEOUT',
  PEER_UNAVAILABLE: 'PEER_UNAVAILABLE',
  DISCONNECTED: 'DISCONNECTED',
  ABORTED: 'ABORTED',
  NO_VAULT: 'NO_VAULT',
} as const)
export type SyncErrorCode = (typeof SYNC_ERRORS)[keyof typeof SYNC_ERRORS]

export const MAX_VAULT_BYTES = 50 * 1024 * 1024
export const MAX_CHUNK_BYTES = 256 * 1024
export const IDLE_TIMEOUT_MS = 120_000
export const SYNC_PEER_PREFIX = 'qvsync-'

export class SyncError extends Error {
  readonly code: SyncErrorCode
  constructor(code: SyncErrorCode) {
    super(code)
    this.name = 'SyncError'
    this.code = code
  }
}

/** Upper case, A-Z and 0-9 only, at most 12 characters. */
export function normalizeSyncCode(text: unknown): string {
  return String(text ?? '')
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, '')
    .slice(0, 12)
}

export type SyncPhase = 'connecting' | 'hello' | 'meta' | 'receiving' | 'verifying' | 'done' | 'error'

export interface SyncMeta {
  totalBytes: number
  chunkCount: number
  sha256: string
  exportedAt: unknown
  entryCount: number | null
}

export interface SyncResult {
  bytes: Uint8Array
  meta: SyncMeta
}

export interface SyncReceiverOptions {
  appVersion?: string
  onPhase?: (phase: SyncPhase) => void
  onProgress?: (p: { doneBytes: number; totalBytes: number }) => void
  createPeer?: CreatePeer
  legacyFallback?: boolean
  idleTimeoutMs?: number
  retryWindowMs?: number
  retryBackoffMs?: number
}

export interface SyncReceiver {
  connect(code: string): Promise<SyncResult>
  abort(): void
}

/** Codes this side raises and tells the phone about. */
const TOLD = new Set<SyncErrorCode>(['TIMEOUT', 'PROTOCOL', 'TOO_LARGE', 'CHECKSUM', 'NO_VAULT', 'ABORTED'])

/** The bytes of a chunk: a byte array, a binary buffer or a view of one; null for anything else. */
function chunkBytes(data: unknown): Uint8Array | null {
  if (data instanceof Uint8Array) return data
  if (data instanceof ArrayBuffer) return new Uint8Array(data)
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
  if (Array.isArray(data) && data.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) return Uint8Array.from(data)
  return null
}

export function createSyncReceiver(options: SyncReceiverOptions = {}): SyncReceiver {
  const createPeer = options.createPeer ?? createPeerJs
  const allowFallback = options.legacyFallback ?? options.createPeer === undefined
  const idleMs = options.idleTimeoutMs ?? IDLE_TIMEOUT_MS
  const retryWindowMs = options.retryWindowMs ?? 0
  const backoffMs = options.retryBackoffMs ?? 3000
  const appVersion = String(options.appVersion ?? '').slice(0, 32)

  let peer: PeerLike | null = null
  let conn: DataConnLike | null = null
  let idle: ReturnType<typeof setTimeout> | null = null
  let retry: ReturnType<typeof setTimeout> | null = null
  let settled = false
  let started = false
  let state: 'connecting' | 'hello' | 'meta' | 'receiving' | 'verifying' | 'done' = 'connecting'
  let meta: SyncMeta | null = null
  let chunks: Uint8Array[] = []
  let received = 0
  let expectSeq = 0
  let resolveFn: (r: SyncResult) => void = () => {}
  let rejectFn: (e: SyncError) => void = () => {}

  const phase = (p: SyncPhase) => options.onPhase?.(p)

  function stopIdle(): void {
    if (idle !== null) clearTimeout(idle)
    idle = null
  }
  function restartIdle(): void {
    stopIdle()
    idle = setTimeout(() => fail('TIMEOUT'), idleMs)
  }

  function teardown(): void {
    stopIdle()
    if (retry !== null) clearTimeout(retry)
    retry = null
    const c = conn
    const p = peer
    conn = null
    peer = null
    try {
      c?.close()
    } catch {
      /* already closed */
    }
    try {
      p?.destroy()
    } catch {
      /* already destroyed */
    }
  }

  /** Ends the transfer once; `tell` false for failures the phone raised or the link itself. */
  function fail(code: SyncErrorCode, tell = TOLD.has(code)): void {
    if (settled) return
    settled = true
    phase('error')
    if (tell && conn) {
      try {
        conn.send({ type: 'syncError', code })
      } catch {
        /* the phone is gone */
      }
    }
    teardown()
    rejectFn(new SyncError(code))
  }

  async function finish(): Promise<void> {
    state = 'verifying'
    phase('verifying')
    stopIdle()
    const m = meta!
    const joined = new Uint8Array(received)
    let at = 0
    for (const c of chunks) {
      joined.set(c, at)
      at += c.length
    }
    chunks = []
    if (joined.length !== m.totalBytes) return fail('CHECKSUM')
    let digest: string
    try {
      digest = await sha256HexBytes(joined)
    } catch {
      return fail('CHECKSUM')
    }
    if (settled) return
    if (digest !== m.sha256.toLowerCase()) return fail('CHECKSUM')
    try {
      conn?.send({ type: 'syncAck', ok: true })
    } catch {
      return fail('DISCONNECTED')
    }
    settled = true
    state = 'done'
    phase('done')
    const c = conn
    const p = peer
    conn = null
    peer = null
    // Let the acknowledgement leave before the peer goes.
    try {
      c?.close({ flush: true })
    } catch {
      /* closed */
    }
    setTimeout(() => p?.destroy(), 0)
    resolveFn({ bytes: joined, meta: m })
  }

  function onMessage(msg: unknown): void {
    if (settled) return
    restartIdle()
    if (typeof msg !== 'object' || msg === null || Array.isArray(msg)) return fail('PROTOCOL')
    const m = msg as Record<string, unknown>
    switch (m.type) {
      case 'syncError':
        return fail(m.code === 'NO_VAULT' ? 'NO_VAULT' : 'PROTOCOL', false)
      case 'syncMode':
        if (state !== 'hello') return fail('PROTOCOL')
        if (m.mode === 'receive') return fail('NO_VAULT')
        if (m.mode !== 'send') return fail('PROTOCOL')
        state = 'meta'
        phase('meta')
        return
      case 'syncMeta': {
        if (state !== 'meta') return fail('PROTOCOL')
        const total = Number(m.totalBytes)
        if (m.totalBytes === null || typeof m.totalBytes === 'boolean' || !Number.isFinite(total) || total < 0) return fail('PROTOCOL')
        if (total > MAX_VAULT_BYTES) return fail('TOO_LARGE')
        meta = {
          totalBytes: total,
          chunkCount: typeof m.chunkCount === 'number' ? m.chunkCount : 0,
          sha256: typeof m.sha256 === 'string' ? m.sha256 : String(m.sha256 ?? ''),
          exportedAt: m.exportedAt ?? null,
          entryCount: typeof m.entryCount === 'number' ? m.entryCount : null,
        }
        chunks = []
        received = 0
        expectSeq = 0
        state = 'receiving'
        phase('receiving')
        options.onProgress?.({ doneBytes: 0, totalBytes: total })
        return
      }
      case 'syncChunk': {
        if (state !== 'receiving' || m.seq !== expectSeq) return fail('PROTOCOL')
        const bytes = chunkBytes(m.data)
        if (bytes === null) return fail('PROTOCOL')
        if (bytes.length > MAX_CHUNK_BYTES || received + bytes.length > meta!.totalBytes) return fail('TOO_LARGE')
        chunks.push(bytes)
        received += bytes.length
        expectSeq++
        options.onProgress?.({ doneBytes: received, totalBytes: meta!.totalBytes })
        return
      }
      case 'syncEnd':
        if (state !== 'receiving') return fail('PROTOCOL')
        void finish()
        return
      default:
        return fail('PROTOCOL')
    }
  }

  function openConnection(code: string): void {
    const p = peer
    if (!p || settled) return
    let c: DataConnLike
    try {
      c = p.connect(SYNC_PEER_PREFIX + code, { reliable: true, serialization: 'binary' })
    } catch {
      return fail('DISCONNECTED')
    }
    conn = c
    c.on('open', () => {
      if (settled || conn !== c) return
      restartIdle()
      state = 'hello'
      phase('hello')
      try {
        c.send({ type: 'syncHello', proto: 1, client: 'dashboard', appVersion })
      } catch {
        fail('DISCONNECTED')
      }
    })
    c.on('data', (d: unknown) => {
      if (conn === c) onMessage(d)
    })
    c.on('close', () => {
      if (conn === c && state !== 'done') fail('DISCONNECTED')
    })
    c.on('error', () => {
      if (conn === c) fail('DISCONNECTED')
    })
  }

  return {
    connect(rawCode: string): Promise<SyncResult> {
      if (started) return Promise.reject(new SyncError('PROTOCOL'))
      started = true
      const code = normalizeSyncCode(rawCode)
      const promise = new Promise<SyncResult>((res, rej) => {
        resolveFn = res
        rejectFn = rej
      })
      phase('connecting')
      if (retryWindowMs <= 0) restartIdle()
      const deadline = Date.now() + retryWindowMs
      let legacy = false
      let fallbackTried = false

      const startPeer = async (): Promise<void> => {
        let p: PeerLike
        try {
          p = await createPeer({ legacy })
        } catch {
          return fail('DISCONNECTED')
        }
        if (settled) {
          p.destroy()
          return
        }
        peer = p
        p.on('open', () => {
          if (peer === p) openConnection(code)
        })
        p.on('error', (err: unknown) => {
          if (peer !== p || settled) return
          if (peerErrorType(err) !== 'peer-unavailable') return fail('DISCONNECTED')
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
            retry = setTimeout(() => {
              retry = null
              openConnection(code)
            }, backoffMs)
            return
          }
          fail('PEER_UNAVAILABLE')
        })
        if (p.open) openConnection(code)
      }
      void startPeer()
      return promise
    },
    abort(): void {
      if (started) fail('ABORTED')
    },
  }
}
