// @vitest-environment node
import { describe, expect, it } from 'vitest'
import {
  aerobicDecoupling,
  cardioSessionLoad,
  defaultRestingHr,
  efficiencyFactor,
  elevationProfile,
  estimatedHrMax,
  gradeAdjustedPace,
  haversineM,
  loadBand,
  minettiRatio,
  normalizedGradedPace,
  zoneTrimp,
} from './trainingLoad'
import {
  acwrAt,
  dailyCardioLoads,
  dailyLoads,
  exerciseClass,
  plannedLoadsByExercise,
  pmcSeries,
  simulatedHr,
  strengthDurationSec,
  strengthSessionLoad,
} from './pmc'

const hr = (v: number, n = 5) => Array.from({ length: n }, (_, i) => ({ t: i * 10, hr: v }))
const cardio = (payload: object, startedAt = '2025-01-01T08:00:00Z') => ({ kind: 'cardio', id: 'c', startedAt, payload })

describe('heart-rate anchors', () => {
  it.each([
    [50, 173],
    [150, 120],
    ['x', 187],
    [undefined, 187],
  ])('estimatedHrMax(%s) = %s', (age, want) => expect(estimatedHrMax(age)).toBeCloseTo(want, 9))
  it.each([
    ['sedentary', 70],
    ['beginner', 70],
    ['advanced', 50],
    ['Advanced', 60],
    [null, 60],
  ])('defaultRestingHr(%s) = %s', (level, want) => expect(defaultRestingHr(level)).toBe(want))
})

describe('cardioSessionLoad', () => {
  it.each<[string, object, object, number | null, string]>([
    ['59 s', { elapsedSec: 59 }, {}, null, 'too-short'],
    ['60 s, nothing else', { elapsedSec: 60 }, {}, 1, 'duration'],
    ['hr 150 for an hour', { elapsedSec: 3600, samples: hr(150) }, {}, 88, 'hr-trimp'],
    ['female coefficients', { elapsedSec: 3600, samples: hr(150) }, { sex: 'F' }, 99, 'hr-trimp'],
    ['lower-case f is not female', { elapsedSec: 3600, samples: hr(150) }, { sex: 'f' }, 88, 'hr-trimp'],
    ['overrides', { elapsedSec: 3600, samples: hr(150) }, { hrMaxOverride: 190, hrRestOverride: 50 }, 90, 'hr-trimp'],
    ['duration from the last sample', { samples: [...hr(150, 4), { t: 3600, hr: 150 }] }, {}, 88, 'hr-trimp'],
    ['four valid samples fall back to pace', { elapsedSec: 3600, avgPaceSec: 300, samples: [...hr(150, 4), { t: 1, hr: 25 }] }, {}, 144, 'pace'],
    ['pace at threshold', { elapsedSec: 3600, avgPaceSec: 360 }, {}, 100, 'pace'],
    ['pace clamp 0.4', { elapsedSec: 3600, avgPaceSec: 1000 }, {}, 16, 'pace'],
    ['own threshold pace', { elapsedSec: 3600, avgPaceSec: 300 }, { thresholdPaceSec: 300 }, 100, 'pace'],
    ['duration only', { elapsedSec: 3600 }, {}, 49, 'duration'],
    ['hr at rest', { elapsedSec: 3600, samples: hr(60) }, {}, 0, 'hr-trimp'],
  ])('%s', (_, payload, profile, value, source) => {
    expect(cardioSessionLoad(cardio(payload), profile)).toEqual({ value, source })
  })

  // Whole durations whose exact duration load ends in a half: round(minutes × 49 / 60) goes up.
  it.each<[number, number]>([
    [90, 74],
    [270, 221],
    [510, 417],
    [570, 466],
    [330, 270],
  ])('%s minutes of duration only score %s', (minutes, value) => {
    expect(cardioSessionLoad(cardio({ elapsedSec: minutes * 60 }), {})).toEqual({ value, source: 'duration' })
  })

  it('a zero-load day shows among the cardio days only; a too-short session adds no day', () => {
    const entries = [
      cardio({ elapsedSec: 3600, samples: hr(60) }, '2025-01-01T08:00:00Z'),
      cardio({ elapsedSec: 59 }, '2025-01-02T08:00:00Z'),
      cardio({ elapsedSec: 3600 }, '2025-01-03T08:00:00Z'),
      cardio({ elapsedSec: 3600 }, '2025-01-03T18:00:00Z'),
    ]
    expect(dailyCardioLoads(entries, {})).toEqual([
      { day: '2025-01-01', load: 0 },
      { day: '2025-01-03', load: 98 },
    ])
    expect(dailyLoads(entries, {})).toEqual([{ day: '2025-01-03', load: 98 }])
  })
})

