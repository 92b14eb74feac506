// Loads lifted in strength sessions: planned in the exercise list or entered by hand afterwards
// (store `setLogs`), tonnage and the estimated one-repetition maximum.
import { STORES, type DbHandle } from '@/db'
import { normalizeExerciseName } from './muscleMap'
import { arr, isNum, isObj, text } from './num'

export const SET_LOGS_INDEX = 'byVaultSession'

/** A set as the models use it; rows read from the store carry the step and the RPE too. */
export interface SetRow {
  blockName?: unknown
  exerciseName: string
  round?: unknown
  set?: unknown
  reps: number | null
  weightKg: number
  rpe?: number | null
}

export interface SetLogRecord extends SetRow {
  key: string
  vaultId: string
  sessionId: string
}

/** A part of a set log's key: String() of the value, empty for one String() throws on (an object read from a file with its own `toString`). */
function keyPart(v: unknown): string {
  try {
    return String(v)
  } catch {
    return ''
  }
}

export function setLogKey(vaultId: string, sessionId: string, blockName: unknown, exerciseName: unknown, round: unknown, set: unknown): string {
  return [vaultId, sessionId, blockName, exerciseName, round, set].map(keyPart).join('::')
}

const toRow = (r: SetLogRecord): SetRow => ({
  blockName: r.blockName,
  exerciseName: r.exerciseName,
  round: r.round,
  set: r.set,
  reps: r.reps,
  weightKg: r.weightKg,
  rpe: r.rpe,
})

export async function getSessionSetLogs(db: DbHandle, vaultId: string, sessionId: string): Promise<SetRow[]> {
  const records = await db.getAllFromIndex<SetLogRecord>(STORES.setLogs, SET_LOGS_INDEX, [vaultId, sessionId])
  return records.map(toRow)
}

/** sessionId → that session's set rows, for one athlete, in store order. */
export async function getAllSetLogs(db: DbHandle, vaultId: string): Promise<Record<string, SetRow[]>> {
  const out = new Map<string, SetRow[]>()
  for (const r of await db.getAll<SetLogRecord>(STORES.setLogs)) {
    if (!r || r.vaultId !== vaultId) continue
    const list = out.get(r.sessionId) ?? []
    list.push(toRow(r))
    out.set(r.sessionId, list)
  }
  return Object.fromEntries(out)
}

// Saves of one session run one after the other: the index lookup of a save must see the rows the
// previous save of that session wrote, or two overlapping saves would leave both row sets behind.
const pending = new Map<string, Promise<unknown>>()

/**
 * Replaces a session's hand-entered set logs in one batch (an empty list deletes them) and answers
 * the number of rows written. A save waits for the previous save of the same session to settle.
 */
export function putSessionSetLogs(db: DbHandle, vaultId: string, sessionId: string, rows: unknown): Promise<number> {
  const queue = pending
  const slot = JSON.stringify([vaultId, sessionId])
  const before = queue.get(slot) ?? Promise.resolve()
  const run = before.then(
    () => writeSetLogs(db, vaultId, sessionId, rows),
    () => writeSetLogs(db, vaultId, sessionId, rows),
  )
  queue.set(slot, run)
  const forget = () => {
    if (queue.get(slot) === run) queue.delete(slot)
  }
  run.then(forget, forget)
  return run
}

async function writeSetLogs(db: DbHandle, vaultId: string, sessionId: string, rows: unknown): Promise<number> {
  const tx = db.transaction(STORES.setLogs, 'readwrite')
  const ops: Promise<void>[] = []
  const keys = await tx.store.index(SET_LOGS_INDEX).getAllKeys([vaultId, sessionId])
  for (const k of keys) ops.push(tx.store.delete(k))
  let count = 0
  for (const row of arr(rows)) {
    if (!isObj(row) || typeof row.exerciseName !== 'string' || row.exerciseName === '') continue
    // The step's own key, athlete and session always win over same-named properties of the row.
    const { key: _k, vaultId: _v, sessionId: _s, ...own } = row
    const record = {
      key: setLogKey(vaultId, sessionId, row.blockName, row.exerciseName, row.round, row.set),
      vaultId,
      sessionId,
      ...own,
    }
    ops.push(tx.store.put(record))
    count++
  }
  await Promise.all([...ops, tx.done])
  return count
}

