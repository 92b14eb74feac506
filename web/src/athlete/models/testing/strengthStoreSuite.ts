// Checks of the strength store functions that hold on every back end of the document store. They
// depend on no test framework, so the same cases run under Vitest (IndexedDB, in-memory core) and
// in a browser page against the real core. `open` must hand each case a handle on an empty database.
import { STORES, type Batch, type DbHandle } from '@/db'
import { getExerciseGroups, setExerciseGroup } from '../exerciseMap'
import { muscleGroupOf } from '../muscleMap'
import { getAllSetLogs, getSessionSetLogs, putSessionSetLogs, setLogKey } from '../strengthLoad'

export interface SuiteCase {
  name: string
  run: () => Promise<void>
}

/** JSON with object keys sorted (the core answers documents with their keys in its own order). */
const json = (v: unknown): string =>
  JSON.stringify(v, (_, x) =>
    x && typeof x === 'object' && !Array.isArray(x)
      ? Object.fromEntries(Object.keys(x).sort().map((k) => [k, x[k]]))
      : x,
  )

function eq(actual: unknown, expected: unknown, what: string): void {
  if (json(actual) !== json(expected)) throw new Error(`${what}: expected ${json(expected)}, got ${json(actual)}`)
}

async function rejects(p: Promise<unknown>, what: string): Promise<void> {
  try {
    await p
  } catch {
    return
  }
  throw new Error(`${what}: expected a rejection`)
}

const row = (exerciseName: string, set: number, weightKg: number, reps = 5) => ({
  blockName: 'B1',
  exerciseName,
  round: 1,
  set,
  reps,
  weightKg,
  rpe: null,
})

const keysOf = async (db: DbHandle, store: typeof STORES.setLogs | typeof STORES.exerciseMap) =>
  (await db.getAll<{ key: string }>(store)).map((r) => r.key).sort()

