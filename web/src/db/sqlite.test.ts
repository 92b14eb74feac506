// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { openSqlite } from './sqlite'
import { putEntries, STORES } from './index'
import type { DbHandle } from './index'
import { MemoryCore } from './testing/memoryCore'

const g = globalThis as Record<string, unknown>
let core: MemoryCore
let db: DbHandle

beforeEach(() => {
  core = new MemoryCore()
  g.__QV_FORCE_SQLITE__ = true
  g.__QV_INVOKE__ = core.invoke
  db = openSqlite()
})

afterEach(() => {
  delete g.__QV_FORCE_SQLITE__
  delete g.__QV_INVOKE__
  delete g.__QV_INVOKE_TEXT__
})

const sent = () => core.calls.map((c) => [c.cmd, c.args])

describe('desktop adapter', () => {
  it('turns each operation into one command with its arguments', async () => {
    const doc = { key: 'v1::cardio::1', vaultId: 'v1', startedAt: '', entry: { id: '1' } }
    await db.put(STORES.entries, doc)
    expect(await db.add(STORES.imports, { vaultId: 'v1' })).toBe(1)
    expect(await db.get(STORES.entries, doc.key)).toEqual(doc)
    expect(await db.get(STORES.entries, 'missing')).toBeUndefined()
    expect(await db.getAll(STORES.entries)).toEqual([doc])
    expect(await db.getAllKeysFromIndex(STORES.entries, 'byVault', 'v1')).toEqual([doc.key])
    await db.getAllFromIndex(STORES.setLogs, 'byVaultSession', ['v1', 's1'])
    await db.delete(STORES.entries, doc.key)
    expect(sent()).toEqual([
      ['db_put', { store: 'entries', doc }],
      ['db_add', { store: 'imports', doc: { vaultId: 'v1' } }],
      ['db_get', { store: 'entries', key: doc.key }],
      ['db_get', { store: 'entries', key: 'missing' }],
      ['db_get_all_piece', { store: 'entries', index: '', query: [], after: null, keys: false }],
      ['db_get_all_piece', { store: 'entries', index: 'byVault', query: ['v1'], after: null, keys: true }],
      ['db_get_all_piece', { store: 'setLogs', index: 'byVaultSession', query: ['v1', 's1'], after: null, keys: false }],
      ['db_delete', { store: 'entries', key: doc.key }],
    ])
  })

  it('gathers whole lists piece by piece, each piece asked after the last key of the one before', async () => {
    core = new MemoryCore(60)
    g.__QV_INVOKE__ = core.invoke
    const docs = [3, 1, 2, 4].map((i) => ({ key: `v::cardio::${i}`, vaultId: i === 4 ? 'w' : 'v', text: 'x'.repeat(20) }))
    for (const doc of docs) await db.put(STORES.entries, doc)
    expect(await db.add(STORES.imports, { vaultId: 'v' })).toBe(1)
    expect(await db.add(STORES.imports, { vaultId: 'v' })).toBe(2)
    core.calls.length = 0

    const byKey = [...docs].sort((a, b) => (a.key < b.key ? -1 : 1))
    expect(await db.getAll(STORES.entries)).toEqual(byKey)
    expect(await db.getAllFromIndex(STORES.entries, 'byVault', 'v')).toEqual(byKey.slice(0, 3))
    expect(await db.getAllKeysFromIndex(STORES.entries, 'byVault', 'v')).toEqual(byKey.slice(0, 3).map((d) => d.key))
    expect((await db.getAll(STORES.imports)).map((d) => d.id)).toEqual([1, 2])
    const piece = (store: string, index: string, query: unknown[], after: unknown, keys = false) => ['db_get_all_piece', { store, index, query, after, keys }]
    expect(sent()).toEqual([
      // A document's text is about 60 bytes: one a piece; keys go together.
      piece('entries', '', [], null),
      piece('entries', '', [], 'v::cardio::1'),
      piece('entries', '', [], 'v::cardio::2'),
      piece('entries', '', [], 'v::cardio::3'),
      piece('entries', 'byVault', ['v'], null),
      piece('entries', 'byVault', ['v'], 'v::cardio::1'),
      piece('entries', 'byVault', ['v'], 'v::cardio::2'),
      piece('entries', 'byVault', ['v'], null, true),
      piece('imports', '', [], null),
    ])
  })

  it('sends a batch as one db_tx on the first read of done, and only then', async () => {
    const tx = db.transaction(STORES.sections, 'readwrite')
    await tx.store.put({ key: 'v::a', value: 1 })
    await tx.store.delete('v::b')
    await tx.store.put({ key: 'v::c', value: 3 })
    expect(core.calls).toEqual([])

    const done = tx.done
    expect(tx.done).toBe(done)
    await done
    expect(sent()).toEqual([
      [
        'db_tx',
        {
          store: 'sections',
          ops: [
            { op: 'put', doc: { key: 'v::a', value: 1 } },
            { op: 'delete', key: 'v::b' },
            { op: 'put', doc: { key: 'v::c', value: 3 } },
          ],
        },
      ],
    ])
  })

  it('refuses operations appended after done was read instead of dropping them', async () => {
    const tx = db.transaction(STORES.sections, 'readwrite')
    await tx.store.put({ key: 'v::a', value: 1 })
    await tx.done
    await expect(tx.store.put({ key: 'v::late', value: 2 })).rejects.toThrow(/already committed/)
    await expect(tx.store.delete('v::a')).rejects.toThrow(/already committed/)
    expect(core.calls.filter((c) => c.cmd === 'db_tx')).toHaveLength(1)
    expect(await db.get(STORES.sections, 'v::a')).toEqual({ key: 'v::a', value: 1 })
  })

  it('answers index look-ups inside a batch at once, from the committed state', async () => {
    await db.put(STORES.entries, { key: 'v::cardio::1', vaultId: 'v' })
    core.calls.length = 0
    const tx = db.transaction(STORES.entries, 'readwrite')
    await tx.store.put({ key: 'v::cardio::2', vaultId: 'v' })
    expect(await tx.store.index('byVault').getAllKeys('v')).toEqual(['v::cardio::1'])
    expect(sent()).toEqual([['db_get_all_piece', { store: 'entries', index: 'byVault', query: ['v'], after: null, keys: true }]])
    await tx.done
  })

  it('putEntries sends one db_tx, also with nothing to write, and skips items without an id', async () => {
    expect(await putEntries(db, 'v1', [])).toBe(0)
    expect(await putEntries(db, 'v1', [{ kind: 'cardio', id: '' }, { kind: 'cardio', id: 'x', startedAt: null }])).toBe(1)
    expect(sent()).toEqual([
      ['db_tx', { store: 'entries', ops: [] }],
      [
        'db_tx',
        {
          store: 'entries',
          ops: [
            {
              op: 'put',
              doc: {
                key: 'v1::cardio::x',
                vaultId: 'v1',
                startedAt: '',
                entry: { kind: 'cardio', id: 'x', startedAt: null },
              },
            },
          ],
        },
      ],
    ])
  })

  it('hands the core’s errors to the caller unchanged', async () => {
    const err = db.getAllFromIndex(STORES.entries, 'byVaultStarted', ['v', ''])
    await expect(err).rejects.toEqual({ code: 'db/unknown-index', message: 'indice sconosciuto: byVaultStarted' })
    const tx = db.transaction(STORES.entries, 'readwrite')
    await tx.store.put({ key: 'v::1' })
    await tx.store.put({ nokey: true })
    await expect(tx.done).rejects.toMatchObject({ code: 'db/missing-key' })
    expect(await db.get(STORES.entries, 'v::1')).toBeUndefined()
  })

  it('turns the shell’s bare-text refusal of an argument into an error with a code', async () => {
    const refusal = "argomento `key` non valido: attesa una chiave (intero a 64 bit con segno o stringa)"
    g.__QV_INVOKE__ = async () => {
      throw refusal
    }
    for (const call of [() => db.get(STORES.meta, 'k'), () => db.put(STORES.meta, { key: 'k' }), () => db.transaction(STORES.meta, 'readwrite').done]) {
      const err = await call().catch((e: unknown) => e)
      expect(err).toBeInstanceOf(Error)
      expect(err).toMatchObject({ code: 'db/invalid-argument', message: refusal })
    }
  })

  it('stops a read whose core answers a piece that does not move past the one before', async () => {
    // The same key to go on after, twice: asked again, the core would answer the same.
    const answers = [
      { items: [{ key: 'a' }], next: 'a' },
      { items: [{ key: 'a' }], next: 'a' },
    ]
    const seen: unknown[] = []
    g.__QV_INVOKE__ = async (_cmd: string, args: Record<string, unknown>) => {
      seen.push(args.after)
      return answers[Math.min(seen.length - 1, answers.length - 1)]
    }
    const stuck = { name: 'DbError', code: 'db/piece-stuck' }
    await expect(db.getAll(STORES.meta)).rejects.toMatchObject(stuck)
    expect(seen).toEqual([null, 'a'])
    // A piece without items that names a key to go on after, or a key the page cannot hold exactly
    // (the core's integer past 2^53 - 1 read as its nearest double).
    for (const piece of [{ items: [], next: 'k' }, { items: [1], next: 2 ** 60 }, { items: [1], next: 1.5 }]) {
      seen.length = 0
      g.__QV_INVOKE__ = async (_cmd: string, args: Record<string, unknown>) => (seen.push(args.after), piece)
      await expect(db.getAllKeysFromIndex(STORES.imports, 'byVault', 'v')).rejects.toMatchObject(stuck)
      expect(seen).toEqual([null])
    }
  })

  it('refuses keys past the integers the page holds exactly before anything is sent; texts pass', async () => {
    const past = 2 ** 53
    const refused = { code: 'db/invalid-argument' }
    const tx = db.transaction(STORES.imports, 'readwrite')
    await expect(tx.store.delete(past)).rejects.toMatchObject(refused)
    await expect(tx.done).rejects.toMatchObject(refused)
    const tx2 = db.transaction(STORES.meta, 'readwrite')
    await expect(tx2.store.put({ key: -past })).rejects.toMatchObject(refused)
    for (const call of [
      () => db.get(STORES.imports, past),
      () => db.delete(STORES.imports, 1.5),
      () => db.put(STORES.imports, { id: past, vaultId: 'v' }),
      () => db.add(STORES.meta, { key: past }),
      () => db.getAllFromIndex(STORES.entries, 'byVault', past),
      () => db.getAllKeysFromIndex(STORES.setLogs, 'byVaultSession', ['v', past]),
    ]) {
      await expect(call()).rejects.toMatchObject(refused)
    }
    expect(core.calls).toEqual([])
    // The core's own text of a large id goes back as it came; `imports` ignores an added record's id.
    await db.get(STORES.imports, '9007199254740993')
    await db.add(STORES.imports, { id: past, vaultId: 'v' })
    expect(sent()).toEqual([
      ['db_get', { store: 'imports', key: '9007199254740993' }],
      ['db_add', { store: 'imports', doc: { id: past, vaultId: 'v' } }],
    ])
  })

  it('resolves the invoke function on every call', async () => {
    const later = vi.fn(async () => null)
    await db.get(STORES.meta, 'theme')
    g.__QV_INVOKE__ = later
    await db.get(STORES.meta, 'theme')
    expect(core.calls).toHaveLength(1)
    expect(later).toHaveBeenCalledWith('db_get', { store: 'meta', key: 'theme' })
  })
})

