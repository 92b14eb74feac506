// The agenda screen and the event dialog in Chromium against the real core: a weekly lesson created
// from the grid (its colour control showing the colour it is drawn in), bookings counted on its
// chips, one occurrence moved and one deleted with its bookings, and quick period changes that
// leave only the last period on screen; lessons at one hour side by side in the week and a long
// course name in the month, at the smallest and a large window.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { lessonChipFaults } from './agenda-chips.mjs'
import { addMember, crm, day, dbFile } from './crm-lib.mjs'
import { test, toastShown } from './harness.mjs'

const pad = (x) => String(x).padStart(2, '0')
const iso = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`

/** `start` plus n days (local calendar; noon keeps daylight changes out). */
function plus(start, n) {
  const d = new Date(`${start}T12:00:00`)
  d.setDate(d.getDate() + n)
  return iso(d)
}

/** The first Monday at least a week ahead. */
function mondayAhead() {
  const d = new Date()
  d.setHours(12)
  d.setDate(d.getDate() + 7)
  while (d.getDay() !== 1) d.setDate(d.getDate() + 1)
  return iso(d)
}

const italianDate = (isoDay) => isoDay.split('-').reverse().join('/')

function sqlRows(bridge, text) {
  return execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 5000', dbFile(bridge)], { input: `${text}\n` }).toString().trim()
}

function italian() {
  // Also runs in about:blank, which has no storage.
  try {
    localStorage.setItem('qv-locale', 'it')
  } catch {}
}

/** The agenda's week of `d`, reached after the start-up navigation (which may go to the import page). */
async function weekOf(page, d) {
  await page.waitForSelector('[data-testid="app-shell"]')
  await page.evaluate((x) => (location.hash = `#/crm/agenda?view=week&date=${x}`), d)
  await page.waitForSelector('[data-page="AgendaView"] [data-testid="agenda-day"]')
}

const column = (d) => `[data-testid="agenda-day-column"][data-day="${d}"]`
const chipsOn = (page, d) => page.locator(`${column(d)} [data-testid="agenda-chip"]`)

