// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest'
import { STORES, getAthlete, getEntries, getSection, putEntries, putSection, readEntries, upsertAthlete, type DbHandle } from '@/db'
import {
  applyAthleteImport,
  collectEntries,
  mergeEntries,
  normalizeEntry,
  previewAthleteImport,
  type MergeableEntry,
} from './imports'
import { canonicalJson, sha256Hex } from './hash'
import type { JsonObject } from './parse'
import { BACKENDS, resetBackendGlobals } from './testing/backends'
import { referenceEnvelope, referenceFile, sizedFile } from './testing/reference'

afterEach(resetBackendGlobals)

/** Every record of every store. */
async function allRecords(db: DbHandle): Promise<Record<string, unknown[]>> {
  const out: Record<string, unknown[]> = {}
  for (const store of Object.values(STORES)) out[store] = await db.getAll(store)
  return out
}

describe('normalizeEntry', () => {
  it('reads timestamps: text kept, finite milliseconds as ISO, anything else null', async () => {
    const e = await normalizeEntry('cardio', 'cardio-session-x', {
      id: 'x',
      startedAt: 1746086400000,
      endedAt: 'yesterday',
      deletedAt: '',
    })
    expect(e).toMatchObject({ startedAt: '2025-05-01T08:00:00.000Z', endedAt: 'yesterday', updatedAt: 'yesterday', deletedAt: null })
    const far = await normalizeEntry('cardio', 'k', { startedAt: 8.64e15 + 1, endedAt: Infinity, updatedAt: true })
    expect(far).toMatchObject({ startedAt: null, endedAt: null, updatedAt: null })
    expect((await normalizeEntry('cardio', 'k', { startedAt: '2025-05-01T07:00:00Z' }))?.updatedAt).toBe('2025-05-01T07:00:00Z')
    expect((await normalizeEntry('cardio', 'k', { startedAt: 's', endedAt: 'e', updatedAt: 'u' }))?.updatedAt).toBe('u')
  })

  it.each([
    ['strength', 'diary-abc', {}, 'abc'],
    ['cardio', 'cardio-session-abc', {}, 'abc'],
    ['cardio', 'diary-abc', {}, 'diary-abc'],
    ['run', 'diary-abc', {}, 'diary-abc'],
    ['strength', 'diary-abc', { id: 'own' }, 'own'],
    ['strength', 'diary-abc', { id: 5 }, 'abc'],
    ['strength', 'diary-abc', { id: '' }, 'abc'],
    ['strength', 'diary-', {}, null],
    ['cardio', '', {}, null],
  ])('%s under "%s" with %j has id %s', async (kind, key, payload, id) => {
    const e = await normalizeEntry(kind, key, payload)
    expect(e?.id ?? null).toBe(id)
    if (e) expect([e.kind, e.storageKey]).toEqual([kind, key])
  })

  it('hashes the canonical payload and refuses payloads that are not objects', async () => {
    const payload = { b: 1, a: [1, 2], id: 'p' }
    const e = await normalizeEntry('cardio', 'k', payload)
    expect(e?.hash).toBe(`sha256:${await sha256Hex(canonicalJson(payload))}`)
    expect(e?.payload).toBe(payload)
    for (const bad of [null, [1], 'x', 3, undefined]) expect(await normalizeEntry('cardio', 'k', bad)).toBeNull()
  })
})

describe('collectEntries', () => {
  it('maps kinds, makes missing storage keys, skips what fails, and sorts', async () => {
    const entries = await collectEntries({
      entries: [
        { kind: 'strength', id: 'abc', payload: { startedAt: '2025-03-01' } },
        { kind: 'STRENGTH', storageKey: 'cardio-session-c1', payload: { startedAt: '2025-01-01' } },
        { kind: 'run', id: 7, payload: { startedAt: '2025-02-01' } },
        { storageKey: 'cardio-session-x', payload: { id: 'big', n: 10n } },
        { kind: 'strength', payload: {} },
        { kind: 'cardio', id: 'np', payload: 'not an object' },
        null,
        'text',
        { kind: 'cardio', storageKey: '', id: 'tie-b', payload: { startedAt: '2025-02-01' } },
      ],
    })
    expect(entries.map((e) => [e.kind, e.storageKey, e.id])).toEqual([
      ['cardio', 'cardio-session-c1', 'c1'],
      ['cardio', 'cardio-session-7', '7'],
      ['cardio', 'cardio-session-tie-b', 'tie-b'],
      ['strength', 'diary-abc', 'abc'],
    ])
    expect(await collectEntries({ entries: 'no' })).toEqual([])
    expect(await collectEntries(undefined)).toEqual([])
  })
})

