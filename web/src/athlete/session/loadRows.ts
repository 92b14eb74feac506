// The rows of the load editor of a strength session, built from its steps, its stored set logs and
// the loads its exercise list plans.
import { isNum, isObj, arr, text } from '../models/num'
import { muscleGroupOf, type MuscleGroup } from '../models/muscleMap'
import { firstPlannedLoads, type SetRow } from '../models/strengthLoad'
import type { WorkStep } from '../models/strengthSession'

export interface LoadInstance {
  block: unknown
  round: unknown
  set: unknown
}

export interface LoadRow {
  name: string
  group: MuscleGroup
  units: number
  instances: LoadInstance[]
  repsTarget: number | null
  weightKg: number | null
  reps: number | null
}

/** The set rows one save stores: one per instance of every row that has a weight. */
export function setRowsOf(rows: readonly LoadRow[]): SetRow[] {
  const out: SetRow[] = []
  for (const r of rows) {
    if (!isNum(r.weightKg)) continue
    const reps = isNum(r.reps) ? r.reps : isNum(r.repsTarget) ? r.repsTarget : null
    for (const i of r.instances) out.push({ blockName: i.block, exerciseName: r.name, round: i.round, set: i.set, reps, weightKg: r.weightKg, rpe: null })
  }
  return out
}

export function loadEditorRows(payload: unknown, steps: readonly WorkStep[], logs: readonly SetRow[], groups: unknown): LoadRow[] {
  const byName = new Map<string, LoadRow>()
  for (const s of steps) {
    const name = text(s.exerciseName ?? '')
    let row = byName.get(name)
    if (!row) {
      row = { name, group: muscleGroupOf(name, groups), units: 0, instances: [], repsTarget: null, weightKg: null, reps: null }
      byName.set(name, row)
    }
    row.units += 1
    row.instances.push({ block: s.blockName, round: s.round, set: s.set })
  }
  for (const log of logs) {
    const row = byName.get(text(log.exerciseName))
    if (row && row.weightKg === null && isNum(log.weightKg)) {
      row.weightKg = log.weightKg
      row.reps = isNum(log.reps) ? log.reps : null
    }
  }
  const planned = firstPlannedLoads(payload)
  for (const row of byName.values()) {
    if (row.weightKg === null && Object.hasOwn(planned, row.name)) {
      row.weightKg = planned[row.name].weightKg
      row.reps = planned[row.name].reps
    }
  }
  for (const ex of arr(isObj(payload) ? payload.exercises : undefined)) {
    if (!isObj(ex)) continue
    const row = byName.get(text(ex.name))
    if (row && isNum(ex.reps)) row.repsTarget = ex.reps
  }
  return [...byName.values()]
}