test('agenda: weekly lesson from the grid, bookings, a moved and a deleted occurrence, quick weeks', async ({
  bridge,
  context,
  open,
  pageErrors,
}) => {
  await crm(bridge, 'crm_course_create', {
    input: {
      name: 'Pilates',
      description: '',
      color: null,
      defaultCapacity: 12,
      defaultDurationMin: 60,
      defaultRoomId: null,
      defaultInstructorId: null,
      archived: false,
    },
  })
  const D = mondayAhead()

  await context.addInitScript(italian)
  const page = await open('/')
  await weekOf(page, D)

  // New weekly lesson on Monday 18:00, Mondays and Thursdays, ten times.
  const messages = []
  page.on('console', (m) => ['warning', 'error'].includes(m.type()) && messages.push(m.text()))
  await page.click(`${column(D)} [data-hour="18"]`)
  const dialog = page.locator('[data-testid="event-dialog"]')
  await dialog.waitFor()
  // No colour of its own: the control shows the one the item is drawn in, with no console message.
  assert.equal(await page.inputValue('[data-testid="event-color"]'), '#94a3b8')
  await page.selectOption('[data-testid="event-kind"]', { label: 'Lezione' })
  await page.selectOption('[data-testid="event-course"]', { label: 'Pilates' })
  assert.equal(await page.inputValue('[data-testid="event-color"]'), '#fb923c')
  assert.deepEqual(messages, [])
  await page.selectOption('[data-testid="event-freq"]', { label: 'Ogni settimana' })
  assert.equal(await page.getAttribute('[data-testid="event-weekday-MO"]', 'aria-pressed'), 'true')
  await page.click('[data-testid="event-weekday-TH"]')
  await page.click('[data-testid="event-ends-count"]')
  await page.fill('[data-testid="event-count"]', '10')
  await page.fill('[data-testid="event-duration"]', '')
  await page.click('[data-testid="event-save"]')
  await page.waitForFunction(() => document.querySelector('[data-testid="event-error"]')?.textContent.includes('Alcuni dati non sono validi.'))
  assert.equal(await page.inputValue('[data-testid="event-title"]'), 'Pilates')

  await page.fill('[data-testid="event-duration"]', '60')
  await page.click('[data-testid="event-save"]')
  await toastShown(page, 'Evento salvato')
  await dialog.waitFor({ state: 'detached' })
  for (const d of [D, plus(D, 3)]) {
    await chipsOn(page, d).first().waitFor()
    assert.equal(await chipsOn(page, d).locator('[data-testid="agenda-chip-occupancy"]').innerText(), '0/12')
  }

  // Two members booked on Thursday (forced past the warnings) show after a reload.
  const items = await crm(bridge, 'crm_agenda_range', { from: D, to: plus(D, 6), today: day() })
  const thursday = items.find((i) => i.kind === 'lesson' && i.date === plus(D, 3))
  for (const [first, last] of [
    ['Anna', 'Rossi'],
    ['Bruno', 'Verdi'],
  ]) {
    const m = await addMember(bridge, first, last)
    await crm(bridge, 'crm_booking_create', {
      seriesId: thursday.seriesId,
      occurrenceDate: thursday.occurrenceDate,
      memberId: m.id,
      force: true,
      today: day(),
    })
  }
  await page.reload()
  await weekOf(page, D)
  await page.waitForFunction(
    (sel) => document.querySelector(sel)?.textContent === '2/12',
    `${column(plus(D, 3))} [data-testid="agenda-chip-occupancy"]`,
  )

  // Next week's Monday moves alone to Tuesday 19:00.
  await page.click('[data-testid="agenda-next"]')
  await chipsOn(page, plus(D, 7)).first().waitFor()
  await chipsOn(page, plus(D, 7)).first().click()
  await page.getByRole('button', { name: 'Modifica lezione' }).click()
  await page.waitForSelector('[data-testid="event-scope"]')
  assert.equal(await page.getAttribute('[data-testid="event-scope-one"]', 'aria-checked'), 'true')
  await page.click('[data-testid="event-scope-confirm"]')
  await page.waitForSelector('[data-testid="event-form"]')
  assert.equal(await page.locator('[data-testid="event-freq"]').count(), 0)
  await page.fill('[data-testid="event-date"]', italianDate(plus(D, 8)))
  await page.fill('[data-testid="event-time"]', '19:00')
  await page.click('[data-testid="event-save"]')
  await toastShown(page, 'Evento salvato')
  await chipsOn(page, plus(D, 8)).first().waitFor()
  assert.equal(await chipsOn(page, plus(D, 7)).count(), 0)
  assert.match(await chipsOn(page, plus(D, 8)).first().innerText(), /19:00/)

  // Back to the first week: Thursday's lesson deleted alone, its two bookings cancelled.
  await page.click('[data-testid="agenda-prev"]')
  await chipsOn(page, plus(D, 3)).first().waitFor()
  await chipsOn(page, plus(D, 3)).first().click()
  await page.getByRole('button', { name: 'Modifica lezione' }).click()
  await page.click('[data-testid="event-scope-confirm"]')
  await page.click('[data-testid="event-delete"]')
  await page.waitForFunction(() => document.querySelector('[data-testid="event-warnings"]')?.textContent.includes('2 prenotazioni verranno disdette.'))
  assert.equal((await page.innerText('[data-testid="event-delete"]')).trim(), 'Conferma')
  await page.click('[data-testid="event-delete"]')
  await toastShown(page, 'Evento eliminato')
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 0, `${column(plus(D, 3))} [data-testid="agenda-chip"]`)
  assert.equal(await chipsOn(page, D).count(), 1)
  assert.equal(sqlRows(bridge, `SELECT group_concat(status) FROM crm_bookings;`), 'cancelled,cancelled')

  // Four quick "Avanti": only the fifth week shows, with its two lessons.
  for (let i = 0; i < 4; i++) await page.click('[data-testid="agenda-next"]')
  const last = plus(D, 28)
  await page.waitForFunction((d) => location.hash.includes(`date=${d}`), last)
  await page.waitForFunction(
    ([a, b]) => {
      const keys = [...document.querySelectorAll('[data-testid="agenda-day-column"] [data-testid="agenda-chip"]')].map(
        (c) => c.closest('[data-testid="agenda-day-column"]').getAttribute('data-day'),
      )
      return keys.length === 2 && keys.includes(a) && keys.includes(b)
    },
    [last, plus(D, 31)],
  )
  await page.waitForTimeout(300)
  assert.equal(await page.locator('[data-testid="agenda-day-column"] [data-testid="agenda-chip"]').count(), 2)
  assert.deepEqual(pageErrors, [])
})

