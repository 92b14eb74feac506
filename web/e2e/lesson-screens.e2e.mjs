// The lesson panel (mounted on its own from a page bundle), the gym home, the courses screen and the
// rooms screen in Chromium against the real core. All data is made through `crm` calls; bookings of
// lessons already over are made with an earlier `today`.
import assert from 'node:assert/strict'
import { pageBundle } from './bundle.mjs'
import { addMember, crm, day, openRecorded, sent } from './crm-lib.mjs'
import { test, toastShown } from './harness.mjs'

/** A day as the Italian regional format writes it. */
const it = (iso) => iso.split('-').reverse().join('/')

/** Set-up helpers over one bridge. */
function gym(bridge) {
  const call = (cmd, args) => crm(bridge, cmd, args)
  let plans = null
  const plan = async (days) => {
    plans ??= new Map()
    if (!plans.has(days)) {
      plans.set(days, await call('crm_plan_create', { input: { name: `P${days}`, priceCents: 1000, durationN: days, durationUnit: 'day', active: true, entries: null } }))
    }
    return plans.get(days)
  }
  return {
    call,
    /** A member; `sub` days of membership from `from` (none when absent), a certificate up to `cert` days from today. */
    async member(lastName, firstName, { sub, from = day(), cert = 100, phone = null } = {}) {
      const m = await addMember(bridge, firstName, lastName, { phone })
      if (sub) await call('crm_subscription_sell', { input: { memberId: m.id, planId: (await plan(sub)).id, startDate: from }, today: day() })
      if (cert !== null) await call('crm_certificate_add', { memberId: m.id, input: { kind: 'non_agonistico', expiresOn: day(cert) } })
      return m
    },
    course: (name, more = {}) =>
      call('crm_course_create', {
        input: { name, description: '', color: null, defaultCapacity: 10, defaultDurationMin: 60, defaultRoomId: null, defaultInstructorId: null, archived: false, ...more },
      }),
    /** One single lesson of the course on that day. */
    lesson: (course, date, { startTime = '18:00', capacity = 10, roomId = null } = {}) =>
      call('crm_series_create', {
        input: { kind: 'lesson', title: course.name, startDate: date, allDay: false, startTime, durationMin: 60, freq: 'none', courseId: course.id, roomId, capacity },
      }),
    book: (series, date, member, { force = true, today = day() } = {}) =>
      call('crm_booking_create', { seriesId: series.id, occurrenceDate: date, memberId: member.id, force, today }),
  }
}

let panelScript = null

/** LessonPanel with the toast and confirmation hosts, mounted on its own: window.__qvPanel.mount(item). */
async function panelBundle() {
  panelScript ??= pageBundle(
    `import { createApp, h, ref } from 'vue'
import { i18n } from '@/i18n'
import LessonPanel from '@/gym/agenda/LessonPanel.vue'
import ToastHost from '@/components/ToastHost.vue'
import ConfirmHost from '@/components/ConfirmHost.vue'

export function mount(item) {
  i18n.global.locale.value = 'it'
  const el = document.createElement('div')
  el.id = 'qv-panel-test'
  document.body.appendChild(el)
  const events = []
  const open = ref(true)
  const app = createApp({
    render: () => [
      open.value
        ? h(LessonPanel, {
            item,
            onClose: () => { events.push('close'); open.value = false },
            onChanged: () => events.push('changed'),
            onEdit: (i) => events.push(['edit', i]),
          })
        : null,
      h(ToastHost),
      h(ConfirmHost),
    ],
  })
  app.use(i18n)
  app.mount(el)
  window.__qvPanelEvents = events
  window.__qvPanelUnmount = () => { app.unmount(); el.remove() }
}
`,
    '__qvPanel',
  )
  return panelScript
}

