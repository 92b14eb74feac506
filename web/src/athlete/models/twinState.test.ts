// @vitest-environment node
import { describe, expect, it } from 'vitest'
import {
  baselineSchedule,
  buildTwinState,
  DEFAULT_LEVERS,
  phaseLimits,
  phaseWeeks,
  planSchedule,
  projectPmc,
  proposePhasePlan,
  recentWeeklyLoads,
  riskFlags,
  scenarioSchedule,
  simulateTwin,
  suggestedPhase,
  toleratedWeeklyLoad,
  type ScheduledSession,
} from './twinState'
import { danielsVo2max } from './vo2max'

const TODAY = '2025-03-03'
const RUN_DAYS = ['02-03', '02-05', '02-07', '02-10', '02-12', '02-17', '02-19', '02-24', '02-26', '03-03']

/** A one-hour run at threshold pace: load 100. */
const run = (md: string, id = md) => ({
  id: `c-${id}`,
  kind: 'cardio',
  startedAt: `2025-${md}T07:00:00.000Z`,
  payload: { elapsedSec: 3600, avgPaceSec: 360 },
})
const tenRuns = () => RUN_DAYS.map((d) => run(d))

const days = (list: ScheduledSession[]) => list.map((s) => s.day.slice(5))
const close = (x: unknown, y: number) => expect(x as number).toBeCloseTo(y, 4)

/** "S": one history point on today, high confidence, no daily loads. */
function stateS(over: Record<string, unknown> = {}) {
  return {
    todayIso: TODAY,
    daily: [],
    pmc: [{ day: TODAY, load: 0, ctl: 42, atl: 35, tsb: 7 }],
    current: { ctl: 42, atl: 35, tsb: 7, acwr: null },
    cadence: { strengthPerWeek: 0, cardioPerWeek: 0, strengthLoadAvg: 0, cardioLoadAvg: 0, weekdayMix: [0, 0, 0, 0, 0, 0, 0], tonnageByGroupPerWeek: {} },
    oneRm: {},
    aerobic: { vo2max: null },
    confidence: { level: 'high', days: 60, sessions: 30, density: 3.5, gapDays: 0, loggedLoadPct: 1, reasons: [] },
    profile: null,
    trainingProfile: null,
    ...over,
  }
}

const session = (day: string, kind: 'strength' | 'cardio', load: number, groups: Record<string, number> = {}, weekIndex = 1) => ({
  day,
  weekIndex,
  kind,
  load,
  minutes: kind === 'strength' ? 55 : 45,
  groups,
})

