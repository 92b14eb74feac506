// Aggregates over all of an athlete's strength sessions: per exercise, per ISO week, per muscle group.
import { isoDay } from '../format'
import { MUSCLE_GROUPS, muscleGroupOf, normalizeExerciseName, type MuscleGroup } from './muscleMap'
import { arr, isNum, isObj, round } from './num'
import { bestOneRm, effectiveSets, type SetRow } from './strengthLoad'
import { setBreakdown, type WorkStep } from './strengthSession'

type Obj = Record<string, unknown>

export interface ExerciseAggregate {
  exerciseName: string
  group: MuscleGroup
  sessions: number
  totalSets: number
  totalWorkMs: number
  lastPerformedIso: string | null
  typicalReps: number | null
  typicalPlannedSec: number | null
}

export interface TonnagePoint {
  entryId: unknown
  day: string
  startedAt: string | null
  totals: Partial<Record<MuscleGroup, number>>
}

/** Entries that count: with a payload, of kind "strength" or without a kind. */
function strengthEntries(entries: unknown): Obj[] {
  return arr(entries).filter(
    (e): e is Obj => isObj(e) && isObj(e.payload) && (e.kind === 'strength' || e.kind === undefined),
  )
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '')

/** Reps of a planned exercise: a number, or the leading integer of a text. */
function plannedReps(v: unknown): number | null {
  const n = typeof v === 'string' ? parseInt(v, 10) : v
  return isNum(n) ? n : null
}

/** Work steps of one session grouped by normalised exercise name, in first-seen order. */
function groupSteps(steps: WorkStep[]): Map<string, { name: string; steps: number; workMs: number }> {
  const groups = new Map<string, { name: string; steps: number; workMs: number }>()
  for (const s of steps) {
    const key = normalizeExerciseName(s.exerciseName)
    const g = groups.get(key) ?? { name: text(s.exerciseName), steps: 0, workMs: 0 }
    g.steps += 1
    g.workMs += s.workMs
    groups.set(key, g)
  }
  return groups
}

const collator = new Intl.Collator()

export function exerciseAggregates(entries: unknown, overrides: unknown = {}): ExerciseAggregate[] {
  const aggs = new Map<string, ExerciseAggregate>()
  for (const e of strengthEntries(entries)) {
    const payload = e.payload as Obj
    const startedAt = typeof e.startedAt === 'string' && e.startedAt !== '' ? e.startedAt : null
    const planned = arr(payload.exercises).filter(isObj)
    for (const [key, g] of groupSteps(setBreakdown(payload))) {
      let a = aggs.get(key)
      if (!a) {
        a = {
          exerciseName: g.name,
          group: muscleGroupOf(g.name, overrides),
          sessions: 0,
          totalSets: 0,
          totalWorkMs: 0,
          lastPerformedIso: null,
          typicalReps: null,
          typicalPlannedSec: null,
        }
        aggs.set(key, a)
      }
      a.sessions += 1
      a.totalSets += g.steps
      a.totalWorkMs += g.workMs
      if (a.lastPerformedIso === null || (startedAt !== null && startedAt > a.lastPerformedIso)) {
        if (startedAt !== null) a.lastPerformedIso = startedAt
        a.exerciseName = g.name
      }
      const ex = planned.filter((x) => normalizeExerciseName(x.name) === key).pop()
      if (ex) {
        const reps = plannedReps(ex.reps)
        if (reps !== null) a.typicalReps = reps
        if (isNum(ex.plannedSeconds)) a.typicalPlannedSec = ex.plannedSeconds
      }
    }
  }
  return [...aggs.values()].sort((x, y) => y.sessions - x.sessions || collator.compare(x.exerciseName, y.exerciseName))
}

/** The sessions in which an exercise has work steps, in day order (stored order within a day). */
function exerciseSessions(entries: unknown, exerciseName: unknown): { e: Obj; steps: WorkStep[] }[] {
  const name = normalizeExerciseName(exerciseName)
  const out: { e: Obj; steps: WorkStep[]; day: string }[] = []
  for (const e of strengthEntries(entries)) {
    const steps = setBreakdown(e.payload).filter((s) => normalizeExerciseName(s.exerciseName) === name)
    if (steps.length > 0) out.push({ e, steps, day: isoDay(e.startedAt) })
  }
  return out.sort((a, b) => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0))
}

export function exerciseHistory(
  entries: unknown,
  exerciseName: unknown,
): { day: string; workMs: number; sets: number; repsTarget: number | null }[] {
  const name = normalizeExerciseName(exerciseName)
  return exerciseSessions(entries, exerciseName).map(({ e, steps }) => {
    const ex = arr((e.payload as Obj).exercises).find((x) => isObj(x) && normalizeExerciseName(x.name) === name) as Obj | undefined
    return {
      day: isoDay(e.startedAt),
      workMs: steps.reduce((a, s) => a + s.workMs, 0),
      sets: steps.length,
      repsTarget: ex ? plannedReps(ex.reps) : null,
    }
  })
}

