// What the forms save, in Chromium against the real core: only what was stored or what the person
// typed. A birth date typed otherwise than as a whole date is refused under its field and never
// stored as no date; a plan, a room, an instructor and a course whose texts are longer than their
// forms take (a restore, an earlier version) are opened whole, said too long, and nothing of them is
// cut; the thousands separator's menu always shows what the save stores.
import assert from 'node:assert/strict'
import { addMember, crm, openRecorded, sent, sql } from './crm-lib.mjs'
import { test, toastShown } from './harness.mjs'

const STORED = '1980-05-02'

// What is typed into the birth date of a member born on STORED (key by key, over the field's
// text), what the field then shows and says, and the birth date stored after Save (when Save can
// be pressed): null for no date. The rule: refused unless it is a whole date or nothing.
const BIRTH_TEXTS = [
  // typed, the field's text, the field's message (null: none), stored after
  ['31/02/1990', '31/02/1990', 'Questa data non esiste nel calendario.', STORED],
  ['02/05/198', '02/05/198', 'Data incompleta: scrivi giorno, mese e anno come gg/mm/aaaa.', STORED],
  ['2/5/80', '02/05/80', 'Data incompleta: scrivi giorno, mese e anno come gg/mm/aaaa.', STORED],
  ['02/13/1980', '02/13/1980', 'Questa data non esiste nel calendario.', STORED],
  ['ieri', 'ieri', 'Non è una data: scrivila come gg/mm/aaaa.', STORED],
  ['1980-05-02', '1980-05-02', null, STORED],
  ['1981-06-03', '1981-06-03', null, '1981-06-03'],
  ['02-05-1980', '02/05/1980', null, STORED],
  ['02.05.1980', '02/05/1980', null, STORED],
  ['2/5/1981', '02/05/1981', null, '1981-05-02'],
  ['03061981', '03/06/1981', null, '1981-06-03'],
  ['', '', null, null],
]

test('birth date: each text typed into the member form is stored as typed, or refused under the field and nothing stored', async ({ bridge, context, open }) => {
  const page = await openRecorded(context, open, '#/crm/iscritti')
  const field = page.locator('[data-testid="member-edit-card"] [name="birthDate"]')
  const save = page.locator('[data-testid="member-edit-card"] [data-testid="member-save"]')
  const problem = page.locator('[data-testid="member-edit-card"] [data-testid="date-problem"]')
  const seen = []
  for (const [typed, shown, message, after] of BIRTH_TEXTS) {
    const m = await addMember(bridge, 'Nascita', `Prova ${seen.length}`, { birthDate: STORED })
    await page.evaluate((id) => (location.hash = `#/crm/iscritti/${id}`), m.id)
    await page.waitForSelector(`[data-testid="member-header"]`)
    await page.click('[data-testid="member-edit"]')
    await field.waitFor()
    assert.equal(await field.inputValue(), '02/05/1980')
    await field.click()
    await field.press('Control+a')
    if (typed) await field.pressSequentially(typed)
    else await field.press('Delete')
    const row = { typed, shown: await field.inputValue(), message: (await problem.count()) ? (await problem.innerText()).trim() : null }
    row.saveDisabled = await save.isDisabled()
    if (!row.saveDisabled) {
      await save.click()
      await page.waitForSelector('[data-testid="member-edit-card"]', { state: 'detached' })
    } else {
      // Enter in the field does not save either.
      await field.press('Enter')
    }
    row.stored = (await crm(bridge, 'crm_member_get', { id: m.id })).birthDate
    row.updates = (await sent(page, 'crm_member_update')).filter((u) => u.id === m.id).length
    seen.push(row)
  }
  assert.deepEqual(
    seen,
    BIRTH_TEXTS.map(([typed, shown, message, after]) => ({
      typed,
      shown,
      message,
      saveDisabled: message !== null,
      stored: after,
      updates: message === null ? 1 : 0,
    })),
  )
})

test('birth date: a stored date the field cannot write is shown as it is and kept while another field is saved', async ({ bridge, context, open }) => {
  const m = await addMember(bridge, 'Data', 'Antica')
  sql(bridge, `UPDATE members SET birth_date = '2026-1-1' WHERE id = ${m.id};`)
  const page = await openRecorded(context, open, `#/crm/iscritti/${m.id}`)
  await page.waitForSelector('[data-testid="member-header"]')
  await page.click('[data-testid="member-edit"]')
  const field = page.locator('[data-testid="member-edit-card"] [name="birthDate"]')
  await field.waitFor()
  const before = (await crm(bridge, 'crm_member_get', { id: m.id })).birthDate
  // As the core reads it: the text as stored, or its date in the program's own form.
  assert.ok(before === '2026-1-1' || before === '2026-01-01', before)
  assert.equal(await field.inputValue(), before === '2026-1-1' ? '2026-1-1' : '01/01/2026')
  assert.equal(await page.locator('[data-testid="member-edit-card"] [data-testid="date-problem"]').count(), 0)
  await page.fill('[data-testid="member-edit-card"] [name="city"]', 'Bologna')
  await page.click('[data-testid="member-edit-card"] [data-testid="member-save"]')
  const updates = () => sent(page, 'crm_member_update')
  await page.waitForFunction(() => window.__qvSent.some((s) => s.cmd === 'crm_member_update'))
  // Sent back as it was read; whatever the core answers, the date is not replaced by none.
  assert.equal((await updates())[0].input.birthDate, before)
  await page.waitForFunction(
    () => !document.querySelector('[data-testid="member-edit-card"] [data-testid="member-save"]')?.disabled,
  )
  const after = (await crm(bridge, 'crm_member_get', { id: m.id })).birthDate
  assert.ok(after === '2026-1-1' || after === '2026-01-01', after)
})

