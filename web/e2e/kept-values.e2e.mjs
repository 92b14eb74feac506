// Values an earlier version left without a meaning (its restore took any text; another program may
// write any type), through the real page against the real core: every form that shows such a
// value shows its stored text, holds no save for it and sends it back to be kept, so saving another
// field never changes it; the rows whose days cannot be read are where their member's page, list
// and desk look for them, to be corrected or deleted.
import assert from 'node:assert/strict'
import { addMember, crm, day, openRecorded, sent, sql } from './crm-lib.mjs'
import { test, toastShown } from './harness.mjs'


/** One column of one row as the core's database holds it (quote(): a BLOB as X'..'). */
async function column(bridge, table, col, id) {
  const { tables } = await crm(bridge, 'crm_export', {})
  return tables[table].find((r) => r.id === id)?.[col]
}

test('member form: a birth date and a sex stored without a meaning are shown as stored and kept while another field is saved', async ({ bridge, context, open }) => {
  const m = await addMember(bridge, 'Bruno', 'Bianchi', { notes: 'note' })
  sql(bridge, `PRAGMA ignore_check_constraints = ON; UPDATE members SET birth_date = '1980-02-30', sex = 'Q' WHERE id = ${m.id};`)
  const page = await openRecorded(context, open, `#/crm/iscritti/${m.id}`)
  await page.waitForSelector('[data-testid="member-personal"]')
  const personal = await page.innerText('[data-testid="member-personal"]')
  assert.ok(personal.includes('«1980-02-30» (non leggibile)'), personal)
  assert.ok(personal.includes('«Q» (non leggibile)'), personal)

  await page.click('[data-testid="member-edit"]')
  const card = page.locator('[data-testid="member-edit-card"]')
  const field = card.locator('[name="birthDate"]')
  await field.waitFor()
  assert.equal(await field.inputValue(), '1980-02-30')
  assert.equal(await card.locator('[data-testid="date-problem"]').count(), 0)
  assert.equal(await card.locator('[name="sex"]').inputValue(), 'Q')
  await card.locator('[name="notes"]').fill('altre note')
  assert.equal(await card.locator('[data-testid="member-save"]').isDisabled(), false)
  await card.locator('[data-testid="member-save"]').click()
  await toastShown(page, 'Iscritto salvato')
  assert.deepEqual((await sent(page, 'crm_member_update')).map((u) => u.keep), [['birthDate', 'sex']])
  const { tables } = await crm(bridge, 'crm_export', {})
  const row = tables.members.find((r) => r.id === m.id)
  assert.deepEqual([row.birth_date, row.sex, row.notes], ['1980-02-30', 'Q', 'altre note'])
})