describe('buildTwinState', () => {
  it('reads cadence and reliability of ten runs', () => {
    const s = buildTwinState(tenRuns(), {}, TODAY)
    expect(s.cadence.cardioPerWeek).toBe(2.5)
    expect(s.cadence.strengthPerWeek).toBe(0)
    expect(s.cadence.cardioLoadAvg).toBe(100)
    expect(s.cadence.weekdayMix).toEqual([0, 5, 0, 4, 0, 1, 0])
    const c = s.confidence
    expect(c.days).toBe(29)
    close(c.density, 2.4138)
    expect(c).toMatchObject({ gapDays: 0, loggedLoadPct: 1, reasons: [], level: 'medium', sessions: 10 })
    expect(s.pmc[s.pmc.length - 1].day).toBe(TODAY)
    expect(s.current.ctl).toBe(s.pmc[s.pmc.length - 1].ctl)
    // A run 29 days back lies outside the window: the cadence does not move.
    const more = buildTwinState([...tenRuns(), run('02-02')], {}, TODAY)
    expect(more.cadence).toEqual(s.cadence)
    expect(more.confidence.days).toBe(30)
  })

  it('keeps the last VO2max of the runs', () => {
    const r = (day: string, distanceM: number, sport = 'run') => ({ id: day, kind: 'cardio', startedAt: `${day}T07:00:00Z`, payload: { sport, distanceM, elapsedSec: 1800 } })
    expect(buildTwinState([r('2025-02-01', 6000), r('2025-02-20', 7000), r('2025-02-25', 9000, 'bike')], {}, TODAY).aerobic.vo2max).toBe(danielsVo2max(7000, 1800))
    expect(buildTwinState(tenRuns(), {}, TODAY).aerobic.vo2max).toBeNull()
  })

  it('gives an athlete without sessions an empty, unreliable twin', () => {
    for (const entries of [[], null, [{ kind: 'cardio' }, 7, { startedAt: 'not a day' }]]) {
      const s = buildTwinState(entries, {}, TODAY)
      expect(s.current).toEqual({ ctl: 0, atl: 0, tsb: 0, acwr: null })
      expect(s.confidence).toEqual({ level: 'low', days: 0, sessions: 0, density: 0, gapDays: 999, loggedLoadPct: 1, reasons: ['short_history', 'sparse', 'stale'] })
      expect(s.cadence).toMatchObject({ strengthPerWeek: 0, cardioPerWeek: 0, strengthLoadAvg: 0, cardioLoadAvg: 0 })
      expect(baselineSchedule(s, [], 4)).toEqual([])
      expect(scenarioSchedule(s, DEFAULT_LEVERS, 4)).toEqual([])
    }
  })

  it('takes magnitudes from the last 12 sessions when nothing is recent, with the rates left at 0', () => {
    // One-hour strength sessions without a heart rate: load 25 each; 12 of them two months ago.
    const old = Array.from({ length: 14 }, (_, i) => ({
      id: `s${i}`,
      kind: 'strength',
      startedAt: `2024-12-${String(10 + i).padStart(2, '0')}T18:00:00Z`,
      payload: { workoutElapsedSec: 3600, exercises: [{ name: 'Squat', sets: 2, reps: 5, load: 100 }] },
    }))
    const s = buildTwinState(old, {}, TODAY)
    expect(s.cadence).toMatchObject({ strengthPerWeek: 0, cardioPerWeek: 0, strengthLoadAvg: 25 })
    // The last 12 sessions span 12 days (12-12 … 12-23): 12 × 1000 kg over 12/7 weeks.
    close(s.cadence.tonnageByGroupPerWeek.gambe, 7000)
    expect(s.confidence.reasons).toEqual(['short_history', 'stale'])
    expect(baselineSchedule(s, [], 4)).toEqual([])
    const two = scenarioSchedule(s, { strengthPerWeek: 2 }, 2)
    expect(two).toHaveLength(4)
    expect(two.every((x) => x.load === 25 && x.kind === 'strength' && x.minutes === 55)).toBe(true)
    close(two[0].groups.gambe, 3500)
  })

  it('gives a strength session without a duration its exercises’ time, and keeps the best 1RM per name', () => {
    const entries = [
      // 3 × (40 + 80) s = 6 minutes: proxy load round(2.5) = 3.
      { id: 'a', kind: 'strength', startedAt: '2025-03-01T10:00:00Z', payload: { exercises: [{ name: 'Panca Piana', sets: 3, reps: 5, load: 80, workTime: 40, restSec: 80 }] } },
      { id: 'b', kind: 'strength', startedAt: '2025-03-02T10:00:00Z', payload: { exercises: [{ name: 'panca piana (bilanciere)', sets: 1, reps: 5, load: 70 }, { name: 'Curl' }] } },
    ]
    const s = buildTwinState(entries, {}, TODAY, { b: [{ exerciseName: 'Curl', reps: 10, weightKg: 0 }] })
    expect(s.cadence.strengthLoadAvg).toBe(1.5)
    expect(Object.keys(s.oneRm)).toEqual(['panca piana'])
    expect(s.oneRm['panca piana'].exerciseName).toBe('Panca Piana')
    expect(s.oneRm['panca piana'].group).toBe('petto')
    close(s.oneRm['panca piana'].oneRm, (80 * (1 + 5 / 30) + (80 * 36) / 32) / 2)
    // "panca piana" loaded twice in two occurrences; "Curl" never loaded: it does not count.
    expect(s.confidence.loggedLoadPct).toBe(1)
    // Tonnage: 3 × 5 × 80 + 5 × 70 = 1550 over 4 weeks.
    close(s.cadence.tonnageByGroupPerWeek.petto, 387.5)
  })

  it('marks loads logged on only part of the occurrences', () => {
    const entries = [
      { id: 'a', kind: 'strength', startedAt: '2025-03-01T10:00:00Z', payload: { workoutElapsedSec: 600, exercises: [{ name: 'Squat' }] } },
      { id: 'b', kind: 'strength', startedAt: '2025-03-02T10:00:00Z', payload: { workoutElapsedSec: 600, exercises: [{ name: 'Squat' }, { name: 'Squat' }] } },
      { id: 'c', kind: 'strength', startedAt: '2025-03-02T11:00:00Z', payload: { workoutElapsedSec: 600, exercises: [{ name: 'Squat' }] } },
    ]
    const s = buildTwinState(entries, {}, TODAY, { a: [{ exerciseName: 'squat', reps: 5, weightKg: 100 }] })
    expect(s.confidence.loggedLoadPct).toBe(0.25)
    expect(s.confidence.reasons).toContain('no_loads')
  })
})

