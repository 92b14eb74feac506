// The settings screen in Chromium against the real core: the theme and the regional formats survive
// a reload and reach other screens, the language-model settings come back with the key hidden, the
// connection test reaches a local server across origins (preflight answered), and the whole backup
// downloads. A database an earlier version filled: what its opening kept and what its export's
// restore would refuse are listed on the settings page in the screen's language, none cut.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { BLANK, crm, sql } from './crm-lib.mjs'
import { seededFolder, test, toastShown } from './harness.mjs'

/** A language-model server on the loopback address, answering the browser's preflights. */
async function llmPeer() {
  const seen = []
  const server = createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`)
    res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*')
    res.setHeader('Access-Control-Allow-Headers', 'authorization, content-type')
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, OPTIONS')
    if (req.method === 'OPTIONS') return res.writeHead(204).end()
    res.setHeader('content-type', 'application/json')
    if (req.url === '/api/version') return res.end(JSON.stringify({ version: '0.1.2' }))
    if (req.url === '/api/tags') return res.end(JSON.stringify({ models: [{ name: 'llama3:8b' }] }))
    res.writeHead(404).end('{}')
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { server, seen, base: `http://127.0.0.1:${server.address().port}` }
}

function italian() {
  localStorage.setItem('qv-locale', 'it')
}

async function settingsPage(context, open) {
  const page = await open('/')
  await page.waitForSelector('[data-testid="app-shell"]')
  await page.evaluate(() => (location.hash = '#/settings'))
  await page.waitForSelector('[data-page="AppSettings"]')
  return page
}

test('settings: theme, formats and language model survive a reload; the backup downloads', async ({ bridge, context, open }) => {
  const peer = await llmPeer()
  try {
    await context.addInitScript(italian)
    const member = await crm(bridge, 'crm_member_create', {
      input: { firstName: 'Anna', lastName: 'Rossi', birthDate: null, taxCode: null, sex: null, email: null, phone: null, street: null, postalCode: null, city: null, province: null, notes: '' },
    })
    await crm(bridge, 'crm_certificate_add', { memberId: member.id, input: { kind: 'non_agonistico', expiresOn: '2030-05-17' } })

    let page = await settingsPage(context, open)
    await page.click('[data-test="theme-light"]')
    await page.waitForFunction(() => document.querySelector('[data-test="theme-light"]')?.getAttribute('aria-pressed') === 'true')
    await page.selectOption('[data-test="date-format"]', 'yyyy-mm-dd')
    assert.match(await page.textContent('[data-test="preview"]'), /^Anteprima: 1\.234,56 € · 2026-10-06 · 19:30$/)
    await page.click('[data-test="save"]')
    await toastShown(page, 'Formati salvati.')

    await page.check('[data-test="llm-enabled"]')
    await page.fill('[data-test="llm-base-url"]', peer.base)
    await page.fill('[data-test="llm-api-key"]', 'sk-e2e-key')
    await page.click('[data-test="llm-test"]')
    await page.waitForFunction(() => document.querySelector('[data-test="llm-result"]')?.textContent === 'Connesso · v0.1.2')
    await page.waitForSelector('[data-test="llm-model"] option[value="llama3:8b"]', { state: 'attached' })
    assert.ok(peer.seen.includes('OPTIONS /api/version') || peer.seen.includes('GET /api/version'), peer.seen.join())
    await page.selectOption('[data-test="llm-model"]', 'llama3:8b')
    await page.click('[data-test="llm-save"]')
    await toastShown(page, 'Salvato')

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-test="backup-export"]')])
    assert.match(download.suggestedFilename(), /^quorvi-dashboard-\d{4}-\d\d-\d\d\.qvbackup$/)
    await page.close()

    page = await settingsPage(context, open)
    assert.equal(await page.getAttribute('[data-test="theme-light"]', 'aria-pressed'), 'true')
    assert.equal((await page.textContent('[data-test="theme-light"]')).trim(), 'Chiaro')
    await page.waitForFunction((base) => document.querySelector('[data-test="llm-base-url"]')?.value === base, peer.base)
    assert.equal(await page.getAttribute('[data-test="llm-api-key"]', 'type'), 'password')
    assert.equal(await page.inputValue('[data-test="llm-api-key"]'), 'sk-e2e-key')
    assert.equal(await page.inputValue('[data-test="llm-model"]'), 'llama3:8b')
    assert.ok(!(await page.textContent('body')).includes('sk-e2e-key'))

    await page.evaluate(() => (location.hash = '#/crm/iscritti'))
    const cell = page.locator('[data-testid="member-certificate"]')
    await cell.waitFor()
    assert.equal((await cell.innerText()).trim(), '2030-05-17')
  } finally {
    peer.server.close()
  }
})

