// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { MUSCLE_COLORS, MUSCLE_GROUPS, muscleColor, muscleGroupOf, normalizeExerciseName } from './muscleMap'
import { bestOneRm, effectiveSets, estimatedOneRm, firstPlannedLoads, MAX_PLANNED_SETS, plannedSets, sumTonnage } from './strengthLoad'
import { sessionMetrics, setBreakdown, stepTimeline } from './strengthSession'
import { exerciseAggregates, exerciseHistory, exerciseOneRmByHistory, isoWeekKey, tonnageByGroup, weeklyVolume, workShareByGroup } from './strengthProgress'

describe('muscle map', () => {
  it.each([
    ['Leg Curl', 'gambe'],
    ['Curl con manubri', 'bicipiti'],
    ['Leg raise', 'core'],
    ['Lateral raise', 'spalle'],
    ['Alzate laterali', 'spalle'],
    ['Bench dip', 'tricipiti'],
    ['Pec deck', 'petto'],
    ['Pull-up', 'schiena'],
    ['Push-up', 'non-classificato'],
    ['Abs', 'non-classificato'],
    ['Crunch abs', 'core'],
    ['Stacco rumeno', 'gambe'],
    ['Power clean', 'full-body'],
    ['', 'non-classificato'],
    [null, 'non-classificato'],
  ])('%s is %s', (name, group) => expect(muscleGroupOf(name)).toBe(group))

  it.each([
    ['Alzate Laterali – manubri', 'alzate laterali manubri'],
    ['Crème Brûlée', 'creme brulee'],
    ['Panca Piana (bilanciere)', 'panca piana'],
    ['  Pull-Up  ', 'pull up'],
    [null, ''],
    [undefined, ''],
    [Object.create(null), ''],
  ])('normalizeExerciseName(%s) = %j', (name, want) => expect(normalizeExerciseName(name)).toBe(want))

  it('corrections by normalised name; colours', () => {
    const overrides = { 'panca piana': 'spalle', constructor: 'core' }
    expect(muscleGroupOf('Panca Piana (bilanciere)', overrides)).toBe('spalle')
    expect(muscleGroupOf('toString', overrides)).toBe('non-classificato')
    expect(MUSCLE_GROUPS).toHaveLength(9)
    expect(muscleColor('gambe')).toBe('#ff6b35')
    expect(muscleColor('nope')).toBe(MUSCLE_COLORS['non-classificato'])
    expect(muscleColor('toString')).toBe('#64748b')
  })
})

describe('loads and one-rep max', () => {
  it.each<[unknown, unknown, number | null]>([
    [100, 5, 114.583],
    [100, 1, 101.667],
    [100, 10, 133.333],
    [80, 36, 1528],
    [80, 37, null],
    [0, 5, null],
    [100, 0.5, null],
    ['100', 5, null],
  ])('estimatedOneRm(%s, %s) = %s', (w, r, want) => {
    const got = estimatedOneRm(w, r)
    expect(got === null ? null : Math.round(got * 1000) / 1000).toBe(want)
  })

  it.each<[object, number, number]>([
    [{ load: '22.5 kg', reps: '8-10', sets: 3 }, 3, 22.5],
    [{ load: '22.5 kg', reps: '8-10', sets: 2.5 }, 3, 22.5],
    [{ load: '22.5 kg', reps: '8-10', sets: 0 }, 1, 22.5],
    [{ load: '22.5 kg', reps: '8-10' }, 1, 22.5],
    [{ load: 0, reps: 8, sets: 3 }, 0, 0],
    [{ load: 40, reps: 'x', sets: 3 }, 0, 0],
    [{ load: 40, reps: 0, sets: 3 }, 0, 0],
    // An absurd count from a damaged or hostile file stops at the ceiling.
    [{ load: '22.5 kg', reps: 8, sets: 1e12 }, MAX_PLANNED_SETS, 22.5],
    [{ load: '22.5 kg', reps: 8, sets: '17357259' }, MAX_PLANNED_SETS, 22.5],
  ])('plannedSets %j: %s rows', (ex, n, kg) => {
    const rows = plannedSets({ exercises: [{ name: 'Squat', ...ex }] })
    expect(rows).toHaveLength(n)
    for (const r of rows) expect(r).toEqual({ exerciseName: 'Squat', weightKg: kg, reps: 8 })
  })

  it('a name read from a file as an object with its own toString names nothing, and throws nowhere', () => {
    const odd = JSON.parse('{"toString": 1, "valueOf": 2}')
    const payload = {
      exercises: [{ name: odd, blockName: odd, load: 40, reps: 5 }, { name: 'Squat', load: 40, reps: 5 }],
      events: [{ type: 'step_started', cause: 'work', exerciseName: odd, blockName: odd, round: odd, set: 1, durationMs: 1000 }],
    }
    expect(plannedSets(payload)).toEqual([{ exerciseName: 'Squat', weightKg: 40, reps: 5 }])
    expect(setBreakdown(payload)).toHaveLength(1)
  })

  it('planned rows win over hand-entered logs; tonnage and best estimate', () => {
    const planned = { exercises: [{ name: 'Squat', load: 100, reps: 5, sets: 2 }, { name: 'Panca', load: 60, reps: 10 }, { load: 5, reps: 5 }] }
    const logs = [{ exerciseName: 'Squat', weightKg: 200, reps: 1 }]
    expect(effectiveSets(planned, logs)).toEqual(plannedSets(planned))
    expect(effectiveSets({}, logs)).toBe(logs)
    expect(effectiveSets({}, 'x')).toEqual([])
    expect(firstPlannedLoads(planned)).toEqual({ Squat: { weightKg: 100, reps: 5 }, Panca: { weightKg: 60, reps: 10 } })
    expect(sumTonnage([...plannedSets(planned), { weightKg: 'x', reps: 3 }])).toBe(1600)
    expect(sumTonnage(null)).toBe(0)
    const rows = [
      { exerciseName: 'squat ', weightKg: 100, reps: 5 },
      { exerciseName: 'Squat', weightKg: 110, reps: 1 },
      { exerciseName: 'Panca', weightKg: 300, reps: 1 },
    ]
    expect(bestOneRm(rows, 'SQUAT')).toBeCloseTo(114.583, 3)
    expect(bestOneRm(rows, 'Stacco')).toBeNull()
  })
})

