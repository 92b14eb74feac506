// The member list at the size of a large gym, in Chromium against the real core: 10,000 members
// written straight into the bridge's database file, a third with a running membership, a third with
// an expired one, a third with none.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { test } from './harness.mjs'

const N = 10000

/** The local day as the UI computes it, n days from today. */
function day(n = 0) {
  const d = new Date()
  d.setDate(d.getDate() + n)
  const p = (x) => String(x).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

async function crm(bridge, cmd, args = {}) {
  const envelope = await bridge.invoke('crm', { cmd, args })
  if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok
  throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`)
}

function sql(bridge, text) {
  const file = join(bridge.dir, 'data', 'quorvi-bravon', 'bravon.db')
  execFileSync('sqlite3', ['-bail', file], { input: `PRAGMA busy_timeout = 5000;\n${text}\n` })
}

const LONG_NAME = 'Bartolomeo Giovanni Maria Filiberto Anacleto Ermenegildo Sigismondo Pancrazio'

/**
 * Members Bench1 … Bench9997 (ids 1 … 9997; id 1 with a very long first name) and Quarta Anna,
 * Bruno, Carla, who come last in the list's order. Ids divisible by 3 hold a running membership,
 * the next ones an expired one, the others none.
 */
async function largeGym(bridge) {
  const plan = await crm(bridge, 'crm_plan_create', {
    input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null },
  })
  const stamp = '2025-01-01T00:00:00Z'
  sql(
    bridge,
    `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${N - 3})
INSERT INTO members (first_name, last_name, phone, notes, created_at)
  SELECT CASE WHEN i = 1 THEN '${LONG_NAME}' ELSE 'Socio' END, 'Bench' || i, '333' || i, '', '${stamp}' FROM n;
INSERT INTO members (first_name, last_name, notes, created_at)
  VALUES ('Carla', 'Quarta', '', '${stamp}'), ('Anna', 'Quarta', '', '${stamp}'), ('Bruno', 'Quarta', '', '${stamp}');
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit, start_date, end_date, enrollment_fee_cents, created_at)
  SELECT id, ${plan.id}, 'Mensile', 4500, 1, 'month', '${day(-10)}', '${day(20)}', 0, '${stamp}' FROM members WHERE id % 3 = 0;
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit, start_date, end_date, enrollment_fee_cents, created_at)
  SELECT id, ${plan.id}, 'Mensile', 4500, 1, 'month', '${day(-100)}', '${day(-70)}', 0, '${stamp}' FROM members WHERE id % 3 = 1;