test("settings: the connection test says in the screen's language that nothing answers, and gives a server's own error", async ({ bridge, context, open }) => {
  // An athlete, so that no first run sends the page to the import.
  await bridge.invoke('db_put', { store: 'athletes', doc: { vaultId: 'e2e', displayName: 'E2E' } })
  // A server whose probe fails with its own text, as an Ollama server does.
  const server = createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*')
    res.setHeader('Access-Control-Allow-Headers', 'authorization, content-type')
    if (req.method === 'OPTIONS') return res.writeHead(204).end()
    res.writeHead(500, { 'content-type': 'application/json' }).end('{"error":"internal boom from server"}')
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const failing = `http://127.0.0.1:${server.address().port}`
  // A port where nothing listens any more.
  const gone = createServer()
  await new Promise((resolve) => gone.listen(0, '127.0.0.1', resolve))
  const nobody = `http://127.0.0.1:${gone.address().port}`
  await new Promise((resolve) => gone.close(resolve))
  try {
    const seen = []
    for (const [lang, unreachable, serverError] of [
      [
        'it',
        "Il server del modello non risponde o ha chiuso la connessione: controlla che sia avviato e che l'indirizzo nelle impostazioni sia giusto, poi riprova.",
        'Errore LLM: internal boom from server',
      ],
      [
        'de',
        'Der Server des Modells ist nicht erreichbar oder hat die Verbindung getrennt: prüfe, ob er läuft und ob seine Adresse in den Einstellungen stimmt, und versuche es dann noch einmal.',
        'LLM-Fehler: internal boom from server',
      ],
    ]) {
      const page = await open('/')
      await page.evaluate((l) => localStorage.setItem('qv-locale', l), lang)
      await page.reload()
      const settings = await settingsPage(context, async () => page)
      await settings.check('[data-test="llm-enabled"]')
      for (const [base, want] of [
        [nobody, unreachable],
        [failing, serverError],
      ]) {
        await settings.fill('[data-test="llm-base-url"]', base)
        await settings.click('[data-test="llm-test"]')
        await settings.waitForFunction((w) => document.querySelector('[data-test="llm-result"]')?.textContent === w, want)
        seen.push(await settings.getAttribute('[data-test="llm-result"]', 'class'))
      }
      await page.close()
    }
    assert.ok(seen.every((c) => c.includes('text-rose-400')), seen.join())
  } finally {
    server.close()
  }
})

// A database an earlier version filled through its restore: a birth date with one digit for its
// month and day, one that is no date, a weekly series of interval 0, as that version kept them
// (no mark of the judgement of stored values).
async function earlierGym() {
  const folder = await seededFolder(async (b) => {
    const anna = await crm(b, 'crm_member_create', { input: { ...BLANK, firstName: 'Anna', lastName: 'Rossi' } })
    const bruno = await crm(b, 'crm_member_create', { input: { ...BLANK, firstName: 'Bruno', lastName: 'Bianchi' } })
    const series = await crm(b, 'crm_series_create', {
      input: { kind: 'gym_event', title: 'Pulizie', startDate: '2026-01-05', allDay: true, days: 1, freq: 'weekly', interval: 1, byWeekday: ['MO'] },
    })
    return { anna: anna.id, bruno: bruno.id, series: series.id }
  })
  const { anna, bruno, series } = folder.value
  // The seeding bridge's folder: its database file, the bridge stopped.
  sql(
    folder,
    `UPDATE members SET birth_date = '2026-1-1' WHERE id = ${anna};\n` +
      `UPDATE members SET birth_date = 'ieri' WHERE id = ${bruno};\n` +
      `UPDATE agenda_series SET interval = 0 WHERE id = ${series};\n` +
      `DELETE FROM crm_settings WHERE key IN ('stored_judged', 'stored_unread');`,
  )
  return folder
}