/** The leading decimal number of a number or a text such as "22.5 kg"; NaN when there is none. */
function leadingNumber(v: unknown): number {
  if (typeof v === 'number') return v
  return typeof v === 'string' ? parseFloat(v) : NaN
}

function leadingInt(v: unknown): number {
  if (typeof v === 'number') return Math.trunc(v)
  return typeof v === 'string' ? parseInt(v, 10) : NaN
}

/** The most rows one planned exercise gives: a file saying millions of sets would otherwise freeze
 *  every screen that reads the session (and run the page out of memory). */
export const MAX_PLANNED_SETS = 100

/** One row per planned set of every exercise that plans a load and at least one repetition. */
export function plannedSets(payload: unknown): SetRow[] {
  const out: SetRow[] = []
  const exercises = isObj(payload) ? arr(payload.exercises) : []
  for (const ex of exercises) {
    const name = isObj(ex) ? text(ex.name) : ''
    if (!isObj(ex) || !ex.name || !name) continue
    const load = leadingNumber(ex.load)
    const reps = leadingInt(ex.reps)
    const sets = typeof ex.sets === 'number' ? ex.sets : typeof ex.sets === 'string' && ex.sets.trim() !== '' ? Number(ex.sets) : NaN
    if (!isNum(load) || load <= 0 || !isNum(reps) || reps < 1) continue
    const count = isNum(sets) && sets > 0 ? Math.min(sets, MAX_PLANNED_SETS) : 1
    for (let i = 0; i < count; i++) out.push({ exerciseName: name, weightKg: load, reps })
  }
  return out
}

/** Exercise name → weight and reps of its first planned row. */
export function firstPlannedLoads(payload: unknown): Record<string, { weightKg: number; reps: number | null }> {
  const out = new Map<string, { weightKg: number; reps: number | null }>()
  for (const r of plannedSets(payload)) if (!out.has(r.exerciseName)) out.set(r.exerciseName, { weightKg: r.weightKg, reps: r.reps })
  return Object.fromEntries(out)
}

/** The planned rows when the session plans any load, else the hand-entered ones. */
export function effectiveSets(payload: unknown, rows: unknown = []): SetRow[] {
  const planned = plannedSets(payload)
  return planned.length > 0 ? planned : (arr(rows) as SetRow[])
}

export function sumTonnage(rows: unknown): number {
  let sum = 0
  for (const r of arr(rows)) if (isObj(r) && isNum(r.reps) && isNum(r.weightKg)) sum += r.reps * r.weightKg
  return sum
}

/** Mean of the Epley and Brzycki estimates, unrounded; null outside 1 ≤ reps < 37 or without a weight. */
export function estimatedOneRm(weightKg: unknown, reps: unknown): number | null {
  if (!isNum(weightKg) || weightKg <= 0 || !isNum(reps) || reps < 1 || reps >= 37) return null
  const epley = weightKg * (1 + reps / 30)
  const brzycki = (weightKg * 36) / (37 - reps)
  return (epley + brzycki) / 2
}

export function bestOneRm(rows: unknown, exerciseName: unknown): number | null {
  const name = normalizeExerciseName(exerciseName)
  let best: number | null = null
  for (const r of arr(rows)) {
    if (!isObj(r) || normalizeExerciseName(r.exerciseName) !== name) continue
    const v = estimatedOneRm(r.weightKg, r.reps)
    if (v !== null && (best === null || v > best)) best = v
  }
  return best
}