/** Characters of a text (code points). */
const chars = (t) => [...(t ?? '')].length
/** `n` characters of `word` over and over, the last one a letter (the core measures a text trimmed). */
const long = (word, n) => {
  let out = ''
  while (chars(out) < n) out += word
  return [...out].slice(0, n - 1).join('') + 'x'
}

test('long texts: a plan, a room, an instructor and a course are opened whole on their pages and nothing of them is cut', async ({ bridge, context, open }) => {
  const plan = await crm(bridge, 'crm_plan_create', {
    input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null },
  })
  const room = await crm(bridge, 'crm_room_create', { input: { name: 'Sala', capacity: 20, color: null, archived: false } })
  const instructor = await crm(bridge, 'crm_instructor_create', { input: { name: 'Marco', phone: '333', color: null, archived: false } })
  const course = await crm(bridge, 'crm_course_create', {
    input: { name: 'Pilates', description: '', color: null, defaultCapacity: 12, defaultDurationMin: 60, defaultRoomId: null, defaultInstructorId: null, archived: false },
  })
  // What a restore or an earlier version leaves: texts past what the forms write.
  const planName = long('Abbonamento annuale è ', 5000)
  const instructorName = long('Marco Rossi è ', 3000)
  const phone = long('333 1234567 ', 500)
  const courseName = long('Ginnastica dolce è ', 3000)
  const description = long('Lezione per tutti è ', 20000)
  const roomName = long('Sala grande è ', 1000)
  sql(
    bridge,
    `UPDATE plans SET name = '${planName}' WHERE id = ${plan.id};
     UPDATE crm_rooms SET name = '${roomName}' WHERE id = ${room.id};
     UPDATE crm_instructors SET name = '${instructorName}', phone = '${phone}' WHERE id = ${instructor.id};
     UPDATE crm_courses SET name = '${courseName}', description = '${description}' WHERE id = ${course.id};`,
  )
  const lengths = async () => {
    const p = await crm(bridge, 'crm_plan_get', { id: plan.id })
    const r = await crm(bridge, 'crm_room_get', { id: room.id })
    const i = await crm(bridge, 'crm_instructor_get', { id: instructor.id })
    const c = await crm(bridge, 'crm_course_get', { id: course.id })
    return {
      plan: [chars(p.name), p.priceCents],
      room: [chars(r.name), r.capacity, r.archivedAt !== null],
      instructor: [chars(i.name), chars(i.phone), i.color],
      course: [chars(c.name), chars(c.description), c.defaultCapacity],
    }
  }
  const before = await lengths()
  assert.deepEqual(before, {
    plan: [5000, 4500],
    room: [1000, 20, false],
    instructor: [3000, 500, null],
    course: [3000, 20000, 12],
  })
  const tooLong = (n, max) => `Testo troppo lungo: ${n.toLocaleString('it')} caratteri, al massimo ${max.toLocaleString('it')}. Accorcialo per salvare.`
  const notes = (page) => page.locator('[data-testid="text-too-long"]').allInnerTexts().then((all) => all.map((t) => t.trim()))

  // The plan: its price changed, the name whole and too long, Save waits.
  const page = await openRecorded(context, open, '#/crm/piani')
  await page.click(`[data-testid="plan-row"][data-plan="${plan.id}"]`)
  await page.waitForSelector('[data-testid="plan-editor"]')
  assert.equal(chars(await page.inputValue('[data-testid="plan-name"]')), 5000)
  assert.deepEqual(await notes(page), [tooLong(5000, 200)])
  await page.fill('[data-testid="plan-price"]', '50,00')
  assert.equal(await page.isDisabled('[data-testid="plan-save"]'), true)
  await page.press('[data-testid="plan-price"]', 'Enter')

  // The course: its places changed; name and description whole and too long.
  await page.evaluate(() => (location.hash = '#/crm/corsi'))
  await page.click(`[data-testid="course-card"][data-course="${course.id}"] [data-testid="course-open"]`)
  await page.waitForSelector('[data-testid="course-form"]')
  assert.equal(chars(await page.inputValue('[data-testid="course-name"]')), 3000)
  assert.equal(chars(await page.inputValue('[data-testid="course-description"]')), 20000)
  assert.deepEqual(await notes(page), [tooLong(3000, 200), tooLong(20000, 10000)])
  await page.fill('[data-testid="course-capacity"]', '20')
  assert.equal(await page.isDisabled('[data-testid="course-save"]'), true)
  await page.click('[data-testid="course-cancel"]')
  // Archived from its card: refused as a whole, nothing sent.
  await page.click(`[data-testid="course-card"][data-course="${course.id}"] [data-testid="course-archive"]`)
  await toastShown(page, 'Un testo è più lungo di quanto si possa salvare: apri la scheda, accorcialo e riprova.')

  // The instructor: name and phone whole; the room archived from its row is refused too.
  await page.evaluate(() => (location.hash = '#/crm/sale'))
  const instructors = page.locator('[data-list="instructors"]')
  await instructors.locator(`[data-testid="catalog-row"][data-row="${instructor.id}"] [data-testid="catalog-name"]`).click()
  await instructors.locator('[data-testid="catalog-form"]').waitFor()
  assert.equal(chars(await instructors.locator('[data-testid="catalog-field-name"]').inputValue()), 3000)
  assert.equal(chars(await instructors.locator('[data-testid="catalog-field-phone"]').inputValue()), 500)
  assert.deepEqual(await notes(page), [tooLong(3000, 200), tooLong(500, 200)])
  await instructors.locator('[data-testid="catalog-field-color"]').fill('#112233')
  assert.equal(await instructors.locator('[data-testid="catalog-save"]').isDisabled(), true)
  const rooms = page.locator('[data-list="rooms"]')
  await rooms.locator(`[data-testid="catalog-row"][data-row="${room.id}"] [data-testid="catalog-archive"]`).click()
  await toastShown(page, 'Un testo è più lungo di quanto si possa salvare: apri la scheda, accorcialo e riprova.')

  assert.deepEqual((await sent(page, 'crm_plan_update')).length + (await sent(page, 'crm_course_update')).length, 0)
  assert.deepEqual((await sent(page, 'crm_instructor_update')).length + (await sent(page, 'crm_room_update')).length, 0)
  assert.deepEqual(await lengths(), before)

  // The room shortened on its form: what was typed is stored, capacity included.
  await rooms.locator(`[data-testid="catalog-row"][data-row="${room.id}"] [data-testid="catalog-name"]`).click()
  await rooms.locator('[data-testid="catalog-form"]').waitFor()
  assert.equal(chars(await rooms.locator('[data-testid="catalog-field-name"]').inputValue()), 1000)
  await rooms.locator('[data-testid="catalog-field-name"]').fill('Sala grande')
  await rooms.locator('[data-testid="catalog-field-capacity"]').fill('30')
  await rooms.locator('[data-testid="catalog-save"]').click()
  await toastShown(page, 'Salvato.')
  const r = await crm(bridge, 'crm_room_get', { id: room.id })
  assert.deepEqual([r.name, r.capacity], ['Sala grande', 30])
})