const entry = (id: string, fields: Partial<MergeableEntry> & { payload?: unknown } = {}): MergeableEntry => ({
  kind: 'cardio',
  id,
  hash: `h-${id}-${JSON.stringify(fields)}`,
  payload: {},
  ...fields,
})

describe('mergeEntries', () => {
  it.each([
    ['equal hashes skip even when updatedAt differ', { hash: 'same', updatedAt: '2025-05-01' }, { hash: 'same', updatedAt: '2025-05-02' }, { action: 'skip' }, 'local'],
    ['a newer incoming copy replaces', { updatedAt: '2025-05-01T10:00:00.000Z' }, { updatedAt: '2025-05-02T10:00:00.000Z' }, { action: 'updateLocal', reason: 'remote-newer-updatedAt' }, 'remote'],
    ['a newer stored copy stays', { updatedAt: '2025-05-03' }, { updatedAt: '2025-05-02' }, { action: 'updateRemote', reason: 'local-newer-updatedAt' }, 'local'],
    ['timestamps compare as texts', { updatedAt: '9' }, { updatedAt: '10' }, { action: 'updateRemote', reason: 'local-newer-updatedAt' }, 'local'],
    ['only the stored copy has updatedAt', { updatedAt: '2025-01-01' }, {}, { action: 'updateRemote', reason: 'local-has-updatedAt' }, 'local'],
    ['only the incoming copy has updatedAt', {}, { updatedAt: '2025-01-01' }, { action: 'updateLocal', reason: 'remote-has-updatedAt' }, 'remote'],
    ['legacy: later endedAt wins', { endedAt: '2025-01-02' }, { startedAt: '2025-01-03' }, { action: 'updateLocal', reason: 'remote-newer-legacy' }, 'remote'],
    ['legacy: local later', { startedAt: '2025-01-04' }, { endedAt: '2025-01-03' }, { action: 'updateRemote', reason: 'local-newer-legacy' }, 'local'],
    ['legacy: one side without time', { startedAt: '2025-01-04' }, {}, { action: 'conflict', winnerSide: 'local' }, 'local'],
    ['equal updatedAt: the longer payload wins', { updatedAt: 'u', payload: { a: 1 } }, { updatedAt: 'u', payload: { a: 100 } }, { action: 'conflict', winnerSide: 'remote' }, 'remote'],
    ['equal updatedAt: shorter incoming payload loses', { updatedAt: 'u', payload: { a: 100 } }, { updatedAt: 'u', payload: { a: 1 } }, { action: 'conflict', winnerSide: 'local' }, 'local'],
    ['equal updatedAt, equal length: local wins', { updatedAt: 'u', payload: { a: 1 } }, { updatedAt: 'u', payload: { a: 2 } }, { action: 'conflict', winnerSide: 'local' }, 'local'],
  ] as const)('%s', (_n, l, r, decision, kept) => {
    const local = entry('x', l)
    const remote = entry('x', r)
    const { decisions, merged, summary } = mergeEntries([local], [remote])
    expect(decisions).toEqual([{ id: 'cardio::x', ...decision }])
    expect(merged).toEqual([kept === 'local' ? local : remote])
    expect(summary[decision.action]).toBe(1)
    expect(Object.values(summary).reduce((a, b) => a + b)).toBe(1)
  })

  it('keeps local order, then appends new incoming entries; a later duplicate replaces in place', () => {
    const a = entry('a')
    const b1 = entry('b', { payload: { v: 1 } })
    const b2 = entry('b', { payload: { v: 2 } })
    const s = { ...entry('a'), kind: 'strength' }
    const n1 = entry('n1')
    const n2 = entry('n2')
    const { merged, summary, decisions } = mergeEntries([a, b1, s, b2], [n2, { ...a }, n1])
    expect(merged).toEqual([a, b2, s, n2, n1])
    expect(decisions.map((d) => `${d.id}:${d.action}`)).toEqual([
      'cardio::a:skip',
      'cardio::b:createRemote',
      'strength::a:createRemote',
      'cardio::n2:createLocal',
      'cardio::n1:createLocal',
    ])
    expect(summary).toEqual({ skip: 1, createLocal: 2, createRemote: 2, updateLocal: 0, updateRemote: 0, conflict: 0 })
  })
})