describe('desktop adapter on the shell’s text road', () => {
  beforeEach(() => {
    g.__QV_INVOKE_TEXT__ = core.invokeText
  })

  /** A session of `n` samples a second, positions and all: about 170 bytes of text a sample. */
  const longEntry = (n: number) => ({
    id: 'fit-1',
    kind: 'cardio',
    startedAt: '2025-06-01T07:00:00.000Z',
    payload: {
      samples: Array.from({ length: n }, (_, t) => ({ t, hr: 120 + (t % 40), paceSec: 300, vKmh: 12.345, cadence: 170, alt: 100.5, dM: t * 3.3 })),
      gpsPoints: Array.from({ length: n }, (_, t) => ({ lat: 46.07 + t / 1e6, lng: 11.12, alt: 100.51, ts: 1748761200000 + t * 1000 })),
      name: 'Mattina «é» "lunga"',
    },
  })

  it('writes a long session in parts and reads it back as it went', async () => {
    const entry = longEntry(12000)
    expect(await putEntries(db, 'v', [entry])).toBe(1)
    // The batch's text left in parts, each written by its own JSON.stringify.
    expect(core.textParts.at(-1)).toBeGreaterThan(10)
    const stored = core.calls.at(-1)!.args
    expect(JSON.stringify(stored)).toBe(JSON.stringify({ store: 'entries', ops: [{ op: 'put', doc: { key: 'v::cardio::fit-1', vaultId: 'v', startedAt: entry.startedAt, entry } }] }))
    // Read back whole (its answer past the text read by one JSON.parse), and in a list.
    const back = await db.get<{ entry: unknown }>(STORES.entries, 'v::cardio::fit-1')
    expect(JSON.stringify(back?.entry)).toBe(JSON.stringify(entry))
    expect(JSON.stringify((await db.getAll<{ entry: unknown }>(STORES.entries))[0].entry)).toBe(JSON.stringify(entry))
  })

  it('hands back the receipt of a write the main workstation ran, and the core’s errors as the value road does', async () => {
    core.receipts = true
    await db.put(STORES.meta, { key: 'k', value: 1 })
    await vi.waitFor(() => expect(sent()).toContainEqual(['postazione_ricevuta', { ricevuta: 'r1' }]))
    await expect(db.getAllFromIndex(STORES.entries, 'byVaultStarted', ['v', ''])).rejects.toEqual({ code: 'db/unknown-index', message: 'indice sconosciuto: byVaultStarted' })
    const refusal = 'argomento `key` non valido'
    const road = (f: () => Promise<readonly string[]>) => Object.assign(f, { invoke: core.invoke })
    g.__QV_INVOKE_TEXT__ = road(async () => [JSON.stringify({ error: refusal })])
    await expect(db.get(STORES.meta, 'k')).rejects.toMatchObject({ name: 'DbError', code: 'db/invalid-argument', message: refusal })
    g.__QV_INVOKE_TEXT__ = road(async () => {
      throw 'il programma si sta chiudendo'
    })
    await expect(db.get(STORES.meta, 'k')).rejects.toMatchObject({ code: 'db/invalid-argument', message: 'il programma si sta chiudendo' })
  })

  it('leaves the text road to whoever replaces the invoke function it goes with', async () => {
    const watched = vi.fn(core.invoke)
    g.__QV_INVOKE__ = watched
    expect(await db.get(STORES.meta, 'k')).toBeUndefined()
    expect(watched).toHaveBeenCalledWith('db_get', { store: 'meta', key: 'k' })
    expect(core.textParts).toEqual([])
  })
})