test('agenda: lessons at one hour keep their names and times side by side, a long name its month count', async ({ bridge, context, open }) => {
  const course = (name, minutes) =>
    crm(bridge, 'crm_course_create', {
      input: { name, description: '', color: null, defaultCapacity: 12, defaultDurationMin: minutes, defaultRoomId: null, defaultInstructorId: null, archived: false },
    })
  const room = await crm(bridge, 'crm_room_create', { input: { name: 'Studio B', capacity: 20, color: '#a78bfa', archived: false } })
  const D = mondayAhead()
  const lesson = async (c, minutes, date) =>
    crm(bridge, 'crm_series_create', {
      input: { kind: 'lesson', title: c.name, startDate: date, allDay: false, startTime: '18:30', durationMin: minutes, freq: 'none', courseId: c.id, roomId: room.id, instructorId: null, capacity: 12 },
    })
  const yoga = await course('Yoga', 60)
  const spinning = await course('Spinning', 45)
  const gentle = await course('Yoga dolce per principianti', 60)
  // Monday two at 18:30, Tuesday the long name beside Yoga, Wednesday three.
  await lesson(yoga, 60, D)
  await lesson(spinning, 45, D)
  await lesson(yoga, 60, plus(D, 1))
  await lesson(gentle, 60, plus(D, 1))
  for (const c of [yoga, spinning, gentle]) await lesson(c, c === spinning ? 45 : 60, plus(D, 2))
  // The long name's places taken: ten of twelve ("10/12", the widest count).
  const [first] = (await crm(bridge, 'crm_agenda_range', { from: plus(D, 1), to: plus(D, 1), today: day() })).filter((i) => i.title === gentle.name)
  for (let i = 0; i < 10; i++) {
    const m = await addMember(bridge, 'Socio', `Numero ${i}`)
    await crm(bridge, 'crm_booking_create', { seriesId: first.seriesId, occurrenceDate: first.occurrenceDate, memberId: m.id, force: true, today: day() })
  }

  await context.addInitScript(italian)
  const page = await open('/')
  for (const size of [
    { width: 1024, height: 640 },
    { width: 1600, height: 1000 },
  ]) {
    await page.setViewportSize(size)
    // From the day view, whose grid the week then fills at the same size.
    await page.waitForSelector('[data-testid="app-shell"]')
    await page.evaluate((d) => (location.hash = `#/crm/agenda?view=day&date=${d}`), D)
    await page.waitForSelector('[data-testid="agenda-day"][data-days="1"]')
    await weekOf(page, D)
    await page.waitForFunction((d) => document.querySelectorAll(`[data-testid="agenda-day-column"][data-day="${d}"] [data-testid="agenda-chip"]`).length >= 1, plus(D, 2))
    // Three at one hour: three columns where a chip keeps its time, else two and a "+2".
    const cap = size.width >= 1600 ? 3 : 2
    await page.waitForFunction((cap) => document.querySelector('[data-testid="agenda-day"]')?.dataset.cap === String(cap), cap)
    const beside = await page.locator('[data-testid="agenda-box"][data-cols="2"], [data-testid="agenda-box"][data-cols="3"]').count()
    assert.equal(beside, cap === 3 ? 7 : 5, `${size.width}: boxes side by side`)
    assert.deepEqual(await page.evaluate(lessonChipFaults), [], `week at ${size.width}`)

    await page.evaluate((d) => (location.hash = `#/crm/agenda?view=month&date=${d}`), D)
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="agenda-month"] [data-testid="agenda-chip-occupancy"]').length >= 7)
    assert.deepEqual(await page.evaluate(lessonChipFaults), [], `month at ${size.width}`)
  }
})