/** A page with the panel open on the lesson (series, date). */
async function openPanel(page, series, date) {
  if (!(await page.evaluate(() => !!window.__qvPanel))) await page.evaluate(await panelBundle())
  await page.evaluate(() => window.__qvPanelUnmount?.())
  await page.evaluate(([seriesId, occurrenceDate]) => window.__qvPanel.mount({ seriesId, occurrenceDate, kind: 'lesson' }), [series.id, date])
  await page.waitForSelector('#qv-panel-test [data-testid="lesson-header"]')
  return page.locator('#qv-panel-test [data-testid="lesson-panel"]')
}

async function pick(panel, text, member) {
  await panel.locator('[data-testid="booking-search"]').fill(text)
  await panel.locator(`[data-testid="search-result"][data-member="${member.id}"]`).click()
}

const names = (rows) => rows.locator('[data-testid="booking-name"]').allInnerTexts().then((a) => a.map((s) => s.trim()))

test('panel: a warning forced, a full class, the waiting list moving up, no-show marking today only', async ({ bridge, page }) => {
  const g = gym(bridge)
  const rossi = await g.member('Rossi', 'Anna') // valid certificate, no membership
  const bianchi = await g.member('Bianchi', 'Bea', { sub: 30 })
  const conti = await g.member('Conti', 'Carlo', { sub: 30 })
  const dini = await g.member('Dini', 'Dario', { sub: 30 })
  const pilates = await g.course('Pilates')
  const today = await g.lesson(pilates, day(), { capacity: 2 })

  const panel = await openPanel(page, today, day())
  assert.equal((await panel.locator('[data-testid="lesson-occupancy"]').innerText()).trim(), '0/2')
  await pick(panel, 'Rossi', rossi)
  await panel.locator('[data-testid="booking-warning"]').waitFor()
  assert.equal(
    (await panel.locator('[data-testid="booking-warning-text"]').innerText()).trim(),
    'Attenzione: Rossi Anna — nessun abbonamento attivo in quella data',
  )
  assert.equal(await panel.locator('[data-testid="booking-search"]').inputValue(), '')
  await panel.locator('[data-testid="booking-force"]').click()
  await toastShown(page, 'Prenotazione registrata.')
  await panel.locator('[data-testid="booked-row"] [data-testid="badge-forced"]').waitFor()
  assert.equal((await panel.locator('[data-testid="badge-forced"]').innerText()).trim(), 'Forzato')

  await pick(panel, 'Bianchi', bianchi)
  await page.waitForFunction(() => document.querySelector('[data-testid="lesson-occupancy"]').textContent.trim() === '2/2')
  await pick(panel, 'Conti', conti)
  await toastShown(page, "Lezione piena: in lista d'attesa.")
  await panel.locator('[data-testid="waiting-row"]').waitFor()
  await pick(panel, 'Dini', dini)
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="waiting-row"]').length === 2)
  const waiting = panel.locator('[data-testid="waiting-row"]')
  assert.deepEqual(await names(waiting), ['Conti Carlo', 'Dini Dario'])
  assert.deepEqual((await waiting.locator('[data-testid="waiting-position"]').allInnerTexts()).map((s) => s.trim()), ['1', '2'])
  assert.equal(await waiting.locator('[data-testid="booking-cancel"]').count(), 2)
  // Today's class: no-show marking is offered on every seat.
  assert.equal(await panel.locator('[data-testid="booked-row"] [data-testid="booking-no-show"]').count(), 2)

  // Cancelling a seat of the full class moves the first waiting member up, to be told.
  await panel.locator(`[data-testid="booked-row"]:has-text("Bianchi Bea") [data-testid="booking-cancel"]`).click()
  await toastShown(page, 'Prenotazione disdetta.')
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="waiting-row"]').length === 1)
  // The rows keep the core's order.
  const lesson = await g.call('crm_lesson_get', { seriesId: today.id, occurrenceDate: day(), today: day() })
  const order = lesson.bookings.filter((b) => b.status !== 'waiting').map((b) => b.memberName)
  assert.deepEqual(order.toSorted(), ['Conti Carlo', 'Rossi Anna'])
  assert.deepEqual(await names(panel.locator('[data-testid="booked-row"]')), order)
  assert.deepEqual(await names(panel.locator('[data-testid="waiting-row"]')), ['Dini Dario'])
  const contiRow = panel.locator('[data-testid="booked-row"]:has-text("Conti Carlo")')
  await contiRow.locator('[data-testid="booking-notified"]').click()
  await contiRow.locator('[data-testid="booking-notified"]').waitFor({ state: 'detached' })

  await panel.locator('[data-testid="booked-row"]:has-text("Rossi Anna") [data-testid="booking-no-show"]').click()
  await page.waitForSelector('[data-testid="booked-row"][data-status="no_show"]')
  assert.equal((await panel.locator('[data-status="no_show"] [data-testid="booking-no-show"]').innerText()).trim(), 'Presente')
  const events = await page.evaluate(() => window.__qvPanelEvents.filter((e) => e === 'changed').length)
  assert.equal(events, 7)

  // Tomorrow's class: no no-show marking.
  const tomorrow = await g.lesson(pilates, day(1))
  await g.book(tomorrow, day(1), bianchi)
  const next = await openPanel(page, tomorrow, day(1))
  await next.locator('[data-testid="booked-row"]').waitFor()
  assert.equal(await next.locator('[data-testid="booking-no-show"]').count(), 0)
  assert.equal(await next.locator('[data-testid="booking-cancel"]').count(), 1)

  // A click on the dimmed area closes.
  await page.mouse.click(5, 5)
  await page.waitForSelector('#qv-panel-test [data-testid="lesson-panel"]', { state: 'detached' })
  assert.ok((await page.evaluate(() => window.__qvPanelEvents)).includes('close'))
})

