// The member list, the member page and the plans screen in Chromium against the real core. What no
// sub-command makes (passes at the entrance) is written straight into the bridge's database file.
// While the core has no `crm` command yet each test says so and stops.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { join } from 'node:path'
import { addMember, crm, day, openRecorded, sent, sql } from './crm-lib.mjs'
import { root, test, toastShown } from './harness.mjs'

const require = createRequire(join(root, 'web', 'package.json'))

test('member list: statuses, chips, certificates and the debounced search on the core', async ({ bridge, context, open }) => {
  // The page's clock runs from the real time; the search below stops and moves it.
  await context.clock.install()
  const month = await crm(bridge, 'crm_plan_create', {
    input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null },
  })
  const pass = await crm(bridge, 'crm_plan_create', {
    input: { name: 'Carnet', priceCents: 3000, durationN: 1, durationUnit: 'month', active: true, entries: 1 },
  })
  const sell = (m, plan, startDate) =>
    crm(bridge, 'crm_subscription_sell', { input: { memberId: m.id, planId: plan.id, startDate }, today: day() })
  const cert = (m, expiresOn) =>
    crm(bridge, 'crm_certificate_add', { memberId: m.id, input: { kind: 'non_agonistico', expiresOn } })

  const active = await addMember(bridge, 'Anna', 'Rossi')
  await sell(active, month, day())
  await cert(active, day(-1))
  const suspended = await addMember(bridge, 'Bea', 'Bianchi')
  const s2 = await sell(suspended, month, day(-5))
  await crm(bridge, 'crm_subscription_suspend', { id: s2.id, fromDate: day(-1), reason: '', today: day() })
  await cert(suspended, day())
  const expired = await addMember(bridge, 'Carlo', 'Conti')
  await sell(expired, month, day(-100))
  await cert(expired, day(30))
  const exhausted = await addMember(bridge, 'Dario', 'Dini')
  await sell(exhausted, pass, day(-3))
  await cert(exhausted, day(31))
  sql(
    bridge,
    `INSERT INTO crm_visits (member_id, at, direction, source, created_at) VALUES (${exhausted.id}, '${day(-1)}T10:00:00', 'in', 'reception', '${day(-1)}T09:00:00Z');`,
  )
  const cancelled = await addMember(bridge, 'Elsa', 'Esposito')
  const s5 = await sell(cancelled, month, day())
  await crm(bridge, 'crm_subscription_cancel', { id: s5.id, cancelledOn: day(), reason: '', refundCents: null, today: day() })
  const future = await addMember(bridge, 'Fabio', 'Ferri')
  await sell(future, month, day(10))
  await addMember(bridge, 'Gino', 'Galli')

  const page = await openRecorded(context, open, '#/crm/iscritti')
  await page.waitForSelector('[data-testid="member-row"]')
  assert.equal(await page.textContent('[data-testid="member-count"]'), '7')
  const chips = await page
    .locator('[data-filter] [data-testid="filter-count"]')
    .allInnerTexts()
  assert.deepEqual(chips, ['7', '1', '1', '2', '2', '0'])

  const rowOf = (m) => page.locator(`[data-testid="member-row"][data-member="${m.id}"]`)
  assert.equal((await rowOf(exhausted).locator('[data-testid="status-badge"]').innerText()).trim(), 'Esaurito')
  const certOf = async (m) => {
    const cell = rowOf(m).locator('[data-testid="member-certificate"]')
    return [(await cell.innerText()).trim(), await cell.getAttribute('data-tone')]
  }
  assert.deepEqual(await certOf(active), ['Scaduto', 'red'])
  assert.equal((await certOf(suspended))[1], 'amber')
  assert.equal((await certOf(expired))[1], 'amber')
  assert.equal((await certOf(exhausted))[1], 'green')
  assert.deepEqual(await certOf(cancelled), ['Manca', 'red'])

  const today = day()
  assert.deepEqual(await sent(page, 'crm_member_search'), [{ text: '', includeArchived: false, today, compact: true, columns: true }])
  // Typed on the page's clock, a key every 30 ms of its time however busy the machine: no search
  // while typing, one for the whole text once the typing has paused.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000))
  const search = page.locator('[data-testid="members-search"]')
  for (const key of 'ross') {
    await search.press(key)
    await page.clock.runFor(30)
  }
  assert.deepEqual(await sent(page, 'crm_member_search'), [{ text: '', includeArchived: false, today, compact: true, columns: true }])
  await page.clock.runFor(1000)
  await page.clock.resume()
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="member-row"]').length === 1, null, {
    timeout: 30_000,
  })
  assert.deepEqual(await sent(page, 'crm_member_search'), [
    { text: '', includeArchived: false, today, compact: true, columns: true },
    { text: 'ross', includeArchived: false, today, compact: true, columns: true },
  ])
  assert.equal(await page.textContent('[data-testid="member-count"]'), '1')
})