describe('schedules', () => {
  const s = () => buildTwinState(tenRuns(), {}, TODAY)

  it('follows the current rhythm, carrying the fraction of 2.5 runs a week', () => {
    const list = baselineSchedule(s(), [], 4)
    expect(days(list)).toEqual(['03-05', '03-10', '03-12', '03-14', '03-17', '03-19', '03-24', '03-26', '03-28', '03-31'])
    expect(list.map((x) => x.weekIndex)).toEqual([1, 1, 2, 2, 2, 3, 3, 4, 4, 4])
    expect(list.every((x) => x.kind === 'cardio' && x.load === 100 && x.minutes === 45)).toBe(true)
    expect(scenarioSchedule(s(), DEFAULT_LEVERS, 4)).toEqual(list)
  })

  it('applies pause, volume, intensity and a deload week', () => {
    expect(days(scenarioSchedule(s(), { pauseDays: 10 }, 2))).toEqual(['03-14', '03-17'])
    const list = scenarioSchedule(s(), { volumeDelta: 0.1, intensityDelta: 0.1, deloadAtWeek: 2 }, 2)
    close(list[0].load, 133.1)
    close(list.find((x) => x.weekIndex === 2)!.load, 66.55)
  })

  it('places a rate of 0.1 once, in week 10', () => {
    const list = scenarioSchedule(s(), { cardioPerWeek: 0.1 }, 12)
    expect(list.map((x) => [x.day, x.weekIndex])).toEqual([['2025-05-12', 10]])
  })

  it('gives strength the free weekdays first, then cardio the rest and repeats', () => {
    const week1 = scenarioSchedule(s(), { strengthPerWeek: 5, cardioPerWeek: 4 }, 2).filter((x) => x.weekIndex === 1)
    const wd = (x: ScheduledSession) => ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'][new Date(`${x.day}T00:00:00Z`).getUTCDay()]
    expect(week1.filter((x) => x.kind === 'strength').map(wd).sort()).toEqual(['Fri', 'Mon', 'Sun', 'Tue', 'Wed'])
    expect(week1.filter((x) => x.kind === 'cardio').map(wd).sort()).toEqual(['Mon', 'Sat', 'Thu', 'Wed'])
    // Sorted by day, a shared day keeping strength first.
    expect(week1.map((x) => `${wd(x)} ${x.kind}`)).toEqual([
      'Tue strength', 'Wed strength', 'Wed cardio', 'Thu cardio', 'Fri strength', 'Sat cardio', 'Sun strength', 'Mon strength', 'Mon cardio',
    ])
  })

  it('places chosen plans on the most frequent weekdays, each session carrying planned minutes × 1.1', () => {
    // Weekday mix of the ten runs: Monday, Wednesday, Friday, then the others by number.
    const strength = {
      model: {
        blocks: [
          { rounds: 2, exercises: [{ name: 'Squat', sets: 3, reps: '5', load: '100 kg', workTime: 60, restSec: 120 }, { name: 'Plank', sets: 2, reps: 0, load: 0, workTime: 60 }] },
          { exercises: [{ name: 'Panca', sets: 1, reps: 8.7, load: 50 }] },
        ],
      },
      perWeek: 3,
    }
    const cardio = { model: { steps: [{ durationSec: 1200 }, { durationSec: 600 }] }, perWeek: 5 }
    const list = planSchedule(s(), { strength, cardio }, 2)
    const week1 = list.filter((x) => x.weekIndex === 1)
    const wd = (x: ScheduledSession) => new Date(`${x.day}T00:00:00Z`).getUTCDay()
    expect(week1.filter((x) => x.kind === 'strength').map(wd).sort()).toEqual([1, 3, 5])
    expect(week1.filter((x) => x.kind === 'cardio').map(wd).sort()).toEqual([0, 1, 2, 4, 6])
    expect(list).toHaveLength(16)
    // 2 × 3 × 180 s + 2 × 2 × 60 s = 22 minutes.
    const st = list.find((x) => x.kind === 'strength')!
    expect(st).toMatchObject({ minutes: 22, groups: { gambe: 3000, petto: 400 } })
    close(st.load, 24.2)
    expect(list.find((x) => x.kind === 'cardio')).toMatchObject({ minutes: 30, groups: {} })
    close(list.find((x) => x.kind === 'cardio')!.load, 33)
    expect(planSchedule(s(), { strength: null, cardio: null }, 2)).toEqual([])
    expect(planSchedule(s(), null, 2)).toEqual([])
    expect(planSchedule(s(), { cardio: { ...cardio, perWeek: 'x' } }, 2)).toEqual([])
  })

  it('clamps the horizon: missing or 0 is 4 weeks, then 2 to 12', () => {
    const weeksOf = (h: unknown) => Math.max(...scenarioSchedule(s(), { cardioPerWeek: 1 }, h).map((x) => x.weekIndex))
    expect([undefined, 0, 1, 3, 20, Number.NaN].map(weeksOf)).toEqual([4, 4, 2, 3, 12, 4])
  })
})

