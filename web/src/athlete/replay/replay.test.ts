import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { i18n } from '@/i18n'
import {
  compressPauses,
  cumulativeDistance,
  kmMarkers,
  pickTileZoom,
  popScale,
  positionAt,
  realElapsed,
  replayFileName,
  sampleNearest,
  seriesRange,
  shareOrDownload,
  tileRange,
  timelineAt,
} from './replay'
import RouteReplay from './RouteReplay.vue'

const T0 = Date.UTC(2025, 5, 1, 7)

describe('track', () => {
  it('keeps a stop of 10 000 ms and shortens a longer one to 1000 ms of replay time', () => {
    const track = compressPauses([{ lat: 1, lng: 1, ts: 0 }, { lat: 1, lng: 1, ts: 10_000 }, { lat: 1, lng: 1, ts: 20_001 }, { lat: 1, lng: 1, ts: 'x' }, { lat: 1, lng: 1, ts: 21_001 }])
    expect(track.map((p) => [p.ts, p.realTs])).toEqual([
      [0, 0],
      [10_000, 10_000],
      [11_000, 20_001],
      [12_000, 21_001],
    ])
    expect(realElapsed(track, 10_500)).toBeCloseTo(15_000.5, 6)
    expect([realElapsed(track, -5), realElapsed(track, 99_999), realElapsed([], 5)]).toEqual([0, 21_001, 0])
  })

  it('interpolates positions and altitude, taking the one altitude there is', () => {
    const track = compressPauses([
      { lat: 0, lng: 0, ts: 0, alt: 100 },
      { lat: 1, lng: 2, ts: 1000 },
      { lat: 2, lng: 4, ts: 2000, alt: 300 },
    ])
    expect(positionAt(track, 500)).toEqual({ lat: 0.5, lng: 1, alt: 100 })
    expect(positionAt(track, -1)).toEqual({ lat: 0, lng: 0, alt: 100 })
    expect(positionAt(track, 5000)).toEqual({ lat: 2, lng: 4, alt: 300 })
    expect(positionAt([], 0)).toBeNull()
  })

  it('finds the nearest sample, the earliest of equals, the first without times', () => {
    const samples = [{ t: 0, hr: 100 }, { t: 10, hr: 110, paceSec: 300, dM: 30 }, { t: 20, hr: 120 }]
    expect(sampleNearest(samples, 15)).toEqual({ hr: 110, paceSec: 300, distM: 30 })
    expect(sampleNearest(samples, 16)).toEqual({ hr: 120, paceSec: null, distM: null })
    expect(sampleNearest([{ hr: 90 }, { hr: 95 }], 5)).toEqual({ hr: 90, paceSec: null, distM: null })
    expect(sampleNearest([], 5)).toBeNull()
  })
})

describe('tiles', () => {
  it('chooses the deepest zoom with at most 64 tiles, never below 3', () => {
    expect(pickTileZoom({ minLng: -170, maxLng: 170, minLat: -70, maxLat: 70 })).toBe(3)
    const box = { minLng: 11, maxLng: 11.3, minLat: 46, maxLat: 46.2 }
    expect(pickTileZoom(box)).toBe(12)
    expect(tileRange(box, 12)).toEqual({ xMin: 2172, xMax: 2177, yMin: 1452, yMax: 1458 })
    expect(pickTileZoom(null)).toBe(12)
  })
})

describe('timelineAt', () => {
  const markers = [
    { km: 1, t: 40_000 },
    { km: 2, t: 80_000 },
  ]
  it('moves at a constant rate between markers and holds 1 s on each', () => {
    const at = (p: number) => timelineAt(p, 100_000, 30, markers as never)
    expect(at(12)).toMatchObject({ trackMs: 40_000, marker: null })
    const hold = at(12.2)
    expect([hold.trackMs, hold.marker?.km, hold.pop]).toEqual([40_000, 1, expect.closeTo(0.5, 9)])
    expect(popScale(hold.pop)).toBeCloseTo(1.225, 9)
    expect(at(13.5).trackMs).toBeCloseTo(41_666.7, 1)
    expect(at(32)).toMatchObject({ trackMs: 100_000, marker: null })
    expect(at(40).trackMs).toBe(100_000)
  })

  it('replays a 5 km run with a 15-minute stop in d + 5 s, the box still counting the stop', () => {
    // 5 km northwards at 3 m/s, one point every 10 s, standing still 15 minutes at 2.5 km.
    const points: { lat: number; lng: number; ts: number }[] = []
    const mPerDeg = 111_194.9
    let ts = T0
    for (let d = 0; d <= 5010; d += 30) {
      points.push({ lat: 46 + d / mPerDeg, lng: 11, ts })
      ts += 10_000
      if (d === 2490) ts += 15 * 60_000
    }
    const track = compressPauses(points)
    const cum = cumulativeDistance(track)
    const markers = kmMarkers(track, cum)
    expect(markers.map((m) => m.km)).toEqual([1, 2, 3, 4, 5])
    const D = track.at(-1)!.ts - track[0].ts
    const d = 30
    const total = d + markers.length
    expect(total).toBe(35)
    expect(timelineAt(total, D, d, markers).trackMs).toBeCloseTo(D, 3)
    expect(timelineAt(total - 0.01, D, d, markers).trackMs).toBeLessThan(D)
    // The stop lasts one second of track time, the recorded time keeps its 15 minutes.
    expect(realElapsed(track, D) - D).toBe(15 * 60_000 + 10_000 - 1000)
    const noKm = compressPauses(points.slice(0, 30))
    expect(kmMarkers(noKm, cumulativeDistance(noKm))).toEqual([])
  })

  it('widens chart ranges by 10 % or by 1 when flat', () => {
    expect(seriesRange([[0, 100], [1, 200]])).toMatchObject({ min: 90, max: 210 })
    expect(seriesRange([[0, 5]])).toMatchObject({ min: 4, max: 6 })
    expect(seriesRange([])).toMatchObject({ min: 0, max: 1 })
  })
})

describe('video', () => {
  afterEach(() => vi.unstubAllGlobals())

  it('names the file after sport and day, and downloads when sharing is refused', async () => {
    expect(replayFileName('run', '2025-06-01T07:00:00.000Z')).toBe('replay-run-20250601.webm')
    const clicks: string[] = []
    const spy = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicks.push(this.download)
    })
    vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => 'blob:x', revokeObjectURL: () => {} }))
    const share = vi.fn(async () => {
      throw new DOMException('no', 'NotAllowedError')
    })
    Object.assign(navigator, { share, canShare: () => true })
    expect(await shareOrDownload(new Blob(['v'], { type: 'video/webm' }), 'replay-run-20250601.webm')).toEqual({ shared: false })
    expect(share).toHaveBeenCalled()
    expect(clicks).toEqual(['replay-run-20250601.webm'])
    Object.assign(navigator, { share: async () => {} })
    expect(await shareOrDownload(new Blob(['v']), 'a.webm')).toEqual({ shared: true })
    spy.mockRestore()
    Object.assign(navigator, { share: undefined, canShare: undefined })
  })

  it('says that recording is unsupported where there is no media recorder', async () => {
    i18n.global.locale.value = 'en'
    const w = mount(RouteReplay, { props: { gpsPoints: [], startedAt: '2025-06-01T07:00:00.000Z' }, global: { plugins: [i18n] } })
    await flushPromises()
    expect(w.find('[data-testid="replay-unsupported"]').text()).toBe(i18n.global.t('components.recordUnsupported'))
    expect(w.find('[data-testid="replay-record"]').exists()).toBe(false)
    await w.find('[data-testid="replay-close"]').trigger('click')
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })
})
