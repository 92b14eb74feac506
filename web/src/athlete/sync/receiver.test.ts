// @vitest-environment node
import { createHash } from 'node:crypto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { buildQuickLink, newLinkPassphrase, newPairingCode } from './codes'
import { createSyncReceiver, normalizeSyncCode, type SyncReceiverOptions } from './receiver'
import { fakePeers, type FakeConn, type FakePeer } from './testing'

const sha = (b: Uint8Array) => createHash('sha256').update(b).digest('hex')
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

/** A receiver connected to a fake phone that has answered hello with "send". */
async function started(opts: SyncReceiverOptions = {}, mode = 'send') {
  const f = fakePeers()
  const phases: string[] = []
  const r = createSyncReceiver({ createPeer: f.create, appVersion: '1.0.3', onPhase: (p) => phases.push(p), ...opts })
  const result = r.connect('ab-3k 7q')
  result.catch(() => {})
  await flush()
  const peer = f.peers[0]
  peer.emit('open')
  const conn = peer.lastConn
  conn.emit('open')
  if (mode) conn.deliver({ type: 'syncMode', mode })
  return { r, result, peer, conn, phases, f }
}
const codeOf = async (p: Promise<unknown>) => p.then(() => 'resolved', (e: { code: string }) => e.code)
const errorsSent = (c: FakeConn) => c.sent.filter((m) => m.type === 'syncError').map((m) => m.code)

