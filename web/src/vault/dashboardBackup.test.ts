// @vitest-environment node
import { gunzipSync } from 'node:zlib'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { putEntries, putMeta, STORES, upsertAthlete, type DbHandle } from '@/db'
import {
  buildDashboardBackup,
  peekBackup,
  readDashboardBackup,
  replaceStores,
  restoreDashboardBackup,
} from './dashboardBackup'
import { readEnvelope } from './parse'
import { BACKENDS, blobBytes, EMPTY_CRM, resetBackendGlobals } from './testing/backends'
import { envelopeOf, fileOf, referenceDecrypt, referenceEnvelope, referenceFile, referenceSha256, sizedFile } from './testing/reference'

/** Key derivation at 600000 iterations is slow on a loaded machine. */
const SLOW = { timeout: 30_000 }

const g = globalThis as Record<string, unknown>

afterEach(() => {
  resetBackendGlobals()
  vi.useRealTimers()
})

const STORE_ORDER = ['athletes', 'entries', 'sections', 'analyses', 'imports', 'meta', 'setLogs', 'exerciseMap']

async function fill(db: DbHandle) {
  await upsertAthlete(db, 'a1', { displayName: 'Anna' })
  await putEntries(db, 'a1', [{ kind: 'cardio', id: 'r1', startedAt: '2025-01-01T00:00:00.000Z', payload: {} }])
  await db.put(STORES.sections, { key: 'a1::settings', vaultId: 'a1', name: 'settings', value: 1 })
  await db.put(STORES.analyses, { key: 'a1::r', vaultId: 'a1' })
  await db.add(STORES.imports, { vaultId: 'a1', fileName: 'f' })
  await putMeta(db, 'theme', 'light')
  await db.put(STORES.setLogs, { key: 'a1::s::0', vaultId: 'a1', sessionId: 's' })
  await db.put(STORES.exerciseMap, { key: '*::squat', vaultId: '*', group: 'legs' })
}

async function allStores(db: DbHandle) {
  const out: Record<string, unknown[]> = {}
  for (const s of STORE_ORDER) out[s] = await db.getAll(s as never)
  return out
}

/** The reading rules of earlier versions' page. */
const DASHBOARD_RULES_BEFORE = { versions: [1, 2], verifyPlainChecksum: true, checkCipherNames: false, gzipPlaintext: false } as const

/** A backup file as another writer would make it (plain unless a passphrase is given). */
function backupFile(inner: unknown, o: Parameters<typeof referenceEnvelope>[1] = {}) {
  const env = referenceEnvelope(inner, { format: 'quorvi.dashboardBackup', schemaVersion: 2, ...o })
  delete env.vaultId
  return fileOf(env)
}