describe('projection', () => {
  it('projects form, ACWR and the band of one session', () => {
    const sched = [session('2025-03-04', 'strength', 84)]
    const { form, weeks } = projectPmc(stateS(), sched, 1)
    expect(form).toHaveLength(2)
    expect(form[0]).toMatchObject({ day: TODAY, ctl: 42, ctlLo: 42, ctlHi: 42, acwr: null, future: false })
    const p = form[1]
    expect(p).toMatchObject({ day: '2025-03-04', load: 84, ctl: 43, atl: 42, tsb: 7, acwr: 4, future: true })
    close(p.ctlLo, 42.3499)
    close(p.ctlHi, 43.6501)
    const band = (level: unknown) => projectPmc(stateS({ confidence: { level } }), sched, 1).form[1]
    close(band('medium').ctlLo, 41.6998)
    close(band('medium').ctlHi, 44.3002)
    close(band(undefined).ctlLo, 41.6998)
    close(band('low').ctlLo, 40.5621)
    close(band('low').ctlHi, 45.4379)
    expect(weeks).toHaveLength(1)
    const w = weeks[0]
    expect(w).toMatchObject({ index: 1, startDay: '2025-03-04', endDay: '2025-03-04', loads: [84], load: 84, acwrEnd: 4, ctlEnd: 43, hardSessions: 0 })
    close(w.monotony, 0.4082)
    close(w.strain, 34.2929)
  })

  it('rates monotony of equal loads 3 and of an empty week 0', () => {
    const sched = ['03-04', '03-05', '03-06', '03-07', '03-08', '03-09', '03-10'].map((d) => session(`2025-${d}`, 'cardio', 50))
    const { weeks } = projectPmc(stateS(), sched, 2)
    expect(weeks.map((w) => [w.index, w.monotony, w.strain])).toEqual([
      [1, 3, 1050],
      [2, 0, 0],
    ])
    expect(weeks[1]).toMatchObject({ startDay: null, endDay: null, acwrEnd: null, ctlEnd: null })
  })

  it('without history projects nothing but the empty weeks of the horizon', () => {
    const sim = simulateTwin(stateS({ pmc: [] }), [session('2025-03-04', 'cardio', 50)], 3)
    expect(sim.form).toEqual([])
    expect(sim.weeks.map((w) => [w.index, w.load])).toEqual([[1, 0], [2, 0], [3, 0]])
    expect(sim.strength).toEqual({ oneRm: [], volumeByGroup: [] })
    expect(sim.aerobic).toEqual([])
    expect(riskFlags(sim, stateS({ pmc: [] })).every((r) => r.flags.length === 0)).toBe(true)
  })

  it('moves 1RM by the week’s tonnage against the usual one', () => {
    const st = stateS({ oneRm: { squat: { exerciseName: 'Squat', group: 'gambe', oneRm: 100 } }, cadence: { tonnageByGroupPerWeek: { gambe: 1000 } } })
    const at7 = (tonnage: number) => {
      const sim = simulateTwin(st, [session('2025-03-10', 'strength', 50, { gambe: tonnage })], 1)
      expect(sim.strength.oneRm).toHaveLength(7)
      expect(sim.strength.oneRm[6].day).toBe('2025-03-10')
      return sim.strength.oneRm[6].byExercise.squat
    }
    close(at7(1000), 100.6)
    close(at7(0), 99.2)
    close(at7(125), 99.6)
    close(at7(3000), 101.2)
  })

  it('moves VO2max towards the week’s cardio load', () => {
    const st = stateS({ aerobic: { vo2max: 50 } })
    const a = simulateTwin(st, [session('2025-03-04', 'cardio', 100)], 1).aerobic
    expect(a).toHaveLength(1)
    close(a[0].vo2max, 50.2143)
    close(a[0].lo, 49.4551)
    close(a[0].hi, 50.9735)
    close(simulateTwin(st, [session('2025-03-04', 'strength', 100)], 1).aerobic[0].vo2max, 49.9857)
    expect(simulateTwin(stateS(), [session('2025-03-04', 'cardio', 100)], 1).aerobic).toEqual([])
  })
})

