// The athlete import page in Chromium against the real core: an encrypted whole-database backup is
// restored (wrong passphrase first) with its theme; a plain athlete vault is applied under a typed
// name and the member offer makes a gym member linked to the new athlete; on the browser back end
// (IndexedDB) the same vault imports without the offer. The files are written from the file format
// alone (webrtc-lib.mjs), as another writer would make them.
import assert from 'node:assert/strict'
import { test, toastShown } from './harness.mjs'
import { addMember, crm, day } from './crm-lib.mjs'
import { backupFile } from './webrtc-lib.mjs'

const dashboardBackup = (passphrase) =>
  backupFile(
    {
      manifest: { athleteCount: 1 },
      stores: {
        athletes: [{ vaultId: 'a1', displayName: 'Anna Bianchi' }],
        meta: [{ key: 'theme', value: 'light' }],
      },
    },
    { format: 'quorvi.dashboardBackup', schemaVersion: 2, passphrase },
  )

const plainVault = () =>
  backupFile(
    {
      entries: [
        { kind: 'cardio', storageKey: 'cardio-session-r1', payload: { id: 'r1', startedAt: '2025-05-01T07:00:00.000Z' } },
        { kind: 'cardio', storageKey: 'cardio-session-r2', payload: { id: 'r2', startedAt: '2025-05-02T07:00:00.000Z' } },
      ],
      settings: [{ key: 'misc:app_settings', value: { community: { optedIn: true, nickname: 'Ace' } } }],
    },
    { format: 'quorvi.trainingVault', schemaVersion: 1, vaultId: 'v-phone' },
  )

function english() {
  try {
    localStorage.setItem('qv-locale', 'en')
  } catch {
    /* about:blank has no storage */
  }
}

async function importPage(context, open) {
  await context.addInitScript(english)
  const page = await open('/#/import')
  await page.waitForSelector('[data-testid="import-view"][data-step="pick"]')
  return page
}

async function drop(page, name, buffer) {
  await page.setInputFiles('[data-testid="file-drop-zone"] input', { name, mimeType: 'application/octet-stream', buffer })
}


test('an encrypted whole backup: a wrong passphrase keeps the step, the right one restores with its theme', async ({
  context,
  open,
}) => {
  const page = await importPage(context, open)
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), false)
  await drop(page, 'quorvi-dashboard.qvbackup', dashboardBackup('right horse'))
  await page.waitForSelector('[data-testid="import-view"][data-step="passphrase"]')

  await page.fill('[data-testid="passphrase-input"]', 'wrong horse')
  await page.click('[data-testid="passphrase-submit"]')
  await toastShown(page, 'Wrong passphrase.')
  assert.equal(await page.getAttribute('[data-testid="import-view"]', 'data-step'), 'passphrase')

  await page.fill('[data-testid="passphrase-input"]', 'right horse')
  await page.click('[data-testid="passphrase-submit"]')
  await page.waitForSelector('[data-testid="dashboard-done"]', { timeout: 30_000 })
  assert.match(await page.innerText('[data-testid="dashboard-done"]'), /Restored 1 athlete\./)
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), true)

  // The theme and the athlete live in the core: a fresh page without the local mirror shows both.
  const fresh = await open('/')
  await fresh.evaluate(() => localStorage.removeItem('qv-theme'))
  await fresh.reload()
  await fresh.waitForFunction(() => document.documentElement.classList.contains('light'), null, { timeout: 30_000 })
  const athletes = await fresh.evaluate(() => window.__QV_INVOKE__('db_get_all', { store: 'athletes' }))
  assert.deepEqual(
    athletes.map((a) => [a.vaultId, a.displayName]),
    [['a1', 'Anna Bianchi']],
  )
})