describe.each(BACKENDS)('whole-database backup on $name', (backend) => {
  it('an empty database gives an empty backup, and restoring it empties every store', async () => {
    const db = await backend.open()
    const { blob, fileName } = await buildDashboardBackup(db, { appVersion: '1.0.3' })
    expect(fileName).toMatch(/^quorvi-dashboard-\d{4}-\d\d-\d\d\.qvbackup$/)
    const { text, envelope } = envelopeOf(await blobBytes(blob))
    expect(Object.keys(envelope)).toEqual(['format', 'schemaVersion', 'appVersion', 'exportedAt', 'encrypted', 'payload', 'checksum'])
    expect(envelope).toMatchObject({ format: 'quorvi.dashboardBackup', schemaVersion: 2, appVersion: '1.0.3', encrypted: false })
    const inner = envelope.payload as Record<string, unknown>
    expect(envelope.checksum).toBe(`sha256:${referenceSha256(JSON.stringify(inner))}`)
    expect(text).toContain(JSON.stringify(inner))
    expect(Object.keys(inner)).toEqual(backend.desktop ? ['manifest', 'stores', 'crm'] : ['manifest', 'stores'])
    expect(inner.manifest).toEqual({
      dbName: 'qv-dashboard',
      dbVersion: 2,
      athleteCount: 0,
      counts: Object.fromEntries(STORE_ORDER.map((s) => [s, 0])),
      exportedAt: envelope.exportedAt,
    })
    expect(Object.keys((inner.manifest as { counts: object }).counts)).toEqual(STORE_ORDER)
    expect(inner.stores).toEqual(Object.fromEntries(STORE_ORDER.map((s) => [s, []])))
    expect(Object.keys(inner.stores as object)).toEqual(STORE_ORDER)
    if (backend.desktop) expect(inner.crm).toEqual(EMPTY_CRM)

    await fill(db)
    const restored = await restoreDashboardBackup(db, await blobBytes(blob))
    expect(restored).toEqual({
      counts: Object.fromEntries(STORE_ORDER.map((s) => [s, 0])),
      crmMembers: backend.desktop ? 0 : null,
      exportedAt: envelope.exportedAt,
      athleteCount: 0,
      skippedSettings: [],
      skippedTables: [],
    })
    expect(await allStores(db)).toEqual(Object.fromEntries(STORE_ORDER.map((s) => [s, []])))
  })

  it('restores an encrypted backup as it was made, imports keeping their ids, on the desktop gym and stores in one call', SLOW, async () => {
    const db = await backend.open()
    await fill(db)
    await db.put(STORES.imports, { id: 7, vaultId: 'a1', fileName: 'seven' })
    const before = await allStores(db)
    const gym = { version: 4, tables: { crm_settings: [], members: [{ id: 1 }, { id: 2 }] } }
    if (backend.desktop) await globalThis.__QV_INVOKE__!('crm', { cmd: 'crm_import', args: { data: gym } })

    const { blob } = await buildDashboardBackup(db, { passphrase: 'pw' })
    const envelope = envelopeOf(await blobBytes(blob)).envelope
    expect(envelope).toMatchObject({ appVersion: '', encrypted: true, crypto: { iterations: 600000 } })
    expect(Object.keys(envelope.crypto as object)).toEqual(['algorithm', 'kdf', 'iterations', 'salt', 'iv'])
    expect(JSON.parse(referenceDecrypt(envelope, 'pw')).manifest.counts.imports).toBe(2)
    // Readers of earlier versions took schema 1 and 2 only, and no compressed plaintext: the core's
    // file (compressed inside) tells them it is of a newer version; the page's own stays 2.
    expect(envelope.schemaVersion).toBe(backend.desktop ? 3 : 2)
    const earlier = { ...DASHBOARD_RULES_BEFORE, format: 'quorvi.dashboardBackup' }
    const byEarlier = await readEnvelope(await blobBytes(blob), { passphrase: 'pw' }, earlier).then(() => 'ok', (e) => e.code)
    expect(byEarlier).toBe(backend.desktop ? 'vault/unsupported-version' : 'ok')

    const restoredFrom = await backend.open()
    await upsertAthlete(restoredFrom, 'stranger')
    const result = await restoreDashboardBackup(restoredFrom, await blobBytes(blob), { passphrase: 'pw' })
    expect(result.counts).toEqual(Object.fromEntries(STORE_ORDER.map((s) => [s, before[s].length])))
    expect(result.athleteCount).toBe(1)
    expect(await allStores(restoredFrom)).toEqual(before)
    expect(await restoredFrom.get(STORES.imports, 7)).toMatchObject({ id: 7, fileName: 'seven' })
    if (backend.desktop) {
      expect(result.crmMembers).toBe(2)
      expect(backend.crmDocument()).toEqual(gym)
      // The core replaced the stores with the gym data: the page wrote none of them.
      const cmds = backend.calls().map((c) => (c.cmd === 'crm' ? (c.args.cmd as string) : c.cmd))
      const restoreAt = cmds.lastIndexOf('backup_ripristina')
      expect(restoreAt).toBeGreaterThan(cmds.lastIndexOf('backup_leggi'))
      expect(cmds.slice(restoreAt + 1).filter((c) => c === 'db_tx' || c === 'crm_import')).toEqual([])
    } else {
      expect(result.crmMembers).toBeNull()
    }
  })

  it('an encrypted file is confirmed once its passphrase opened it, with its counts; Cancel writes nothing', SLOW, async () => {
    const db = await backend.open()
    const gym = { version: 4, tables: { crm_settings: [], members: [{ id: 1 }, { id: 2 }, { id: 3 }] } }
    const file = backupFile({ manifest: {}, stores: { athletes: [{ vaultId: 'a' }, null, { vaultId: 'b' }] }, crm: gym }, { passphrase: 'pw' })
    await fill(db)
    const before = await allStores(db)
    const confirm = vi.fn(() => false)
    const wrong = await restoreDashboardBackup(db, file, { passphrase: 'no', confirm }).catch((e) => e)
    expect(wrong.code).toBe('vault/bad-passphrase')
    expect(confirm).not.toHaveBeenCalled()
    await expect(restoreDashboardBackup(db, file, { passphrase: 'pw', confirm })).rejects.toMatchObject({ code: 'restore/cancelled' })
    expect(confirm.mock.calls).toEqual([[{ athletes: 2, members: backend.desktop ? 3 : null, gym: backend.desktop ? { members: 3, plans: 0, courses: 0, rooms: 0, instructors: 0, events: 0, passes: 0, devices: 0 } : null }]])
    expect(await allStores(db)).toEqual(before)
    expect(backend.calls().some((c) => c.cmd === 'backup_ripristina' || (c.cmd === 'crm' && c.args.cmd === 'crm_import'))).toBe(false)
  })

  it('a schema-1 backup without some stores leaves them empty; keys compare by their JSON text', async () => {
    const db = await backend.open()
    await fill(db)
    await db.put(STORES.meta, { key: 3, value: 'number key' })
    const inner = {
      manifest: { exportedAt: '2024-12-01T00:00:00.000Z' },
      stores: {
        athletes: [{ vaultId: 'b2', displayName: 'Bea' }, null],
        entries: [],
        sections: 'not a list',
        analyses: [],
        imports: [],
        meta: [{ key: '3', value: 'text key' }],
      },
    }
    const file = backupFile(inner, { schemaVersion: 1, patch: { exportedAt: undefined } })
    const result = await restoreDashboardBackup(db, file)
    expect(result).toMatchObject({ exportedAt: '2024-12-01T00:00:00.000Z', athleteCount: 1, crmMembers: null })
    expect(result.counts).toEqual({ athletes: 1, entries: 0, sections: 0, analyses: 0, imports: 0, meta: 1, setLogs: 0, exerciseMap: 0 })
    const after = await allStores(db)
    expect(after.athletes).toEqual([{ vaultId: 'b2', displayName: 'Bea' }])
    expect(after.meta).toEqual([{ key: '3', value: 'text key' }])
    expect(after.setLogs).toEqual([])
    expect(after.exerciseMap).toEqual([])
    expect(after.sections).toEqual([])
  })

  it('a gym part that the core refuses leaves the documents untouched', async () => {
    if (!backend.desktop) return
    const db = await backend.open()
    await fill(db)
    const before = await allStores(db)
    const file = backupFile({ manifest: {}, stores: {}, crm: { version: 9, tables: {} } })
    await expect(restoreDashboardBackup(db, file)).rejects.toMatchObject({
      code: 'crm/invalid-input',
      message: 'versione del backup CRM sconosciuta',
    })
    expect(await allStores(db)).toEqual(before)
  })

  it('a file with an athlete id holding "::", a row the store refuses or too long a text changes nothing', async () => {
    // The readers' bound on a file's text, given small in place of the page's and the core's.
    const maxTextBytes = 256 * 1024
    const db = await backend.open({ maxTextBytes })
    await fill(db)
    const before = await allStores(db)
    const deep = JSON.parse('['.repeat(512) + ']'.repeat(512))
    const crm = { version: 4, tables: { members: [] } }
    const backup = (stores: unknown) => ({ manifest: {}, stores, crm })
    const cases: [string, Uint8Array, string][] = [
      ['athlete "a1::x"', backupFile(backup({ athletes: [{ vaultId: 'ok' }, { vaultId: 'a1::x' }] })), 'vault/malformed'],
      ['a meta row 513 levels deep', backupFile(backup({ athletes: [{ vaultId: 'ok' }], meta: [{ key: 'k', value: deep }] })), 'db/invalid-argument'],
      [
        'a text one byte above the largest',
        sizedFile((filler) => {
          const env = referenceEnvelope(backup({ athletes: [{ vaultId: filler }] }), { format: 'quorvi.dashboardBackup', schemaVersion: 2 })
          delete env.vaultId
          delete env.checksum
          return env
        }, maxTextBytes + 1),
        'vault/malformed',
      ],
    ]
    for (const [name, file, code] of cases) {
      const err = await restoreDashboardBackup(db, file, { maxTextBytes }).catch((e) => e)
      expect([name, err instanceof Error, err.code]).toEqual([name, true, code])
      expect(await allStores(db)).toEqual(before)
    }
    expect(backend.calls().some((c) => c.cmd === 'crm' || c.cmd === 'backup_ripristina')).toBe(false)
  })

  it('a file left to the page whose gym part or a store would pass the core\'s bound is refused before anything is asked', async () => {
    if (!backend.desktop) return
    // The core's bound on a call's arguments, given small: 100,000 single digits come to 2 MiB.
    const maxCoreArgsBytes = 1024 * 1024
    const db = await backend.open()
    await fill(db)
    const before = await allStores(db)
    const core = g.__QV_INVOKE__ as (cmd: string, args?: Record<string, unknown>) => Promise<unknown>
    g.__QV_INVOKE__ = (cmd: string, args?: Record<string, unknown>) =>
      cmd === 'backup_leggi' ? Promise.resolve({ esito: 'altrove', gym: false, soci: 0 }) : core(cmd, args)
    const digits = new Array(100_000).fill(7)
    const gym = { version: 4, tables: { members: [] } }
    const cases: [string, unknown][] = [
      ['gym part', { manifest: {}, stores: {}, crm: { version: 4, tables: { members: digits } } }],
      ['a store', { manifest: {}, stores: { meta: [{ key: 'k', value: digits }] }, crm: gym }],
    ]
    for (const [name, inner] of cases) {
      const confirm = vi.fn(() => true)
      const err = await restoreDashboardBackup(db, backupFile(inner), { confirm, maxCoreArgsBytes }).catch((e) => e)
      expect([name, err.code, confirm.mock.calls.length]).toEqual([name, 'vault/malformed', 0])
      expect(await allStores(db)).toEqual(before)
    }
    expect(backend.calls().some((c) => c.cmd === 'crm')).toBe(false)
    // Within the bound the same path restores.
    const small = { manifest: {}, stores: { meta: [{ key: 'k', value: digits.slice(0, 1000) }] }, crm: gym }
    await restoreDashboardBackup(db, backupFile(small), { maxCoreArgsBytes })
    expect(await db.getAll(STORES.meta)).toEqual([{ key: 'k', value: digits.slice(0, 1000) }])
    expect(backend.calls().some((c) => c.cmd === 'crm' && c.args.cmd === 'crm_import')).toBe(true)
  })

  it('in the browser the gym part of a file is ignored', async () => {
    if (backend.desktop) return
    const db = await backend.open()
    const file = backupFile({ manifest: {}, stores: { athletes: [{ vaultId: 'x' }] }, crm: { version: 4, tables: { members: [{ id: 1 }] } } })
    expect(await restoreDashboardBackup(db, file)).toMatchObject({ crmMembers: null, athleteCount: 1 })
  })

  it('replaceStores answers the counts and replaces rows with the same key', async () => {
    const db = await backend.open()
    await fill(db)
    const counts = await replaceStores(db, { athletes: [{ vaultId: 'a1', displayName: 'New' }] })
    expect(counts.athletes).toBe(1)
    expect(await db.getAll(STORES.athletes)).toEqual([{ vaultId: 'a1', displayName: 'New' }])
    expect(await db.getAll(STORES.meta)).toEqual([])
  })
})

