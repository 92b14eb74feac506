// What a person at the desk and at the agenda sees in Chromium against the real core, on a small
// seeded gym, at 1600x1000 and 1024x640, in the dark and the light theme, in Italian and German:
// the desk refusing six digits that are nobody's PIN and telling three "Rossi Mario" apart, the
// member page, and a weekly lesson changed from one lesson on, whose warnings name the deleted and
// the moved lessons it keeps and the lessons left over capacity. Screenshots are saved under
// web/test-results/ (screens-<place>-<lang>-<theme>-<width>.png).
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { addMember, crm, day } from './crm-lib.mjs'
import { root, test } from './harness.mjs'

const outDir = join(root, 'web', 'test-results')

/** The next Monday at least a week away: its week holds every lesson of the test. */
function mondayAhead() {
  const d = new Date()
  d.setDate(d.getDate() + 7 + ((8 - d.getDay()) % 7))
  const p = (x) => String(x).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}
const plus = (iso, n) => {
  const d = new Date(`${iso}T12:00:00`)
  d.setDate(d.getDate() + n)
  const p = (x) => String(x).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

const settle = (page) => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))))

async function seed(bridge) {
  const rossi = []
  for (const [birthDate, phone] of [['1980-05-02', '333 1111111'], ['1991-11-23', null], [null, '347 2222222']]) {
    rossi.push(await addMember(bridge, 'Mario', 'Rossi', { birthDate, phone }))
  }
  const giulia = await addMember(bridge, 'Giulia', 'Romano', { phone: '333 0000001' })
  const course = await crm(bridge, 'crm_course_create', {
    input: { name: 'Spinning', description: '', color: null, defaultCapacity: 3, defaultDurationMin: 60, defaultRoomId: null, defaultInstructorId: null, archived: false },
  })
  const monday = mondayAhead()
  const spinning = await crm(bridge, 'crm_series_create', {
    input: { kind: 'lesson', title: 'Spinning', startDate: monday, allDay: false, startTime: '19:00', durationMin: 60, freq: 'weekly', byWeekday: ['MO', 'WE', 'FR'], courseId: course.id, capacity: 3 },
  })
  // Friday deleted, the next Monday moved to Tuesday at 07:30, three booked on the Wednesday.
  await crm(bridge, 'crm_series_delete', { id: spinning.id, scope: 'one', occurrenceDate: plus(monday, 4), today: day() })
  await crm(bridge, 'crm_series_update', {
    id: spinning.id,
    scope: 'one',
    occurrenceDate: plus(monday, 7),
    today: day(),
    input: { kind: 'lesson', title: 'Spinning', startDate: plus(monday, 8), allDay: false, startTime: '07:30', durationMin: 60, freq: 'weekly', byWeekday: ['MO', 'WE', 'FR'], courseId: course.id, capacity: 3 },
  })
  for (const m of [rossi[0], rossi[1], giulia])
    await crm(bridge, 'crm_booking_create', { seriesId: spinning.id, occurrenceDate: plus(monday, 2), memberId: m.id, force: true, today: day() })
  return { rossi, giulia, monday, spinning }
}