test('panel: a past class keeps marking and deletion only', async ({ bridge, page }) => {
  const g = gym(bridge)
  const a = await g.member('Alfa', 'Ada', { sub: 30, from: day(-5) })
  const b = await g.member('Beta', 'Bruno', { sub: 30, from: day(-5) })
  const yoga = await g.course('Yoga')
  const past = await g.lesson(yoga, day(-1))
  await g.book(past, day(-1), a, { today: day(-2) })
  await g.book(past, day(-1), b, { today: day(-2) })

  const panel = await openPanel(page, past, day(-1))
  assert.equal((await panel.locator('[data-testid="lesson-past"]').innerText()).trim(), 'Lezione passata')
  assert.equal(await panel.locator('[data-testid="booking-search"]').count(), 0)
  assert.equal(await panel.locator('[data-testid="copy-open"]').count(), 0)
  assert.equal(await panel.locator('[data-testid="booking-cancel"]').count(), 0)
  assert.equal(await panel.locator('[data-testid="booking-no-show"]').count(), 2)

  await panel.locator('[data-testid="booked-row"]:has-text("Alfa Ada") [data-testid="booking-remove"]').click()
  const confirm = page.locator('[data-testid="confirm-layer"]')
  await confirm.waitFor()
  assert.ok((await confirm.innerText()).includes('La prenotazione sparisce.'))
  await page.click('[data-testid="confirm-accept"]')
  await toastShown(page, 'Eliminato.')
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="booked-row"]').length === 1)
  assert.deepEqual(await names(panel.locator('[data-testid="booked-row"]')), ['Beta Bruno'])
})