COMMIT;`,
  )
  return plan
}

/** The Italian UI. */
function italian() {
  if (location.origin.startsWith('http')) localStorage.setItem('qv-locale', 'it')
}

/** What the list shows now: scroll state, the row under the header, the drawn rows. */
function listState() {
  const table = document.querySelector('[data-testid="members-table"]')
  const box = table.parentElement
  const head = table.querySelector('thead th').getBoundingClientRect()
  const view = box.getBoundingClientRect()
  const under = document.elementFromPoint(head.left + 40, head.bottom + 3)?.closest('tr')
  const rows = [...table.querySelectorAll('[data-testid="member-row"]')]
  const visible = rows.filter((r) => {
    const b = r.getBoundingClientRect()
    return b.top >= head.bottom - 1 && b.bottom <= view.bottom + 1
  })
  return {
    scrollTop: box.scrollTop,
    scrollMax: box.scrollHeight - box.clientHeight,
    headTop: head.top - view.top,
    top: under ? { id: Number(under.dataset.member), status: under.querySelector('[data-testid="status-badge"]')?.dataset.status ?? null } : null,
    drawn: rows.length,
    heights: [...new Set(rows.map((r) => Math.round(r.getBoundingClientRect().height * 100) / 100))],
    visible: visible.map((r) => ({
      id: Number(r.dataset.member),
      index: Number(r.getAttribute('aria-rowindex')),
      name: r.querySelector('[data-testid="row-name"]').textContent.replace(/\s+/g, ' ').trim(),
      status: r.querySelector('[data-testid="status-badge"]')?.dataset.status ?? null,
    })),
  }
}

const settled = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
const state = async (page) => {
  await settled(page)
  return page.evaluate(listState)
}
const scrollList = (page, to) =>
  page.evaluate((y) => {
    const box = document.querySelector('[data-testid="members-table"]').parentElement
    box.scrollTop = y === 'end' ? box.scrollHeight : y === 'middle' ? box.scrollHeight / 2 : y
  }, to)
const countIs = (page, n) =>
  page.waitForFunction((n) => document.querySelector('[data-testid="member-count"]')?.textContent === String(n), n, { timeout: 60000 })

test('member list at the size of a large gym: windowed rows, chips, search, keyboard, back from a member page', async ({ bridge, context, open, pageErrors }) => {
  const plan = await largeGym(bridge)
  await context.addInitScript(italian)
  const page = await open('/')
  await page.setViewportSize({ width: 1280, height: 800 })
  await page.waitForSelector('[data-testid="app-shell"]')
  await page.evaluate(() => (location.hash = '#/crm/iscritti'))
  await countIs(page, N)

  // The first rows, a few hundred at most in the page, the real count for screen readers.
  assert.equal(await page.textContent('[data-filter="all"] [data-testid="filter-count"]'), String(N))
  assert.equal(await page.getAttribute('[data-testid="members-table"]', 'aria-rowcount'), String(N + 1))
  let s = await state(page)
  assert.ok(s.drawn < 500, `${s.drawn} rows drawn`)
  assert.deepEqual(s.visible[0], { id: 1, index: 2, name: `Bench1 ${LONG_NAME}`, status: 'expired' })
  assert.ok(s.visible.length >= 5, `${s.visible.length} rows in view`)
  // One row height for every row, the long name cut on one line, whole in the cell's text.
  assert.equal(s.heights.length, 1, `row heights ${s.heights}`)
  const cut = await page.$eval('[data-member="1"] [data-testid="row-name"]', (el) => [el.scrollWidth > el.clientWidth, getComputedStyle(el).textOverflow])
  assert.deepEqual(cut, [true, 'ellipsis'])
  // The page itself does not scroll: the list's box ends at the bottom of the window.
  assert.equal(await page.$eval('[data-testid="page-area"]', (el) => el.scrollHeight - el.clientHeight), 0)

  // The end of the list is the end of the list's order.
  await scrollList(page, 'end')
  s = await state(page)
  assert.ok(s.drawn < 500)
  assert.deepEqual(s.visible.at(-1), { id: N - 2, index: N + 1, name: 'Quarta Carla', status: null })
  assert.deepEqual(s.visible.slice(-3).map((r) => r.name), ['Quarta Anna', 'Quarta Bruno', 'Quarta Carla'])
  assert.ok(Math.abs(s.headTop) < 1, `the header stays at the top of the box (${s.headTop})`)

  // A chip that keeps the row under the header keeps it there; one that drops it goes to the top.
  await scrollList(page, 'middle')
  s = await state(page)
  assert.ok(s.scrollTop > 0 && s.top)
  assert.ok(Math.abs(s.headTop) < 1)
  const kept = s.top
  const chipOf = { active: 'active', expired: 'expired' }[kept.status] ?? 'none'
  await page.click(`[data-filter="${chipOf}"]`)
  s = await state(page)
  assert.deepEqual(s.top, kept)
  assert.ok(s.scrollTop > 0)
  const other = chipOf === 'active' ? 'expired' : 'active'
  await page.click(`[data-filter="${other}"]`)
  s = await state(page)
  assert.equal(s.scrollTop, 0)
  assert.ok(s.visible.every((r) => r.status === other))
  await page.click('[data-filter="all"]')

  // A search that leaves three rows shows them; cleared, the whole list is back at its top.
  await scrollList(page, 'middle')
  await page.fill('[data-testid="members-search"]', 'quarta')
  await countIs(page, 3)
  s = await state(page)
  assert.deepEqual(s.visible.map((r) => r.name), ['Quarta Anna', 'Quarta Bruno', 'Quarta Carla'])
  assert.equal(s.drawn, 3)
  await page.fill('[data-testid="members-search"]', '')
  await countIs(page, N)
  s = await state(page)
  assert.equal(s.scrollTop, 0)
  assert.equal(s.visible[0].id, 1)

  // Tab walks the member links row after row, past the rows first drawn.
  await page.focus('[data-member="1"] a')
  for (let i = 0; i < 40; i++) await page.keyboard.press('Tab')
  s = await state(page)
  const focused = await page.evaluate(() => Number(document.activeElement?.closest('tr')?.getAttribute('aria-rowindex')))
  assert.equal(focused, 42)
  assert.ok(s.visible.some((r) => r.index === 42), 'the focused row is in view')
  // Back up the list: the focused link is in view, not under the header.
  for (let i = 0; i < 25; i++) await page.keyboard.press('Shift+Tab')
  await settled(page)
  const back = await page.evaluate(() => {
    const a = document.activeElement
    const link = a.getBoundingClientRect()
    const head = document.querySelector('[data-testid="members-table"] thead th').getBoundingClientRect()
    const box = document.querySelector('[data-testid="members-table"]').parentElement.getBoundingClientRect()
    return { index: Number(a.closest('tr')?.getAttribute('aria-rowindex')), inView: link.top >= head.bottom - 0.5 && link.bottom <= box.bottom + 0.5 }
  })
  assert.deepEqual(back, { index: 17, inView: true })

  // Back from a member page the unfiltered list is where it was, the new sale in its row.
  await scrollList(page, 4321 * 53)
  s = await state(page)
  const bare = s.visible.find((r) => r.status === null && r.name.startsWith('Bench'))
  assert.ok(bare, 'a member without membership in view')
  const before = s.scrollTop
  await page.click(`[data-member="${bare.id}"] a`)
  await page.waitForSelector('[data-testid="member-header"]')
  await crm(bridge, 'crm_subscription_sell', { input: { memberId: bare.id, planId: plan.id, startDate: day() }, today: day() })
  await page.goBack()
  await countIs(page, N)
  await page.waitForFunction((y) => document.querySelector('[data-testid="members-table"]').parentElement.scrollTop === y, before)
  s = await state(page)
  assert.equal(s.visible.find((r) => r.id === bare.id)?.status, 'active')

  // Left with a chip pressed, the list comes back unfiltered at its top.
  await page.click('[data-filter="active"]')
  s = await state(page)
  await page.click(`[data-member="${s.visible[2].id}"] a`)
  await page.waitForSelector('[data-testid="member-header"]')
  await page.goBack()
  await countIs(page, N)
  s = await state(page)
  assert.equal(await page.getAttribute('[data-filter="all"]', 'aria-pressed'), 'true')
  assert.equal(s.scrollTop, 0)
  assert.equal(s.visible[0].id, 1)
  assert.deepEqual(pageErrors, [])
})

/** Row geometry of the list now: heights, and whether the drawn rows sit where the list says. */
function geometry() {
  const table = document.querySelector('[data-testid="members-table"]')
  const box = table.parentElement
  const view = box.getBoundingClientRect()
  const head = table.querySelector('thead').getBoundingClientRect()
  const sticky = table.querySelector('thead th').getBoundingClientRect()
  const rows = [...table.querySelectorAll('tr.vt-row')].map((r) => ({ index: Number(r.getAttribute('aria-rowindex')), rect: r.getBoundingClientRect() }))
  const h = rows[0].rect.height
  const listTop = head.bottom
  return {
    heights: [...new Set(rows.map((r) => Math.round(r.rect.height * 50) / 50))],
    // Each drawn row where the spacers put it: the list's top plus the rows above it.
    misplaced: rows.filter((r) => Math.abs(r.rect.top - (listTop + (r.index - 2) * h)) > 1).map((r) => r.index),
    // The box shows rows from under the header to its bottom, or to the end of the list.
    covered: rows[0].rect.top <= sticky.bottom + 0.5 && rows.at(-1).rect.bottom >= view.bottom - 0.5,
    lastIndex: rows.at(-1).index,
    lastBottom: rows.at(-1).rect.bottom - view.bottom,
    count: Number(table.getAttribute('aria-rowcount')),
  }
}

test('member list rows keep one height and their places at every zoom step, in both themes and every language', async ({ bridge, context, open, pageErrors }) => {
  const plan = await crm(bridge, 'crm_plan_create', {
    input: { name: 'Carnet', priceCents: 3000, durationN: 1, durationUnit: 'month', active: true, entries: 10 },
  })
  // Names in several scripts and of every length, entry-limited memberships beside none.
  const names = ['Rossi', '山田太郎', 'शर्मा', 'মুখোপাধ্যায়', 'Иванов', 'Ünal', 'Nguyễn', `Lunghissimo${'nome'.repeat(30)}`, '김민준']
  const stamp = '2025-01-01T00:00:00Z'
  sql(
    bridge,
    `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