test('member page: unknown id, creation, archived member, missing athlete, check-in card', async ({ bridge, context, open }) => {
  const page = await openRecorded(context, open, '#/crm/iscritti/999999')
  await toastShown(page, 'Iscritto non trovato.')
  assert.equal(await page.locator('[data-testid="member-header"]').count(), 0)

  // Creating replaces the route: going back leaves the empty form behind.
  await page.evaluate(() => (location.hash = '#/crm/iscritti'))
  await page.waitForSelector('[data-page="MembersView"]')
  await page.click('[data-testid="members-new"]')
  await page.fill('[name="firstName"]', 'Nuova')
  await page.fill('[name="lastName"]', 'Iscritta')
  await page.click('[data-testid="member-save"]')
  await page.waitForFunction(() => /^#\/crm\/iscritti\/\d+$/.test(location.hash))
  await page.waitForSelector('[data-testid="member-header"]')
  assert.equal(await page.textContent('[data-testid="member-name"]'), 'Iscritta Nuova')
  await page.goBack()
  await page.waitForFunction(() => location.hash === '#/crm/iscritti')

  const archived = await addMember(bridge, 'Ada', 'Archivio')
  await crm(bridge, 'crm_member_archive', { id: archived.id, today: day() })
  await page.evaluate((id) => (location.hash = `#/crm/iscritti/${id}`), archived.id)
  await page.waitForSelector('[data-testid="member-archived"]')
  assert.equal((await page.innerText('[data-testid="member-archived"]')).trim(), 'Archiviato')
  assert.equal(await page.locator('[data-testid="member-sell"]').count(), 0)
  assert.equal(await page.locator('text=Vendi abbonamento').count(), 0)
  const rail = await page.$eval('[data-testid="member-header"]', (el) => getComputedStyle(el).getPropertyValue('--rail').trim())
  assert.equal(rail, '#64748b')

  const linked = await addMember(bridge, 'Lia', 'Legata', { athleteKey: 'e2e-no-such-athlete' })
  await page.evaluate((id) => (location.hash = `#/crm/iscritti/${id}`), linked.id)
  await page.waitForSelector('[data-testid="athlete-unlink"]')
  const store = await bridge.invoke('db_get', { store: 'athletes', key: 'e2e-no-such-athlete' })
  if (Object.prototype.hasOwnProperty.call(store, 'ok')) {
    await page.waitForFunction(() => document.querySelector('[data-testid="athlete-link"]')?.textContent.trim() !== '')
    assert.equal((await page.innerText('[data-testid="athlete-link"]')).trim(), "L'atleta collegato non esiste più.")
  } else {
    console.log('     (the core has no document store commands yet: athlete name not checked)')
  }

  // The check-in card: codes created when missing, the QR decodes to "qvb1:" + code, ten newest passes.
  const codes = await bridge.invoke('crm', { cmd: 'crm_member_checkin_get', args: { memberId: linked.id } })
  if (codes.error?.code === 'crm/unknown-command') {
    console.log('     (the core has no check-in commands yet: check-in card not checked)')
    return
  }
  const values = []
  for (let i = 0; i < 12; i++) {
    values.push(`(${linked.id}, '${day(-i)}T08:${String(i).padStart(2, '0')}:00', '${i % 2 ? 'out' : 'in'}', 'reception', '${day(-i)}T08:00:00Z')`)
  }
  sql(bridge, `INSERT INTO crm_visits (member_id, at, direction, source, created_at) VALUES ${values.join(', ')};`)
  // Away and back: a reload would be a first navigation, which an empty store sends to the import page.
  await page.evaluate(() => (location.hash = '#/crm/iscritti'))
  await page.waitForSelector('[data-page="MembersView"]')
  await page.evaluate((id) => (location.hash = `#/crm/iscritti/${id}`), linked.id)
  await page.waitForSelector('[data-testid="checkin-qr"]')
  assert.equal(await page.locator('[data-testid="checkin-pass"]').count(), 10)
  const stored = await crm(bridge, 'crm_member_checkin_get', { memberId: linked.id })
  const src = await page.getAttribute('[data-testid="checkin-qr"]', 'src')
  const { PNG } = require('pngjs')
  const jsQR = require('jsqr')
  const png = PNG.sync.read(Buffer.from(src.split(',')[1], 'base64'))
  assert.equal(jsQR(new Uint8ClampedArray(png.data), png.width, png.height)?.data, `qvb1:${stored.code}`)
  const [saved] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid="checkin-save"]')])
  assert.equal(saved.suggestedFilename(), 'qr-legata-lia.png')
  assert.ok(readFileSync(await saved.path()).equals(Buffer.from(src.split(',')[1], 'base64')))
})

