// Lists and figures whose call has not answered yet show the loading placeholder, never a 0 or an
// "empty" text: the member list with its chips and count, the front desk's counts and lists and the
// athletes page's figures, each held at its call and then let go.
import assert from 'node:assert/strict'
import { seedAthlete } from '../scripts/gym-seed.mjs'
import { addMember, crm, day, hold, holdCalls, release } from './crm-lib.mjs'
import { test } from './harness.mjs'

/** The texts of the elements of `selector` and whether each shows the placeholder. */
const shown = (page, selector) =>
  page.locator(selector).evaluateAll((els) => els.map((e) => (e.querySelector('[data-testid="loading"]') ? 'loading' : e.textContent.trim())))

/** Opens `hash` with `names` held, waits for a held call, and answers the page's screen then. */
async function held(page, names, hash) {
  await hold(page, names)
  await page.evaluate((h) => (location.hash = h), hash)
  await page.waitForFunction(() => window.__qvHeld() > 0)
}

test('lists and figures wait for their answers with placeholders, not zeros', async ({ bridge, context, open }) => {
  const anna = await addMember(bridge, 'Anna', 'Rossi')
  await addMember(bridge, 'Bruno', 'Verdi')
  await crm(bridge, 'crm_visit_register', { memberId: anna.id, source: 'reception', at: `${day()}T00:00:01` })

  await context.addInitScript(() => localStorage.setItem('qv-locale', 'it'))
  await context.addInitScript(holdCalls)
  const page = await open('/')
  await page.waitForSelector('[data-testid="app-shell"]')
  await seedAthlete(page, bridge, anna)

  // The member list: no count, no chip counts, no "no members found" before the search answers.
  await held(page, ['crm_member_search'], '#/crm/iscritti')
  await page.waitForSelector('[data-testid="members-loading"]')
  assert.deepEqual(await shown(page, '[data-testid="member-count"], [data-testid="filter-count"]'), Array(7).fill('loading'))
  assert.equal(await page.locator('[data-testid="members-empty"]').count(), 0)
  await release(page)
  await page.waitForFunction(() => document.querySelector('[data-testid="member-count"]')?.textContent.trim() === '2')
  assert.deepEqual(await shown(page, '[data-testid="filter-count"]'), ['2', '0', '0', '0', '2', '0'])

  // The front desk: who is inside and today's passes, counted only once the day answers.
  await held(page, ['crm_visits_day'], '#/crm/ingressi')
  await page.waitForSelector('[data-testid="today-loading"]')
  assert.deepEqual(await shown(page, '[data-testid="inside-count"], [data-testid="inside-list-count"], [data-testid="today-count"]'), Array(3).fill('loading'))
  assert.equal(await page.locator('[data-testid="inside-empty"], [data-testid="today-empty"]').count(), 0)
  await release(page)
  await page.waitForFunction(() => document.querySelector('[data-testid="today-count"]')?.textContent.trim() === '1')
  assert.deepEqual(await shown(page, '[data-testid="inside-count"], [data-testid="inside-list-count"]'), ['1', '1'])

  // The athletes page: its figures and count wait for the athlete's sessions.
  await held(page, ['db_entries', 'db_get_all_piece'], '#/')
  await page.waitForSelector('[data-testid="roster-loading"]')
  assert.deepEqual(await shown(page, '[data-testid="hero-athletes"], [data-testid="hero-sessions"], [data-testid="hero-distance"]'), Array(3).fill('loading'))
  assert.equal(await page.locator('[data-testid="roster-count"], [data-testid="roster-empty"]').count(), 0)
  await release(page)
  await page.waitForFunction(() => document.querySelector('[data-testid="hero-athletes"]')?.textContent.trim() === '1')
  assert.notEqual(await page.textContent('[data-testid="hero-sessions"]'), '0')
})
