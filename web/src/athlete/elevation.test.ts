// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { climbBetween, createElevationResolver, haversineM, type ResolvedPoint } from './elevation'

// 30 m north per step at this latitude.
const STEP = 30 / 111195
const line = (n: number, from = 0) => Array.from({ length: n }, (_, i) => [46 + (from + i) * STEP, 11])

function service(reply: (url: URL) => Response | Promise<Response>) {
  const urls: URL[] = []
  const fetch = vi.fn(async (input: RequestInfo | URL) => {
    const url = new URL(String(input))
    urls.push(url)
    return reply(url)
  }) as unknown as typeof globalThis.fetch
  return { fetch, urls }
}
const heights = (url: URL) =>
  Response.json({ elevation: url.searchParams.get('latitude')!.split(',').map((_, i) => 100 + i) })

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('elevation resolver', () => {
  it('19 points wait 15 s; the 20th asks at once with 6 decimals; resolved points carry distance', async () => {
    const svc = service(heights)
    const got: ResolvedPoint[] = []
    const r = createElevationResolver({ fetch: svc.fetch, baseUrl: 'http://127.0.0.1:9/', onResolved: (p) => got.push(...p) })
    for (const p of line(19)) r.addPoints([p])
    expect(svc.urls).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(14_999)
    expect(svc.urls).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(svc.urls).toHaveLength(1)
    expect(got).toHaveLength(19)

    r.reset()
    got.length = 0
    r.addPoints(line(20))
    await vi.advanceTimersByTimeAsync(0)
    expect(svc.urls).toHaveLength(2)
    const u = svc.urls[1]
    expect(u.origin + u.pathname).toBe('http://127.0.0.1:9/v1/elevation')
    expect(u.searchParams.get('latitude')!.split(',')[1]).toBe((46 + STEP).toFixed(6))
    expect(u.searchParams.get('longitude')!.split(',')).toEqual(Array(20).fill('11.000000'))
    expect(got[19].dist).toBeCloseTo(19 * 30, 0)
    expect(got[19].alt).toBe(119)
    expect(r.pending()).toBe(0)
  })

  it('drops points under 25 m and non-finite pairs', () => {
    const r = createElevationResolver({ fetch: service(heights).fetch })
    r.addPoints([[46, 11], [46 + 20 / 111195, 11], [Number.NaN, 11], ['46', 11], [46 + 26 / 111195, 11]])
    expect(r.pending()).toBe(2)
    expect(haversineM(46, 11, 46 + 26 / 111195, 11)).toBeCloseTo(26, 0)
  })

  it('a failing service keeps the newest 500 queued, logs, and retries; one request at a time', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    let status = 503
    const svc = service(() => new Response('no', { status }))
    const r = createElevationResolver({ fetch: svc.fetch })
    r.addPoints(line(600))
    await vi.advanceTimersByTimeAsync(0)
    expect(r.pending()).toBe(500)
    expect(svc.urls).toHaveLength(1)
    expect(svc.urls[0].searchParams.get('latitude')!.split(',')).toHaveLength(100)
    expect(svc.urls[0].searchParams.get('latitude')!.split(',')[0]).toBe((46 + 100 * STEP).toFixed(6))
    expect(warn).toHaveBeenCalledWith('[live] elevation fetch failed:', 'elevation_http_503')
    await vi.advanceTimersByTimeAsync(15_000)
    expect(svc.urls).toHaveLength(2)
    status = 200
    await vi.advanceTimersByTimeAsync(15_000)
    expect(warn).toHaveBeenLastCalledWith('[live] elevation fetch failed:', 'elevation_malformed')
    expect(r.pending()).toBe(500)
    r.reset()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(svc.urls).toHaveLength(3)
  })

  it('reset while a request runs discards its reply', async () => {
    let release!: (r: Response) => void
    const svc = service(() => new Promise<Response>((res) => (release = res)))
    const onResolved = vi.fn()
    const r = createElevationResolver({ fetch: svc.fetch, onResolved })
    r.addPoints(line(20))
    await vi.advanceTimersByTimeAsync(0)
    r.reset()
    release(Response.json({ elevation: Array(20).fill(1) }))
    await vi.advanceTimersByTimeAsync(20_000)
    expect(onResolved).not.toHaveBeenCalled()
    expect(r.pending()).toBe(0)
  })

  it('climb: rises of 1.5 m or more between neighbours count', () => {
    let prev: number | null = null
    let gain = 0
    for (const alt of [100, 101, 102.6, 101]) {
      gain += climbBetween(prev, alt)
      prev = alt
    }
    expect(gain).toBeCloseTo(1.6, 6)
  })
})