const UNREAD = {
  it: [
    "agenda_series, colonna interval, riga 1 (id 1): «0» è fuori dall'intervallo 1–99.",
    'members, colonna birth_date, riga 2 (id 2): «ieri» non è una data del calendario.',
  ],
  de: [
    'agenda_series, Spalte interval, Zeile 1 (ID 1): „0“ liegt außerhalb von 1–99.',
    'members, Spalte birth_date, Zeile 2 (ID 2): „ieri“ ist kein Kalenderdatum.',
  ],
}

/** The settings page, past the first navigation that may go to the import page (no athlete yet). */
async function toSettings(page) {
  await page.waitForSelector('[data-testid="app-shell"]')
  await page.waitForFunction(
    () => {
      if (document.querySelector('[data-page="AppSettings"]')) return true
      if (location.hash !== '#/settings') location.hash = '#/settings'
      return false
    },
    null,
    { polling: 200 },
  )
}

/** The lines of a list of named values, and whether any of them is cut or leaves the window. */
const listed = (page, test) =>
  page.evaluate((t) => {
    const list = document.querySelector(`[data-test="${t}"]`)
    const lines = [...list.querySelectorAll('li')]
    const box = list.getBoundingClientRect()
    return {
      lines: lines.map((l) => l.textContent.trim()),
      cut: lines.some((l) => l.scrollWidth > l.clientWidth + 1) || box.right > window.innerWidth,
    }
  }, test)

test('a database an earlier version filled: the opening names what it cannot read, the screens read it as missing, the export lists what its restore refuses', async ({ bridge, context, open }) => {
  // What the opening stored: the plain date in the program's form, the rest as it was.
  assert.deepEqual(
    (await crm(bridge, 'crm_member_search', { text: '', today: '2026-01-05' })).map((r) => (r.member ?? r).firstName).sort(),
    ['Anna', 'Bruno'],
  )
  assert.equal((await crm(bridge, 'crm_member_get', { id: 1 })).birthDate, '2026-01-01')
  assert.equal((await crm(bridge, 'crm_member_get', { id: 2 })).birthDate, null)
  // The series reads its interval as 1: the agenda answers with its Mondays.
  const items = await crm(bridge, 'crm_agenda_range', { from: '2026-01-05', to: '2026-01-18', today: '2026-01-05' })
  assert.deepEqual(items.filter((i) => i.title === 'Pulizie').map((i) => i.date), ['2026-01-05', '2026-01-12'])

  for (const [locale, width] of [['it', 1024], ['de', 1600]]) {
    await context.addInitScript((l) => {
      try {
        localStorage.setItem('qv-locale', l)
      } catch {
        /* about:blank has no storage */
      }
    }, locale)
    const page = await open('/')
    await page.setViewportSize({ width, height: 640 })
    await toSettings(page)
    await page.waitForSelector('[data-test="backup-unread"]')
    const unread = await listed(page, 'backup-unread')
    assert.deepEqual(unread.lines, UNREAD[locale])
    assert.equal(unread.cut, false)
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-test="backup-export"]')])
    assert.match(download.suggestedFilename(), /\.qvbackup$/)
    await page.waitForSelector('[data-test="backup-export-refused"]')
    const refused = await listed(page, 'backup-export-refused')
    assert.deepEqual(refused.lines, UNREAD[locale])
    assert.equal(refused.cut, false)
    if (locale === 'de') {
      // Dismissed, the same list stays so.
      await page.click('[data-test="backup-unread-dismiss"]')
      await page.reload()
      await toSettings(page)
      await page.waitForSelector('[data-test="backup-export"]')
      assert.equal(await page.$('[data-test="backup-unread"]'), null)
    }
    await page.close()
  }
}, { from: earlierGym })