test('panel: copy sources of the same course, a copy skipping warnings, then forced', async ({ bridge, page }) => {
  const g = gym(bridge)
  const x = await g.member('Xeno', 'Xavier', { sub: 90, from: day(-30) })
  // Two namesakes without a membership: the copy leaves both out, each with the line that tells them apart.
  const y = await g.member('Ypsilon', 'Yara', { from: day(-30), phone: '333 1111111' })
  const z = await g.member('Ypsilon', 'Yara', { from: day(-30), phone: '333 2222222' })
  const w = await g.member('Walter', 'Wanda', { sub: 90, from: day(-30) })
  const spin = await g.course('Spinning')
  const other = await g.course('Boxe')

  const target = await g.lesson(spin, day(1))
  const weekAgo = await g.lesson(spin, day(-7))
  for (const m of [x, y, z]) await g.book(weekAgo, day(-7), m, { today: day(-8) })
  const later = await g.lesson(spin, day(10), { startTime: '07:00' })
  await g.book(later, day(10), w)
  const tooOld = await g.lesson(spin, day(-60))
  await g.book(tooOld, day(-60), w, { today: day(-61) })
  await g.lesson(spin, day(-3)) // no bookings
  const boxe = await g.lesson(other, day(-2))
  await g.book(boxe, day(-2), w, { today: day(-3) })
  await g.book(target, day(1), w) // the target itself has bookings too

  const panel = await openPanel(page, target, day(1))
  await panel.locator('[data-testid="copy-open"]').click()
  await page.waitForSelector('[data-testid="copy-source"]')
  assert.deepEqual(await panel.locator('[data-testid="copy-source"]').evaluateAll((bs) => bs.map((b) => b.dataset.date)), [day(10), day(-7)])
  assert.ok((await panel.locator('[data-testid="copy-source"]').first().innerText()).startsWith(`${it(day(10))} 07:00`))

  await panel.locator(`[data-testid="copy-source"][data-date="${day(-7)}"]`).click()
  await panel.locator('[data-testid="copy-result"]').waitFor()
  assert.equal(await panel.locator('[data-testid="copy-sources"]').count(), 0)
  assert.equal((await panel.locator('[data-testid="copy-counts"]').innerText()).trim(), '1 prenotati, 0 in attesa.')
  await panel.locator('[data-testid="copy-skipped-detail"]').nth(1).waitFor()
  assert.deepEqual((await panel.locator('[data-testid="copy-needs-force"]').allInnerTexts()).map((s) => s.trim().split(/\s*\n\s*/)), [
    ['Ypsilon Yara — nessun abbonamento attivo in quella data', '333 1111111'],
    ['Ypsilon Yara — nessun abbonamento attivo in quella data', '333 2222222'],
  ])
  await panel.locator('[data-testid="copy-force"]').click()
  await page.waitForFunction(() => document.querySelector('[data-testid="copy-counts"]')?.textContent.trim() === '2 prenotati, 0 in attesa.')
  assert.equal((await panel.locator('[data-testid="copy-already"]').innerText()).trim(), 'Già prenotati: Xeno Xavier.')
  assert.equal(await panel.locator('[data-testid="copy-needs-force"]').count(), 0)
  assert.deepEqual(await names(panel.locator('[data-testid="booked-row"]')), ['Walter Wanda', 'Xeno Xavier', 'Ypsilon Yara', 'Ypsilon Yara'])
  assert.equal(await panel.locator('[data-testid="badge-forced"]').count(), 2)

  // A class whose course has no other class with members.
  const lonely = await g.lesson(await g.course('Zumba'), day(2))
  const empty = await openPanel(page, lonely, day(2))
  await empty.locator('[data-testid="copy-open"]').click()
  await page.waitForSelector('[data-testid="copy-empty"]')
  assert.equal(
    (await empty.locator('[data-testid="copy-empty"]').innerText()).trim(),
    'Nessuna lezione dello stesso corso con iscritti, nelle ultime 8 settimane e nelle prossime 2.',
  )
})

