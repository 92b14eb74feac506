// The user's corrections of the muscle group of an exercise, kept in the `exerciseMap` store.
import { STORES, type DbHandle } from '@/db'
import { normalizeExerciseName, type MuscleGroup } from './muscleMap'

/** Owner of the corrections shared by every athlete. */
export const GLOBAL_VAULT_ID = '*'

export interface ExerciseGroupRecord {
  key: string
  vaultId: string
  exerciseName: string
  group: MuscleGroup
}

/** Normalised name → group for one athlete: the shared corrections, then the athlete's own over them. */
export async function getExerciseGroups(db: DbHandle, vaultId: string): Promise<Record<string, MuscleGroup>> {
  const all = await db.getAll<ExerciseGroupRecord>(STORES.exerciseMap)
  const out: Record<string, MuscleGroup> = {}
  for (const owner of [GLOBAL_VAULT_ID, vaultId]) {
    for (const r of all) {
      if (r && r.vaultId === owner && r.exerciseName) out[normalizeExerciseName(r.exerciseName)] = r.group
    }
  }
  return out
}

/**
 * Stores a correction shared by every athlete, then removes the athlete's own record of the same
 * name so that it no longer hides the shared one. Two writes: a failed removal leaves the shared
 * record in place.
 */
export async function setExerciseGroup(
  db: DbHandle,
  vaultId: string | null | undefined,
  exerciseName: string,
  group: MuscleGroup,
): Promise<void> {
  const name = normalizeExerciseName(exerciseName)
  const record: ExerciseGroupRecord = { key: `${GLOBAL_VAULT_ID}::${name}`, vaultId: GLOBAL_VAULT_ID, exerciseName, group }
  await db.put(STORES.exerciseMap, record)
  if (vaultId && vaultId !== GLOBAL_VAULT_ID) {
    const own = `${vaultId}::${name}`
    if ((await db.get(STORES.exerciseMap, own)) !== undefined) await db.delete(STORES.exerciseMap, own)
  }
}