export function strengthStoreSuite(open: () => Promise<DbHandle>): SuiteCase[] {
  return [
    {
      name: 'set logs: a save replaces the session, other sessions and athletes stay',
      async run() {
        const db = await open()
        eq(await putSessionSetLogs(db, 'v1', 's1', [row('Squat', 1, 100), row('Squat', 2, 105)]), 2, 'first save')
        eq(await putSessionSetLogs(db, 'v1', 's2', [row('Panca', 1, 60)]), 1, 'other session')
        eq(await putSessionSetLogs(db, 'v2', 's1', [row('Stacco', 1, 140)]), 1, 'other athlete')
        eq(await putSessionSetLogs(db, 'v1', 's1', [row('Squat', 1, 110), null, { exerciseName: '' }, 'x']), 1, 'second save')
        eq(await getSessionSetLogs(db, 'v1', 's1'), [row('Squat', 1, 110)], 'replaced rows')
        const stored = await db.get(STORES.setLogs, setLogKey('v1', 's1', 'B1', 'Squat', 1, 1))
        eq(stored, { key: 'v1::s1::B1::Squat::1::1', vaultId: 'v1', sessionId: 's1', ...row('Squat', 1, 110) }, 'record')
        eq(await getAllSetLogs(db, 'v1'), { s1: [row('Squat', 1, 110)], s2: [row('Panca', 1, 60)] }, 'all of v1')
        eq(await getSessionSetLogs(db, 'v2', 's1'), [row('Stacco', 1, 140)], 'v2 untouched')
      },
    },
    {
      name: 'set logs: an empty list deletes; two rows of one step count 2 and store the later',
      async run() {
        const db = await open()
        await putSessionSetLogs(db, 'v1', 's1', [row('Squat', 1, 100)])
        eq(await putSessionSetLogs(db, 'v1', 's1', []), 0, 'empty save')
        eq(await keysOf(db, STORES.setLogs), [], 'nothing left')
        eq(await putSessionSetLogs(db, 'v1', 's1', [row('Squat', 1, 100), row('Squat', 1, 120)]), 2, 'count')
        eq(await getSessionSetLogs(db, 'v1', 's1'), [row('Squat', 1, 120)], 'the later row')
        eq(await putSessionSetLogs(db, 'v1', 's1', 'not a list'), 0, 'non-list')
        eq(await getAllSetLogs(db, 'v1'), {}, 'deleted')
      },
    },
    {
      name: 'set logs: a row cannot move itself to another key, athlete or session',
      async run() {
        const db = await open()
        await putSessionSetLogs(db, 'v1', 's1', [{ ...row('Squat', 1, 100), key: 'v2::x', vaultId: 'v2', sessionId: 'x' }])
        eq(await keysOf(db, STORES.setLogs), ['v1::s1::B1::Squat::1::1'], 'keys')
        eq(await getAllSetLogs(db, 'v2'), {}, 'other athlete')
      },
    },
    {
      name: 'set logs: overlapping saves of one session leave exactly the later rows',
      async run() {
        const db = await open()
        await putSessionSetLogs(db, 'v1', 's1', [row('Squat', 1, 90)])
        const a = putSessionSetLogs(db, 'v1', 's1', [row('Squat', 1, 100), row('Squat', 2, 100), row('Squat', 3, 100)])
        const b = putSessionSetLogs(db, 'v1', 's1', [row('Panca', 1, 60)])
        eq(await Promise.all([a, b]), [3, 1], 'counts')
        eq(await getSessionSetLogs(db, 'v1', 's1'), [row('Panca', 1, 60)], 'later rows only')
        eq(await keysOf(db, STORES.setLogs), ['v1::s1::B1::Panca::1::1'], 'keys')
      },
    },
    {
      name: 'set logs: a failed save writes nothing and does not hold up the next one',
      async run() {
        const db = await open()
        await putSessionSetLogs(db, 'v1', 's1', [row('Squat', 1, 90)])
        let failNext = true
        const flaky: DbHandle = {
          ...db,
          transaction(store, mode): Batch {
            const tx = db.transaction(store, mode)
            if (!failNext) return tx
            failNext = false
            const failed = Promise.reject(new Error('disk full'))
            failed.catch(() => undefined)
            return { store: tx.store, done: failed }
          },
        }
        const a = putSessionSetLogs(flaky, 'v1', 's1', [row('Squat', 1, 100), row('Squat', 2, 100)])
        const b = putSessionSetLogs(flaky, 'v1', 's1', [row('Squat', 1, 95)])
        await rejects(a, 'failed save')
        eq(await b, 1, 'next save')
        eq(await getSessionSetLogs(db, 'v1', 's1'), [row('Squat', 1, 95)], 'rows')
      },
    },
    {
      name: 'muscle-group corrections: shared, then the athlete own; a correction removes the own record',
      async run() {
        const db = await open()
        await db.put(STORES.exerciseMap, { key: 'v1::panca piana', vaultId: 'v1', exerciseName: 'Panca piana', group: 'spalle' })
        await db.put(STORES.exerciseMap, { key: '*::curl', vaultId: '*', exerciseName: 'Curl', group: 'core' })
        await db.put(STORES.exerciseMap, { key: 'v9::stacco', vaultId: 'v9', exerciseName: 'Stacco', group: 'schiena' })
        eq(await getExerciseGroups(db, 'v1'), { curl: 'core', 'panca piana': 'spalle' }, 'own record')
        await setExerciseGroup(db, 'v1', 'Panca  Piana', 'petto')
        eq(await keysOf(db, STORES.exerciseMap), ['*::curl', '*::panca piana', 'v9::stacco'], 'keys')
        const groups = await getExerciseGroups(db, 'v2')
        eq(groups, { curl: 'core', 'panca piana': 'petto' }, 'another athlete')
        eq(muscleGroupOf('panca piana (bilanciere)', groups), 'petto', 'applies to the same normalised name')
        eq(await db.get(STORES.exerciseMap, '*::panca piana'), { key: '*::panca piana', vaultId: '*', exerciseName: 'Panca  Piana', group: 'petto' }, 'record')
        await setExerciseGroup(db, '*', 'Curl', 'bicipiti')
        eq((await getExerciseGroups(db, 'v1')).curl, 'bicipiti', 'shared replaced')
      },
    },
    {
      name: 'muscle-group corrections: a failed removal of the own record leaves the shared one written',
      async run() {
        const db = await open()
        await db.put(STORES.exerciseMap, { key: 'v1::squat', vaultId: 'v1', exerciseName: 'Squat', group: 'core' })
        const noDelete: DbHandle = { ...db, delete: () => Promise.reject(new Error('locked')) }
        await rejects(setExerciseGroup(noDelete, 'v1', 'Squat', 'gambe'), 'failed removal')
        eq(await keysOf(db, STORES.exerciseMap), ['*::squat', 'v1::squat'], 'both records')
        eq(await getExerciseGroups(db, 'v2'), { squat: 'gambe' }, 'shared for others')
      },
    },
  ]
}
