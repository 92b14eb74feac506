// Whole-database backup against the real core: the vault modules, the store handle and the CRM
// client are bundled on their own and loaded into pages whose shell is the test bridge. A backup
// made on one core (gym data and documents) is restored into a second, fresh core; a backup whose
// gym part breaks a reference is refused and changes nothing.
import assert from 'node:assert/strict'
import { pageBundle } from './bundle.mjs'
import { startBridge, test } from './harness.mjs'

let bundle = null

/** The modules as one classic script that sets window.__qvDataFiles = {vault, db, api} (built once per run). */
async function dataBundle() {
  bundle ??= pageBundle(
    "export * as vault from '@/vault'\nexport * as db from '@/db'\nexport { api } from '@/gym/api'\n",
    '__qvDataFiles',
  )
  return bundle
}

/** Creates a member with a certificate, a plan, a membership and an athlete; answers the member id. */
function seedGymAndAthlete(page, tag) {
  return page.evaluate(async (tag) => {
    const { db, api } = window.__qvDataFiles
    const member = await api.members.create({ firstName: 'Anna', lastName: `Rossi ${tag}` })
    await api.certificates.add(member.id, { kind: 'agonistico', expiresOn: '2026-06-30' })
    const plan = await api.plans.create({ name: `Mensile ${tag}`, priceCents: 4500, durationN: 1, durationUnit: 'month' })
    await api.subscriptions.sell({ memberId: member.id, planId: plan.id, startDate: '2025-01-01' })
    const handle = await db.getDb()
    await db.upsertAthlete(handle, `athlete-${tag}`, { displayName: `Anna ${tag}` })
    await db.putEntries(handle, `athlete-${tag}`, [
      { kind: 'cardio', id: 'r1', startedAt: '2025-01-02T07:00:00.000Z', payload: { id: 'r1' } },
    ])
    await db.putMeta(handle, 'theme', 'light')
    return member.id
  }, tag)
}

/** Every store of the page's database and the core's gym export. */
function snapshot(page) {
  return page.evaluate(async () => {
    const { vault, db, api } = window.__qvDataFiles
    return { stores: await vault.dumpStores(await db.getDb()), crm: await api.backup.export() }
  })
}

test('a backup restores gym data and documents into a fresh database', async ({ page, context }) => {
  const code = await dataBundle()
  await page.evaluate(code)
  await seedGymAndAthlete(page, 'a')
  const made = await page.evaluate(async () => {
    const { vault, db } = window.__qvDataFiles
    const { blob, fileName } = await vault.buildDashboardBackup(await db.getDb(), { appVersion: '1.0.3', passphrase: 'pw' })
    return { fileName, bytes: Array.from(new Uint8Array(await blob.arrayBuffer())) }
  })
  assert.match(made.fileName, /^quorvi-dashboard-\d{4}-\d\d-\d\d\.qvbackup$/)
  const source = await snapshot(page)
  assert.equal(source.crm.tables.members.length, 1)
  assert.equal(source.crm.tables.subscriptions.length, 1)

  const fresh = await startBridge()
  try {
    const target = await context.newPage()
    await target.goto(fresh.url + '/', { waitUntil: 'load' })
    await target.evaluate(code)
    const result = await target.evaluate(async (bytes) => {
      const { vault, db } = window.__qvDataFiles
      return vault.restoreDashboardBackup(await db.getDb(), new Uint8Array(bytes), { passphrase: 'pw' })
    }, made.bytes)
    assert.equal(result.crmMembers, 1)
    assert.equal(result.athleteCount, 1)
    assert.deepEqual(result.counts, Object.fromEntries(Object.entries(source.stores).map(([k, v]) => [k, v.length])))
    const restored = await snapshot(target)
    assert.deepEqual(restored.crm, source.crm)
    assert.deepEqual(restored.stores, source.stores)
  } finally {
    await fresh.stop()
  }
})