describe('readDashboardBackup', () => {
  const inner = { manifest: { exportedAt: 'm' }, stores: {} }
  it.each([
    ['plain with a wrong checksum', backupFile(inner, { patch: { checksum: `sha256:${'0'.repeat(64)}` } }), undefined, 'vault/bad-checksum'],
    ['plain with the right hash in upper case', backupFile(inner, { patch: { checksum: `sha256:${referenceSha256(JSON.stringify(inner)).toUpperCase()}` } }), undefined, 'vault/bad-checksum'],
    ['plain without checksum', backupFile(inner, { patch: { checksum: undefined } }), undefined, 'ok'],
    ['schema 1', backupFile(inner, { schemaVersion: 1 }), undefined, 'ok'],
    ['schema 3', backupFile(inner, { schemaVersion: 3 }), undefined, 'ok'],
    ['schema 4', backupFile(inner, { schemaVersion: 4 }), undefined, 'vault/unsupported-version'],
    ['a vault file', referenceFile(inner), undefined, 'vault/bad-schema'],
    ['not JSON', fileOf('nope'), undefined, 'vault/malformed'],
    ['encrypted without passphrase', backupFile(inner, { passphrase: 'pw' }), undefined, 'vault/bad-passphrase'],
    ['encrypted', backupFile(inner, { passphrase: 'pw' }), 'pw', 'ok'],
    ['encrypted, wrong passphrase', backupFile(inner, { passphrase: 'pw' }), 'px', 'vault/bad-passphrase'],
    ['encrypted, cipher names not compared', (() => {
      const env = referenceEnvelope(inner, { format: 'quorvi.dashboardBackup', passphrase: 'pw' })
      return fileOf({ ...env, crypto: { ...(env.crypto as object), algorithm: 'AES', kdf: 'other' } })
    })(), 'pw', 'ok'],
    ['encrypted, no iterations', (() => {
      const env = referenceEnvelope(inner, { format: 'quorvi.dashboardBackup', passphrase: 'pw' })
      return fileOf({ ...env, crypto: { ...(env.crypto as object), iterations: null } })
    })(), 'pw', 'vault/bad-schema'],
    ['encrypted, a count of billions refused before deriving', (() => {
      const env = referenceEnvelope(inner, { format: 'quorvi.dashboardBackup', passphrase: 'pw' })
      return fileOf({ ...env, crypto: { ...(env.crypto as object), iterations: 4_294_967_295 } })
    })(), 'pw', 'vault/bad-passphrase'],
    // As the core writes it: compressed before it is encrypted.
    ['encrypted, gzip plaintext', backupFile(inner, { passphrase: 'pw', gzipPlaintext: true }), 'pw', 'ok'],
    ['encrypted, gzip plaintext, schema 3', backupFile(inner, { passphrase: 'pw', gzipPlaintext: true, schemaVersion: 3 }), 'pw', 'ok'],
  ])('%s', async (_n, file, passphrase, expected) => {
    const got = await readDashboardBackup(file, { passphrase }).then(
      (r) => (expect(r.inner).toEqual(inner), 'ok'),
      (e) => e.code,
    )
    expect(got).toBe(expected)
  })

  it('peekBackup tells the kind of a file and never fails', async () => {
    expect(await peekBackup(referenceFile({}, { passphrase: 'x' }))).toEqual({
      format: 'quorvi.trainingVault',
      encrypted: true,
      schemaVersion: 1,
      exportedAt: '2025-05-02T08:00:00.000Z',
    })
    expect((await peekBackup(backupFile(inner)))?.format).toBe('quorvi.dashboardBackup')
    for (const bytes of [new Uint8Array([1, 2, 3, 250]), new Uint8Array([0x1f, 0x8b, 0]), fileOf([1]), fileOf({ format: 3 })]) {
      expect(await peekBackup(bytes)).toBeNull()
    }
  })

  it('peekBackup reads the members before the payload, and the whole file when they are not all there', async () => {
    // A large file is told from its first bytes: its payload is not read (here it is cut short).
    const big = fileOf(JSON.stringify(referenceEnvelope({ notes: 'x'.repeat(400_000) }, { format: 'quorvi.dashboardBackup' })))
    const cut = fileOf(new TextDecoder().decode(gunzipSync(big)).slice(0, 200_000))
    const skipped = fileOf({ a: [{ '}': '"' }], format: 'quorvi.dashboardBackup', schemaVersion: 2, exportedAt: 'e', encrypted: 0, payload: 1, z: 'y'.repeat(70_000) })
    for (const bytes of [big, cut, skipped]) {
      expect(await peekBackup(bytes)).toMatchObject({ format: 'quorvi.dashboardBackup', encrypted: false })
    }
    // A small file, members after the payload or given twice: the whole file decides, as the page's
    // parser does.
    expect(await peekBackup(fileOf({ format: 'quorvi.dashboardBackup', payload: {}, exportedAt: 'late' }))).toMatchObject({ exportedAt: 'late' })
    expect(
      await peekBackup(fileOf('{"format":"quorvi.trainingVault","format":"quorvi.dashboardBackup","schemaVersion":1,"exportedAt":"e","encrypted":true,"payload":"p"}')),
    ).toMatchObject({ format: 'quorvi.dashboardBackup', encrypted: true })
    expect(await peekBackup(fileOf('{"format":"quorvi.dashboardBackup","schemaVersion":1,"exportedAt":"e","encrypted":false,"payload":{}} x'))).toBeNull()
  })
})