test('home: counters, buckets, and a promoted booking told', async ({ bridge, context, open }) => {
  const g = gym(bridge)
  await g.member('Oggi', 'Olga', { sub: 1 })
  await g.member('Sei', 'Sara', { sub: 7 })
  await g.member('Sette', 'Sandro', { sub: 8 })
  await g.member('Nocert', 'Nino', { sub: 90, cert: null })
  const e = await g.member('Emme', 'Elena', { cert: 2 })
  const f = await g.member('Effe', 'Fabio')
  const course = await g.course('Pilates')
  await g.lesson(course, day(), { startTime: '07:00' })
  const tomorrow = await g.lesson(course, day(1), { capacity: 1 })
  const seat = await g.book(tomorrow, day(1), e)
  await g.book(tomorrow, day(1), f)
  await g.call('crm_booking_cancel', { id: seat.id, today: day() })

  const agenda = await g.call('crm_agenda_range', { from: day(), to: day(), today: day() })
  const risk = await g.call('crm_report_at_risk', { today: day() })
  const page = await openRecorded(context, open, '#/crm')
  await page.waitForSelector('[data-page="CrmHomeView"][aria-busy="false"] [data-testid="todo-entry"]')
  const counters = Object.fromEntries(
    await page.locator('[data-testid="counter"]').evaluateAll((cs) => cs.map((c) => [c.dataset.counter, c.querySelector('[data-testid="counter-value"]').textContent.trim()])),
  )
  assert.deepEqual(counters, {
    active: '4',
    today: String(agenda.length),
    lessons: String(agenda.filter((i) => i.kind === 'lesson').length),
    subs: '3',
    certs: '1',
    risk: String(risk.length),
  })
  assert.equal(agenda.filter((i) => i.kind === 'lesson').length, 1)
  assert.equal(await page.getAttribute('[data-counter="risk"]', 'href'), '#/crm/report?tab=risk')
  const groups = await page.locator('[data-testid="todo-group"]').evaluateAll((gs) =>
    gs.map((gr) => [gr.dataset.bucket, [...gr.querySelectorAll('[data-testid="todo-name"]')].map((n) => n.textContent.trim())]),
  )
  assert.deepEqual(groups, [
    ['overdue', ['Nocert Nino']],
    ['today', ['Oggi Olga']],
    ['week', ['Emme Elena', 'Sei Sara']],
    ['month', ['Sette Sandro']],
  ])
  const calls = await page.evaluate(() => window.__qvSent.map((s) => s.args.today))
  assert.ok(calls.every((t) => t === day()))

  const block = page.locator('[data-testid="home-notify"]')
  assert.ok((await block.innerText()).includes("Da avvisare: saliti dalla lista d'attesa"))
  assert.ok((await block.locator('[data-testid="notify-row"]').innerText()).includes('Effe Fabio'))
  await block.locator('[data-testid="notify-done"]').click()
  await block.waitFor({ state: 'detached' })
  assert.equal((await sent(page, 'crm_bookings_to_notify')).length, 2)
  assert.deepEqual(await g.call('crm_bookings_to_notify', { today: day() }), [])
})

