// Figures of the strength page over the athlete's sessions: repetitions, RPE, loads, trend values.
import { arr, isNum, isObj, round, round1 } from './num'
import { bestOneRm, plannedSets, sumTonnage, type SetRow } from './strengthLoad'

/** Rows of the exercise table per page. */
export const EXERCISE_PAGE_SIZE = 15
/** Sessions in the recent list. */
export const RECENT_SESSIONS = 8

const payloadOf = (e: unknown): Record<string, unknown> => (isObj(e) && isObj(e.payload) ? e.payload : {})

/** Planned repetitions of one session: leading integer of `reps` × `sets` (1 when 0 or not a number). */
export function sessionReps(entry: unknown): number {
  let total = 0
  for (const ex of arr(payloadOf(entry).exercises)) {
    if (!isObj(ex)) continue
    const reps = typeof ex.reps === 'number' ? Math.trunc(ex.reps) : typeof ex.reps === 'string' ? parseInt(ex.reps, 10) : NaN
    const n = Number(ex.sets)
    const sets = Number.isFinite(n) && n !== 0 ? n : 1
    if (isNum(reps)) total += reps * sets
  }
  return total
}

export function totalReps(entries: readonly unknown[]): number {
  return entries.reduce<number>((n, e) => n + sessionReps(e), 0)
}

/** Mean of the sessions' finite `feedback.rpe`, one decimal; null when none. */
export function averageRpe(entries: readonly unknown[]): number | null {
  const values = entries.map((e) => {
    const fb = payloadOf(e).feedback
    return isObj(fb) ? fb.rpe : undefined
  }).filter(isNum)
  return values.length ? round1(values.reduce((a, b) => a + b, 0) / values.length) : null
}

export function allPlannedSets(entries: readonly unknown[]): SetRow[] {
  return entries.flatMap((e) => plannedSets(payloadOf(e)))
}

/** Tonnage in quintals with two decimals; "–" without planned loads. */
export function tonnageQuintals(rows: readonly SetRow[]): string {
  return rows.length === 0 ? '–' : (sumTonnage(rows) / 100).toFixed(2)
}

/** The best estimated 1RM over the exercises of the planned rows, "<n> kg"; "–" when none. */
export function bestOneRmText(rows: readonly SetRow[]): string {
  let best: number | null = null
  for (const name of new Set(rows.map((r) => r.exerciseName))) {
    const v = bestOneRm(rows, name)
    if (v !== null && (best === null || v > best)) best = v
  }
  return best === null ? '–' : `${round(best)} kg`
}

/** A session's trend value: its planned tonnage when it plans any load, else its repetitions. */
export function sessionTrendValue(entry: unknown): number {
  const planned = plannedSets(payloadOf(entry))
  return round(planned.length > 0 ? sumTonnage(planned) : sessionReps(entry))
}