test('a whole backup dropped over a gym that has members asks first: Cancel keeps the new member, the red button restores', async ({
  bridge,
  context,
  open,
}) => {
  const page = await importPage(context, open)
  await addMember(bridge, 'Anna', 'Rossi')
  const file = backupFile(
    { manifest: { athleteCount: 0 }, stores: { athletes: [], meta: [] }, crm: await crm(bridge, 'crm_export') },
    { format: 'quorvi.dashboardBackup', schemaVersion: 2 },
  )
  await addMember(bridge, 'Bruno', 'Verdi')
  const names = async () => (await crm(bridge, 'crm_member_search', { text: '', includeArchived: true, today: day() })).map((r) => r.member.firstName).sort()

  await drop(page, 'quorvi-dashboard.qvbackup', file)
  await page.waitForSelector('[data-testid="confirm-layer"]')
  const asked = await page.innerText('[data-testid="confirm-layer"]')
  assert.match(asked, /Replace all data\?/)
  assert.match(asked, /Now: 2 members and no athletes\.\s+In the file: 1 member and no athletes\./)
  await page.click('[data-testid="confirm-cancel"]')
  await page.waitForSelector('[data-testid="import-view"][data-step="pick"]')
  // The question leaves with a transition: its button must not be taken for the next question's.
  await page.waitForSelector('[data-testid="confirm-layer"]', { state: 'detached' })
  assert.deepEqual(await names(), ['Anna', 'Bruno'])

  await drop(page, 'quorvi-dashboard.qvbackup', file)
  await page.waitForSelector('[data-testid="confirm-layer"]')
  await page.click('[data-testid="confirm-accept"]')
  await page.waitForSelector('[data-testid="dashboard-done"]', { timeout: 30_000 })
  assert.match(await page.innerText('[data-testid="dashboard-done"]'), /Restored 1 member and no athletes\./)
  assert.deepEqual(await names(), ['Anna'])
})

test('the question before a restore lives while its page shows it; a page reloaded lets the desk write again within seconds', async ({
  bridge,
  context,
  open,
}) => {
  // The page's calls that say the question is still shown, counted in the page.
  await context.addInitScript(() => {
    window.__qvPings = 0
    const invoke = window.__QV_INVOKE__
    window.__QV_INVOKE__ = (cmd, args) => {
      if (cmd === 'backup_domanda') window.__qvPings++
      return invoke(cmd, args)
    }
  })
  const page = await importPage(context, open)
  await addMember(bridge, 'Anna', 'Rossi')
  const file = backupFile(
    { manifest: { athleteCount: 0 }, stores: { athletes: [], meta: [] }, crm: await crm(bridge, 'crm_export') },
    { format: 'quorvi.dashboardBackup', schemaVersion: 2 },
  )
  const write = () => addMember(bridge, 'Bruno', 'Verdi').then(() => 'ok', (e) => e.error?.code ?? String(e))

  await drop(page, 'quorvi-dashboard.qvbackup', file)
  await page.waitForSelector('[data-testid="confirm-layer"]')
  // The page says it still shows the question every 2 s: six times is past the 10 s the question
  // lives without a word, and the desk is still refused.
  await page.waitForFunction(() => window.__qvPings >= 6, null, { timeout: 60_000 })
  assert.equal(await write(), 'db/restore-running')
  assert.equal(await page.locator('[data-testid="confirm-layer"]').count(), 1)

  // Reloaded: no question is left on the page and nobody says it is shown; the desk writes again.
  await page.reload()
  await page.waitForSelector('[data-testid="import-view"][data-step="pick"]')
  assert.equal(await page.locator('[data-testid="confirm-layer"]').count(), 0)
  await waitFor(async () => (await write()) === 'ok', 30_000)
  const names = (await crm(bridge, 'crm_member_search', { text: '', includeArchived: true, today: day() })).map((r) => r.member.firstName)
  assert.deepEqual(names.sort(), ['Anna', 'Bruno'])
})

/** Waits until `fn` holds, trying every 200 ms, for at most `ms`. */
async function waitFor(fn, ms) {
  const end = Date.now() + ms
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`not so within ${ms} ms`)
    await new Promise((r) => setTimeout(r, 200))
  }
}

test('a new gym with plans, a room and a fee but no members is asked about before a restore', async ({ bridge, context, open }) => {
  const page = await importPage(context, open)
  await addMember(bridge, 'Anna', 'Rossi')
  const file = backupFile(
    { manifest: { athleteCount: 0 }, stores: { athletes: [], meta: [] }, crm: await crm(bridge, 'crm_export') },
    { format: 'quorvi.dashboardBackup', schemaVersion: 2 },
  )
  await crm(bridge, 'crm_import', { data: { version: 4, tables: {} } })
  for (const name of ['Mensile', 'Annuale']) {
    await crm(bridge, 'crm_plan_create', { input: { name, priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null } })
  }
  await crm(bridge, 'crm_room_create', { input: { name: 'Sala A', capacity: 20, color: null, archived: false } })
  await crm(bridge, 'crm_settings_set', { settings: { enrollmentFeeCents: 3000 } })

  await drop(page, 'quorvi-dashboard.qvbackup', file)
  await page.waitForSelector('[data-testid="confirm-layer"]')
  assert.match(
    await page.innerText('[data-testid="confirm-layer"]'),
    /Now: no members, no athletes, 2 plans, 1 room, and 1 changed setting\.\s+In the file: 1 member and no athletes\./,
  )
  await page.click('[data-testid="confirm-cancel"]')
  await page.waitForSelector('[data-testid="import-view"][data-step="pick"]')
  assert.equal((await crm(bridge, 'crm_plan_list')).length, 2)
  assert.equal((await crm(bridge, 'crm_settings_get')).enrollmentFeeCents, 3000)
})