test('regional formats: after each choice the thousands menu shows the separator the save stores', async ({ context, open }) => {
  const page = await openRecorded(context, open, '#/settings')
  const menu = page.locator('[data-test="regional"] [data-test="thousands"]')
  await menu.waitFor()
  const state = () => menu.evaluate((s) => ({ index: s.selectedIndex, value: s.value }))
  const preview = () => page.innerText('[data-test="regional"] [data-test="preview"]').then((t) => t.split(': ')[1].split(' · ')[0])
  const seen = []
  for (const [field, value] of [['decimal', '.'], ['decimal', ','], ['thousands', "'"], ['decimal', '.'], ['thousands', ' '], ['decimal', ',']]) {
    await page.selectOption(`[data-test="regional"] [data-test="${field}"]`, value)
    seen.push([field, value, await state(), await preview()])
  }
  assert.deepEqual(seen, [
    ['decimal', '.', { index: 0, value: ',' }, '1,234.56 €'],
    ['decimal', ',', { index: 0, value: '.' }, '1.234,56 €'],
    ['thousands', "'", { index: 1, value: "'" }, "1'234,56 €"],
    ['decimal', '.', { index: 1, value: "'" }, "1'234.56 €"],
    ['thousands', ' ', { index: 2, value: ' ' }, '1 234.56 €'],
    ['decimal', ',', { index: 2, value: ' ' }, '1 234,56 €'],
  ])
  await page.selectOption('[data-test="regional"] [data-test="decimal"]', '.')
  await page.selectOption('[data-test="regional"] [data-test="thousands"]', ',')
  await page.selectOption('[data-test="regional"] [data-test="decimal"]', ',')
  assert.deepEqual(await state(), { index: 0, value: '.' })
  await page.click('[data-test="regional"] [data-test="save"]')
  await toastShown(page, 'Formati salvati.')
  const stored = await page.evaluate(async () => {
    const r = await window.__QV_INVOKE__('db_get', { store: 'meta', key: 'regional' })
    return r?.value ?? r
  })
  assert.equal(stored.thousandsSeparator, '.')
  assert.equal(stored.decimalSeparator, ',')
})