test(
  'desk, member page and a lesson changed from one lesson on, at two sizes, two themes, two languages',
  async ({ bridge, context, open }) => {
    const g = await seed(bridge)
    mkdirSync(outDir, { recursive: true })
    const shot = (page, place, lang, theme, width) =>
      page.screenshot({ path: join(outDir, `screens-${place}-${lang}-${theme}-${width}.png`) })
    await context.addInitScript(() => {
      if (location.protocol === 'about:') return
      const s = new URLSearchParams(location.search)
      localStorage.setItem('qv-locale', s.get('lang') ?? 'it')
    })
    for (const lang of ['it', 'de']) {
      for (const theme of ['dark', 'light']) {
        const page = await open(`/?lang=${lang}&theme=${theme}`)
        await page.waitForSelector('[data-testid="app-shell"]')
        // The theme as a person sets it, in the settings.
        await page.evaluate(() => (location.hash = '#/settings'))
        await page.click(`[data-test="theme-${theme}"]`)
        await page.waitForFunction((t) => document.documentElement.classList.contains(t), theme)
        for (const [width, height] of [
          [1600, 1000],
          [1024, 640],
        ]) {
          await page.setViewportSize({ width, height })
          const label = `${lang} ${theme} ${width}`

          // The desk: six digits nobody holds as a PIN register nobody.
          await page.evaluate(() => (location.hash = '#/crm/ingressi'))
          const field = page.locator('[data-testid="desk-field"]')
          await field.waitFor()
          await field.fill('000000')
          await field.press('Enter')
          await page.locator('[data-testid="desk-error"]').waitFor()
          assert.equal(await page.locator('[data-testid="desk-banner"]').count(), 0, label)
          await settle(page)
          await shot(page, 'desk-pin', lang, theme, width)
          // Three "Rossi Mario": each with its second line.
          await field.fill('rossi mario')
          await page.waitForFunction(() => {
            const lines = [...document.querySelectorAll('[data-testid="desk-result-detail"]')].map((e) => e.textContent.trim())
            return lines.length === 3 && lines.every(Boolean) && new Set(lines).size === 3
          })
          assert.equal(await page.locator('[data-testid="desk-error"]').count(), 0, `${label}: the PIN's error went with its text`)
          assert.equal(await field.getAttribute('maxlength'), '200')
          await settle(page)
          await shot(page, 'desk-namesakes', lang, theme, width)
          await field.press('Escape')

          // The member page of the first Rossi.
          await page.evaluate((id) => (location.hash = `#/crm/iscritti/${id}`), g.rossi[0].id)
          await page.locator('[data-testid="member-appointments"] [data-testid="appointments-none"]').waitFor()
          await settle(page)
          await shot(page, 'member', lang, theme, width)

          // The lesson of Wednesday: the panel's search tells the namesakes apart.
          await page.evaluate((d) => (location.hash = `#/crm/agenda?view=week&date=${d}`), g.monday)
          const wednesday = page.locator(`[data-testid="agenda-day-column"][data-day="${plus(g.monday, 2)}"] [data-testid="agenda-chip"]`)
          await wednesday.first().click()
          const panel = page.locator('[data-testid="lesson-panel"]')
          await panel.waitFor()
          await panel.locator('[data-testid="booking-search"]').fill('Rossi')
          await page.waitForFunction(() => document.querySelectorAll('[data-testid="search-result-detail"]').length === 3)
          await settle(page)
          await shot(page, 'lesson-namesakes', lang, theme, width)

          // From Wednesday on, at 20:00 with two places: the warnings name what is kept and what
          // goes over capacity before anything is saved.
          await panel.locator('[data-testid="lesson-edit"]').click()
          await page.locator('[data-testid="event-scope-following"]').click()
          await page.locator('[data-testid="event-scope-confirm"]').click()
          await page.locator('[data-testid="event-time"]').fill('20:00')
          await page.locator('[data-testid="event-capacity"]').fill('2')
          await page.locator('[data-testid="event-save"]').click()
          const warnings = page.locator('[data-testid="event-warnings"]')
          await warnings.waitFor()
          await warnings.scrollIntoViewIfNeeded()
          const text = await warnings.innerText()
          assert.equal(text.split('\n').length, 3, `${label}: ${text}`)
          await settle(page)
          await shot(page, 'series-warnings', lang, theme, width)
          await page.keyboard.press('Escape')
          await page.keyboard.press('Escape')
        }
        await page.close()
      }
    }
  },
  { timeoutScale: 4 },
)

test('a manual chapter prints dark on white in the dark theme too', async ({ context, open }) => {
  mkdirSync(outDir, { recursive: true })
  await context.addInitScript(() => {
    if (location.protocol === 'about:') return
    localStorage.setItem('qv-locale', 'it')
    localStorage.setItem('qv-theme', 'dark')
  })
  const page = await open('/')
  await page.waitForSelector('[data-testid="app-shell"]')
  await page.evaluate(() => (location.hash = '#/manuale'))
  await page.waitForSelector('#man-top h1')
  await page.emulateMedia({ media: 'print' })
  const seen = await page.evaluate(() => {
    const top = document.getElementById('man-top')
    const luminance = (c) => {
      const [r, g, b] = c.match(/\d+(\.\d+)?/g).map(Number)
      return 0.2126 * r + 0.7152 * g + 0.0722 * b
    }
    return {
      text: luminance(getComputedStyle(top.querySelector('h1')).color),
      body: luminance(getComputedStyle(top.querySelector('p') ?? top).color),
      paper: getComputedStyle(top).backgroundColor,
    }
  })
  assert.ok(seen.text < 100 && seen.body < 100, JSON.stringify(seen))
  assert.equal(seen.paper, 'rgb(255, 255, 255)')
  await page.screenshot({ path: join(outDir, 'screens-manual-print-it-dark.png') })
})
