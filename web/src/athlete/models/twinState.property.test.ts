// Properties of the twin over generated athletes and scenarios, odd and missing fields included:
// no operation throws; every scheduled session lies inside its week of the horizon, from tomorrow
// plus the pause on; with history the form holds the history and then one point per day up to the
// last scheduled day.
import { fc, test } from '@fast-check/vitest'
import { describe, expect } from 'vitest'
import {
  baselineSchedule,
  buildTwinState,
  planSchedule,
  projectPmc,
  proposePhasePlan,
  recentWeeklyLoads,
  riskFlags,
  scenarioSchedule,
  simulateTwin,
  toleratedWeeklyLoad,
  type ScheduledSession,
} from './twinState'

const TODAY = '2025-03-03'
const DAY_MS = 86_400_000
const dn = (day: string) => Math.round(Date.parse(`${day}T00:00:00Z`) / DAY_MS)
const TOMORROW = dn(TODAY) + 1

/** Mostly the right kind of value, now and then anything JSON can hold or nothing. */
const odd = <T>(right: fc.Arbitrary<T>) =>
  fc.oneof({ arbitrary: right, weight: 8 }, { arbitrary: fc.jsonValue({ maxDepth: 1 }), weight: 1 }, { arbitrary: fc.constant(undefined), weight: 1 })

const dayArb = fc.integer({ min: dn('2024-10-01'), max: dn('2025-03-20') }).map((n) => new Date(n * DAY_MS).toISOString().slice(0, 10))
const startedAtArb = fc.oneof(
  { arbitrary: dayArb.map((d) => `${d}T07:00:00.000Z`), weight: 10 },
  { arbitrary: fc.constantFrom('', '2025-02-30T00:00:00Z', 'yesterday', '2025-1-1'), weight: 1 },
  { arbitrary: fc.jsonValue({ maxDepth: 0 }), weight: 1 },
)
const names = fc.constantFrom('Squat', 'Panca piana', 'Curl bilanciere', 'Rematore', 'Plank', 'Crunch', 'Push down', '', 'àèì (x)')
const exerciseArb = fc.record(
  {
    name: odd(names),
    sets: odd(fc.oneof(fc.integer({ min: -1, max: 6 }), fc.constantFrom('3', 'x'))),
    reps: odd(fc.oneof(fc.integer({ min: -1, max: 20 }), fc.constantFrom('8', '6-8', 'max'))),
    load: odd(fc.oneof(fc.double({ min: -10, max: 200, noNaN: true }), fc.constantFrom('40 kg', ''))),
    workTime: odd(fc.integer({ min: 0, max: 120 })),
    restSec: odd(fc.integer({ min: 0, max: 180 })),
  },
  { requiredKeys: [] },
)
const payloadArb = fc.record(
  {
    elapsedSec: odd(fc.integer({ min: 0, max: 7200 })),
    avgPaceSec: odd(fc.integer({ min: 150, max: 600 })),
    workoutElapsedSec: odd(fc.integer({ min: 0, max: 7200 })),
    exercises: odd(fc.array(odd(exerciseArb), { maxLength: 4 })),
    sport: odd(fc.constantFrom('run', 'bike')),
    distanceM: odd(fc.integer({ min: 0, max: 30000 })),
  },
  { requiredKeys: [] },
)
const entryArb = fc.record(
  {
    id: odd(fc.constantFrom('a', 'b', 'c', 'd', 'e', 'f')),
    kind: odd(fc.constantFrom('cardio', 'strength', 'other')),
    startedAt: startedAtArb,
    payload: odd(payloadArb),
  },
  { requiredKeys: [] },
)
const entriesArb = fc.oneof({ arbitrary: fc.array(odd(entryArb), { maxLength: 40 }), weight: 10 }, { arbitrary: fc.jsonValue({ maxDepth: 1 }), weight: 1 })
const logsArb = odd(
  fc.dictionary(
    fc.constantFrom('a', 'b', 'c', 'x', '__proto__', 'constructor'),
    odd(fc.array(odd(fc.record({ exerciseName: odd(names), reps: odd(fc.integer({ min: -1, max: 15 })), weightKg: odd(fc.double({ min: -5, max: 150, noNaN: true })) }, { requiredKeys: [] })), { maxLength: 5 })),
  ),
)
const overridesArb = odd(fc.dictionary(fc.constantFrom('squat', 'curl bilanciere', 'plank', 'toString'), odd(fc.constantFrom('gambe', 'petto', 'schiena', 'core'))))
const rateArb = fc.oneof(fc.constant(null), fc.integer({ min: 0, max: 7 }), fc.double({ min: -2, max: 30, noNaN: true }), fc.constantFrom('3', Number.NaN, Infinity))
const leversArb = odd(
  fc.record(
    {
      volumeDelta: odd(fc.double({ min: -0.5, max: 0.5, noNaN: true })),
      intensityDelta: odd(fc.double({ min: -0.3, max: 0.3, noNaN: true })),
      strengthPerWeek: rateArb,
      cardioPerWeek: rateArb,
      deloadAtWeek: odd(fc.oneof(fc.constant(null), fc.integer({ min: 0, max: 13 }))),
      pauseDays: odd(fc.oneof(fc.integer({ min: 0, max: 28 }), fc.double({ min: -3, max: 40, noNaN: true }))),
    },
    { requiredKeys: [] },
  ),
)
const horizonArb = fc.oneof(fc.integer({ min: -3, max: 20 }), fc.constantFrom(undefined, null, Number.NaN, 2.6, '6'))
const planArb = odd(fc.record({ model: odd(fc.record({ blocks: odd(fc.array(odd(fc.record({ rounds: odd(fc.integer({ min: 0, max: 3 })), exercises: odd(fc.array(odd(exerciseArb), { maxLength: 3 })) }, { requiredKeys: [] })), { maxLength: 2 })), steps: odd(fc.array(odd(fc.record({ durationSec: odd(fc.integer({ min: 0, max: 3600 })) })), { maxLength: 3 })) }, { requiredKeys: [] })), perWeek: odd(fc.oneof(fc.integer({ min: 0, max: 9 }), fc.double({ min: -1, max: 8, noNaN: true }))) }, { requiredKeys: [] }))