test('courses: defaults of a new course, archived kept, restore with an archived room, delete closes the form', async ({ bridge, context, open }) => {
  const g = gym(bridge)
  const room = await g.call('crm_room_create', { input: { name: 'Sala A', capacity: 20, color: null, archived: false } })
  const page = await openRecorded(context, open, '#/crm/corsi')
  await page.waitForSelector('[data-testid="courses-empty"]')
  await page.click('[data-testid="courses-new"]')
  assert.equal(await page.locator('[data-testid="courses-new"]').count(), 0)
  await page.fill('[data-testid="course-name"]', 'Pilates')
  await page.click('[data-testid="course-save"]')
  await toastShown(page, 'Corso salvato.')
  await page.waitForSelector('[data-testid="course-form"]', { state: 'detached' })
  const [created] = await sent(page, 'crm_course_create')
  assert.deepEqual(created.input, {
    name: 'Pilates',
    description: '',
    color: '#fb923c',
    defaultCapacity: 12,
    defaultDurationMin: 60,
    defaultRoomId: null,
    defaultInstructorId: null,
    archived: false,
  })
  await page.waitForSelector('[data-testid="course-card"]')
  assert.equal((await page.innerText('[data-testid="course-defaults"]')).trim(), '12 posti · 60′')
  assert.equal((await page.innerText('[data-testid="course-no-schedules"]')).trim(), 'Nessun orario in agenda.')

  // An archived course edited and saved stays archived.
  const old = await g.call('crm_course_create', {
    input: { name: 'Vecchio', description: 'd', color: '#123456', defaultCapacity: 8, defaultDurationMin: 45, defaultRoomId: room.id, defaultInstructorId: null, archived: true },
  })
  await page.evaluate(() => (location.hash = '#/crm/iscritti'))
  await page.waitForSelector('[data-page="MembersView"]')
  await page.evaluate(() => (location.hash = '#/crm/corsi'))
  await page.waitForSelector('[data-testid="course-card"]')
  assert.equal(await page.locator(`[data-course="${old.id}"]`).count(), 0)
  await page.check('[data-testid="courses-show-archived"]')
  await page.click(`[data-course="${old.id}"] [data-testid="course-open"]`)
  await page.fill('[data-testid="course-description"]', 'nuova')
  await page.click('[data-testid="course-save"]')
  await toastShown(page, 'Corso salvato.')
  const updates = await sent(page, 'crm_course_update')
  assert.equal(updates.at(-1).input.archived, true)
  let list = await g.call('crm_course_list', { includeArchived: true, today: day() })
  assert.ok(list.find((c) => c.id === old.id).archivedAt)

  // Restoring a course whose default room was archived since.
  await g.call('crm_room_update', { id: room.id, input: { name: 'Sala A', capacity: 20, color: null, archived: true } })
  await page.click(`[data-course="${old.id}"] [data-testid="course-archive"]`)
  await page.waitForFunction((id) => !document.querySelector(`[data-course="${id}"] .line-through`), old.id)
  list = await g.call('crm_course_list', { includeArchived: true, today: day() })
  const restored = list.find((c) => c.id === old.id)
  assert.equal(restored.archivedAt, null)
  assert.equal(restored.defaultRoomId, room.id)
  assert.deepEqual((await sent(page, 'crm_course_update')).at(-1), {
    id: old.id,
    input: { name: 'Vecchio', description: 'nuova', color: '#123456', defaultCapacity: 8, defaultDurationMin: 45, defaultRoomId: room.id, defaultInstructorId: null, archived: false },
  })

  // Editing it keeps the archived room, which is not offered.
  await page.click(`[data-course="${old.id}"] [data-testid="course-open"]`)
  // The form opens once the course is read whole.
  await page.waitForSelector('[data-testid="course-room"] option', { state: 'attached' })
  assert.equal(await page.locator(`[data-testid="course-room"] option`).count(), 1)
  await page.click('[data-testid="course-save"]')
  await page.waitForSelector('[data-testid="course-form"]', { state: 'detached' })
  assert.equal((await sent(page, 'crm_course_update')).at(-1).input.defaultRoomId, room.id)

  // Deleting the course open in the form closes it.
  await page.click(`[data-course="${old.id}"] [data-testid="course-open"]`)
  await page.click(`[data-course="${old.id}"] [data-testid="course-remove"]`)
  assert.ok((await page.innerText('[data-testid="confirm-layer"]')).includes('Il corso Vecchio sparisce'))
  await page.click('[data-testid="confirm-accept"]')
  await toastShown(page, 'Eliminato.')
  await page.waitForSelector('[data-testid="course-form"]', { state: 'detached' })
  await page.waitForSelector(`[data-course="${old.id}"]`, { state: 'detached' })

  // "Aggiungi orario": a weekly lesson of the course, today at 18:00, with the course's defaults.
  const yoga = await g.call('crm_course_create', {
    input: { name: 'Yoga', description: '', color: '#22d3ee', defaultCapacity: 7, defaultDurationMin: 75, defaultRoomId: null, defaultInstructorId: null, archived: false },
  })
  await page.evaluate(() => (location.hash = '#/crm/iscritti'))
  await page.waitForSelector('[data-page="MembersView"]')
  await page.evaluate(() => (location.hash = '#/crm/corsi'))
  await page.click(`[data-course="${yoga.id}"] [data-testid="course-add-schedule"]`)
  const dialog = page.locator('[data-testid="event-dialog"]')
  await dialog.waitFor()
  await page.waitForFunction(() => document.querySelector('[data-testid="event-title"]')?.value === 'Yoga')
  assert.equal(await dialog.locator('[data-testid="event-kind"]').inputValue(), 'lesson')
  assert.equal(await dialog.locator('[data-testid="event-freq"]').inputValue(), 'weekly')
  assert.equal(await dialog.locator('[data-testid="event-time"]').inputValue(), '18:00')
  assert.equal(await dialog.locator('[data-testid="event-duration"]').inputValue(), '75')
  assert.equal(await dialog.locator('[data-testid="event-capacity"]').inputValue(), '7')
  await dialog.locator('[data-testid="event-save"]').click()
  await toastShown(page, 'Evento salvato')
  await dialog.waitFor({ state: 'detached' })
  await page.waitForSelector(`[data-course="${yoga.id}"] [data-testid="course-schedule"]`)
  const [series] = (await g.call('crm_course_list', { includeArchived: false, today: day() })).find((c) => c.id === yoga.id).schedules
  assert.deepEqual([series.freq, series.startDate, series.startTime, series.durationMin, series.capacity], ['weekly', day(), '18:00', 75, 7])
})