describe('exercise classes', () => {
  it.each([
    ['Rower sprint', 'cardio_blend'],
    ['Bench press', 'compound_heavy'],
    ['Leg press', 'compound_light'],
    ['Glute bridge hold', 'compound_light'],
    ['Goblet kb squat', 'cardio_blend'],
    ['Goblet kb', 'mid'],
    ['PULL-UP', 'compound_heavy'],
    ['Mountain\tclimber', 'cardio_blend'],
    ['Plank', 'core_iso'],
    ['Calf', 'isolation'],
    ['', 'mid'],
    [42, 'mid'],
  ])('%s is %s', (name, cls) => expect(exerciseClass(name)).toBe(cls))
})

describe('strengthSessionLoad', () => {
  const squat = (over: object = {}) => ({
    workoutElapsedSec: 3600,
    samples: hr(150),
    plannedTimeline: [{ type: 'work', exerciseName: 'Squat', load: 120, totalReps: 3, duration: 30, ...over }],
  })
  const planned = { Squat: { avgLoad: 90, n: 2 } }

  it.each<[string, object, object, number, string]>([
    ['recorded hr, heavier than usual', squat(), planned, 103, 'strength-hr-real'],
    ['twelve reps weigh 0.3', squat({ totalReps: 12 }), planned, 92, 'strength-hr-real'],
    ['factor clamped at 1.3', squat({ load: 300 }), planned, 114, 'strength-hr-real'],
    ['one earlier session is no average', squat(), { Squat: { avgLoad: 90, n: 1 } }, 88, 'strength-hr-real'],
    ['no planned loads', squat(), {}, 88, 'strength-hr-real'],
  ])('%s', (_, payload, pl, tss, source) => {
    expect(strengthSessionLoad(payload, {}, pl)).toEqual({ tss, source, avgHr: 150 })
  })

  it('estimated heart rate is labelled so', () => {
    expect(strengthSessionLoad({ ...squat(), hrSource: 'estimated' }, {}, planned).source).toBe('strength-hr-est')
  })

  it('simulates heart rate from the timeline without samples', () => {
    const timeline = []
    for (let r = 0; r < 10; r++) {
      timeline.push({ type: 'work', exerciseName: 'Bench press', totalReps: 8, set: 1, duration: 60 })
      timeline.push({ type: 'rest', duration: 60 })
    }
    expect(strengthSessionLoad({ workoutElapsedSec: 1200, plannedTimeline: timeline }, {})).toEqual({
      tss: 16,
      source: 'strength-hr',
      avgHr: 128,
    })
    // a rest step at the start lifts the simulated rate to the floor (60 + 0.2 × 127) at once
    const restFirst = simulatedHr({ plannedTimeline: [{ type: 'rest', duration: 3 }, { type: 'work', exerciseName: 'x', duration: 1 }] }, {})
    expect(restFirst).toEqual([
      { t: 1, hr: 85 },
      { t: 2, hr: 85 },
      { t: 3, hr: 85 },
      { t: 4, hr: 87 },
    ])
  })

  it('a 50 s timeline in a 10-minute session is a proxy; under a minute is too short', () => {
    const step = { type: 'work', exerciseName: 'Squat', duration: 50 }
    expect(strengthSessionLoad({ workoutElapsedSec: 600, plannedTimeline: [step] }, {})).toEqual({ tss: 4, source: 'strength-proxy' })
    expect(strengthSessionLoad({ workoutElapsedSec: 59 }, {})).toEqual({ tss: 0, source: 'too-short' })
  })

  // round(D / 60 × 25 / 60) for durations whose exact load ends in a half.
  it.each<[number, number]>([
    [1224, 9],
    [2088, 15],
    [4536, 32],
  ])('a %s s proxy session scores %s', (sec, tss) => {
    expect(strengthSessionLoad({ workoutElapsedSec: sec }, {})).toEqual({ tss, source: 'strength-proxy' })
  })

  it.each<[object, number]>([
    [{ workoutElapsedSec: 10, activeDurationMs: 20000 }, 10],
    [{ workoutElapsedSec: 0, activeDurationMs: 20000, durationMs: 30000 }, 20],
    [{ durationMs: 30000, secondsPerStep: [1] }, 30],
    [{ secondsPerStep: [1, 'x', 2], actualSeconds: [9] }, 3],
    [{ actualSeconds: [4, null, 5], elapsedSec: 99 }, 9],
    [{ elapsedSec: 99 }, 99],
    [{}, 0],
  ])('duration fallback %j → %s', (payload, sec) => expect(strengthDurationSec(payload)).toBe(sec))

  it('secondsPerStep overrides step durations, set factor 2.5 counts as 1.12', () => {
    const tl = [{ type: 'work', exerciseName: 'Squat', duration: 1 }]
    const a = strengthSessionLoad({ workoutElapsedSec: 600, plannedTimeline: tl, secondsPerStep: [300] }, {})
    expect(a.source).toBe('strength-hr')
    const set4 = strengthSessionLoad({ plannedTimeline: [{ ...tl[0], duration: 300, set: 4 }] }, {})
    const set25 = strengthSessionLoad({ plannedTimeline: [{ ...tl[0], duration: 300, set: 2.5 }] }, {})
    const set3 = strengthSessionLoad({ plannedTimeline: [{ ...tl[0], duration: 300, set: 3 }] }, {})
    expect(set25).toEqual(set4)
    expect(set25.avgHr).toBeGreaterThan(set3.avgHr as number)
  })

  it('planned loads take the first positive load of each exercise per session', () => {
    const s = (...loads: number[]) => ({ plannedTimeline: loads.map((load) => ({ type: 'work', exerciseName: 'Squat', load })) })
    expect(plannedLoadsByExercise([s(0, 100, 120), s(80)])).toEqual({ Squat: { avgLoad: 90, n: 2 } })
    expect(plannedLoadsByExercise('x')).toEqual({})
  })

  it('daily loads score strength sessions against the planned loads of all sessions', () => {
    const st = (day: string, load: number) => ({
      kind: 'strength',
      id: day,
      startedAt: `${day}T10:00:00Z`,
      payload: { ...squat({ load }) },
    })
    const days = dailyLoads([st('2025-02-01', 80), st('2025-02-02', 100), cardio({ elapsedSec: 3600 }, '2025-02-02T07:00:00Z')], {})
    expect(days).toEqual([
      { day: '2025-02-01', load: 83 },
      { day: '2025-02-02', load: 93 + 49 },
    ])
  })
})