test('member page, list and desk: a membership whose start cannot be read is shown, counted and corrected; a certificate likewise', async ({ bridge, context, open }) => {
  const plan = await crm(bridge, 'crm_plan_create', {
    input: { name: 'Annuale', priceCents: 123450, durationN: 12, durationUnit: 'month', active: true, entries: null },
  })
  const m = await addMember(bridge, 'Carla', 'Verdi')
  const sold = await crm(bridge, 'crm_subscription_sell', { input: { memberId: m.id, planId: plan.id, startDate: day(-10) }, today: day() })
  const cert = await crm(bridge, 'crm_certificate_add', { memberId: m.id, input: { kind: 'agonistico', expiresOn: day(300) } })
  sql(
    bridge,
    `UPDATE subscriptions SET start_date = '2026-13-01' WHERE id = ${sold.id};
     UPDATE medical_certificates SET expires_on = '2027-02-30' WHERE id = ${cert.id};`,
  )

  // The list: not "no subscription", among those to correct.
  const page = await openRecorded(context, open, '#/crm/iscritti')
  const row = page.locator(`[data-testid="member-row"][data-member="${m.id}"]`)
  await row.waitFor()
  assert.equal((await row.locator('[data-testid="member-unreadable"]').innerText()).trim(), 'Date illeggibili')
  await page.click('[data-filter="none"]')
  assert.equal(await row.count(), 0)
  await page.click('[data-filter="unreadable"]')
  await row.waitFor()

  // The desk: the warning says why, as the page shows it.
  const codes = await crm(bridge, 'crm_member_checkin_codes', { memberId: m.id })
  await page.evaluate(() => (location.hash = '#/crm/ingressi'))
  await page.fill('[data-testid="desk-field"]', `qvb1:${codes.code}`)
  await page.press('[data-testid="desk-field"]', 'Enter')
  await page.waitForSelector('[data-testid="banner-warning"]')
  assert.deepEqual((await page.locator('[data-testid="banner-warning"]').allInnerTexts()).map((s) => s.trim()), [
    "Abbonamento con date illeggibili: correggile nella scheda dell'iscritto.",
    "Certificato con scadenza illeggibile: correggila nella scheda dell'iscritto.",
  ])

  // The member page: the membership and the certificate as stored, corrected there.
  await page.evaluate((id) => (location.hash = `#/crm/iscritti/${id}`), m.id)
  const card = page.locator(`[data-testid="unreadable-subscription"][data-sub="${sold.id}"]`)
  await card.waitFor()
  assert.ok((await page.innerText('[data-testid="summary-current"]')).includes('Date illeggibili'))
  assert.ok((await card.innerText()).includes('2026-13-01'))
  assert.ok((await card.innerText()).includes('1.234,50'), await card.innerText())
  assert.equal((await page.innerText('[data-testid="summary-certificate"]')).trim(), '«2027-02-30» (non leggibile)')
  await card.locator('[data-action="correct"]').click()
  await card.locator('[data-testid="unreadable-start"]').fill(day(-10).split('-').reverse().join('/'))
  await card.locator('[data-testid="unreadable-save"]').click()
  await page.waitForSelector(`[data-testid="subscription-card"][data-sub="${sold.id}"]`)
  assert.equal(await page.locator('[data-testid="unreadable-subscription"]').count(), 0)
  assert.deepEqual((await sent(page, 'crm_subscription_correct')).map((c) => c.input), [{ startDate: day(-10) }])

  await page.click('[data-testid="certificate-correct"]')
  assert.equal(await page.inputValue('[data-testid="certificate-fix-expiry"]'), '2027-02-30')
  await page.fill('[data-testid="certificate-fix-expiry"]', '28/02/2027')
  await page.click('[data-testid="certificate-fix-save"]')
  await page.waitForSelector('[data-testid="certificate-line"]')
  assert.equal(await column(bridge, 'medical_certificates', 'expires_on', cert.id), '2027-02-28')
  assert.equal(await column(bridge, 'subscriptions', 'start_date', sold.id), day(-10))
})

test('plan and room forms: numbers stored without a meaning are shown as stored and kept while another field is saved', async ({ bridge, context, open }) => {
  const plan = await crm(bridge, 'crm_plan_create', {
    input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null },
  })
  const room = await crm(bridge, 'crm_room_create', { input: { name: 'Sala', capacity: 20, color: null, archived: false } })
  sql(bridge, `UPDATE plans SET duration_n = 'un mese' WHERE id = ${plan.id}; UPDATE crm_rooms SET capacity = X'3230' WHERE id = ${room.id};`)

  const page = await openRecorded(context, open, '#/crm/piani')
  await page.click(`[data-testid="plan-row"][data-plan="${plan.id}"]`)
  await page.waitForSelector('[data-testid="plan-editor"]')
  assert.equal(await page.inputValue('[data-testid="plan-duration"]'), 'un mese')
  await page.fill('[data-testid="plan-name"]', 'Mensile nuovo')
  assert.equal(await page.isDisabled('[data-testid="plan-save"]'), false)
  await page.click('[data-testid="plan-save"]')
  await page.waitForSelector('[data-testid="plan-editor"]', { state: 'detached' })
  assert.deepEqual([await column(bridge, 'plans', 'name', plan.id), await column(bridge, 'plans', 'duration_n', plan.id)], ['Mensile nuovo', 'un mese'])

  // A BLOB another program wrote: shown as its literal, kept while the name changes.
  await page.evaluate(() => (location.hash = '#/crm/sale'))
  const rooms = page.locator('[data-list="rooms"]')
  await rooms.locator(`[data-testid="catalog-row"][data-row="${room.id}"] [data-testid="catalog-name"]`).click()
  await rooms.locator('[data-testid="catalog-form"]').waitFor()
  assert.equal(await rooms.locator('[data-testid="catalog-field-capacity"]').inputValue(), "X'3230'")
  await rooms.locator('[data-testid="catalog-field-name"]').fill('Sala grande')
  await rooms.locator('[data-testid="catalog-save"]').click()
  await toastShown(page, 'Salvato.')
  assert.deepEqual((await sent(page, 'crm_room_update')).map((u) => u.keep), [['capacity']])
  // The export writes the BLOB as its literal (which its restore refuses by name).
  assert.equal(await column(bridge, 'crm_rooms', 'capacity', room.id), "X'3230'")
  assert.equal(await column(bridge, 'crm_rooms', 'name', room.id), 'Sala grande')
})