test('a restore answered from another page: the gym overview, then the athletes page, show the restored data when it ends', async ({
  bridge,
  context,
  open,
}) => {
  const page = await importPage(context, open)
  const whole = async (athletes) =>
    backupFile(
      { manifest: { athleteCount: athletes.length }, stores: { athletes, meta: [] }, crm: await crm(bridge, 'crm_export') },
      { format: 'quorvi.dashboardBackup', schemaVersion: 2 },
    )
  // Files of the empty gym: one with an athlete, one without.
  const withAnna = await whole([{ vaultId: 'a1', displayName: 'Anna Bianchi' }])
  const empty = await whole([])
  const plan = await crm(bridge, 'crm_plan_create', { input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null } })
  for (const name of ['Anna', 'Bruno']) {
    const m = await addMember(bridge, name, 'Rossi')
    await crm(bridge, 'crm_subscription_sell', { input: { memberId: m.id, planId: plan.id, startDate: day(-3) }, today: day() })
  }
  const active = () => page.innerText('[data-counter="active"] [data-testid="counter-value"]').then((t) => t.trim())
  /** Shows the page at `hash`; the first navigation of a store without athletes goes to the import page first. */
  async function go(hash, pageName) {
    for (let tries = 0; tries < 2; tries++) {
      await page.evaluate((h) => (location.hash = h), hash)
      const there = await page
        .waitForSelector(`[data-page="${pageName}"]`, { timeout: 10_000 })
        .then(() => true)
        .catch(() => false)
      if (there) return
    }
    throw new Error(`${hash} not shown`)
  }
  /** Drops `file` on the import page and moves to `hash` while the question is open. */
  async function restoreFrom(hash, pageName, file) {
    await go('#/import', 'ImportView')
    await page.waitForSelector('[data-testid="import-view"][data-step="pick"]')
    await drop(page, 'quorvi-dashboard.qvbackup', file)
    await page.waitForSelector('[data-testid="confirm-layer"]')
    await go(hash, pageName)
  }
  const confirmAndWait = async () => {
    await page.click('[data-testid="confirm-accept"]')
    await toastShown(page, 'Restored')
  }

  await restoreFrom('#/crm', 'CrmHomeView', withAnna)
  await page.waitForFunction(() => document.querySelector('[data-counter="active"] [data-testid="counter-value"]')?.getAttribute('data-state') === 'done')
  assert.equal(await active(), '2')
  await confirmAndWait()
  await page.waitForFunction(() => document.querySelector('[data-counter="active"] [data-testid="counter-value"]')?.textContent.trim() === '0', null, { timeout: 30_000 })
  assert.equal(await page.evaluate(() => location.hash), '#/crm')
  await page.waitForSelector('[data-testid="nav-athletes"]', { state: 'attached' })

  await restoreFrom('#/', 'RosterView', empty)
  await page.waitForFunction(() => document.querySelector('[data-testid="hero-athletes"]')?.textContent.trim() === '1')
  await confirmAndWait()
  await page.waitForFunction(() => document.querySelector('[data-testid="hero-athletes"]')?.textContent.trim() === '0', null, { timeout: 30_000 })
  await page.waitForSelector('[data-testid="nav-athletes"]', { state: 'detached' })
  assert.equal(await page.evaluate(() => location.hash), '#/')
})