describe('risks', () => {
  it('judges the tolerated weekly load', () => {
    expect(toleratedWeeklyLoad([100, 10, 80, 90])).toBe(90)
    expect(toleratedWeeklyLoad([0, 0, 0, 0])).toBeNull()
    expect(toleratedWeeklyLoad([100, 200, 40, 30])).toBeNull()
    expect(toleratedWeeklyLoad([50, 60])).toBe(60)
    expect(toleratedWeeklyLoad([])).toBeNull()
    expect(toleratedWeeklyLoad([5, 100, 'x', 80, 90])).toBe(90)
  })

  const hist = stateS({
    daily: ['2025-02-10', '2025-02-17', '2025-02-24', TODAY].map((day) => ({ day, load: 100 })),
  })
  const week = (index: number, load: number, over: Record<string, unknown> = {}) => ({
    index, startDay: null, endDay: null, loads: [load], load, hardSessions: 0, monotony: 1, strain: load, acwrEnd: 1, ctlEnd: 20, ...over,
  })
  const rows = (weeks: unknown[], state: unknown = hist, volumeByGroup: unknown[] = []) =>
    riskFlags({ weeks, strength: { oneRm: [], volumeByGroup } }, state)
  const one = (load: number, over: Record<string, unknown> = {}) => rows([week(1, load, over)])[0]

  it('flags jumps over the tolerated week and a high ACWR on new load', () => {
    expect(recentWeeklyLoads(hist, 4)).toEqual([100, 100, 100, 100])
    expect(one(110)).toMatchObject({ level: 'ok', flags: [] })
    expect(one(130)).toMatchObject({ level: 'watch', flags: [{ code: 'weekly_spike', severity: 'watch', messageKey: 'twin.risk.weeklySpike', values: { pct: '30' } }] })
    expect(one(131)).toMatchObject({ level: 'alert', flags: [{ code: 'weekly_spike', severity: 'alert', values: { pct: '31' } }] })
    const high = one(131, { acwrEnd: 1.31 })
    expect(high.flags.map((f) => [f.code, f.severity, f.values])).toEqual([
      ['acwr_high', 'alert', { acwr: '1.31' }],
      ['weekly_spike', 'alert', { pct: '31' }],
    ])
    expect(one(90, { acwrEnd: 1.31 }).flags).toEqual([])
  })

  it('flags a low ACWR from its second week, strain, monotony and hard sessions', () => {
    const low = rows([week(1, 100, { acwrEnd: 0.7 }), week(2, 100, { acwrEnd: 0.7 })])
    expect(low[0].flags).toEqual([])
    expect(low[1].flags).toEqual([{ code: 'acwr_low', severity: 'watch', messageKey: 'twin.risk.acwrLow', values: { acwr: '0.70', weeks: '2' } }])
    expect(one(100, { ctlEnd: 10, strain: 150 }).flags).toEqual([{ code: 'strain', severity: 'watch', messageKey: 'twin.risk.strain', values: { strain: '150' } }])
    expect(one(100, { monotony: 2.46, hardSessions: 3 }).flags.map((f) => [f.code, f.values])).toEqual([
      ['monotony', { monotony: '2.5' }],
      ['density_hard', { n: '3' }],
    ])
  })

  it('flags a muscle imbalance unless the usual tonnage already leans the same way as much', () => {
    const vol = [{ weekIndex: 1, totals: { petto: 2000, schiena: 1000 } }]
    const lean = (petto: number, schiena: number) =>
      rows([week(1, 100)], { ...hist, cadence: { tonnageByGroupPerWeek: { petto, schiena } } }, vol)[0].flags
    expect(lean(2500, 1000)).toEqual([])
    expect(lean(1000, 2500)).toEqual([{ code: 'muscle_imbalance', severity: 'watch', messageKey: 'twin.risk.muscleImbalance', values: { a: 'petto', b: 'schiena', ratio: '2.0' } }])
    expect(lean(1500, 1000).map((f) => f.code)).toEqual(['muscle_imbalance'])
  })
})