describe('sync receiver', () => {
  it('receives, verifies and acknowledges a vault; connects to the normalised code', async () => {
    const bytes = new Uint8Array(300_000).map((_, i) => i % 251)
    const progress: number[] = []
    const { result, conn, phases, peer } = await started({ onProgress: (p) => progress.push(p.doneBytes) })
    expect(conn.peerId).toBe('qvsync-AB3K7Q')
    expect(conn.options).toEqual({ reliable: true, serialization: 'binary' })
    expect(conn.sent[0]).toEqual({ type: 'syncHello', proto: 1, client: 'dashboard', appVersion: '1.0.3' })
    conn.deliver({ type: 'syncMeta', totalBytes: 300_000, sha256: sha(bytes).toUpperCase(), chunkCount: 2, exportedAt: 'x', entryCount: 3 })
    conn.deliver({ type: 'syncChunk', seq: 0, data: bytes.slice(0, 262_144) })
    conn.deliver({ type: 'syncChunk', seq: 1, data: bytes.slice(262_144).buffer })
    conn.deliver({ type: 'syncEnd' })
    const got = await result
    expect(got.bytes.length).toBe(300_000)
    expect(sha(got.bytes)).toBe(sha(bytes))
    expect(got.meta).toEqual({ totalBytes: 300_000, sha256: sha(bytes).toUpperCase(), chunkCount: 2, exportedAt: 'x', entryCount: 3 })
    expect(conn.sent.at(-1)).toEqual({ type: 'syncAck', ok: true })
    expect(progress).toEqual([0, 262_144, 300_000])
    expect(phases).toEqual(['connecting', 'hello', 'meta', 'receiving', 'verifying', 'done'])
    await vi.runAllTimersAsync()
    expect(peer.destroyed).toBe(true)
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    ['seq 1 before 0', [{ type: 'syncChunk', seq: 1, data: new Uint8Array(1) }], 'PROTOCOL', true],
    ['meta over 50 MiB', [], 'TOO_LARGE', true, 52_428_801],
    ['a chunk over 256 KiB', [{ type: 'syncChunk', seq: 0, data: new Uint8Array(262_145) }], 'TOO_LARGE', true],
    ['one byte past totalBytes', [{ type: 'syncChunk', seq: 0, data: new Uint8Array(11) }], 'TOO_LARGE', true],
    ['chunk data not bytes', [{ type: 'syncChunk', seq: 0, data: 'abc' }], 'PROTOCOL', true],
    ['unknown type', [{ type: 'syncNope' }], 'PROTOCOL', true],
    ['not an object', ['hello'], 'PROTOCOL', true],
    ['phone says NO_VAULT', [{ type: 'syncError', code: 'NO_VAULT' }], 'NO_VAULT', false],
    ['phone says BAD_PROTO', [{ type: 'syncError', code: 'BAD_PROTO' }], 'PROTOCOL', false],
  ] as Array<[string, readonly unknown[], string, boolean, number?]>)('%s fails', async (_name, messages, code, told, total = 10) => {
    const { result, conn, peer } = await started()
    conn.deliver({ type: 'syncMeta', totalBytes: total, sha256: 'x' })
    for (const m of messages) conn.deliver(m)
    expect(await codeOf(result)).toBe(code)
    expect(errorsSent(conn)).toEqual(told ? [code] : [])
    expect(peer.destroyed).toBe(true)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('exactly 50 MiB announced is accepted', async () => {
    const { result, conn } = await started()
    conn.deliver({ type: 'syncMeta', totalBytes: 52_428_800, sha256: 'x' })
    await flush()
    expect(conn.sent.filter((m) => m.type === 'syncError')).toEqual([])
    conn.close()
    expect(await codeOf(result)).toBe('DISCONNECTED')
  })

  it('right hash with a wrong length, or a wrong hash, fails CHECKSUM', async () => {
    const bytes = new Uint8Array([1, 2, 3])
    for (const [total, hash] of [
      [4, sha(bytes)],
      [3, sha(new Uint8Array([9]))],
    ] as const) {
      const { result, conn } = await started()
      conn.deliver({ type: 'syncMeta', totalBytes: total, sha256: hash })
      conn.deliver({ type: 'syncChunk', seq: 0, data: bytes })
      conn.deliver({ type: 'syncEnd' })
      expect(await codeOf(result)).toBe('CHECKSUM')
      expect(errorsSent(conn)).toEqual(['CHECKSUM'])
    }
  })

  it('mode "receive" sends NO_VAULT to the phone', async () => {
    const { result, conn } = await started({}, 'receive')
    expect(await codeOf(result)).toBe('NO_VAULT')
    expect(errorsSent(conn)).toEqual(['NO_VAULT'])
  })

  it('120 s of silence fail with TIMEOUT, counting the wait for the session', async () => {
    const { result, conn } = await started()
    await vi.advanceTimersByTimeAsync(119_999)
    conn.deliver({ type: 'syncMeta', totalBytes: 10, sha256: 'x' })
    await vi.advanceTimersByTimeAsync(119_999)
    conn.deliver({ type: 'syncChunk', seq: 0, data: new Uint8Array(1) })
    await vi.advanceTimersByTimeAsync(120_000)
    expect(await codeOf(result)).toBe('TIMEOUT')
    expect(errorsSent(conn)).toEqual(['TIMEOUT'])

    const f = fakePeers()
    const r = createSyncReceiver({ createPeer: f.create })
    const waiting = r.connect('ABCDEF')
    waiting.catch(() => {})
    await vi.advanceTimersByTimeAsync(120_000)
    expect(await codeOf(waiting)).toBe('TIMEOUT')
  })

  it('no session: both signalling servers, then PEER_UNAVAILABLE; other peer errors DISCONNECTED', async () => {
    const f = fakePeers()
    const r = createSyncReceiver({ createPeer: f.create, legacyFallback: true })
    const result = r.connect('ABCDEF')
    result.catch(() => {})
    await flush()
    f.peers[0].emit('open')
    f.peers[0].emit('error', { type: 'peer-unavailable' })
    await flush()
    expect(f.peers.map((p) => [p.legacy, p.destroyed])).toEqual([
      [false, true],
      [true, false],
    ])
    f.peers[1].emit('open')
    f.peers[1].emit('error', { type: 'peer-unavailable' })
    expect(await codeOf(result)).toBe('PEER_UNAVAILABLE')
    expect(f.peers[1].destroyed).toBe(true)

    const g = fakePeers()
    const r2 = createSyncReceiver({ createPeer: g.create })
    const res2 = r2.connect('ABCDEF')
    res2.catch(() => {})
    await flush()
    g.peers[0].emit('error', { type: 'network' })
    expect(await codeOf(res2)).toBe('DISCONNECTED')
  })

  it('with a retry window the attempts alternate servers and pause after every second failure', async () => {
    const f = fakePeers()
    const r = createSyncReceiver({ createPeer: f.create, legacyFallback: true, retryWindowMs: 10_000 })
    const result = r.connect('ABCDEF')
    result.catch(() => {})
    await flush()
    f.peers[0].emit('open')
    f.peers[0].emit('error', { type: 'peer-unavailable' })
    await flush()
    f.peers[1].emit('open')
    f.peers[1].emit('error', { type: 'peer-unavailable' })
    expect(f.peers[1].conns).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(3000)
    expect(f.peers[1].conns).toHaveLength(2)
    f.peers[1].emit('error', { type: 'peer-unavailable' })
    await flush()
    expect(f.peers.map((p) => p.legacy)).toEqual([false, true, false])
    r.abort()
    expect(await codeOf(result)).toBe('ABORTED')
    expect(vi.getTimerCount()).toBe(0)
  })

  it('abort tells the phone; a peer that cannot be made is DISCONNECTED', async () => {
    const { r, result, conn } = await started()
    r.abort()
    expect(await codeOf(result)).toBe('ABORTED')
    expect(errorsSent(conn)).toEqual(['ABORTED'])
    const broken = createSyncReceiver({ createPeer: () => Promise.reject(new Error('no')) })
    expect(await codeOf(broken.connect('ABCDEF'))).toBe('DISCONNECTED')
  })

  it('seeded junk streams settle once, with one code or done, leaving no timer', async () => {
    let seed = 12345
    const rand = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32)
    const types = ['syncMode', 'syncMeta', 'syncChunk', 'syncEnd', 'syncError', 'syncHello', 'other']
    for (let run = 0; run < 60; run++) {
      const { result, conn } = await started({}, '')
      let outcomes = 0
      result.then(() => outcomes++, () => outcomes++)
      for (let i = 0; i < 12; i++) {
        const type = types[Math.floor(rand() * types.length)]
        const pick = <T,>(xs: T[]) => xs[Math.floor(rand() * xs.length)]
        conn.deliver(
          rand() < 0.05
            ? pick([null, 7, 'x', []])
            : {
                type,
                mode: pick(['send', 'receive', 'x']),
                totalBytes: pick([0, 3, -1, 'NaN', 60_000_000, null]),
                sha256: pick(['', sha(new Uint8Array(0))]),
                seq: pick([0, 1, 2]),
                data: pick([new Uint8Array(1), new Uint8Array(0), [1, 2], 'x']),
                code: pick(['NO_VAULT', 'X']),
              },
        )
      }
      await vi.runAllTimersAsync()
      await flush()
      expect(outcomes, `run ${run}`).toBe(1)
      expect(vi.getTimerCount()).toBe(0)
      expect(errorsSent(conn).length).toBeLessThanOrEqual(1)
    }
  })
})

describe('codes and quick link', () => {
  const fixed = (bytes: number[]) => {
    let i = 0
    return (n: number) => Uint8Array.from({ length: n }, () => bytes[i++])
  }

  it('normalises typed codes', () => {
    expect(normalizeSyncCode('ab-3k 7q')).toBe('AB3K7Q')
    expect(normalizeSyncCode('abcdefghijklmnop')).toBe('ABCDEFGHIJKL')
  })

  it('draws pairing codes without bias and passphrases from the low six bits', () => {
    expect(newPairingCode(fixed([250, 5, 247, 248, 0, 31, 62, 100]))).toBe('F9AAAH')
    expect(newLinkPassphrase(fixed([0, 63, 64, 255, 1, 190, ...Array(10).fill(2)]))).toBe('A_A_B-CCCCCCCCCC')
    expect(newPairingCode()).toMatch(/^[ABCDEFGHJKMNPQRSTUVWXYZ2-9]{6}$/)
    expect(newLinkPassphrase()).toMatch(/^[A-Za-z0-9_-]{16}$/)
  })

  it('builds the quick link with the passphrase encoded', () => {
    expect(buildQuickLink('AB3K7Q', 'a+b/c=d')).toMatch(/\?sync=AB3K7Q&k=a%2Bb%2Fc%3Dd$/)
  })
})
