// @vitest-environment node
import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import { fakePeers, type FakePeer } from '../sync/testing'
import { createLiveRoom } from './room'
import { SERIES_CAP, useLiveSession } from './session'
import { sanitizeRoomStats } from './stats'

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve()
}
const fakeStream = () => {
  const track = { enabled: true, stop: vi.fn() }
  return { track, stream: { getTracks: () => [track], getAudioTracks: () => [track] } as unknown as MediaStream }
}

beforeEach(async () => {
  await BACKENDS[0].open()
})
afterEach(() => {
  useLiveSession().leave()
  resetBackendGlobals()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('sanitizeRoomStats', () => {
  it('keeps known fields of known types', () => {
    expect(
      sanitizeRoomStats({ kind: 'strength', hr: '150', elapsedSec: null, currentStepType: 'x'.repeat(40), effortType: 'RPE', stepIndex: 'a' }),
    ).toMatchObject({ kind: 'strength', hr: 150, elapsedSec: null, currentStepType: 'x'.repeat(24), effortType: null, stepIndex: null })
    expect(sanitizeRoomStats({ mode: 'x', gps: { lat: 1, lng: '2', newPoints: [[1, 2], [1, 'a'], 'z', [3, 4, 5]] } })).toMatchObject({
      kind: 'cardio',
      mode: 'live',
      hr: null,
      gps: { lat: 1, lng: 2, newPoints: [[1, 2], [3, 4]] },
    })
  })

  it('survives seeded junk', () => {
    let seed = 7
    const rand = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32)
    const junk = (depth: number): unknown => {
      const r = rand()
      if (depth > 2 || r < 0.3) return [null, undefined, 1, -0, NaN, Infinity, '', 'x', true, Symbol.iterator.description][Math.floor(rand() * 10)]
      if (r < 0.6) return Array.from({ length: Math.floor(rand() * 4) }, () => junk(depth + 1))
      const keys = ['kind', 'hr', 'gps', 'newPoints', 'lat', 'lng', 'sport', 'workoutName', 'toString', 'valueOf']
      return Object.fromEntries(keys.filter(() => rand() < 0.5).map((k) => [k, junk(depth + 1)]))
    }
    for (let i = 0; i < 2000; i++) {
      const s = sanitizeRoomStats(junk(0))
      expect(['strength', 'cardio']).toContain(s.kind)
      for (const v of [s.hr, s.elapsedSec, s.calories]) expect(v === null || Number.isFinite(v)).toBe(true)
    }
  })
})

describe('live room', () => {
  it('says hello, calls the phone with the microphone, toggles mute, answers only the room', async () => {
    const f = fakePeers()
    const phases: string[] = []
    const { stream, track } = fakeStream()
    const remote = vi.fn()
    const room = createLiveRoom({ createPeer: f.create, getMic: async () => stream, nickname: 'Luca', onPhase: (p) => phases.push(p), onRemoteAudio: remote })
    await room.connect('ab-cd 12')
    const peer = f.peers[0]
    peer.emit('open')
    const conn = peer.lastConn
    expect(conn.peerId).toBe('qvroom-ABCD12')
    conn.emit('open')
    await flush()
    expect(conn.sent[0]).toMatchObject({ type: 'roomHello', from: { nickname: 'Luca' }, client: 'dashboard', role: 'observer' })
    expect(conn.sent[0].from.actorId).toMatch(/^coach-[a-z0-9]{8}$/)
    expect(peer.calls.map((c) => [c.peer, c.stream])).toEqual([['qvroom-ABCD12', stream]])
    expect(room.toggleMic()).toBe(true)
    expect(track.enabled).toBe(false)
    expect(conn.sent.at(-1)).toEqual({ type: 'roomVoice', payload: { state: 'off' } })

    const { FakeCall } = await import('../sync/testing')
    const stranger = new FakeCall('someone-else')
    peer.emit('call', stranger)
    expect(stranger.closed).toBe(true)
    expect(stranger.answered).toBeNull()
    const phone = new FakeCall('qvroom-ABCD12')
    peer.emit('call', phone)
    expect(phone.answered).toBeUndefined()
    phone.emit('stream', 'S')
    expect(remote).toHaveBeenCalledWith('S')

    conn.deliver({ type: 'roomPeerStop' })
    expect(phases).toEqual(['connecting', 'live', 'ended'])
    expect(track.stop).toHaveBeenCalled()
    expect(peer.destroyed).toBe(true)
  })

  it('a refused microphone leaves the observation running without voice', async () => {
    const f = fakePeers()
    const mic = vi.fn()
    const room = createLiveRoom({ createPeer: f.create, getMic: () => Promise.reject(Object.assign(new Error('no'), { name: 'NotAllowedError' })), onMic: mic })
    await room.connect('ABCDEF')
    f.peers[0].emit('open')
    f.peers[0].lastConn.emit('open')
    await flush()
    expect(mic).toHaveBeenCalledWith({ active: false, muted: false, error: 'MIC_DENIED' })
    expect(f.peers[0].calls).toHaveLength(0)
    expect(f.peers[0].destroyed).toBe(false)
  })

  it('leaving while the room is retried stops the retries and sends nothing', async () => {
    vi.useFakeTimers()
    const f = fakePeers()
    const phases: string[] = []
    const room = createLiveRoom({ createPeer: f.create, retryWindowMs: 900_000, onPhase: (p) => phases.push(p) })
    await room.connect('ABCDEF')
    const peer = f.peers[0]
    peer.emit('open')
    peer.emit('error', { type: 'peer-unavailable' })
    expect(phases.at(-1)).toBe('waiting')
    await vi.advanceTimersByTimeAsync(3000)
    expect(peer.conns).toHaveLength(2)
    peer.emit('error', { type: 'peer-unavailable' })
    room.leave()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(peer.conns).toHaveLength(2)
    expect(peer.conns.flatMap((c) => c.sent)).toEqual([])
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('live session state', () => {
  async function join(fetch: typeof globalThis.fetch) {
    const f = fakePeers()
    const live = useLiveSession()
    await live.connect('ABCDEF', { createPeer: f.create, getMic: () => Promise.reject(new Error('none')), fetch })
    const peer: FakePeer = f.peers[0]
    peer.emit('open')
    peer.lastConn.emit('open')
    await flush()
    return { live, conn: peer.lastConn }
  }

  // fake-indexeddb runs on setImmediate: leave it real.
  const fakeTime = () => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })

  it('figures fill the series, the route and the climb; a snapshot replaces the route', async () => {
    fakeTime()
    const alts = [100, 101, 102.6, 101]
    const fetch = vi.fn(async (u: RequestInfo | URL) => {
      const n = new URL(String(u)).searchParams.get('latitude')!.split(',').length
      return Response.json({ elevation: alts.slice(0, n) })
    }) as unknown as typeof globalThis.fetch
    const { live, conn } = await join(fetch)
    expect(live.state.phase).toBe('live')
    expect(live.state.micError).toBe('MIC_UNAVAILABLE')
    conn.deliver({ type: 'roomHello', from: { nickname: 'Giulia', actorId: 'x' } })
    const step = 30 / 111195
    conn.deliver({
      type: 'roomStats',
      payload: { kind: 'cardio', mode: 'live', elapsedSec: 5, hr: null, gps: { lat: 46, lng: 11, newPoints: alts.map((_, i) => [46 + i * step, 11]) } },
    })
    conn.deliver({ type: 'roomStats', payload: { kind: 'strength', mode: 'treadmill', hr: 140 } })
    const s = live.state
    expect([s.athleteName, s.sessionKind, s.cardioMode]).toEqual(['Giulia', 'cardio', 'live'])
    expect(s.series.hr).toEqual([null, 140])
    expect(s.series.t).toEqual([5, 1])
    expect(s.gpsPoints).toHaveLength(4)
    expect(s.marker).toEqual({ lat: 46, lng: 11 })
    await vi.advanceTimersByTimeAsync(15_000)
    expect(fetch).toHaveBeenCalledTimes(1)
    expect(s.elevProfile.alt).toEqual(alts)
    expect(s.elevProfile.dist[3]).toBeCloseTo(0.09, 3)
    expect(s.elevationGainM).toBeCloseTo(1.6, 6)
    conn.deliver({ type: 'roomGpsSnapshot', points: [[1, 2], [3, 4]] })
    expect(s.gpsPoints).toEqual([[1, 2], [3, 4]])
  })

  it('two hours of 1 Hz figures with GPS keep every list at its cap under a failing service', async () => {
    fakeTime()
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const fetch = vi.fn(async () => new Response('down', { status: 503 })) as unknown as typeof globalThis.fetch
    const { live, conn } = await join(fetch)
    const step = 30 / 111195
    for (let t = 0; t < 7200; t++) {
      conn.deliver({ type: 'roomStats', payload: { kind: 'cardio', elapsedSec: t, hr: 150, speedKmh: 10, gps: { lat: 46 + t * step, lng: 11, newPoints: [[46 + t * step, 11]] } } })
      if (t % 60 === 0) await vi.advanceTimersByTimeAsync(60_000)
    }
    const s = live.state
    expect(s.series.t).toHaveLength(SERIES_CAP)
    expect(s.series.t.at(-1)).toBe(7199)
    expect(s.gpsPoints).toHaveLength(SERIES_CAP)
    expect(s.elevProfile.alt).toHaveLength(0)
    live.leave()
    expect(s.phase).toBe('idle')
  }, 60_000)
})
