// @vitest-environment node
// Every pure model fed seeded junk (wrong types, NaN, missing or odd arrays) answers without
// throwing, and with a value of its documented shape.
import { describe, expect, it } from 'vitest'
import * as tl from './trainingLoad'
import * as pmc from './pmc'
import * as hrv from './hrv'
import * as rd from './readiness'
import * as mm from './muscleMap'
import * as ss from './strengthSession'
import * as sl from './strengthLoad'
import * as sp from './strengthProgress'

function rng(seed: number) {
  let s = seed >>> 0
  return () => {
    s = (s + 0x6d2b79f5) >>> 0
    let t = s
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

const FIELDS = [
  'kind', 'id', 'startedAt', 'payload', 'samples', 'elapsedSec', 'avgPaceSec', 'hr', 't', 'plannedTimeline', 'type',
  'exerciseName', 'load', 'totalReps', 'set', 'duration', 'secondsPerStep', 'events', 'cause', 'durationMs', 'exercises',
  'name', 'reps', 'sets', 'rmssd', 'confidence', 'day', 'tsb', 'lat', 'lng', 'ts', 'dM', 'vKmh', 'sec', 'zone', 'weightKg',
  'hrMaxOverride', 'sex', 'workoutElapsedSec', 'blockName', 'round', '__proto__', 'constructor',
]
const ATOMS: unknown[] = [
  undefined, null, NaN, Infinity, -Infinity, 0, -1, 1, 59, 60, 150, 3600, 1e308, -4.5, '', 'x', '2025-01-01',
  '2025-01-01T10:00:00Z', 'work', 'rest', 'step_started', 'strength', 'cardio', 'F', true, [], {}, Symbol('s'),
  Object.create(null), 10n, JSON.parse('{"toString": 1, "valueOf": 2}'),
]

function junk(r: () => number, depth = 0): unknown {
  const pick = r()
  if (depth > 3 || pick < 0.5) return ATOMS[Math.floor(r() * ATOMS.length)]
  if (pick < 0.75) return Array.from({ length: Math.floor(r() * 6) }, () => junk(r, depth + 1))
  const o: Record<string, unknown> = {}
  const n = Math.floor(r() * 6)
  for (let i = 0; i < n; i++) Object.defineProperty(o, FIELDS[Math.floor(r() * FIELDS.length)], { value: junk(r, depth + 1), enumerable: true, configurable: true, writable: true })
  return o
}

const numOrNull = (v: unknown) => v === null || (typeof v === 'number' && !Number.isNaN(v))
const isArr = (v: unknown) => Array.isArray(v)
const isNumber = (v: unknown) => typeof v === 'number' && !Number.isNaN(v)

type Check = [string, (...a: never[]) => unknown, number, (v: unknown) => boolean]
const CHECKS: Check[] = [
  ['estimatedHrMax', tl.estimatedHrMax, 1, isNumber],
  ['defaultRestingHr', tl.defaultRestingHr, 1, isNumber],
  ['banisterTrimp', tl.banisterTrimp, 3, isNumber],
  ['hrTrimpLoad', tl.hrTrimpLoad, 3, (v) => v === null || (typeof v === 'object' && Number.isInteger((v as { tss: number }).tss))],
  ['cardioSessionLoad', tl.cardioSessionLoad, 2, (v) => v !== null && typeof v === 'object' && numOrNull((v as { value: unknown }).value)],
  ['loadBand', tl.loadBand, 2, (v) => [0, 1, 2, 3, 4].includes(v as number)],
  ['haversineM', tl.haversineM, 4, isNumber],
  ['elevationProfile', tl.elevationProfile, 2, isArr],
  ['gradeAdjustedPace', tl.gradeAdjustedPace, 1, numOrNull],
  ['normalizedGradedPace', tl.normalizedGradedPace, 2, numOrNull],
  ['zoneTrimp', tl.zoneTrimp, 1, isNumber],
  ['efficiencyFactor', tl.efficiencyFactor, 2, numOrNull],
  ['aerobicDecoupling', tl.aerobicDecoupling, 1, (v) => v === null || typeof v === 'number'],
  ['strengthSessionLoad', pmc.strengthSessionLoad, 3, (v) => Number.isInteger((v as { tss: number }).tss)],
  ['plannedLoadsByExercise', pmc.plannedLoadsByExercise, 1, (v) => typeof v === 'object' && v !== null],
  ['dailyCardioLoads', pmc.dailyCardioLoads, 2, isArr],
  ['dailyLoads', pmc.dailyLoads, 2, isArr],
  ['pmcSeries', pmc.pmcSeries, 2, isArr],
  ['acwrAt', pmc.acwrAt, 2, numOrNull],
  ['timeDomainStats', hrv.timeDomainStats, 1, (v) => v === null || typeof v === 'object'],
  ['hrvBaseline', hrv.hrvBaseline, 2, (v) => isNumber((v as { n: number }).n)],
  ['hrvLevel', hrv.hrvLevel, 2, (v) => typeof (v as { label: unknown }).label === 'string'],
  ['lnRmssdCv', hrv.lnRmssdCv, 3, numOrNull],
  ['hrvSeries', hrv.hrvSeries, 1, isArr],
  ['restingHrSeries', hrv.restingHrSeries, 1, isArr],
  ['readinessFromTsb', rd.readinessFromTsb, 1, (v) => typeof (v as { level: unknown }).level === 'string'],
  ['assessReadiness', rd.assessReadiness, 1, (v) => typeof (v as { method: unknown }).method === 'string'],
  ['normalizeExerciseName', mm.normalizeExerciseName, 1, (v) => typeof v === 'string'],
  ['muscleGroupOf', mm.muscleGroupOf, 2, () => true], // a correction's value is answered as stored
  ['muscleColor', mm.muscleColor, 1, (v) => typeof v === 'string'],
  ['setBreakdown', ss.setBreakdown, 1, isArr],
  ['sessionMetrics', ss.sessionMetrics, 1, (v) => isNumber((v as { workMs: number }).workMs)],
  ['stepTimeline', ss.stepTimeline, 1, isArr],
  ['plannedSets', sl.plannedSets, 1, isArr],
  ['firstPlannedLoads', sl.firstPlannedLoads, 1, (v) => typeof v === 'object'],
  ['effectiveSets', sl.effectiveSets, 2, isArr],
  ['sumTonnage', sl.sumTonnage, 1, isNumber],
  ['estimatedOneRm', sl.estimatedOneRm, 2, numOrNull],
  ['bestOneRm', sl.bestOneRm, 2, numOrNull],
  ['exerciseAggregates', sp.exerciseAggregates, 2, isArr],
  ['exerciseHistory', sp.exerciseHistory, 2, isArr],
  ['weeklyVolume', sp.weeklyVolume, 1, isArr],
  ['isoWeekKey', sp.isoWeekKey, 1, (v) => typeof v === 'string'],
  ['tonnageByGroup', sp.tonnageByGroup, 3, (v) => isArr((v as { points: unknown }).points)],
  ['workShareByGroup', sp.workShareByGroup, 2, isArr],
]

describe('models on junk', () => {
  it.each(CHECKS)('%s never throws', (_, fn, arity, ok) => {
    for (const seed of [1, 2, 3, 42, 1234]) {
      const r = rng(seed)
      for (let i = 0; i < 300; i++) {
        const args = Array.from({ length: arity }, () => junk(r))
        let out: unknown
        expect(() => (out = fn(...(args as never[]))), `seed ${seed} case ${i}`).not.toThrow()
        expect(ok(out), `seed ${seed} case ${i}`).toBe(true)
      }
    }
  })

  it('missing arguments give the neutral values', () => {
    expect(tl.cardioSessionLoad(undefined, undefined)).toEqual({ value: null, source: 'too-short' })
    expect(pmc.strengthSessionLoad(undefined, undefined)).toEqual({ tss: 0, source: 'too-short' })
    expect(pmc.dailyLoads(undefined, undefined)).toEqual([])
    expect(pmc.pmcSeries(undefined)).toEqual([])
    expect(pmc.acwrAt(undefined)).toBeNull()
    expect(hrv.timeDomainStats(undefined)).toBeNull()
    expect(sp.tonnageByGroup(undefined)).toEqual({ groups: [], points: [] })
    expect(sl.estimatedOneRm(undefined, undefined)).toBeNull()
  })
})