const ev = (cause: string, ms: number, exerciseName = 'Squat', set = 1, round = 1) => ({
  type: 'step_started',
  cause,
  blockName: 'B1',
  exerciseName,
  round,
  set,
  durationMs: ms,
})

const session = {
  exercises: [{ blockName: 'B1', name: 'Squat', plannedSeconds: 30, reps: 5 }],
  events: [
    ev('prep', 10000),
    ev('work', 30000),
    ev('rest', 60000),
    { type: 'paused', durationMs: 999 },
    ev('work', 40000, 'Squat', 2),
    ev('rest', 60000, 'Other', 1),
  ],
  activeDurationMs: 200000,
  totalPausedMs: 5000,
  completedSteps: 3,
  plannedSteps: 4,
  status: 'completed',
}

describe('strength session', () => {
  it('work steps, metrics and timeline', () => {
    expect(setBreakdown(session)).toEqual([
      { blockName: 'B1', exerciseName: 'Squat', round: 1, set: 1, workMs: 30000, restMs: 60000, plannedSec: 30 },
      { blockName: 'B1', exerciseName: 'Squat', round: 1, set: 2, workMs: 40000, restMs: 0, plannedSec: 30 },
    ])
    const m = sessionMetrics(session)
    expect(m).toMatchObject({
      workMs: 70000,
      restMs: 60000,
      prepMs: 10000,
      plannedWorkSec: 60,
      actualWorkSec: 70,
      exercises: 1,
      sets: 2,
      steps: 2,
      rounds: 1,
      activeDurationMs: 200000,
      pausedMs: 5000,
      completionRate: 0.75,
      status: 'completed',
    })
    expect(m.densityWorkRest).toBeCloseTo(1.1667, 4)
    expect(m.adherence).toBeCloseTo(1.1667, 4)
    expect(stepTimeline(session).map((s) => [s.kind, s.startOffsetMs])).toEqual([
      ['prep', 0],
      ['work', 10000],
      ['rest', 40000],
      ['work', 100000],
      ['rest', 140000],
    ])
  })

  it('rests without work count nothing; a missing payload is empty', () => {
    const m = sessionMetrics({ events: [ev('rest', 60000)] })
    expect(m).toMatchObject({ restMs: 0, densityWorkRest: null, adherence: null, rounds: 0, completionRate: null, status: null })
    expect(sessionMetrics(undefined)).toMatchObject({ workMs: 0, activeDurationMs: null, pausedMs: 0 })
    expect(stepTimeline(null)).toEqual([])
  })
})

const strength = (id: string, startedAt: string, steps: [string, number][], exercises: object[] = []) => ({
  kind: 'strength',
  id,
  startedAt,
  payload: { exercises, events: steps.map(([name, ms], i) => ev('work', ms, name, i + 1)) },
})

