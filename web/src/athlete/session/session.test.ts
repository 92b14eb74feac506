// @vitest-environment node
import { describe, expect, it } from 'vitest'
import {
  PACE_ZONE_COLORS,
  ROUTE_DEFAULT_COLOR,
  despikeSeries,
  distanceSplits,
  extractSeries,
  extractSeriesInTurns,
  hrZones,
  paceRoute,
  paceZone,
  routeZones,
  sessionAvgHr,
  sessionCalories,
  timeInZones,
} from '.'
import { DRAWN_POINTS, thinned, thinnedSeries } from './drawn'

describe('speed zones', () => {
  it('bands speeds, none at 0.3 km/h or for non-numbers', () => {
    const cases: [unknown, string | null][] = [
      [0.3, null],
      [0.31, 'walk_slow'],
      [4, 'walk_fast'],
      [6.5, 'run_slow'],
      [8.99, 'run_slow'],
      [9, 'run_fast'],
      [NaN, null],
      ['9', null],
    ]
    expect(cases.map(([v]) => paceZone(v))).toEqual(cases.map(([, z]) => z))
  })
})

describe('despikeSeries', () => {
  const t = Array.from({ length: 12 }, (_, i) => i * 10) // 0 … 110 s

  it('clamps the first 20 s to the baseline and removes a lone spike', () => {
    const v = [30, 8, 10, 10, 10, 10, 10, 10, 10, 10, 20, 10]
    const out = despikeSeries(t, v)
    // The window 20 ≤ t < 80 holds 10 ×6 → baseline 10; t=0 clamps 30 to 10, t=10 keeps 8.
    expect(out.slice(0, 2)).toEqual([10, 8])
    expect(out[10]).toBe(10)
  })

  it('takes the upper median as baseline and the local median of the unclamped input', () => {
    // Window values 4, 6 → upper median 6 (a lower median would be 4).
    const tt = [0, 20, 30, 100, 110, 120, 130, 140, 150]
    const out = despikeSeries(tt, [9, 4, 6, 5, 5, 5, 5, 5, 5])
    expect(out[0]).toBe(6)
    // The local median reads the values as recorded: around t = 20 the recorded 30s keep the median
    // at 30, so 17 stays (against the clamped 10s it would fall to 10).
    const early = despikeSeries([0, 5, 10, 15, 20, 30, 40, 50], [30, 30, 30, 30, 17, 10, 10, 10])
    expect(early).toEqual([10, 10, 10, 10, 17, 10, 10, 10])
    const spike = despikeSeries([0, 20, 30, 40, 50, 60], [100, 10, 10, 10, 10, 10])
    expect(spike[0]).toBe(10)
  })

  it('leaves everything as it is without a baseline, and keeps non-numbers in place', () => {
    const v = [30, null, 10, 50]
    expect(despikeSeries([0, 5, 100, 110], v)).toEqual(v)
    expect(despikeSeries(t.slice(0, 4), [null, 'x', 10, 10])).toEqual([null, 'x', 10, 10])
  })

  it('despikes speed and cadence in extractSeries only', () => {
    const samples = t.map((tt, i) => ({ t: tt, hr: i === 10 ? 300 : 140, vKmh: i === 10 ? 20 : 10, cadence: i === 10 ? 300 : 170, dM: tt * 3, alt: 'x' }))
    const s = extractSeries({ samples })
    expect([s.speedKmh[10], s.cadence[10], s.hr[10], s.alt[0], s.distM[2]]).toEqual([10, 170, 300, null, 60])
    expect(extractSeries(null).t).toEqual([])
  })

  it('extractSeriesInTurns gives the series of extractSeries, with turns between its batches', async () => {
    // Spikes at a batch's edges, values missing or of another type, samples that are no object.
    const n = 45_000
    const samples: unknown[] = Array.from({ length: n }, (_, i) =>
      i % 9973 === 0 ? null : { t: i, hr: i % 11 === 0 ? 'x' : 140, vKmh: i % 20_000 === 1 ? 40 : 10 + (i % 3), cadence: i % 19_999 === 0 ? 400 : 170, dM: i * 3, alt: i % 5 === 0 ? undefined : i % 7 },
    )
    const shares: number[] = []
    const s = await extractSeriesInTurns({ samples }, (share) => void shares.push(share))
    expect(JSON.stringify(s)).toBe(JSON.stringify(extractSeries({ samples })))
    expect(s.speedKmh[20_001]).toBe(11)
    expect(shares.length).toBeGreaterThanOrEqual(4)
    expect(shares).toEqual([...shares].sort((a, b) => a - b))
    expect(await extractSeriesInTurns(null, () => undefined)).toEqual(extractSeries(null))
  })
})

