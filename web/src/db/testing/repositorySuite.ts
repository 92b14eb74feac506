// Repository checks that hold on every back end of the document store. They depend on no test
// framework, so the same cases run under Vitest (IndexedDB, in-memory core) and in a browser page
// driven against the real core. `open` must hand each case a handle on an empty database.
import {
  deleteAthlete,
  getAthlete,
  getEntries,
  getEntry,
  getMeta,
  getSection,
  importSections,
  listAthletes,
  putEntries,
  putMeta,
  putSection,
  readEntries,
  updateAthlete,
  upsertAthlete,
  STORES,
  KEY_PATHS,
} from '../index'
import type { DbHandle, EntryLike, Key, StoreLimits } from '../index'
import { recordsOfKind, viewOfEntry } from '../entryView'
import { keptFigures, sampleFigures } from '../sampleFigures'

export interface SuiteCase {
  name: string
  run: () => Promise<void>
}

function same(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  if (Array.isArray(a) !== Array.isArray(b)) return false
  const ka = Object.keys(a as object)
  const kb = Object.keys(b as object)
  return (
    ka.length === kb.length &&
    ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && same((a as never)[k], (b as never)[k]))
  )
}

function eq(actual: unknown, expected: unknown, what: string): void {
  if (!same(actual, expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`)
  }
}

async function rejectsWith(p: Promise<unknown>, message: string, what: string): Promise<void> {
  try {
    await p
  } catch (e) {
    eq((e as Error).message, message, what)
    return
  }
  throw new Error(`${what}: expected a rejection`)
}

const keysOf = async (db: DbHandle, store: (typeof STORES)[keyof typeof STORES]) =>
  (await db.getAll(store)).map((r: Record<string, Key>) => r[KEY_PATHS[store]])

/** Empties every store through the handle (for back ends that cannot be recreated per case). */
export async function clearStores(db: DbHandle): Promise<void> {
  for (const store of Object.values(STORES)) {
    const keys = await keysOf(db, store)
    const tx = db.transaction(store, 'readwrite')
    await Promise.all([...keys.map((k) => tx.store.delete(k)), tx.done])
  }
}

/**
 * Sessions whose samples take every shape a store may hold, drawn from a fixed seed: runs of up to
 * 3,000 samples whose time and distance mostly grow (efforts and 20-minute windows to find), heart
 * rates in and out of what a load counts, numbers at a double's edges (sums past its range),
 * members missing, null or text, samples that are no object.
 */
function oddSessions(count: number): EntryLike[] {
  let seed = 20250601
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648
  const pick = <T>(xs: readonly T[]): T => xs[Math.floor(next() * xs.length)]
  const edges = [0, 1e308, -1e308, 5e-324, 1e-320, 30, 220, 29.999, 220.001, -5, 0.1]
  const value = (good: () => number): unknown => {
    const r = next()
    if (r < 0.85) return good()
    if (r < 0.9) return pick(edges)
    if (r < 0.95) return pick([null, '140', true, [1], { v: 1 }])
    return undefined
  }
  const sessions: EntryLike[] = []
  for (let i = 0; i < count; i++) {
    const n = pick([0, 1, 2, 7, 300, 1500, 3000])
    const step = pick([1, 5, 0.5])
    const speed = 2 + next() * 3
    let t = next() * 10
    let dM = 0
    const samples: unknown[] = []
    for (let k = 0; k < n; k++) {
      t += next() < 0.02 ? -step : step
      dM += next() < 0.02 ? -speed : speed * step * (0.8 + next() * 0.4)
      const r = next()
      if (r < 0.02) samples.push(pick([7, null, 'x', [t, dM]]))
      else samples.push({ t: value(() => t), hr: value(() => 60 + Math.floor(next() * 150)), dM: value(() => Math.round(dM * 100) / 100), cadence: 170 })
    }
    const payload: Record<string, unknown> = { sport: pick(['run', 'running', 'walk']), samples, gpsPoints: [{ lat: 46, lng: 11 }] }
    sessions.push({ kind: pick(['cardio', 'strength']), id: `o${i}`, startedAt: `2025-03-${String(1 + (i % 28)).padStart(2, '0')}T07:00:00.000Z`, payload })
  }
  return sessions
}

const entry = (kind: string, id: string, startedAt?: string): EntryLike =>
  startedAt === undefined ? { kind, id, payload: { n: id } } : { kind, id, startedAt, payload: { n: id } }

/** `open` answers a handle on the database the suite writes, with the store's bounds or the ones given. */
export function repositorySuite(open: (limits?: StoreLimits) => Promise<DbHandle>): SuiteCase[] {
  const cases: Array<[string, (db: DbHandle, reopen: typeof open) => Promise<void>]> = [
    [
      'missing records read as undefined; meta records round-trip',
      async (db) => {
        eq(await db.get(STORES.entries, 'nope'), undefined, 'get of a missing key')
        eq(await getMeta(db, 'theme'), undefined, 'getMeta of a missing key')
        await putMeta(db, 'regional', { dateFormat: 'yyyy-mm-dd' })
        await putMeta(db, 'theme', 'light')
        await putMeta(db, 'theme', 'dark')
        eq(await getMeta(db, 'regional'), { dateFormat: 'yyyy-mm-dd' }, 'regional')
        eq(await getMeta(db, 'theme'), 'dark', 'theme after a second put')
      },
    ],
    [
      'putEntries writes and counts only items with an id; entries read back in key order',
      async (db) => {
        const items = [
          entry('strength', 'a'),
          { kind: 'cardio' } as EntryLike,
          null,
          entry('cardio', 'b', '2024-01-02T07:00:00.000Z'),
          entry('cardio', ''),
        ]
        eq(await putEntries(db, 'v1', items), 2, 'count')
        await putEntries(db, 'v1x', [entry('cardio', 'z')])
        eq(await getEntries(db, 'v1'), [items[3], items[0]], 'entries of v1')
        eq(await getEntry(db, 'v1', 'strength', 'a'), items[0], 'getEntry')
        eq(await getEntry(db, 'v1', 'strength', 'zz'), undefined, 'getEntry of a missing entry')
        const stored = await db.get(STORES.entries, 'v1::strength::a')
        eq([stored.key, stored.vaultId, stored.startedAt], ['v1::strength::a', 'v1', ''], 'stored record')
        eq(await putEntries(db, 'v2', []), 0, 'empty list')
        eq(await putEntries(db, 'v2', undefined), 0, 'missing list')
        eq(await getEntries(db, 'v2'), [], 'nothing written for v2')
      },
    ],
    [
      'an athlete\'s entries through a view: heads without payload, lean without GPS points, samples of t, hr and dM',
      async (db) => {
        const cardio = {
          kind: 'cardio',
          id: 'c1',
          startedAt: '2025-06-01T07:00:00.000Z',
          hash: 'sha256:1',
          payload: {
            sport: 'run',
            samples: [{ t: 0, hr: 120, dM: 0, alt: 200.5, paceSec: null }, { t: 5, hr: null, dM: 14.57 }, 7, { note: 'é\u{1F3C3}' }],
            gpsPoints: [{ lat: 46.07, lng: 11.12, ts: 1 }],
            events: [{ type: 'lap', t: 0 }],
          },
        }
        const strength = { kind: 'strength', id: 's1', payload: { exercises: [{ name: 'Squat' }], samples: [{ t: 1, hr: 90, x: 1 }] } }
        const odd = [
          { kind: 'cardio', id: 'c2', payload: 'text' },
          { kind: 'cardio', id: 'c3', payload: { samples: { t: 1 }, gpsPoints: null } },
          { kind: 'cardio', id: 'c4' },
        ]
        await putEntries(db, 'v1', [cardio, strength, ...odd] as EntryLike[])
        await putEntries(db, 'v1:', [entry('cardio', 'other')])
        const lean = await readEntries(db, 'v1', 'lean', 'cardio')
        const none = { t: null, hr: null, dM: null }
        eq(lean[0], { ...cardio, payload: { sport: 'run', samples: [{ t: 0, hr: 120, dM: 0 }, { t: 5, hr: null, dM: 14.57 }, none, none], events: [{ type: 'lap', t: 0 }] } }, 'lean cardio entry')
        eq((await readEntries(db, 'v1', 'heads', 'strength'))[0], { kind: 'strength', id: 's1' }, 'heads of strength')
        // Every view of every kind: what the stored records give through the same view.
        const records = await db.getAllFromIndex(STORES.entries, 'byVault', 'v1')
        for (const view of ['heads', 'lean'] as const) {
          for (const kind of ['', 'cardio', 'strength', 'card']) {
            eq(await readEntries(db, 'v1', view, kind), recordsOfKind(records, 'v1', kind).map((r) => viewOfEntry(r, view)), `${view} of "${kind}"`)
          }
        }
        eq((await readEntries(db, 'v1', 'lean')).map((e) => e.id), ['c1', 'c2', 'c3', 'c4', 's1'], 'key order, every kind')
        const figures = await readEntries(db, 'v1', 'figures', 'cardio')
        eq(figures[0], { ...cardio, payload: { sport: 'run', events: [{ type: 'lap', t: 0 }] } }, 'figures cardio entry')
        eq(keptFigures(figures[0].payload), sampleFigures(cardio.payload.samples), 'its figures')
        eq(figures.slice(1).map((e) => keptFigures(e.payload)), [null, null, null], 'no figures without a list of samples')
        eq(await readEntries(db, 'nobody', 'lean'), [], 'no entries')
      },
    ],
    [
      'sections are written one by one from a vault payload',
      async (db) => {
        const inner = {
          manifest: { v: 1 },
          settings: { hrMax: 190 },
          entries: [],
          weightLog: [],
          hrv: null,
          plans: undefined,
          reports: [],
          notes: 'x',
        }
        eq(await importSections(db, 'v1', inner), ['settings', 'weightLog', 'notes'], 'names written')
        eq(await importSections(db, 'v1', undefined), [], 'missing payload')
        eq(await getSection(db, 'v1', 'settings'), { hrMax: 190 }, 'settings')
        eq(await getSection(db, 'v1', 'manifest'), undefined, 'manifest is no section')
        await putSection(db, 'v1', 'settings', { hrMax: 185 })
        eq(await db.get(STORES.sections, 'v1::settings'), {
          key: 'v1::settings',
          vaultId: 'v1',
          name: 'settings',
          value: { hrMax: 185 },
        }, 'section record')
      },
    ],
    [
      'athletes are created, merged and updated without losing properties',
      async (db) => {
        const at = '2024-05-01T10:00:00.000Z'
        const created = await upsertAthlete(db, 'b-athlete', { lastImportAt: at })
        eq(created.lastImportAt, at, 'lastImportAt of a new athlete')
        eq(await getAthlete(db, 'b-athlete'), created, 'stored as answered')
        const updated = await updateAthlete(db, 'b-athlete', {
          notes: 'knee',
          anchors: { hrMax: { value: 190, source: 'manual' } },
          memberId: 12,
          vaultId: 'other',
        })
        eq(updated.vaultId, 'b-athlete', 'vaultId forced back')
        const renamed = await upsertAthlete(db, 'b-athlete', { displayName: 'Bea' })
        eq(renamed, { ...updated, displayName: 'Bea' }, 'upsert with only a new name')
        eq(await getAthlete(db, 'b-athlete'), renamed, 'stored after the rename')
        await rejectsWith(updateAthlete(db, 'nobody', { notes: 'x' }), 'athlete/not-found', 'update of a missing athlete')
        eq(await getAthlete(db, 'nobody'), undefined, 'missing athlete not created')
        await upsertAthlete(db, 'a-athlete')
        eq((await listAthletes(db)).map((a) => a.vaultId), ['a-athlete', 'b-athlete'], 'list in key order')
      },
    ],
    [
      'deleteAthlete removes the athlete and their records, nobody else’s',
      async (db) => {
        for (const id of ['A', 'AB']) {
          await upsertAthlete(db, id)
          await putEntries(db, id, [entry('cardio', '1')])
          await db.add(STORES.imports, { vaultId: id, at: '2024-01-01T00:00:00.000Z' })
          await putSection(db, id, 'settings', { id })
          await db.put(STORES.analyses, { key: `${id}::r1`, vaultId: id })
          await db.put(STORES.setLogs, { key: `${id}::s1::0`, vaultId: id, sessionId: 's1' })
          await db.put(STORES.exerciseMap, { key: `${id}::squat`, vaultId: id, group: 'legs' })
        }
        await db.put(STORES.analyses, { key: 'A::r2' })
        await db.put(STORES.exerciseMap, { key: '*::bench press', vaultId: '*', group: 'chest' })

        await deleteAthlete(db, 'A')

        eq(await getAthlete(db, 'A'), undefined, 'athlete A')
        eq((await getAthlete(db, 'AB'))?.vaultId, 'AB', 'athlete AB')
        eq(await getEntries(db, 'A'), [], 'entries of A')
        eq((await getEntries(db, 'AB')).length, 1, 'entries of AB')
        eq((await db.getAllKeysFromIndex(STORES.imports, 'byVault', 'A')).length, 0, 'imports of A')
        eq((await db.getAllKeysFromIndex(STORES.imports, 'byVault', 'AB')).length, 1, 'imports of AB')
        eq(await keysOf(db, STORES.sections), ['AB::settings'], 'sections')
        eq(await keysOf(db, STORES.analyses), ['AB::r1'], 'analyses')
        eq(await keysOf(db, STORES.setLogs), ['AB::s1::0'], 'set logs')
        eq(await keysOf(db, STORES.exerciseMap), ['*::bench press', 'AB::squat'], 'exercise map')
      },
    ],
    [
      'imports get increasing generated ids, written into the document',
      async (db) => {
        const first = await db.add(STORES.imports, { vaultId: 'v', file: 'a.qvbackup' })
        const second = await db.add(STORES.imports, { vaultId: 'v', file: 'b.qvbackup' })
        eq([typeof first, typeof second, (second as number) > (first as number)], ['number', 'number', true], 'ids')
        eq(await db.get(STORES.imports, first), { vaultId: 'v', file: 'a.qvbackup', id: first }, 'stored import')
        eq(
          (await db.getAllFromIndex(STORES.imports, 'byVault', 'v')).map((r: { file: string }) => r.file),
          ['a.qvbackup', 'b.qvbackup'],
          'imports of v',
        )
      },
    ],
    [
      'a batch applies put, delete, put in order and commits once',
      async (db) => {
        await db.put(STORES.sections, { key: 'v::old', vaultId: 'v', name: 'old', value: 1 })
        const tx = db.transaction(STORES.sections, 'readwrite')
        await tx.store.put({ key: 'v::x', vaultId: 'v', name: 'x', value: 1 })
        await tx.store.delete('v::old')
        await tx.store.put({ key: 'v::y', vaultId: 'v', name: 'y', value: 2 })
        const done = tx.done
        eq(tx.done === done, true, 'done is one promise')
        await done
        eq(await keysOf(db, STORES.sections), ['v::x', 'v::y'], 'after the batch')
      },
    ],
    [
      'a batch with a failing operation changes nothing in its store',
      async (db) => {
        await putMeta(db, 'theme', 'dark')
        for (const bad of [5, { value: 1 }]) {
          const tx = db.transaction(STORES.meta, 'readwrite')
          const ops = [tx.store.delete('theme'), tx.store.put({ key: 'other', value: 2 }), tx.store.put(bad as object)]
          let failed = false
          try {
            await Promise.all([...ops, tx.done])
          } catch {
            failed = true
          }
          eq(failed, true, `batch with ${JSON.stringify(bad)} rejects`)
          await Promise.allSettled([...ops, tx.done])
          eq(await keysOf(db, STORES.meta), ['theme'], `meta after the batch with ${JSON.stringify(bad)}`)
          eq(await getMeta(db, 'theme'), 'dark', 'theme kept')
        }
      },
    ],
    [
      'a document nested deeper than 512 levels, or larger than the handle keeps, is refused with a code before anything is written',
      async (_db, reopen) => {
        const nested = (levels: number): unknown => JSON.parse('['.repeat(levels) + ']'.repeat(levels))
        // A handle that keeps documents of up to 64 KiB, so that a case at the bound stays small.
        const maxDocBytes = 64 * 1024
        const db = await reopen({ maxDocBytes })
        eq(db.maxDocBytes, maxDocBytes, 'the bound the handle keeps')
        // The record object is one level: a value of 511 levels makes a document of 512.
        await db.put(STORES.meta, { key: 'deepest', value: nested(511) })
        await db.put(STORES.meta, { key: 'largest', value: 'x'.repeat(maxDocBytes - 100) })
        const codeOf = async (write: () => Promise<unknown>) => {
          try {
            await write()
            return 'written'
          } catch (e) {
            return (e as { code?: unknown }).code
          }
        }
        for (const [kind, bad] of [
          ['deep', (levels: number) => nested(levels)],
          ['large', () => 'x'.repeat(maxDocBytes)],
        ] as const) {
          const batch = () => {
            const tx = db.transaction(STORES.meta, 'readwrite')
            return Promise.all([tx.store.put({ key: 'first', value: 1 }), tx.store.put({ key: 'bad', value: bad(512) }), tx.done])
          }
          const ways: [string, () => Promise<unknown>][] = [
            ['put', () => db.put(STORES.meta, { key: 'bad', value: bad(512) })],
            ['add', () => db.add(STORES.imports, { vaultId: 'v', value: bad(5000) })],
            ['batch', batch],
            ['putEntries', () => putEntries(db, 'v', [entry('cardio', 'ok'), { kind: 'cardio', id: 'bad', payload: bad(600) }])],
          ]
          for (const [way, write] of ways) eq(await codeOf(write), 'db/invalid-argument', `${kind} ${way}`)
        }
        eq(await keysOf(db, STORES.meta), ['deepest', 'largest'], 'meta')
        eq([await keysOf(db, STORES.imports), await keysOf(db, STORES.entries)], [[], []], 'imports and entries')
      },
    ],
    [
      'the figures view sends, in place of the samples, the figures the page reduces from them',
      async (db) => {
        const sessions = oddSessions(60)
        await putEntries(db, 'v', sessions)
        const read = await readEntries(db, 'v', 'figures')
        const byId = new Map(sessions.map((s) => [s.id, s]))
        eq(read.length, sessions.length, 'sessions read')
        for (const e of read) {
          const whole = byId.get(e.id)!
          const { samples, gpsPoints, ...rest } = whole.payload as Record<string, unknown>
          eq({ ...e, payload: { ...(e.payload as object) } }, { ...whole, payload: rest }, `${e.id} without its samples`)
          eq(keptFigures(e.payload), sampleFigures(samples), `${e.id}: figures of ${JSON.stringify(samples).slice(0, 200)}`)
          void gpsPoints
        }
        // The figures are there to find: efforts, windows and sums past a double's range among them.
        const all = read.map((e) => keptFigures(e.payload)!)
        if (!all.some((f) => f.threshold && f.efforts[3] !== null)) throw new Error('no session with a 10 km effort and a 20-minute window')
        if (!all.some((f) => f.hrAbove0.sum === Infinity)) throw new Error('no sum past a double')
      },
    ],
    [
      'a compound index matches both values, in key order',
      async (db) => {
        const log = (key: string, vaultId: string, sessionId: string) => ({ key, vaultId, sessionId, reps: 5 })
        await db.put(STORES.setLogs, log('v::s1::1', 'v', 's1'))
        await db.put(STORES.setLogs, log('v::s2::0', 'v', 's2'))
        await db.put(STORES.setLogs, log('v::s1::0', 'v', 's1'))
        await db.put(STORES.setLogs, log('w::s1::0', 'w', 's1'))
        eq(
          (await db.getAllFromIndex(STORES.setLogs, 'byVaultSession', ['v', 's1'])).map((r: { key: string }) => r.key),
          ['v::s1::0', 'v::s1::1'],
          'documents',
        )
        eq(await db.getAllKeysFromIndex(STORES.setLogs, 'byVaultSession', ['v', 's1']), ['v::s1::0', 'v::s1::1'], 'keys')
      },
    ],
  ]
  return cases.map(([name, body]) => ({ name, run: async () => body(await open(), open) }))
}