describe('advisor', () => {
  const scales = (w: { scale: number; deload: boolean }[]) => w.map((x) => (x.deload ? `d${+x.scale.toFixed(8)}` : +x.scale.toFixed(8)))

  it('builds the weeks of each phase', () => {
    const base = phaseLimits({ age: 30 }, { level: 'high' })
    expect(scales(phaseWeeks('build', base, 6))).toEqual([1.1, 1.21, 1.331, 'd0.6655', 1.331, 1.4641])
    expect(scales(phaseWeeks('build', phaseLimits({ age: 50 }, { level: 'high' }), 6))).toEqual([1.1, 1.21, 'd0.605', 1.21, 1.331, 'd0.6655'])
    expect(scales(phaseWeeks('maintain', base, 8))).toEqual([1, 1, 1, 'd0.5', 1, 1, 1, 'd0.5'])
    expect(scales(phaseWeeks('deload', base, 6))).toEqual(['d0.5', 0.75, 0.825, 0.9075, 0.99825, 'd0.499125'])
    const low = phaseLimits({ age: 30 }, { level: 'low' })
    close(low.maxWeeklyRamp, 0.07)
    expect(scales(phaseWeeks('return', low, 6))).toEqual([0.5, 0.535, 0.57245, 0.6125215, 'd0.30626075', 0.6125215])
    expect(phaseWeeks('build', base, 1)).toHaveLength(2)
  })

  it('sets limits from age and reliability', () => {
    const limits = phaseLimits(null, { level: 'low', gapDays: 30 })
    expect(limits.reasons).toEqual([
      { code: 'age_unknown', values: {} },
      { code: 'confidence', values: { level: 'low' } },
      { code: 'stale', values: { days: 30 } },
    ])
    expect(limits).toMatchObject({ maxAcwr: 1.3, deloadEvery: 4, deloadFactor: 0.5, startFraction: 0.5 })
    expect(phaseLimits({ age: 50 }, { level: 'high' }).reasons).toEqual([{ code: 'age', values: { age: 50, weeks: 3 } }])
    const medium = phaseLimits({ age: 40 }, { level: 'medium' })
    close(medium.maxWeeklyRamp, 0.085)
    expect(medium.reasons).toEqual([{ code: 'confidence', values: { level: 'medium' } }])
    // A level the table does not know leaves the ramp whole.
    expect(phaseLimits({ age: 40 }, {})).toMatchObject({ maxWeeklyRamp: 0.1, reasons: [] })
  })

  it('suggests return, deload, maintain or build', () => {
    const st = (current: Record<string, unknown>, confidence: Record<string, unknown>) => stateS({ current: { ctl: 40, atl: 40, tsb: 0, acwr: null, ...current }, confidence })
    expect(suggestedPhase(st({}, { level: 'low', gapDays: 30 }))).toBe('return')
    expect(proposePhasePlan(st({}, { level: 'low', gapDays: 30 }), null, 4).suggested).toBe('return')
    expect(suggestedPhase(st({ tsb: -25 }, { level: 'high', gapDays: 0 }))).toBe('build')
    expect(suggestedPhase(st({ tsb: -25.1 }, { level: 'high', gapDays: 0 }))).toBe('deload')
    expect(suggestedPhase(st({ acwr: 1.31 }, { level: 'high', gapDays: 0 }))).toBe('deload')
    expect(suggestedPhase(st({}, { level: 'low', gapDays: 3 }))).toBe('maintain')
  })

  it('shrinks the ramp twice when the risks do not clear and keeps the rest as residual', () => {
    const state = stateS({
      pmc: [{ day: TODAY, load: 1, ctl: 1, atl: 1, tsb: 0 }],
      current: { ctl: 1, atl: 1, tsb: 0, acwr: null },
      daily: [{ day: TODAY, load: 1 }],
      cadence: { strengthPerWeek: 3, cardioPerWeek: 0, strengthLoadAvg: 1000, cardioLoadAvg: 0, weekdayMix: [0, 0, 0, 0, 0, 0, 0], tonnageByGroupPerWeek: {} },
      confidence: { level: 'high', gapDays: 0 },
      profile: { age: 30 },
    })
    const p = proposePhasePlan(state, null, 4)
    expect(p.phase).toBe('build')
    expect(p.suggested).toBe('build')
    expect(p.attempts.map((a) => [a.flags, +a.rampFrom.toFixed(6), +a.rampTo.toFixed(6), a.week])).toEqual([
      [['acwr_high', 'density_hard'], 0.1, 0.06, 1],
      [['acwr_high', 'density_hard'], 0.06, 0.036, 1],
    ])
    expect(p.weeklyScale.map((x) => +x.toFixed(9))).toEqual([1.036, 1.073296, 1.111934656, 0.555967328])
    expect(p.weeks.map((w) => w.deload)).toEqual([false, false, false, true])
    expect(p.residual).toEqual([1, 2, 3].flatMap((week) => [{ week, code: 'acwr_high' }, { week, code: 'density_hard' }]))
    expect(p.limits.maxWeeklyRamp).toBe(0.1)
    // A chosen phase wins over the suggestion; anything else falls back to it.
    expect(proposePhasePlan(state, 'maintain', 4).phase).toBe('maintain')
    expect(proposePhasePlan(state, 'sprint', 4).phase).toBe('build')
  })
})