const r4 = (xs: number[]) => xs.map((x) => Math.round(x * 1e4) / 1e4)

describe('pmcSeries', () => {
  it('one day extended to today decays CTL and ATL', () => {
    const s = pmcSeries([{ day: '2025-01-01', load: 60 }], '2025-01-03')
    expect(s.map((p) => p.day)).toEqual(['2025-01-01', '2025-01-02', '2025-01-03'])
    expect(s.map((p) => p.load)).toEqual([60, 0, 0])
    expect(r4(s.map((p) => p.tsb))).toEqual([0, 0, 7.1429])
    expect(r4(s.map((p) => p.ctl))).toEqual([60, 58.5714, 57.1769])
    expect(r4(s.map((p) => p.atl))).toEqual([60, 51.4286, 44.0816])
  })

  it('starts at the mean over the calendar days and fills gaps with 0', () => {
    const s = pmcSeries([
      { day: '2025-01-03', load: 50 },
      { day: '2025-01-01', load: 100 },
    ])
    expect(s.map((p) => p.load)).toEqual([100, 0, 50])
    expect(r4(s.map((p) => p.tsb))).toEqual([0, -5.9524, 0.9921])
    expect(r4(s.map((p) => p.ctl))).toEqual([51.1905, 49.9717, 49.9723])
  })

  it.each(['x', '2024-12-31', '2025-02-30', null])('today %s ends at the last day', (today) => {
    expect(pmcSeries([{ day: '2025-01-01', load: 10 }, { day: '2025-01-02', load: 10 }], today)).toHaveLength(2)
  })

  it('walks UTC days across a month end and a leap day', () => {
    const s = pmcSeries([{ day: '2024-02-28', load: 1 }], '2024-03-01')
    expect(s.map((p) => p.day)).toEqual(['2024-02-28', '2024-02-29', '2024-03-01'])
    expect(pmcSeries([], '2025-01-01')).toEqual([])
  })
})