INSERT INTO members (first_name, last_name, phone, notes, created_at)
  SELECT 'Nome' || i, CASE i % 9 ${names.map((n, k) => `WHEN ${k} THEN '${n}'`).join(' ')} END || i, '+39 333 ' || i, '', '${stamp}' FROM n;
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit, start_date, end_date, enrollment_fee_cents, created_at)
  SELECT id, ${plan.id}, 'Carnet', 3000, 1, 'month', '${day(-3)}', '${day(27)}', 0, '${stamp}' FROM members WHERE id % 2 = 0;
COMMIT;`,
  )
  await context.addInitScript(italian)
  const page = await open('/')
  await page.setViewportSize({ width: 1280, height: 800 })
  await page.waitForSelector('[data-testid="app-shell"]')
  await page.evaluate(() => (location.hash = '#/crm/iscritti'))
  await countIs(page, 400)
  const cdp = await context.newCDPSession(page)

  const check = async (what) => {
    for (const where of ['middle', 'end']) {
      await scrollList(page, where)
      await settled(page)
      await settled(page)
      const g = await page.evaluate(geometry)
      assert.equal(g.heights.length, 1, `${what}, ${where}: row heights ${g.heights}`)
      assert.deepEqual(g.misplaced, [], `${what}, ${where}: rows out of place`)
      assert.ok(g.covered, `${what}, ${where}: the box shows blank space`)
      if (where === 'end') {
        assert.equal(g.lastIndex, g.count, `${what}: the last row drawn at the end`)
        assert.ok(Math.abs(g.lastBottom) < 1.5, `${what}: the last row ends at the box's bottom (${g.lastBottom})`)
      }
    }
    return page.evaluate(geometry)
  }

  const locales = await page.$$eval('[data-testid="language-select"] option', (os) => os.map((o) => o.value))
  assert.equal(locales.length, 14)
  const heights = new Set()
  for (const code of locales) {
    await page.selectOption('[data-testid="language-select"]', code)
    heights.add((await check(`language ${code}`)).heights[0])
  }
  // The same height whatever the language.
  assert.equal(heights.size, 1, `row heights by language: ${[...heights]}`)

  await page.selectOption('[data-testid="language-select"]', 'it')
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => {
      document.documentElement.classList.toggle('light', t === 'light')
      document.documentElement.classList.toggle('dark', t === 'dark')
    }, theme)
    // A zoom step is a larger device pixel over a smaller page.
    for (const zoom of [0.67, 0.8, 0.9, 1.1, 1.25, 1.5, 2]) {
      await cdp.send('Emulation.setDeviceMetricsOverride', {
        width: Math.round(1280 / zoom),
        height: Math.round(800 / zoom),
        deviceScaleFactor: zoom,
        mobile: false,
      })
      await check(`${theme} theme, zoom ${zoom}`)
    }
    await cdp.send('Emulation.clearDeviceMetricsOverride')
  }
  assert.deepEqual(pageErrors, [])
})