/** The horizon the schedule builders use: missing or 0 is 4, then 2 to 12 whole weeks. */
function clampedWeeks(h: unknown): number {
  const n = typeof h === 'number' && Number.isFinite(h) ? Math.round(h) : 0
  return n === 0 ? 4 : Math.min(12, Math.max(2, n))
}

function checkSchedule(list: ScheduledSession[], weeks: number, pause: number): void {
  for (const s of list) {
    const d = dn(s.day)
    expect(Number.isInteger(s.weekIndex) && s.weekIndex >= 1 && s.weekIndex <= weeks).toBe(true)
    expect(d).toBeGreaterThanOrEqual(TOMORROW + 7 * (s.weekIndex - 1))
    expect(d).toBeLessThanOrEqual(TOMORROW + 7 * s.weekIndex - 1)
    expect(d).toBeGreaterThanOrEqual(TOMORROW + Math.max(0, pause))
  }
  const days = list.map((s) => s.day)
  expect(days).toEqual([...days].sort())
}

describe('twin properties', { timeout: 60_000 }, () => {
  test.prop([entriesArb, logsArb, overridesArb, leversArb, horizonArb, planArb, planArb, odd(fc.record({ age: odd(fc.integer({ min: 10, max: 90 })) }))], { numRuns: 300 })(
    'never throws, keeps schedules inside the horizon and projects one form point per day',
    (entries, logs, overrides, levers, horizon, strengthPlan, cardioPlan, profile) => {
      const state = buildTwinState(entries, { thresholdPaceSec: 300 }, TODAY, logs, overrides, profile, null)
      const weeks = clampedWeeks(horizon)
      const lv = (levers ?? {}) as Record<string, unknown>
      const pause = typeof lv.pauseDays === 'number' && Number.isFinite(lv.pauseDays) ? lv.pauseDays : 0
      const proposal = proposePhasePlan(state, 'build', horizon)
      expect(proposal.weeklyScale).toHaveLength(weeks)
      const schedules: [ScheduledSession[], number][] = [
        [scenarioSchedule(state, levers, horizon), pause],
        [baselineSchedule(state, proposal.weeklyScale, horizon), 0],
        [planSchedule(state, { strength: strengthPlan, cardio: cardioPlan }, horizon), 0],
      ]
      for (const [list, p] of schedules) {
        checkSchedule(list, weeks, p)
        const sim = simulateTwin(state, list, weeks)
        const rows = riskFlags(sim, state)
        expect(rows).toHaveLength(sim.weeks.length)
        expect(sim.weeks.map((w) => w.index)).toEqual(Array.from({ length: weeks }, (_, i) => i + 1))
        const { form } = projectPmc(state, list, weeks)
        expect(form).toEqual(sim.form)
        if (state.pmc.length === 0) {
          expect(form).toEqual([])
          continue
        }
        const last = list.length > 0 ? Math.max(...list.map((s) => dn(s.day))) : TOMORROW - 1
        expect(form).toHaveLength(state.pmc.length + (last - TOMORROW + 1))
        expect(form.slice(0, state.pmc.length).map((p) => p.day)).toEqual(state.pmc.map((p) => p.day))
        form.slice(state.pmc.length).forEach((p, i) => {
          expect(dn(p.day)).toBe(TOMORROW + i)
          expect(p.future).toBe(true)
        })
      }
      const recent = recentWeeklyLoads(state, 4)
      expect(recent.length === 0 || recent.length === 4).toBe(true)
      toleratedWeeklyLoad(recent)
      proposePhasePlan(state, null, horizon)
    },
  )
})