describe('acwrAt and loadBand', () => {
  const E = '2025-03-31'
  it.each<[string, { day: string; load: number }[], string | undefined, number | null]>([
    ['loads only on the day', [{ day: E, load: 50 }], undefined, 4],
    [
      'acute 7 and chronic 28 day windows',
      ['2025-03-31', '2025-03-24', '2025-03-04', '2025-03-03'].map((day) => ({ day, load: 100 })),
      E,
      1.3333,
    ],
    [
      'later days ignored',
      [
        { day: E, load: 50 },
        { day: '2025-04-01', load: 500 },
      ],
      E,
      4,
    ],
    ['empty', [], E, null],
    ['no chronic load', [{ day: '2025-01-01', load: 50 }], E, null],
  ])('%s', (_, loads, day, want) => {
    const got = acwrAt(loads, day)
    expect(got === null ? null : Math.round(got * 1e4) / 1e4).toBe(want)
  })

  it.each<[unknown, unknown, number]>([
    [30, 10, 2],
    [15, 10, 1],
    [52.5, 10, 3],
    [52.6, 10, 4],
    [30, null, 2],
    [25, null, 1],
    [90.5, null, 4],
    [0, 50, 0],
    ['x', 50, 0],
    [100, 40, 3],
  ])('loadBand(%s, %s) = %s', (load, ctl, band) => expect(loadBand(load, ctl)).toBe(band))
})

describe('running metrics', () => {
  it('haversine of one degree of longitude on the equator', () => {
    expect(haversineM(0, 0, 0, 1)).toBeCloseTo(111194.93, 2)
  })

  it('grade-adjusted pace on flat ground is the plain pace; equal timestamps add no time', () => {
    const pts = [0, 0.01, 0.02, 0.03].map((lng, i) => ({ lat: 0, lng, alt: 100, ts: i * 300_000 }))
    const km = haversineM(0, 0, 0, 0.03) / 1000
    expect(gradeAdjustedPace(pts)).toBeCloseTo(900 / km, 6)
    const stalled = [...pts.slice(0, 2), { ...pts[2], ts: pts[1].ts }, { ...pts[3], ts: pts[1].ts + 300_000 }]
    expect(gradeAdjustedPace(stalled)).toBeCloseTo(600 / ((haversineM(0, 0, 0, 0.01) * 2) / 1000), 6)
    expect(gradeAdjustedPace([pts[0]])).toBeNull()
  })

  it('elevation profile without altitudes is flat; smoothing averages the neighbours', () => {
    expect(elevationProfile([{ lat: 0, lng: 0 }, { lat: 0, lng: 0.001 }]).map((p) => p.altM)).toEqual([0, 0])
    const alts = elevationProfile([0, 10, 20].map((alt, i) => ({ lat: 0, lng: i * 0.001, alt })), 1).map((p) => p.altM)
    expect(alts).toEqual([5, 10, 15])
  })

  it('normalised graded pace', () => {
    const steady = Array.from({ length: 301 }, (_, t) => ({ t, dM: 3 * t }))
    expect(normalizedGradedPace(steady)).toBeCloseTo(333.33, 2)
    expect(minettiRatio(0.1)).toBeCloseTo(1.6578, 4)
    const uphill = [{ distM: 0, altM: 0 }, { distM: 1000, altM: 100 }]
    expect(normalizedGradedPace(steady, uphill)).toBeCloseTo(201.07, 2)
    let d = 0
    const varied = [{ t: 0, dM: 0 }, ...[2, 4, 2, 4].map((v, i) => ({ t: (i + 1) * 60, dM: (d += v * 60) }))]
    expect(normalizedGradedPace(varied)).toBeCloseTo(292.83, 2)
    expect(normalizedGradedPace([{ t: 0, dM: 0 }])).toBeNull()
    expect(normalizedGradedPace([{ t: 0, dM: 0 }, { t: 1, dM: 0 }])).toBeNull()
  })

  it('zone TRIMP, efficiency factor and decoupling', () => {
    expect(zoneTrimp([{ sec: 600, zone: 3 }, { sec: 'x', zone: 2 }])).toBe(30)
    expect(efficiencyFactor(300, 150)).toBeCloseTo(0.0222, 4)
    expect(efficiencyFactor(0, 150)).toBeNull()
    const s = [100, 100, 110, 110, 110].map((h) => ({ vKmh: 10, hr: h }))
    expect(aerobicDecoupling(s)).toBeCloseTo(9.0909, 4)
    expect(aerobicDecoupling(s.slice(0, 3))).toBeNull()
  })
})