test('plans: the fee keeps the other settings, a default plan, field limits, an unreadable price', async ({ bridge, context, open }) => {
  const stored = await crm(bridge, 'crm_settings_set', {
    settings: { enrollmentFeeCents: 0, checkinPinEnabled: false, checkinTabletEnabled: true, checkinAttendanceEnabled: false, checkinPort: 9000 },
    today: day(),
  })
  const page = await openRecorded(context, open, '#/crm/piani')
  await page.waitForSelector('[data-page="PlansView"]')
  await page.waitForFunction(() => !document.querySelector('[data-testid="fee-save"]').disabled)
  await page.fill('[data-testid="fee-input"]', '25,00')
  await page.click('[data-testid="fee-save"]')
  await page.waitForFunction(() => window.__qvSent.some((s) => s.cmd === 'crm_settings_set'))
  const [setArgs] = await sent(page, 'crm_settings_set')
  assert.deepEqual(setArgs.settings, { ...stored, enrollmentFeeCents: 2500 })
  await toastShown(page, 'Salvato')
  const after = await crm(bridge, 'crm_settings_get')
  assert.deepEqual(after, { ...stored, enrollmentFeeCents: 2500 })

  await page.click('[data-testid="plans-new"]')
  await page.fill('[data-testid="plan-name"]', 'Base')
  await page.click('[data-testid="plan-save"]')
  await page.waitForSelector('[data-testid="plan-editor"]', { state: 'detached' })
  const plans = await crm(bridge, 'crm_plan_list')
  const base = plans.find((p) => p.name === 'Base')
  assert.deepEqual(
    { durationN: base.durationN, durationUnit: base.durationUnit, active: base.active, rules: base.rules, priceCents: base.priceCents },
    { durationN: 1, durationUnit: 'month', active: true, rules: {}, priceCents: 0 },
  )

  await page.click('[data-testid="plans-new"]')
  await page.fill('[data-testid="plan-name"]', 'Carnet')
  await page.click('[data-testid="plan-kind-entries"]')
  for (const n of ['0', '1000', '2.5']) {
    await page.fill('[data-testid="plan-entries"]', n)
    await page.click('[data-testid="plan-save"]')
    assert.equal(await page.$eval('[data-testid="plan-entries"]', (el) => el.validity.valid), false, n)
  }
  await page.waitForTimeout(200)
  assert.equal((await sent(page, 'crm_plan_create')).length, 1)

  await page.click('[data-testid="plan-kind-duration"]')
  await page.fill('[data-testid="plan-price"]', 'abc')
  assert.equal(
    (await page.textContent('[data-testid="plan-price-problem"]')).trim(),
    'Il prezzo non è un importo valido: scrivi ad esempio 45,00.',
  )
  assert.equal(await page.isDisabled('[data-testid="plan-save"]'), true)
  assert.equal(await page.inputValue('[data-testid="plan-price"]'), 'abc')
})