/**
 * The rounded best estimated 1RM of an exercise in each session of its `exerciseHistory`, in the
 * same order, from the hand-entered set logs (`setLogsBySession`: session id → rows); null where a
 * session has no logged load, so every value stands at its own session's place.
 */
export function exerciseOneRmByHistory(entries: unknown, setLogsBySession: unknown, exerciseName: unknown): (number | null)[] {
  const logs = isObj(setLogsBySession) ? setLogsBySession : {}
  return exerciseSessions(entries, exerciseName).map(({ e }) => {
    const best = bestOneRm(logs[text(e.id)] ?? [], exerciseName)
    return best === null ? null : round(best)
  })
}

/** "<year>-W<week>" of the UTC date of a timestamp, by ISO 8601; '' for an invalid timestamp. */
export function isoWeekKey(timestamp: unknown): string {
  if (typeof timestamp !== 'string' || timestamp === '') return ''
  const t = Date.parse(timestamp)
  if (!Number.isFinite(t)) return ''
  const d = new Date(t)
  const day = Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate())
  const weekday = (d.getUTCDay() + 6) % 7 // Monday 0 … Sunday 6
  const thursday = new Date(day + (3 - weekday) * 86_400_000)
  const year = thursday.getUTCFullYear()
  const week = Math.floor((thursday.getTime() - Date.UTC(year, 0, 1)) / (7 * 86_400_000)) + 1
  return `${year}-W${String(week).padStart(2, '0')}`
}

export function weeklyVolume(entries: unknown): { weekIso: string; sessions: number; workMin: number; sets: number }[] {
  const weeks = new Map<string, { weekIso: string; sessions: number; workMin: number; sets: number }>()
  for (const e of strengthEntries(entries)) {
    const weekIso = isoWeekKey(e.startedAt)
    if (weekIso === '') continue
    const steps = setBreakdown(e.payload)
    const w = weeks.get(weekIso) ?? { weekIso, sessions: 0, workMin: 0, sets: 0 }
    w.sessions += 1
    w.workMin += steps.reduce((a, s) => a + s.workMs, 0) / 60000
    w.sets += steps.length
    weeks.set(weekIso, w)
  }
  return [...weeks.values()]
    .map((w) => ({ ...w, workMin: round(w.workMin) }))
    .sort((a, b) => (a.weekIso < b.weekIso ? -1 : a.weekIso > b.weekIso ? 1 : 0))
}

export function tonnageByGroup(
  entries: unknown,
  setLogsBySession: unknown = {},
  overrides: unknown = {},
): { groups: MuscleGroup[]; points: TonnagePoint[] } {
  const logs = isObj(setLogsBySession) ? setLogsBySession : {}
  const sorted = strengthEntries(entries)
    .map((e, i) => ({ e, i, at: text(e.startedAt) }))
    .sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : a.i - b.i))
  const noted = new Set<string>()
  const points: TonnagePoint[] = []
  for (const { e } of sorted) {
    const id = e.id
    const own = (typeof id === 'string' || typeof id === 'number') && Object.hasOwn(logs, id) ? logs[id] : []
    const sums = new Map<MuscleGroup, number>()
    for (const r of effectiveSets(e.payload, own) as SetRow[]) {
      if (!isObj(r) || !(isNum(r.weightKg) && r.weightKg > 0) || !(isNum(r.reps) && r.reps > 0)) continue
      const g = muscleGroupOf(r.exerciseName, overrides)
      sums.set(g, (sums.get(g) ?? 0) + r.weightKg * r.reps)
    }
    if (sums.size === 0) continue
    for (const g of sums.keys()) noted.add(g)
    const totals: Partial<Record<MuscleGroup, number>> = Object.fromEntries(sums)
    const startedAt = typeof e.startedAt === 'string' ? e.startedAt : null
    points.push({ entryId: id, day: (startedAt ?? '').slice(0, 10), startedAt, totals })
  }
  return { groups: MUSCLE_GROUPS.filter((g) => noted.has(g)), points }
}

export function workShareByGroup(entries: unknown, overrides: unknown = {}): { group: MuscleGroup; workMs: number; pct: number }[] {
  const byGroup = new Map<MuscleGroup, number>()
  let total = 0
  for (const e of strengthEntries(entries)) {
    for (const s of setBreakdown(e.payload)) {
      const g = muscleGroupOf(s.exerciseName, overrides)
      byGroup.set(g, (byGroup.get(g) ?? 0) + s.workMs)
      total += s.workMs
    }
  }
  return [...byGroup]
    .map(([group, workMs]) => ({ group, workMs, pct: total > 0 ? (workMs / total) * 100 : 0 }))
    .sort((a, b) => b.workMs - a.workMs)
}