test('files of the page\'s writer restore through the core and the core\'s files through the page\'s reader, with the same rows', async ({ page, context }) => {
  const code = await dataBundle()
  await page.evaluate(code)
  await seedGymAndAthlete(page, 'c')
  await page.evaluate(async () => {
    const { api } = window.__qvDataFiles
    await api.members.create({ firstName: 'Zoë "Z"', lastName: 'Riga \\ «ß» 😀', notes: 'riga 1\nriga 2\ttab' })
  })
  const source = await snapshot(page)
  // The file as the page itself wrote it before the core wrote files, and the core's own.
  const files = await page.evaluate(async () => {
    const { vault, db, api } = window.__qvDataFiles
    const handle = await db.getDb()
    const out = {}
    for (const passphrase of ['', 'parola']) {
      const stores = await vault.dumpStores(handle)
      const counts = Object.fromEntries(Object.entries(stores).map(([k, v]) => [k, v.length]))
      const exportedAt = new Date().toISOString()
      const inner = {
        manifest: { dbName: 'qv-dashboard', dbVersion: 2, athleteCount: counts.athletes, counts, exportedAt },
        stores,
        crm: await api.backup.export(),
      }
      const header = { format: 'quorvi.dashboardBackup', schemaVersion: 2, appVersion: '1.0.3', exportedAt }
      const envelope = await vault.sealEnvelope(header, inner, passphrase)
      const old = await vault.gzipToBlob(JSON.stringify(envelope))
      // Written with white space: the core hands it back to the page, which reads it as before.
      const pretty = passphrase ? old : await vault.gzipToBlob(JSON.stringify(envelope, null, 1))
      // The core's file comes back at its address, not in parts.
      const invoke = window.__QV_INVOKE__
      const sent = []
      window.__QV_INVOKE__ = (cmd, args) => (sent.push(cmd), invoke(cmd, args))
      const made = await vault.buildDashboardBackup(handle, { appVersion: '1.0.3', passphrase }).finally(() => (window.__QV_INVOKE__ = invoke))
      if (sent.includes('backup_parte') || !sent.includes('backup_esporta')) throw new Error(`sent: ${sent}`)
      out[passphrase] = {
        old: Array.from(new Uint8Array(await old.arrayBuffer())),
        pretty: Array.from(new Uint8Array(await pretty.arrayBuffer())),
        core: Array.from(new Uint8Array(await made.blob.arrayBuffer())),
      }
    }
    return out
  })

  const fresh = await startBridge()
  try {
    const target = await context.newPage()
    await target.goto(fresh.url + '/', { waitUntil: 'load' })
    await target.evaluate(code)
    for (const passphrase of ['', 'parola']) {
      for (const [made, reader] of [['old', 'core'], ['core', 'page'], ...(passphrase ? [] : [['pretty', 'core']])]) {
        // Something of its own first, which the restore must replace.
        await seedGymAndAthlete(target, `t-${made}-${passphrase}`)
        const result = await target.evaluate(
          async ({ bytes, passphrase, reader }) => {
            const { vault, db, api } = window.__qvDataFiles
            const handle = await db.getDb()
            const file = new Uint8Array(bytes)
            if (reader === 'core') {
              // The core must read it itself, not send it back to the page.
              const invoke = window.__QV_INVOKE__
              const sent = []
              window.__QV_INVOKE__ = (cmd, args) => (sent.push(cmd === 'crm' ? args.cmd : cmd), invoke(cmd, args))
              try {
                const r = await vault.restoreDashboardBackup(handle, file, { passphrase })
                return { ...r, gymBy: sent.filter((c) => c === 'backup_ripristina' || c === 'crm_import') }
              } finally {
                window.__QV_INVOKE__ = invoke
              }
            }
            // The page's own reader, as it restored before the core read files.
            const { inner } = await vault.readDashboardBackup(file, { passphrase })
            await api.backup.import(inner.crm)
            return { counts: await vault.replaceStores(handle, inner.stores), crmMembers: inner.crm.tables.members.length }
          },
          { bytes: files[passphrase][made], passphrase, reader },
        )
        const what = `${made} file read by the ${reader}${passphrase ? ', encrypted' : ''}`
        assert.equal(result.crmMembers, source.crm.tables.members.length, what)
        if (reader === 'core') assert.deepEqual(result.gymBy, [made === 'pretty' ? 'crm_import' : 'backup_ripristina'], what)
        const restored = await snapshot(target)
        assert.deepEqual(restored.crm, source.crm, what)
        assert.deepEqual(restored.stores, source.stores, what)
      }
    }
  } finally {
    await fresh.stop()
  }
})

test('a gym part whose certificate names a missing member is refused and changes nothing', async ({ page }) => {
  await page.evaluate(await dataBundle())
  await seedGymAndAthlete(page, 'b')
  const outcome = await page.evaluate(async () => {
    const { vault, db, api } = window.__qvDataFiles
    const handle = await db.getDb()
    const { blob } = await vault.buildDashboardBackup(handle)
    const { envelope, inner } = await vault.readDashboardBackup(new Uint8Array(await blob.arrayBuffer()))
    const certificates = inner.crm.tables.medical_certificates
    certificates[certificates.length - 1].member_id = 987654
    const tampered = {
      ...envelope,
      payload: inner,
      checksum: `sha256:${await vault.sha256Hex(JSON.stringify(inner))}`,
    }
    const file = new Uint8Array(await (await vault.gzipToBlob(JSON.stringify(tampered))).arrayBuffer())
    // Documents changed after the backup: a refused restore must leave them as they are now.
    await db.upsertAthlete(handle, 'after-backup')
    const before = { stores: await vault.dumpStores(handle), crm: await api.backup.export() }
    let error = null
    try {
      await vault.restoreDashboardBackup(handle, file)
    } catch (e) {
      error = { code: e.code, message: e.message, dati: e.dati }
    }
    const after = { stores: await vault.dumpStores(handle), crm: await api.backup.export() }
    return { error, before, after }
  })
  assert.equal(outcome.error?.code, 'crm/invalid-input')
  assert.match(outcome.error.message, /^riferimento senza destinazione in medical_certificates\.member_id \(id \d+\): 987654$/)
  // Its fields, for the page to say it in the screen's language.
  assert.deepEqual(
    { ...outcome.error.dati, id: undefined },
    { motivo: 'riferimento', tabella: 'medical_certificates', colonna: 'member_id', id: undefined, valore: '987654' },
  )
  assert.deepEqual(outcome.after, outcome.before)
  assert.ok(outcome.after.stores.athletes.some((a) => a.vaultId === 'after-backup'))
})