describe('paceRoute', () => {
  const pts = (n: number, ts: (i: number) => unknown = (i) => 1_000_000 + i * 10_000) =>
    Array.from({ length: n }, (_, i) => ({ lat: 46 + i * 0.0005, lng: 11, ts: ts(i) }))

  it('colours by the sample speed at each point, starting a new polyline at the previous point', () => {
    const samples = [
      { t: 0, vKmh: 3 },
      { t: 10, vKmh: 3 },
      { t: 20, vKmh: 10 },
      { t: 30, vKmh: 10 },
    ]
    const lines = paceRoute(pts(4), samples)!
    expect(lines.map((l) => [l.color, l.latlngs.length])).toEqual([
      [PACE_ZONE_COLORS.walk_slow, 2],
      [PACE_ZONE_COLORS.run_fast, 3],
    ])
    expect(lines[1].latlngs[0]).toEqual([46 + 0.0005, 11])
    expect(routeZones(lines)).toEqual(['walk_slow', 'run_fast'])
  })

  it('takes the next sample only when it is strictly nearer in time', () => {
    // Point 1 sits at u = 5 s, exactly between samples at 0 (walk) and 10 (run): the earlier one wins.
    const samples = [
      { t: 0, vKmh: 3 },
      { t: 10, vKmh: 10 },
    ]
    const at = (u: number) => paceRoute([{ lat: 46, lng: 11, ts: 0 }, { lat: 46.001, lng: 11, ts: u * 1000 }], samples)![0].color
    expect(at(5)).toBe(PACE_ZONE_COLORS.walk_slow)
    expect(at(5.01)).toBe(PACE_ZONE_COLORS.run_fast)
  })

  it('falls back to speeds from the track, and answers null without route or speeds', () => {
    // 0.0005° of latitude ≈ 55.6 m every 10 s ≈ 20 km/h.
    const lines = paceRoute(pts(6), [])!
    expect(lines.map((l) => l.color)).toEqual([PACE_ZONE_COLORS.run_fast])
    expect(paceRoute(pts(1), [])).toBeNull()
    expect(paceRoute(pts(5, () => null), [])).toBeNull()
    expect(paceRoute([{ lat: 'x', lng: 1 }, { lat: 1, lng: 2 }], [])).toBeNull()
  })

  it('draws points without a zone in the default colour', () => {
    const lines = paceRoute(pts(3), [
      { t: 0, vKmh: 0 },
      { t: 10, vKmh: 0 },
    ])!
    expect(lines).toEqual([{ color: ROUTE_DEFAULT_COLOR, latlngs: pts(3).map((p) => [p.lat, p.lng]) }])
    expect(routeZones(lines)).toEqual([])
  })
})

describe('distanceSplits', () => {
  it('gives three splits for 3.5 km at 3.5 m/s sampled every 10 s', () => {
    const samples = Array.from({ length: 101 }, (_, i) => ({ t: i * 10, dM: i * 35 }))
    const splits = distanceSplits({ samples })
    expect(splits).toHaveLength(3)
    for (const s of splits) {
      expect(s.durationSec).toBeCloseTo(2000 / 7, 9)
      expect(s.paceSecPerKm).toBe(286)
    }
    expect(splits.map((s) => [s.index, s.distM])).toEqual([
      [0, 1000],
      [1, 1000],
      [2, 1000],
    ])
  })

  it('measures the first split from time 0 and honours another step', () => {
    const samples = [
      { t: 100, dM: 0 },
      { t: 200, dM: 500 },
      { t: 300, dM: 1000 },
    ]
    expect(distanceSplits({ samples }, { everyMeters: 500 }).map((s) => s.durationSec)).toEqual([200, 100])
    expect(distanceSplits({ samples }, { everyMeters: 0 })).toHaveLength(1)
  })
})

describe('calories and average heart rate', () => {
  it('reads the payload as the rules say', () => {
    expect(sessionCalories({ calories: 0, totalCalories: 300 })).toBeNull()
    expect(sessionCalories({ totalCalories: 300 })).toBe(300)
    expect(sessionCalories({ calories: -5 })).toBeNull()
    expect(sessionAvgHr({ avgHr: 150.5 })).toBe(151)
    expect(sessionAvgHr({ avgHr: 0, samples: [{ hr: 100 }, { hr: 0 }, { hr: 121 }, {}] })).toBe(111)
    expect(sessionAvgHr({})).toBeNull()
  })
})

describe('heart-rate zones', () => {
  it('bounds zones from hrMax and spreads the time of the samples', () => {
    const zones = hrZones({ hrMax: 190 })!
    expect([zones[0].loBpm, ...zones.map((z) => z.hiBpm)]).toEqual([95, 114, 133, 152, 171, 190])
    const times = timeInZones(
      [
        { t: 0, hr: 100 },
        { t: 10, hr: 140 },
        { t: 20, hr: 195 },
      ],
      zones,
    )
    expect(times.map((z) => z.sec)).toEqual([10, 0, 10, 0, 10])
    expect(times[0].pct).toBeCloseTo(33.33, 2)
    expect(timeInZones([{ t: 0, hr: 40 }], zones)[0].sec).toBe(1)
    expect(hrZones({ hrMax: null })).toBeNull()
    expect(timeInZones([], zones).every((z) => z.pct === 0)).toBe(true)
  })
})

describe('what a long session draws', () => {
  it.each<[number, number, number[]]>([
    [5, 10, [0, 1, 2, 3, 4]],
    [10, 10, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]],
    [11, 10, [0, 2, 4, 6, 8, 10]],
    [12, 5, [0, 3, 6, 9, 11]],
  ])('%i points at most %i: %j', (n, max, want) => {
    expect(thinned(Array.from({ length: n }, (_, i) => i), max)).toEqual(want)
  })

  it('thins every series alike, a long session to at most the bound and its last', () => {
    const n = 6 * DRAWN_POINTS + 7
    const s = extractSeries({ samples: Array.from({ length: n }, (_, i) => ({ t: i, hr: 100 + (i % 50), vKmh: 10, cadence: 170, alt: i % 7, dM: i * 3 })) })
    const d = thinnedSeries(s)
    expect(d.t.length).toBeLessThanOrEqual(DRAWN_POINTS + 1)
    expect(d.t.at(-1)).toBe(n - 1)
    for (const k of ['hr', 'pace', 'speedKmh', 'cadence', 'alt', 'distM'] as const) expect(d[k]).toHaveLength(d.t.length)
    expect(d.hr.map((v, i) => v === 100 + ((d.t[i] as number) % 50))).not.toContain(false)
  })
})