describe('strength progress', () => {
  it('aggregates one exercise spelt two ways under the most recent name', () => {
    const entries = [
      strength('b', '2025-03-02T10:00:00Z', [['squat', 30000]], [{ blockName: 'B1', name: 'squat', reps: '6', plannedSeconds: 40 }]),
      strength('a', '2025-03-01T10:00:00Z', [['Squat', 30000], ['Squat', 20000], ['Curl', 10000]], [{ name: 'Squat', reps: 5 }]),
      { kind: 'cardio', payload: { events: [ev('work', 1, 'Curl')] } },
      { id: 'no-payload', kind: 'strength' },
    ]
    const agg = exerciseAggregates(entries)
    expect(agg).toEqual([
      {
        exerciseName: 'squat',
        group: 'gambe',
        sessions: 2,
        totalSets: 3,
        totalWorkMs: 80000,
        lastPerformedIso: '2025-03-02T10:00:00Z',
        typicalReps: 5,
        typicalPlannedSec: 40,
      },
      {
        exerciseName: 'Curl',
        group: 'bicipiti',
        sessions: 1,
        totalSets: 1,
        totalWorkMs: 10000,
        lastPerformedIso: '2025-03-01T10:00:00Z',
        typicalReps: null,
        typicalPlannedSec: null,
      },
    ])
    expect(exerciseAggregates([strength('x', '', [['Row', 1]]), strength('y', '', [['Bench', 1]])]).map((a) => a.exerciseName)).toEqual([
      'Bench',
      'Row',
    ])
    expect(exerciseHistory(entries, 'SQUAT')).toEqual([
      { day: '2025-03-01', workMs: 50000, sets: 2, repsTarget: 5 },
      { day: '2025-03-02', workMs: 30000, sets: 1, repsTarget: 6 },
    ])
  })

  it.each([
    ['2025-12-29T00:30:00+02:00', '2025-W52'],
    ['2024-12-30T10:00:00Z', '2025-W01'],
    ['2021-01-03T12:00:00Z', '2020-W53'],
    ['2025-06-16T00:00:00Z', '2025-W25'],
    ['x', ''],
    ['', ''],
    [null, ''],
  ])('isoWeekKey(%s) = %j', (ts, want) => expect(isoWeekKey(ts)).toBe(want))

  it('each 1RM stands at its own session of the history; a session without a logged load has none', () => {
    const squat = [{ name: 'Squat', reps: 5 }]
    const entries = [
      strength('s3', '2025-03-05T10:00:00Z', [['Squat', 30000]], squat),
      strength('s1', '2025-03-01T10:00:00Z', [['Squat', 30000]], squat),
      // Lists Squat but has no Squat work step: no place in the history, whatever it logged.
      strength('s2', '2025-03-03T10:00:00Z', [['Curl', 30000]], squat),
      strength('s4', '2025-03-07T10:00:00Z', [['squat', 30000]], squat),
    ]
    const row = (exerciseName: string, weightKg: number, reps: number) => ({ exerciseName, weightKg, reps })
    const logs = {
      s1: [row('Squat', 100, 5)],
      s2: [row('Squat', 200, 5)],
      s3: [row('Curl', 20, 10), row('SQUAT', 120, 5), row('Squat', 110, 5)],
    }
    expect(exerciseHistory(entries, 'Squat').map((h) => h.day)).toEqual(['2025-03-01', '2025-03-05', '2025-03-07'])
    // 100 x 5 and 120 x 5 estimate 114.58 and 137.5.
    expect(exerciseOneRmByHistory(entries, logs, 'Squat')).toEqual([115, 138, null])
    expect(exerciseOneRmByHistory(entries, null, 'Squat')).toEqual([null, null, null])
    expect(exerciseOneRmByHistory(entries, logs, 'Deadlift')).toEqual([])
  })

  it('weekly volume skips sessions without a date', () => {
    const entries = [
      strength('a', '2025-03-03T10:00:00Z', [['Squat', 60000], ['Squat', 50000]]),
      strength('b', '2025-03-09T10:00:00Z', [['Squat', 20000]]),
      strength('c', '', [['Squat', 60000]]),
      strength('d', '2025-02-28T10:00:00Z', [['Squat', 10000]]),
    ]
    expect(weeklyVolume(entries)).toEqual([
      { weekIso: '2025-W09', sessions: 1, workMin: 0, sets: 1 },
      { weekIso: '2025-W10', sessions: 2, workMin: 2, sets: 3 },
    ])
  })

  it('tonnage by group: planned loads win, sessions without counted rows give no point', () => {
    const planned = { ...strength('p', '2025-03-02T10:00:00Z', []), payload: { exercises: [{ name: 'Panca piana', load: 50, reps: 10, sets: 2 }] } }
    const logged = strength('l', '2025-03-01T10:00:00Z', [])
    const empty = strength('e', '2025-03-03T10:00:00Z', [])
    const logs = {
      l: [
        { exerciseName: 'Squat', weightKg: 100, reps: 5 },
        { exerciseName: 'Curl', weightKg: 0, reps: 5 },
      ],
      p: [{ exerciseName: 'Squat', weightKg: 1000, reps: 1 }],
      e: [{ exerciseName: 'Squat', weightKg: 10, reps: null }],
    }
    expect(tonnageByGroup([empty, planned, logged], logs, { 'panca piana': 'spalle' })).toEqual({
      groups: ['gambe', 'spalle'],
      points: [
        { entryId: 'l', day: '2025-03-01', startedAt: '2025-03-01T10:00:00Z', totals: { gambe: 500 } },
        { entryId: 'p', day: '2025-03-02', startedAt: '2025-03-02T10:00:00Z', totals: { spalle: 1000 } },
      ],
    })
  })

  it('work share by group', () => {
    const entries = [strength('a', '2025-03-03T10:00:00Z', [['Squat', 30000], ['Curl', 10000]])]
    expect(workShareByGroup(entries)).toEqual([
      { group: 'gambe', workMs: 30000, pct: 75 },
      { group: 'bicipiti', workMs: 10000, pct: 25 },
    ])
    expect(workShareByGroup([strength('z', '', [['Squat', 0]])])).toEqual([{ group: 'gambe', workMs: 0, pct: 0 }])
  })
})