const vaultInner = {
  manifest: { entryCount: 3 },
  entries: [
    { kind: 'cardio', storageKey: 'cardio-session-r1', payload: { id: 'r1', startedAt: '2025-05-01T07:00:00.000Z', km: 5 } },
    { kind: 'cardio', storageKey: 'cardio-session-r2', payload: { id: 'r2', startedAt: '2025-05-03T07:00:00.000Z', km: 8 } },
    { kind: 'strength', storageKey: 'diary-s1', payload: { startedAt: '2025-05-02T18:00:00.000Z', sets: [] } },
  ],
  settings: { hrMax: 190 },
  reports: [{ x: 1 }],
}

describe.each(BACKENDS)('athlete import on $name', (backend) => {
  it('imports into a new athlete, then re-imports the same file as all skips', async () => {
    const db = await backend.open()
    const file = referenceFile(vaultInner, { passphrase: 'pw', vaultId: 'vault-1' })

    const preview = await previewAthleteImport(db, file, { passphrase: 'pw' })
    expect(preview).toMatchObject({ vaultId: 'vault-1', athlete: null, isNewAthlete: true })
    expect(preview.remoteEntries.map((e) => e.id)).toEqual(['r1', 's1', 'r2'])
    expect(preview.summary).toMatchObject({ createLocal: 3, skip: 0 })
    const first = await applyAthleteImport(db, { ...preview, fileName: 'phone.qvbackup' })
    expect(first.written).toBe(3)
    expect(first.sections).toEqual(['settings'])
    expect(first.athlete).toEqual(await getAthlete(db, 'vault-1'))
    expect(first.athlete.displayName).toBe('vault-1')
    expect(first.athlete.lastImportAt).toMatch(/Z$/)
    expect(await getSection(db, 'vault-1', 'settings')).toEqual({ hrMax: 190 })
    expect((await getEntries(db, 'vault-1')).map((e) => e.id).sort()).toEqual(['r1', 'r2', 's1'])

    const again = await previewAthleteImport(db, file, { passphrase: 'pw' })
    expect(again.isNewAthlete).toBe(false)
    expect(again.athlete?.vaultId).toBe('vault-1')
    expect(again.summary).toEqual({ skip: 3, createLocal: 0, createRemote: 0, updateLocal: 0, updateRemote: 0, conflict: 0 })
    const second = await applyAthleteImport(db, again)
    expect(second.importId).not.toBe(first.importId)
    expect(second.written).toBe(0)

    const log = await db.getAllFromIndex(STORES.imports, 'byVault', 'vault-1')
    expect(log).toHaveLength(2)
    expect(Object.keys(log[0]).sort()).toEqual(['encrypted', 'fileName', 'id', 'importedAt', 'summary', 'vaultId'])
    expect(log[0]).toMatchObject({ id: first.importId, vaultId: 'vault-1', fileName: 'phone.qvbackup', encrypted: true, summary: preview.summary })
    expect(log[1]).toMatchObject({ id: second.importId, fileName: '', summary: again.summary })
  })

  it('imports into a chosen athlete; a display name renames it, none keeps the name', async () => {
    const db = await backend.open()
    await upsertAthlete(db, 'coach-pick', { displayName: 'Anna', notes: 'knee' })
    const file = referenceFile(vaultInner, { vaultId: 'from-file' })

    const kept = await applyAthleteImport(db, await previewAthleteImport(db, file, { targetVaultId: 'coach-pick' }))
    expect(kept.athlete).toMatchObject({ vaultId: 'coach-pick', displayName: 'Anna', notes: 'knee' })
    expect(await getAthlete(db, 'from-file')).toBeUndefined()

    const preview = await previewAthleteImport(db, file, { targetVaultId: 'coach-pick' })
    const renamed = await applyAthleteImport(db, { ...preview, displayName: 'Anna B.' })
    expect(renamed.athlete).toMatchObject({ displayName: 'Anna B.', notes: 'knee' })
    const log = await db.getAllFromIndex(STORES.imports, 'byVault', 'coach-pick')
    expect(log.map((r: { encrypted: boolean }) => r.encrypted)).toEqual([false, false])
  })

  it('a newer incoming copy replaces the stored one; the stored history is read without payloads and not written again', async () => {
    const db = await backend.open()
    const older = referenceFile(vaultInner, { vaultId: 'v' })
    await applyAthleteImport(db, await previewAthleteImport(db, older))
    const changed = {
      ...vaultInner,
      entries: [
        { kind: 'cardio', storageKey: 'cardio-session-r1', payload: { id: 'r1', startedAt: '2025-05-01T07:00:00.000Z', updatedAt: '2025-05-04T00:00:00.000Z', km: 6 } },
      ],
    }
    const before = backend.calls().length
    const preview = await previewAthleteImport(db, referenceFile(changed, { vaultId: 'v' }))
    expect(preview.summary).toMatchObject({ updateLocal: 1, createRemote: 2 })
    expect(preview.write.map((e) => e.id)).toEqual(['r1'])
    const { written } = await applyAthleteImport(db, preview)
    expect(written).toBe(1)
    const calls = backend.calls().slice(before)
    const stored = await getEntries<{ id: string; payload: { km: number } }>(db, 'v')
    expect(stored.find((e) => e.id === 'r1')?.payload.km).toBe(6)
    expect(stored).toHaveLength(3)
    if (backend.desktop) {
      expect(calls.filter((c) => c.cmd === 'db_get_all_piece' && c.args.store === 'entries' && !c.args.keys)).toEqual([])
      expect(calls.find((c) => c.cmd === 'db_entries')?.args).toEqual({ vaultId: 'v', kind: '', view: 'heads' })
      expect(calls.filter((c) => c.cmd === 'db_tx' && c.args.store === 'entries').map((c) => (c.args.ops as unknown[]).length)).toEqual([1])
    }
  })

  it('a conflict compares the stored payload, read whole for it: the longer one stays', async () => {
    const db = await backend.open()
    const copy = (km: number) => ({ kind: 'cardio', storageKey: 'cardio-session-r1', payload: { id: 'r1', updatedAt: '2025-05-04T00:00:00.000Z', km } })
    await applyAthleteImport(db, await previewAthleteImport(db, referenceFile({ entries: [copy(12345)] }, { vaultId: 'v' })))
    const shorter = await previewAthleteImport(db, referenceFile({ entries: [copy(6)] }, { vaultId: 'v' }))
    expect([shorter.decisions, shorter.write]).toEqual([[{ id: 'cardio::r1', action: 'conflict', winnerSide: 'local' }], []])
    const longer = await previewAthleteImport(db, referenceFile({ entries: [copy(123456)] }, { vaultId: 'v' }))
    expect([longer.decisions[0].winnerSide, longer.write.map((e) => e.payload.km)]).toEqual(['remote', [123456]])
  })

  it('a member named "__proto__" is an own member of every copy and of the hash; an entry stored with the earlier hash imports again unchanged', async () => {
    const db = await backend.open()
    const payloadText = '{"id":"p1","startedAt":"2025-05-01T07:00:00.000Z","__proto__":{"km":1},"hr":{"max":180}}'
    const payload = JSON.parse(payloadText)
    const canonical = '{"__proto__":{"km":1},"hr":{"max":180},"id":"p1","startedAt":"2025-05-01T07:00:00.000Z"}'
    expect(canonicalJson(payload)).toBe(canonical)
    const file = referenceFile({ entries: [{ kind: 'cardio', storageKey: 'cardio-session-p1', payload }] }, { vaultId: 'v' })
    const preview = await previewAthleteImport(db, file)
    expect(preview.remoteEntries[0].hash).toBe(`sha256:${await sha256Hex(canonical)}`)
    expect((await applyAthleteImport(db, preview)).written).toBe(1)
    const own = (e: { payload: object } | undefined) => Boolean(e && Object.hasOwn(e.payload, '__proto__'))
    expect(own((await getEntries<{ payload: object }>(db, 'v'))[0])).toBe(true)
    expect(own((await readEntries<{ payload: object }>(db, 'v', 'lean'))[0])).toBe(true)
    const again = await previewAthleteImport(db, file)
    expect([again.summary.skip, (await applyAthleteImport(db, again)).written]).toEqual([1, 0])

    // As an earlier version hashed it: the engine's writer given every name, which wrote the
    // inherited "__proto__" into each object without one of its own.
    const names = ['__proto__', 'hr', 'id', 'km', 'max', 'startedAt']
    const earlier = `sha256:${await sha256Hex(JSON.stringify(payload, names))}`
    expect(earlier).not.toBe(preview.remoteEntries[0].hash)
    await putEntries(db, 'v', [{ ...preview.remoteEntries[0], hash: earlier }])
    const old = await previewAthleteImport(db, file)
    expect([old.decisions, old.write]).toEqual([[{ id: 'cardio::p1', action: 'skip' }], []])
    expect((await getEntries<{ hash: string }>(db, 'v'))[0].hash).toBe(earlier)
  })

  it('a vault whose vaultId holds "::" is an invalid file, and no section name reaches another athlete', async () => {
    const db = await backend.open()
    await upsertAthlete(db, 'a::b')
    await putSection(db, 'a::b', 'settings', { hrMax: 170 })
    for (const vaultId of ['a::b', 'a::', '::']) {
      const err = await previewAthleteImport(db, referenceFile(vaultInner, { vaultId })).catch((e) => e)
      expect(err).toBeInstanceOf(Error)
      expect(err.code).toBeUndefined()
    }
    const crafted = referenceFile({ ...vaultInner, 'b::settings': { hrMax: 999 }, '::x': 1 }, { vaultId: 'a' })
    const done = await applyAthleteImport(db, await previewAthleteImport(db, crafted))
    expect(done.sections).toEqual(['settings'])
    expect(await getSection(db, 'a::b', 'settings')).toEqual({ hrMax: 170 })
    expect((await db.getAll(STORES.sections)).map((r: { key: string }) => r.key).sort()).toEqual(['a::b::settings', 'a::settings'])
  })

  it('skips entries whose id holds "::", so no entry of another athlete is overwritten', async () => {
    const db = await backend.open()
    for (const id of ['A', 'B', 'A::cardio']) await upsertAthlete(db, id)
    const theirs = await collectEntries({ entries: [{ kind: 'cardio', payload: { id: 'v1', startedAt: '2025-05-01T07:00:00.000Z', km: 3 } }] })
    await putEntries(db, 'A::cardio', theirs)
    const crafted = {
      entries: [
        { kind: 'cardio', payload: { id: 'cardio::v1', startedAt: '2025-05-02T07:00:00.000Z', km: 99 } },
        { kind: 'cardio', storageKey: 'cardio-session-cardio::v1', payload: { km: 98 } },
        { kind: 'strength', id: 'x::y', payload: {} },
        ...vaultInner.entries.slice(0, 1),
      ],
    }
    const preview = await previewAthleteImport(db, referenceFile(crafted, { vaultId: 'A' }))
    expect(preview.remoteEntries.map((e) => e.id)).toEqual(['r1'])
    expect((await applyAthleteImport(db, preview)).written).toBe(1)
    expect(await getEntries(db, 'A::cardio')).toEqual(theirs)
    expect((await db.getAll(STORES.entries)).map((r: { key: string }) => r.key).sort()).toEqual(['A::cardio::cardio::v1', 'A::cardio::r1'])
  })

  it('a section or an entry the store would refuse fails the preview and the apply before anything is written', async () => {
    const db = await backend.open()
    await upsertAthlete(db, 'a', { displayName: 'Anna' })
    const before = await allRecords(db)
    const nested = (levels: number) => JSON.parse('['.repeat(levels) + ']'.repeat(levels))
    // A section record holds its value one level down, an entry record its payload two down: a
    // section value of 512 levels or a payload of 511 makes a record of 513.
    const deepEntry = { kind: 'cardio', payload: { id: 'd', startedAt: '2025-05-01T07:00:00.000Z', laps: nested(510) } }
    const cases: [string, object][] = [
      ['a section value of 512 levels', { ...vaultInner, plans: nested(512) }],
      ['an entry payload of 511 levels', { ...vaultInner, entries: [...vaultInner.entries, deepEntry] }],
      ['a section value of 3000 levels', { ...vaultInner, plans: nested(3000) }],
    ]
    for (const [name, inner] of cases) {
      const file = referenceFile(inner, { vaultId: 'a' })
      const refused = await previewAthleteImport(db, file).catch((e) => e)
      expect([name, refused instanceof Error, refused.code]).toEqual([name, true, 'db/invalid-argument'])
      const preview = await previewAthleteImport(db, referenceFile(vaultInner, { vaultId: 'a' }))
      const swapped = await applyAthleteImport(db, { ...preview, inner: inner as JsonObject, write: await collectEntries(inner) }).catch((e) => e)
      expect([name, swapped.code]).toEqual([name, 'db/invalid-argument'])
      expect(await allRecords(db)).toEqual(before)
    }
    const fits = { ...vaultInner, plans: nested(511), entries: [{ ...deepEntry, payload: { ...deepEntry.payload, laps: nested(509) } }] }
    expect((await applyAthleteImport(db, await previewAthleteImport(db, referenceFile(fits, { vaultId: 'a' })))).sections).toEqual(['settings', 'plans'])
  })

  it('a vault of the largest text imports whole; one byte more, or one record larger than the store keeps, changes nothing', async () => {
    // The bounds as the page has them, scaled down: a text of 128 units, documents of 126.
    const maxTextBytes = 1024 * 1024
    const db = await backend.open({ maxDocBytes: (maxTextBytes / 128) * 126 })
    const empty = await allRecords(db)
    const half = maxTextBytes / 2
    const inTwo = (filler: string) => referenceEnvelope({ ...vaultInner, notes: filler.slice(0, half), plans: filler.slice(half) }, { vaultId: 'big' })
    const inOne = (filler: string) => referenceEnvelope({ ...vaultInner, notes: filler }, { vaultId: 'big' })
    for (const [file, code] of [
      [sizedFile(inTwo, maxTextBytes + 1), 'vault/malformed'],
      [sizedFile(inOne, maxTextBytes), 'db/invalid-argument'],
    ] as const) {
      expect((await previewAthleteImport(db, file, { maxTextBytes }).catch((e) => e)).code).toBe(code)
      expect(await allRecords(db)).toEqual(empty)
    }
    const done = await applyAthleteImport(db, await previewAthleteImport(db, sizedFile(inTwo, maxTextBytes), { maxTextBytes }))
    expect([done.written, done.sections]).toEqual([3, ['settings', 'notes', 'plans']])
    const notes = (await getSection<string>(db, 'big', 'notes')) ?? ''
    const plans = (await getSection<string>(db, 'big', 'plans')) ?? ''
    expect(notes.length + plans.length).toBe(maxTextBytes - JSON.stringify(inTwo('')).length)
  })

  it('passes the reader’s errors through; a vault without vaultId and no target fails without a code', async () => {
    const db = await backend.open()
    for (const vaultId of [undefined, '', 42]) {
      const file = referenceFile(vaultInner, { patch: { vaultId } })
      const err = await previewAthleteImport(db, file).catch((e) => e)
      expect(err).toBeInstanceOf(Error)
      expect(err.code).toBeUndefined()
    }
    expect(await db.getAll(STORES.athletes)).toEqual([])
    await expect(previewAthleteImport(db, referenceFile(vaultInner, { passphrase: 'pw' }), {})).rejects.toMatchObject({
      code: 'vault/bad-passphrase',
    })
  })
})