test('athlete files on the core and on IndexedDB: refusals carry a code and change nothing, a vault of the largest text imports', async ({ page }) => {
  await page.evaluate(await dataBundle())
  const outcome = await page.evaluate(async () => {
    const { vault, db } = window.__qvDataFiles
    const out = {}
    // The bounds are the reader's and the handle's parameters, small here as in the unit tests:
    // the largest text a file may hold and the largest record a store keeps, in the same ratio.
    const maxTextBytes = 1024 * 1024
    const maxDocBytes = (maxTextBytes / 128) * 126
    for (const desktop of [true, false]) {
      window.__QV_FORCE_SQLITE__ = desktop
      const handle = await db.openDb({ maxDocBytes })
      const snapshot = async () => JSON.stringify(await vault.dumpStores(handle))
      const bytes = async (text) => new Uint8Array(await (await vault.gzipToBlob(text)).arrayBuffer())
      const vaultFile = (vaultId, inner) => bytes(JSON.stringify({ format: 'quorvi.trainingVault', schemaVersion: 1, vaultId, encrypted: false, payload: inner }))
      const codeOf = (p) => p.then(() => 'accepted', (e) => (e instanceof Error ? e.code : `not an Error: ${JSON.stringify(e)}`))
      const r = {}
      for (const id of ['A', 'B', 'A::cardio']) await db.upsertAthlete(handle, id)
      await db.putEntries(handle, 'A::cardio', [{ kind: 'cardio', id: 'v1', startedAt: '2025-05-01T07:00:00.000Z', payload: { id: 'v1', km: 3 } }])
      const before = await snapshot()

      // Texts as long as a file may hold, in one section (a record larger than the store keeps)
      // and one byte longer in two; then the largest in two sections, which imports.
      const base = JSON.stringify({ format: 'quorvi.trainingVault', schemaVersion: 1, vaultId: 'A', encrypted: false, payload: { notes: '', plans: '' } })
      const sized = (size, split) => {
        const n = size - base.length
        const first = split ? Math.floor(n / 2) : n
        return base.replace('"notes":"","plans":""', `"notes":"${'x'.repeat(first)}","plans":"${'y'.repeat(n - first)}"`)
      }
      const preview = async (text) => vault.previewAthleteImport(handle, await bytes(text), { maxTextBytes })
      r.overLong = await codeOf(preview(sized(maxTextBytes + 1, true)))
      r.oneRecord = await codeOf(preview(sized(maxTextBytes, false)))
      const deep = '['.repeat(600) + ']'.repeat(600)
      const deepFile = await bytes(base.replace('"notes":"","plans":""', `"notes":"n","plans":${deep}`))
      r.deepPreview = await codeOf(vault.previewAthleteImport(handle, deepFile))
      const plain = await vault.previewAthleteImport(handle, await vaultFile('A', { entries: [] }))
      r.deepApply = await codeOf(vault.applyAthleteImport(handle, { ...plain, inner: { plans: JSON.parse(deep) } }))
      r.deepPut = await codeOf(handle.put('meta', { key: 'deep', value: JSON.parse(deep) }))
      if (desktop) r.badKey = await codeOf(handle.get('meta', true))
      r.unchanged = (await snapshot()) === before

      const crossing = await vault.previewAthleteImport(
        handle,
        await vaultFile('A', { entries: [{ kind: 'cardio', payload: { id: 'cardio::v1', km: 99 } }, { kind: 'cardio', payload: { id: 'r1' } }] }),
      )
      await vault.applyAthleteImport(handle, crossing)
      r.theirs = (await db.getEntries(handle, 'A::cardio')).map((e) => e.payload.km)
      r.mine = (await db.getEntries(handle, 'A')).map((e) => e.id)

      const done = await vault.applyAthleteImport(handle, await preview(sized(maxTextBytes, true)))
      const stored = (await db.getSection(handle, 'A', 'notes')).length + (await db.getSection(handle, 'A', 'plans')).length
      r.largest = [done.sections, stored === maxTextBytes - base.length]
      out[desktop ? 'core' : 'IndexedDB'] = r
    }
    return out
  })
  for (const backend of ['core', 'IndexedDB']) {
    assert.deepEqual(
      outcome[backend],
      {
        overLong: 'vault/malformed',
        oneRecord: 'db/invalid-argument',
        deepPreview: 'db/invalid-argument',
        deepApply: 'db/invalid-argument',
        deepPut: 'db/invalid-argument',
        // The core's reader refuses a key that is neither a text nor an integer with a bare text.
        ...(backend === 'core' ? { badKey: 'db/invalid-argument' } : {}),
        unchanged: true,
        theirs: [3],
        mine: ['r1'],
        largest: [['notes', 'plans'], true],
      },
      backend,
    )
  }
})