test('rooms and instructors: no limit, no colour, archive, an empty name, no phone', async ({ bridge, context, open }) => {
  const page = await openRecorded(context, open, '#/crm/sale')
  const rooms = page.locator('[data-list="rooms"]')
  const instructors = page.locator('[data-list="instructors"]')
  await rooms.locator('[data-testid="catalog-empty"]').waitFor()
  assert.equal((await rooms.locator('[data-testid="catalog-empty"]').innerText()).trim(), 'Nessuna sala.')

  await rooms.locator('[data-testid="catalog-new"]').click()
  await rooms.locator('[data-testid="catalog-save"]').click()
  await toastShown(page, 'Alcuni dati non sono validi.')
  assert.equal(await rooms.locator('[data-testid="catalog-form"]').count(), 1)

  await rooms.locator('[data-testid="catalog-field-name"]').fill('Sala A')
  await rooms.locator('[data-testid="catalog-save"]').click()
  await rooms.locator('[data-testid="catalog-form"]').waitFor({ state: 'detached' })
  await toastShown(page, 'Salvato.')
  assert.deepEqual((await sent(page, 'crm_room_create')).at(-1), { input: { name: 'Sala A', capacity: null, color: null, archived: false } })
  const row = rooms.locator('[data-testid="catalog-row"]')
  await row.waitFor()
  assert.equal((await row.locator('[data-testid="catalog-detail"]').innerText()).trim(), 'Libera')
  assert.equal(await row.locator('[data-testid="catalog-dot"]').evaluate((d) => getComputedStyle(d).backgroundColor), 'rgb(148, 163, 184)')

  // Opened again, the room without colour shows the grey, and saving it keeps no colour.
  await row.locator('[data-testid="catalog-name"]').click()
  assert.equal(await rooms.locator('[data-testid="catalog-field-color"]').inputValue(), '#94a3b8')
  assert.equal(await rooms.locator('[data-testid="catalog-field-capacity"]').inputValue(), '')

  await rooms.locator('[data-testid="catalog-cancel"]').click()
  await row.locator('[data-testid="catalog-archive"]').click()
  await rooms.locator('[data-testid="catalog-empty"]').waitFor()
  await toastShown(page, 'Salvato.')
  await rooms.locator('[data-testid="catalog-show-archived"]').check()
  await row.waitFor()
  assert.equal((await row.locator('[data-testid="catalog-archive"]').innerText()).trim(), 'Ripristina')

  await instructors.locator('[data-testid="catalog-new"]').click()
  await instructors.locator('[data-testid="catalog-field-name"]').fill('Marco')
  await instructors.locator('[data-testid="catalog-save"]').click()
  await instructors.locator('[data-testid="catalog-row"]').waitFor()
  assert.deepEqual((await sent(page, 'crm_instructor_create')).at(-1), { input: { name: 'Marco', phone: '', color: null, archived: false } })
})