test('amounts: a negative one, with any minus sign, says which field and why beside it before the click', async ({ bridge, context, open }) => {
  await crm(bridge, 'crm_plan_create', { input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null } })
  const anna = await addMember(bridge, 'Anna', 'Rossi')
  const MINUS = ['-5', '\u22125', '\u20135', '--5']
  /** Each minus form typed into `field`: the text beside it, and the button off. */
  async function refused(page, field, problem, text, button) {
    for (const typed of MINUS) {
      await page.fill(field, typed)
      assert.equal((await page.textContent(problem)).trim(), text, typed)
      assert.equal(await page.getAttribute(field, 'aria-invalid'), 'true', typed)
      assert.equal(await page.isDisabled(button), true, typed)
    }
  }

  const page = await openRecorded(context, open, '#/crm/piani')
  await page.waitForFunction(() => document.querySelector('[data-testid="fee-save"]')?.disabled === false)
  await refused(page, '[data-testid="fee-input"]', '[data-testid="fee-input-problem"]', "La quota d'iscrizione non può essere negativa.", '[data-testid="fee-save"]')
  await page.click('[data-testid="plans-new"]')
  await page.fill('[data-testid="plan-name"]', 'Trimestrale')
  await refused(page, '[data-testid="plan-price"]', '[data-testid="plan-price-problem"]', 'Il prezzo non può essere negativo.', '[data-testid="plan-save"]')

  // A first sale's fee, then a cancellation's refund, in the member's dialogs.
  await page.evaluate((id) => (location.hash = `#/crm/iscritti/${id}`), anna.id)
  await page.click('[data-testid="member-sell"]')
  await refused(page, '[data-testid="sub-fee"]', '[data-testid="sub-fee-problem"]', "La quota d'iscrizione non può essere negativa.", '[data-testid="sub-confirm"]')
  await page.fill('[data-testid="sub-fee"]', '0')
  await page.click('[data-testid="sub-confirm"]')
  await page.click('[data-testid="subscription-card"] [data-action="cancel"]')
  await refused(page, '[data-testid="sub-refund"]', '[data-testid="sub-refund-problem"]', 'Il rimborso non può essere negativo.', '[data-testid="sub-confirm"]')
  await page.fill('[data-testid="sub-refund"]', '10')
  await page.click('[data-testid="sub-confirm"]')
  await page.waitForSelector('[data-testid="subscription-dialog"]', { state: 'detached' })

  // Nothing refused was sent; what was confirmed was.
  assert.deepEqual(await sent(page, 'crm_settings_set'), [])
  assert.deepEqual(await sent(page, 'crm_plan_create'), [])
  assert.deepEqual((await sent(page, 'crm_subscription_sell')).map((a) => a.input.enrollmentFeeCents), [0])
  assert.deepEqual((await sent(page, 'crm_subscription_cancel')).map((a) => a.refundCents), [1000])
})

test('a member row\'s tooltip shows on a resting pointer and is gone once the row opens the member page', async ({ bridge, context, open }) => {
  const long = await addMember(bridge, 'Maria Vittoria Benedetta', 'Della Gherardesca Lanfranchi')
  const page = await openRecorded(context, open, '#/crm/iscritti')
  const name = page.locator('[data-testid="members-table"] a span[data-tip]').first()
  await name.waitFor()
  await name.hover()
  const tip = page.locator('[role="tooltip"]')
  await tip.waitFor({ state: 'visible' })
  assert.equal(await tip.textContent(), 'Della Gherardesca Lanfranchi Maria Vittoria Benedetta')
  // The pointer stays where it was: nothing moves it after the click.
  await name.click()
  await page.waitForFunction((id) => location.hash === `#/crm/iscritti/${id}`, long.id)
  await page.waitForSelector('[data-testid="member-header"]')
  assert.equal(await tip.isVisible(), false)
})
