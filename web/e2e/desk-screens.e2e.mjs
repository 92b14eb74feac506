// The front desk and the reports screen in Chromium against the real core, with the page's clock
// under the test's control (context.clock). Members and passes made from Node go through the
// bridge; what no sub-command makes (past passes) is written straight into the database file.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { addMember, crm, sql } from './crm-lib.mjs'
import { test } from './harness.mjs'

const pad = (x) => String(x).padStart(2, '0')
const dayOf = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`

/** The page's clock at `time` (it runs on from there), the Italian UI, and the page opened at `hash`. */
async function openAt(context, open, time, hash) {
  await context.clock.install({ time })
  await context.addInitScript(() => localStorage.setItem('qv-locale', 'it'))
  const page = await open('/')
  await page.waitForSelector('[data-testid="app-shell"]')
  await page.evaluate((h) => (location.hash = h), hash)
  await page.waitForFunction((h) => location.hash === h, hash)
  return page
}

/** Today at 10:00 local time: the desk's day is the real one, so Node and page agree on it. */
function deskMorning() {
  const d = new Date()
  d.setHours(10, 0, 0, 0)
  return d
}

async function deskPage(context, open) {
  const page = await openAt(context, open, deskMorning(), '#/crm/ingressi')
  await page.waitForSelector('[data-page="VisitsView"] [data-testid="today-empty"], [data-testid="today-line"]')
  return page
}

async function enter(page, text) {
  await page.fill('[data-testid="desk-field"]', text)
  await page.press('[data-testid="desk-field"]', 'Enter')
}

const banner = async (page) => ({
  name: (await page.textContent('[data-testid="banner-name"]')).trim(),
  label: (await page.textContent('[data-testid="banner-label"]')).trim(),
  color: await page.getAttribute('[data-testid="desk-banner"]', 'data-color'),
  note: (await page.locator('[data-testid="banner-note"]').allInnerTexts()).map((s) => s.trim()),
  warnings: (await page.locator('[data-testid="banner-warning"]').allInnerTexts()).map((s) => s.trim()),
})

/** Waits for a banner naming `name` with the label `label`. */
async function bannerOf(page, name, label) {
  await page.waitForFunction(
    ([n, l]) =>
      document.querySelector('[data-testid="banner-name"]')?.textContent.trim() === n &&
      document.querySelector('[data-testid="banner-label"]')?.textContent.trim() === l,
    [name, label],
  )
  return banner(page)
}

test('front desk: a name, a QR text and six digits that are nobody\'s PIN', async ({ bridge, context, open }) => {
  const anna = await addMember(bridge, 'Anna', 'Rossi')
  const bruno = await addMember(bridge, 'Bruno', 'Rossi')
  const annaCodes = await crm(bridge, 'crm_member_checkin_codes', { memberId: anna.id })
  const brunoCodes = await crm(bridge, 'crm_member_checkin_codes', { memberId: bruno.id })
  const page = await deskPage(context, open)

  await enter(page, 'rossi')
  const first = await bannerOf(page, 'Anna Rossi', 'Ingresso')
  // Nobody here has a certificate.
  assert.equal(first.color, '#fb7185')
  assert.ok(first.warnings.includes('Certificato scaduto o assente'), first.warnings.join())
  assert.equal(await page.inputValue('[data-testid="desk-field"]'), '')
  await page.waitForSelector(`[data-testid="inside-line"][data-member="${anna.id}"]`)

  await enter(page, `qvb1:${brunoCodes.code}`)
  await bannerOf(page, 'Bruno Rossi', 'Ingresso')
  const day = dayOf(deskMorning())
  let view = await crm(bridge, 'crm_visits_day', { date: day })
  assert.deepEqual(
    view.visits.map((l) => [l.memberName, l.visit.source]),
    [
      ['Rossi Bruno', 'qr'],
      ['Rossi Anna', 'reception'],
    ],
  )
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="today-line"]').length === 2)
  assert.equal((await page.textContent('[data-testid="today-line"] [data-testid="line-source"]')).trim(), 'QR')

  const settings = await crm(bridge, 'crm_settings_get')
  assert.equal(settings.checkinPinEnabled, true)
  const digits = ['135790', '246802', '975312'].find((p) => p !== annaCodes.pin && p !== brunoCodes.pin)
  await enter(page, digits)
  await page.waitForSelector('[data-testid="desk-error"]')
  assert.equal((await page.textContent('[data-testid="desk-error"]')).trim(), 'Nessun iscritto ha questo PIN: controlla le cifre.')
  view = await crm(bridge, 'crm_visits_day', { date: day })
  assert.equal(view.visits.length, 2)
})

test('front desk: exit too soon, exit after a minute, then a duplicate', async ({ bridge, context, open }) => {
  const anna = await addMember(bridge, 'Anna', 'Rossi')
  const page = await deskPage(context, open)

  await enter(page, 'anna')
  await bannerOf(page, 'Anna Rossi', 'Ingresso')
  const exitButton = `[data-testid="inside-line"][data-member="${anna.id}"] [data-testid="exit-button"]`
  await page.click(exitButton)
  await page.waitForSelector('[data-testid="banner-note"]')
  const tooSoon = await banner(page)
  assert.equal(tooSoon.label, 'Ingresso')
  assert.deepEqual(tooSoon.note, ["Entrato meno di un minuto fa: l'uscita si registra dopo un minuto."])

  await page.clock.fastForward(61_000)
  await page.click(exitButton)
  await bannerOf(page, 'Anna Rossi', 'Uscita')
  await page.waitForSelector('[data-testid="inside-empty"]')
  assert.equal((await page.textContent('[data-testid="inside-count"]')).trim(), '0')

  await enter(page, 'anna')
  await page.waitForFunction(
    () => document.querySelector('[data-testid="banner-note"]')?.textContent.trim() === 'Già registrato meno di un minuto fa.',
  )
  const view = await crm(bridge, 'crm_visits_day', { date: dayOf(deskMorning()) })
  assert.deepEqual(
    view.visits.map((l) => l.visit.direction),
    ['out', 'in'],
  )
})

test('front desk: a pass made elsewhere shows after 30 s; undoing the only entry empties "inside"', async ({ bridge, context, open }) => {
  const anna = await addMember(bridge, 'Anna', 'Rossi')
  const codes = await crm(bridge, 'crm_member_checkin_codes', { memberId: anna.id })
  const page = await deskPage(context, open)

  const at = `${dayOf(deskMorning())}T10:00:05`
  const made = await crm(bridge, 'crm_visit_register', { pin: codes.pin, source: 'pin', at })
  assert.equal(made.direction, 'in')
  assert.equal(await page.locator('[data-testid="today-line"]').count(), 0)
  await page.clock.fastForward(30_000)
  await page.waitForSelector(`[data-testid="inside-line"][data-member="${anna.id}"]`)
  const line = page.locator('[data-testid="today-line"]')
  assert.equal(await line.count(), 1)
  assert.equal((await line.locator('[data-testid="line-source"]').innerText()).trim(), 'PIN')
  assert.equal((await line.locator('[data-testid="line-time"]').innerText()).trim(), '10:00')
  assert.equal((await page.textContent('[data-testid="inside-count"]')).trim(), '1')

  await line.locator('[data-testid="undo-button"]').click()
  await page.waitForSelector('[data-testid="confirm-layer"]')
  assert.equal((await page.textContent('[data-testid="confirm-layer"] h2')).trim(), 'Annullare il passaggio?')
  await page.click('[data-testid="confirm-accept"]')
  await page.waitForSelector('[data-testid="inside-empty"]')
  await page.waitForSelector('[data-testid="today-empty"]')
  const view = await crm(bridge, 'crm_visits_day', { date: dayOf(deskMorning()) })
  assert.deepEqual(view, { visits: [], inside: [] })
})

/** The CSV text of one value as the Italian UI writes it (";" between cells, "," decimals). */
function italianCell(key, v) {
  if (v === null || v === undefined) return ''
  if (key.endsWith('Cents')) {
    const a = Math.abs(v)
    return `${v < 0 ? '-' : ''}${Math.floor(a / 100)},${pad(a % 100)}`
  }
  if (typeof v === 'number' && !Number.isInteger(v)) return String(v).replace('.', ',')
  return String(v)
}

const COLUMNS = [
  'month', 'active', 'newMembers', 'renewals', 'expired', 'lost', 'renewed', 'renewalRate', 'soldCents',
  'refundCents', 'lessonsBooked', 'lessonsNoShow', 'lessonFillPct', 'workouts', 'visits', 'avgMinutes',
]

test('reports: figures, five charts, the table and the CSV of a gym with passes and no workouts', async ({ bridge, context, open }) => {
  const today = '2025-03-20'
  const plan = await crm(bridge, 'crm_plan_create', {
    input: { name: 'Annuale', priceCents: 36000, durationN: 12, durationUnit: 'month', active: true, entries: null },
  })
  const members = []
  for (const [first, last] of [['Anna', 'Rossi'], ['Bruno', 'Bianchi'], ['Carla', 'Conti']]) {
    const m = await addMember(bridge, first, last)
    await crm(bridge, 'crm_subscription_sell', { input: { memberId: m.id, planId: plan.id, startDate: '2024-11-01' }, today })
    members.push(m)
  }
  const passes = []
  for (const [i, m] of members.entries()) {
    for (const month of ['2025-01', '2025-02', '2025-03']) {
      passes.push(`(${m.id}, '${month}-1${i}T18:00:00', 'in', 'reception', '${month}-01T00:00:00Z')`)
      passes.push(`(${m.id}, '${month}-1${i}T19:15:00', 'out', 'reception', '${month}-01T00:00:00Z')`)
    }
  }
  sql(bridge, `INSERT INTO crm_visits (member_id, at, direction, source, created_at) VALUES ${passes.join(',\n')};`)

  const page = await openAt(context, open, new Date(2025, 2, 20, 10, 0, 0), '#/crm/report')
  await page.waitForSelector('[data-testid="trend-table"]')
  assert.equal(await page.locator('[data-testid="kpi-box"]').count(), 6)
  assert.deepEqual(
    await page.locator('[data-testid="trend-chart"]').evaluateAll((els) => els.map((e) => e.dataset.chart)),
    ['active', 'flow', 'sold', 'lessons', 'visits'],
  )
  await page.waitForFunction(
    () => [...document.querySelectorAll('[data-testid="trend-chart"]')].every((c) => c.querySelector('canvas')),
  )
  assert.equal(await page.locator('[data-testid="trend-table"] thead th').count(), 16)
  assert.equal(await page.locator('[data-testid="trend-row"]').count(), 12)
  assert.equal(await page.getAttribute('[data-testid="trend-row"]', 'data-month'), '2025-03')

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid="export-csv"]')])
  assert.equal(download.suggestedFilename(), 'report-palestra-2025-03.csv')
  const bytes = readFileSync(await download.path())
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf])
  const lines = bytes.subarray(3).toString('utf8').split('\n')
  assert.equal(lines.at(-1), '')
  assert.equal(lines[0].split(';')[0], 'Mese')
  const rows = await crm(bridge, 'crm_report_monthly', { from: '2024-04', to: '2025-03', today })
  assert.equal(rows.at(-1).visits, 3)
  assert.deepEqual(
    lines.slice(1, -1),
    rows.map((r) => COLUMNS.map((k) => italianCell(k, r[k])).join(';')),
  )

  // The home page's "at risk" box leads to the risk tab; without that box the link is followed by hand.
  await page.evaluate(() => (location.hash = '#/crm'))
  await page.waitForSelector('[data-page="CrmHomeView"]')
  const tile = 'a[href*="crm/report?tab=risk"]'
  const hasTile = await page.waitForSelector(tile, { timeout: 5000 }).then(() => true, () => false)
  if (hasTile) await page.click(tile)
  else await page.evaluate(() => (location.hash = '#/crm/report?tab=risk'))
  await page.waitForSelector('[data-testid="risk-tab"]')
  assert.equal(await page.getAttribute('[data-tab="risk"]', 'aria-pressed'), 'true')
})
