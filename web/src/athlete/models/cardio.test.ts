// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { formatHoursMinutes, summarizeCardio } from './cardioSummary'
import { bestEfforts, longestEfforts } from './meanMax'
import { vo2maxSeries } from './vo2max'
import { weightSeries } from './weight'

const cardio = (id: string, startedAt: string | undefined, payload: Record<string, unknown>) => ({ kind: 'cardio', id, startedAt, payload })

describe('summarizeCardio', () => {
  const three = [
    cardio('a', '2025-03-01T08:00:00.000Z', { sport: 'run', distanceM: 5000, elapsedSec: 1500, avgHr: 150, maxHr: 180, calories: 400 }),
    cardio('b', '2025-03-02T08:00:00.000Z', { sport: 'walk', distanceM: 40, elapsedSec: 60, avgHr: 100 }),
    cardio('c', undefined, { distanceM: 3000, elapsedSec: 1200 }),
    { kind: 'strength', id: 's', startedAt: '2025-03-01T09:00:00.000Z', payload: { distanceM: 99999 } },
  ]

  it('adds up the cardio sessions, pace over sessions above 50 m, one heart-rate vote per session', () => {
    const s = summarizeCardio(three)
    expect(s).toEqual({
      count: 3,
      totalDistanceM: 8040,
      totalDurationSec: 2760,
      totalCalories: 400,
      bySport: {
        run: { count: 1, distanceM: 5000, durationSec: 1500 },
        walk: { count: 1, distanceM: 40, durationSec: 60 },
        other: { count: 1, distanceM: 3000, durationSec: 1200 },
      },
      avgPaceSecPerKm: 338,
      hr: { avg: 125, max: 180 },
    })
  })

  it('a range keeps only entries with a startedAt inside it, compared as texts', () => {
    expect(summarizeCardio(three, { to: '2025-12-31' }).count).toBe(2)
    expect(summarizeCardio(three, { from: '2025-03-02' }).count).toBe(1)
    expect(summarizeCardio(three, {}).count).toBe(3)
  })

  it('answers empty figures for nothing usable', () => {
    expect(summarizeCardio(null)).toMatchObject({ count: 0, avgPaceSecPerKm: null, hr: { avg: null, max: null } })
    expect(summarizeCardio([cardio('x', undefined, { distanceM: 'far', elapsedSec: NaN })]).totalDistanceM).toBe(0)
  })

  it.each([
    [7920, '2h 12m'],
    [3600, '1h 00m'],
    [3599.6, '1h 00m'],
    [125, '2m'],
    [-1, '–'],
    ['x', '–'],
  ])('KPI time of %o is %s', (sec, text) => expect(formatHoursMinutes(sec)).toBe(text))
})

describe('best and longest efforts', () => {
  const samples = Array.from({ length: 31 }, (_, i) => ({ t: i * 10, dM: i * 40 }))

  it('finds the fastest kilometre of a 1.2 km run at 4 m/s and no mile', () => {
    const b = bestEfforts([cardio('r', '2025-04-01T07:00:00.000Z', { samples })])
    expect(b[1000]).toEqual({ distanceM: 1000, timeSec: 250, paceSecPerKm: 250, day: '2025-04-01' })
    expect(b[1609]).toBeNull()
    expect(b[5000]).toBeNull()
  })

  it('a tie keeps the earlier entry; a stretch reaching exactly the distance counts', () => {
    const exact = [{ t: 0, dM: 0 }, { t: 300, dM: 1000 }]
    const b = bestEfforts(
      [cardio('first', '2025-01-01T00:00:00Z', { samples: exact }), cardio('second', '2025-02-01T00:00:00Z', { samples: exact })],
      [1000],
    )
    expect(b[1000]).toMatchObject({ timeSec: 300, day: '2025-01-01' })
  })

  it('skips samples without finite figures and entries of other kinds', () => {
    const b = bestEfforts(
      [
        { kind: 'strength', startedAt: '2025-01-01', payload: { samples } },
        cardio('x', '2025-01-02', { samples: [{ t: 0, dM: 0 }, { t: 'a', dM: 500 }, null, { t: 400, dM: 1000 }] }),
      ],
      [1000],
    )
    expect(b[1000]).toMatchObject({ timeSec: 400, day: '2025-01-02' })
  })

  it('longest distance and time are taken separately, 0 without any', () => {
    expect(
      longestEfforts([cardio('a', '', { distanceM: 5000, elapsedSec: 3000 }), cardio('b', '', { distanceM: 8000, elapsedSec: 2000 })]),
    ).toEqual({ longestM: 8000, longestSec: 3000 })
    expect(longestEfforts([])).toEqual({ longestM: 0, longestSec: 0 })
  })
})

describe('vo2maxSeries', () => {
  it('5000 m in 20 minutes is 49.8; only sport "run" counts; sorted by day', () => {
    expect(
      vo2maxSeries([
        cardio('b', '2025-05-02T07:00:00Z', { sport: 'run', distanceM: 5000, elapsedSec: 1200 }),
        cardio('c', '2025-05-01T07:00:00Z', { sport: 'running', distanceM: 5000, elapsedSec: 1200 }),
        cardio('d', '2025-05-01T07:00:00Z', { sport: 'run', distanceM: 10000, elapsedSec: 3000 }),
        cardio('e', '2025-05-01T07:00:00Z', { sport: 'run', distanceM: 0, elapsedSec: 3000 }),
      ]),
    ).toEqual([
      { day: '2025-05-01', vo2max: 40 },
      { day: '2025-05-02', vo2max: 49.8 },
    ])
  })
})

describe('weightSeries', () => {
  it('keeps numbers and numeric texts with a text date, sorted by day', () => {
    expect(
      weightSeries({
        entries: [
          { dateIso: '2025-02-02T08:00:00Z', weightKg: '72.4' },
          { dateIso: '2025-02-01', weightKg: 73 },
          { dateIso: '', weightKg: 70 },
          { weightKg: 71 },
          { dateIso: '2025-02-03', weightKg: '' },
          { dateIso: '2025-02-03', weightKg: null },
          { dateIso: '2025-02-03', weightKg: 'heavy' },
        ],
      }),
    ).toEqual([
      { day: '', weightKg: 70 },
      { day: '2025-02-01', weightKg: 73 },
      { day: '2025-02-02', weightKg: 72.4 },
    ])
    expect(weightSeries(undefined)).toEqual([])
    expect(weightSeries({ entries: 'x' })).toEqual([])
  })
})