test('a plain vault applied under a typed name; the member offer makes a linked gym member', async ({ bridge, context, open }) => {
  const page = await importPage(context, open)
  await drop(page, 'quorvi-training-vault.qvbackup', plainVault())
  await page.waitForSelector('[data-testid="merge-preview"]')
  assert.equal((await page.innerText('[data-testid="count-new"]')).trim(), '2')
  await page.fill('[data-testid="new-athlete-name"]', 'Marco Rossi')
  await page.click('[data-testid="apply-import"]')
  await page.waitForSelector('[data-testid="import-done"]')
  assert.match(await page.innerText('[data-testid="import-done"]'), /2 sessions saved\./)

  await page.click('[data-testid="prompt-yes"]')
  await page.waitForSelector('[data-testid="member-form"]')
  assert.equal(await page.inputValue('[data-testid="member-form"] input[name="firstName"]'), 'Marco')
  assert.equal(await page.inputValue('[data-testid="member-form"] input[name="lastName"]'), 'Rossi')
  await page.click('[data-testid="member-save"]')
  await page.waitForSelector('[data-testid="create-member-prompt"]', { state: 'detached' })

  const athletes = await page.evaluate(() => window.__QV_INVOKE__('db_get_all', { store: 'athletes' }))
  assert.deepEqual(
    athletes.map((a) => a.displayName),
    ['Marco Rossi'],
  )
  const key = athletes[0].vaultId
  const envelope = await bridge.invoke('crm', { cmd: 'crm_member_find_by_athlete', args: { athleteKey: key } })
  assert.ok(envelope.ok, `no member linked to ${key}: ${JSON.stringify(envelope)}`)
  assert.equal(envelope.ok.firstName, 'Marco')
  assert.equal(envelope.ok.lastName, 'Rossi')
})

test('browser back end (IndexedDB): the vault imports and no member offer is made', async ({ context, open }) => {
  await context.addInitScript(() => {
    window.__QV_FORCE_SQLITE__ = false
  })
  const page = await importPage(context, open)
  assert.equal(await page.evaluate(() => window.__QV_FORCE_SQLITE__), false)
  await drop(page, 'quorvi-training-vault.qvbackup', plainVault())
  await page.waitForSelector('[data-testid="merge-preview"]')
  await page.fill('[data-testid="new-athlete-name"]', 'Marco Rossi')
  await page.click('[data-testid="apply-import"]')
  await page.waitForSelector('[data-testid="import-done"]')
  assert.match(await page.innerText('[data-testid="import-done"]'), /2 sessions saved\./)
  // Give an offer the time to appear (its component loads on demand): none does.
  await page.waitForTimeout(500)
  assert.equal(await page.locator('[data-testid="create-member-prompt"]').count(), 0)
  const stored = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const req = indexedDB.open('qv-dashboard')
        req.onerror = () => reject(req.error)
        req.onsuccess = () => {
          const tx = req.result.transaction('athletes', 'readonly')
          const all = tx.objectStore('athletes').getAll()
          all.onsuccess = () => resolve(all.result.map((a) => a.displayName))
          all.onerror = () => reject(all.error)
        }
      }),
  )
  assert.deepEqual(stored, ['Marco Rossi'])
})

test('a whole backup the core refuses for one value says why in English and in German, never in the core\'s Italian', async ({ context, open }) => {
  // The language of each load: the tab's own choice, English until it says otherwise.
  await context.addInitScript(() => {
    try {
      localStorage.setItem('qv-locale', sessionStorage.getItem('qv-e2e-locale') || 'en')
    } catch {
      /* about:blank has no storage */
    }
  })
  const members = [{ id: 1, first_name: 'Anna', last_name: 'Rossi', notes: '', created_at: '2024-01-01T08:00:00Z', birth_date: '1990-02-30' }]
  const file = backupFile(
    { manifest: { athleteCount: 0 }, stores: { athletes: [], meta: [] }, crm: { tables: { members }, version: 4 } },
    { format: 'quorvi.dashboardBackup', schemaVersion: 2 },
  )
  const page = await open('/#/import')
  for (const [locale, text] of [
    ['en', 'Restore failed: members, column birth_date, row 1 (id 1): «1990-02-30» is not a calendar date.'],
    ['de', 'Wiederherstellung fehlgeschlagen: members, Spalte birth_date, Zeile 1 (ID 1): „1990-02-30“ ist kein Kalenderdatum.'],
  ]) {
    if (locale !== 'en') {
      await page.evaluate((l) => sessionStorage.setItem('qv-e2e-locale', l), locale)
      await page.reload()
    }
    await page.waitForSelector('[data-testid="import-view"][data-step="pick"]')
    await drop(page, 'quorvi-dashboard.qvbackup', file)
    await toastShown(page, text)
    await page.waitForSelector('[data-testid="import-view"][data-step="pick"]')
    assert.deepEqual(await page.evaluate(() => window.__qvToasts.filter((t) => t.includes('valore'))), [])
  }
  // Nothing was restored.
  const counts = await page.evaluate(() => window.__QV_INVOKE__('crm', { cmd: 'crm_gym_counts', args: {} }))
  assert.equal(counts.members, 0)
})