describe('backup names and the workstation rule', () => {
  it('names the file after the UTC day of the export', async () => {
    const tz = process.env.TZ
    process.env.TZ = 'Europe/Rome'
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date('2025-01-31T23:30:00Z'))
    try {
      expect(new Date().getDate()).toBe(1)
      const db = await BACKENDS[0].open()
      const { blob, fileName } = await buildDashboardBackup(db)
      expect(fileName).toBe('quorvi-dashboard-2025-01-31.qvbackup')
      expect(envelopeOf(await blobBytes(blob)).envelope.exportedAt).toBe('2025-01-31T23:30:00.000Z')
    } finally {
      process.env.TZ = tz
    }
  })

  it('a secondary workstation refuses a restore without reading the file', async () => {
    vi.resetModules()
    g.__QV_FORCE_SQLITE__ = true
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === 'postazioni_stato') return { modo: 'postazione', principale: null }
      throw new Error(`unexpected ${cmd}`)
    })
    g.__QV_INVOKE__ = invoke
    g.__QV_LISTEN__ = async () => () => {}
    try {
      const { avvia, inPostazione } = await import('@/postazioni')
      await avvia()
      expect(inPostazione.value).toBe(true)
      const { restoreDashboardBackup: restore } = await import('./dashboardBackup')
      const { openDb } = await import('@/db')
      const db = await openDb()
      const bytes = new Uint8Array([0x7b])
      for (const passphrase of [undefined, 'pw']) {
        await expect(restore(db, bytes, { passphrase })).rejects.toMatchObject({
          code: 'postazione/solo-principale',
          message: 'postazione/solo-principale',
        })
      }
      expect(invoke.mock.calls.map((c) => c[0])).toEqual(['postazioni_stato'])
    } finally {
      delete g.__QV_LISTEN__
    }
  })
})
