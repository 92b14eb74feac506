// What a person at a small window (1024x640) sees in Chromium against the real core, in Italian and
// German, in the dark and the light theme: the lesson panel telling three "Rossi Mario" apart in
// its booked list and its waiting list, and a price typed the other way round ("1,200.50" with a
// decimal comma) refused beside its field instead of being saved as another amount. Screenshots
// are saved under web/test-results/ (screens-<place>-<lang>-<theme>-1024.png).
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { addMember, crm, day } from './crm-lib.mjs'
import { root, test } from './harness.mjs'

const outDir = join(root, 'web', 'test-results')
/** Once every transition under way has ended (a button fading to disabled) and two frames are drawn. */
const settle = (page) =>
  page.evaluate(async () => {
    const ending = document.getAnimations().filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
    await Promise.all(ending.map((a) => a.finished.catch(() => {})))
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)))
  })

/** Texts of the price field as the gym screens show them in each language (German: the English ones). */
const PRICE = {
  it: { unreadable: 'Il prezzo non è un importo valido: scrivi ad esempio 45,00.', saved: '1.200,50' },
  de: { unreadable: 'The price is not a valid amount: write for example 45,00.', saved: '1.200,50' },
}

test(
  "a lesson's booked and waiting namesakes, and an amount typed the other way, at 1024x640 in two languages and two themes",
  async ({ bridge, context, open }) => {
    // Tomorrow's class with two places: a Rossi and Giulia booked, two more Rossi waiting.
    const rossi = []
    for (const [birthDate, phone] of [['1980-05-02', '333 1111111'], ['1991-11-23', null], [null, '347 2222222']]) {
      rossi.push(await addMember(bridge, 'Mario', 'Rossi', { birthDate, phone }))
    }
    const giulia = await addMember(bridge, 'Giulia', 'Romano', { phone: '333 0000001' })
    const course = await crm(bridge, 'crm_course_create', {
      input: { name: 'Pilates', description: '', color: null, defaultCapacity: 2, defaultDurationMin: 60, defaultRoomId: null, defaultInstructorId: null, archived: false },
    })
    const date = day(1)
    const series = await crm(bridge, 'crm_series_create', {
      input: { kind: 'lesson', title: 'Pilates', startDate: date, allDay: false, startTime: '18:00', durationMin: 60, freq: 'none', courseId: course.id, capacity: 2 },
    })
    for (const m of [rossi[0], giulia, rossi[1], rossi[2]]) {
      await crm(bridge, 'crm_booking_create', { seriesId: series.id, occurrenceDate: date, memberId: m.id, force: true, today: day() })
    }

    mkdirSync(outDir, { recursive: true })
    await context.addInitScript(() => {
      if (location.protocol === 'about:') return
      localStorage.setItem('qv-locale', new URLSearchParams(location.search).get('lang') ?? 'it')
    })
    for (const lang of ['it', 'de']) {
      for (const theme of ['dark', 'light']) {
        const label = `${lang} ${theme}`
        const shot = (page, place) => page.screenshot({ path: join(outDir, `screens-${place}-${lang}-${theme}-1024.png`) })
        const page = await open(`/?lang=${lang}`)
        await page.setViewportSize({ width: 1024, height: 640 })
        await page.waitForSelector('[data-testid="app-shell"]')
        await page.evaluate(() => (location.hash = '#/settings'))
        await page.click(`[data-test="theme-${theme}"]`)
        await page.waitForFunction((t) => document.documentElement.classList.contains(t), theme)

        // The class: every Rossi with a line of their own, Giulia without one.
        await page.evaluate((d) => (location.hash = `#/crm/agenda?view=week&date=${d}`), date)
        await page.locator(`[data-testid="agenda-day-column"][data-day="${date}"] [data-testid="agenda-chip"]`).first().click()
        const panel = page.locator('[data-testid="lesson-panel"]')
        await panel.waitFor()
        await page.waitForFunction(() => document.querySelectorAll('[data-testid="lesson-panel"] [data-testid="booking-detail"]').length === 3)
        const rows = (kind) =>
          panel.locator(`[data-testid="${kind}-row"]`).evaluateAll((els) =>
            els.map((e) => [e.querySelector('[data-testid="booking-name"]').textContent.trim(), e.querySelector('[data-testid="booking-detail"]')?.textContent.trim() ?? null]),
          )
        const booked = await rows('booked')
        const waiting = await rows('waiting')
        const byName = Object.fromEntries(booked)
        assert.deepEqual(Object.keys(byName).sort(), ['Romano Giulia', 'Rossi Mario'], label)
        assert.deepEqual(waiting.map(([name]) => name), ['Rossi Mario', 'Rossi Mario'], label)
        assert.equal(byName['Romano Giulia'], null, `${label}: Giulia has no namesake`)
        const lines = [byName['Rossi Mario'], waiting[0][1], waiting[1][1]]
        assert.equal(new Set(lines).size, 3, `${label}: ${lines}`)
        assert.match(lines[0], /1980 · 333 1111111$/, label)
        assert.match(lines[1], /1991$/, label)
        assert.equal(lines[2], '347 2222222', label)
        // Each line stays inside the panel, beside its buttons.
        const overflow = await panel.evaluate((p) => p.scrollWidth - p.clientWidth)
        assert.ok(overflow <= 0, `${label}: the panel scrolls sideways by ${overflow}px`)
        await panel.locator('[data-testid="waiting-section"]').scrollIntoViewIfNeeded()
        await settle(page)
        await shot(page, 'lesson-booked-namesakes')
        await page.keyboard.press('Escape')
        await panel.waitFor({ state: 'detached' })

        // A price typed with the grouping and decimal marks the other way round is no amount: the
        // field says so and Save waits; typed the regional way it is saved as typed.
        await page.evaluate(() => (location.hash = '#/crm/piani'))
        await page.click('[data-testid="plans-new"]')
        await page.fill('[data-testid="plan-name"]', `Annuale ${label}`)
        await page.fill('[data-testid="plan-price"]', '1,200.50')
        assert.equal((await page.textContent('[data-testid="plan-price-problem"]')).trim(), PRICE[lang].unreadable, label)
        assert.equal(await page.isDisabled('[data-testid="plan-save"]'), true, label)
        await settle(page)
        await shot(page, 'plan-price-refused')
        await page.fill('[data-testid="plan-price"]', '1.200,50')
        await page.locator('[data-testid="plan-price-problem"]').waitFor({ state: 'detached' })
        await page.click('[data-testid="plan-save"]')
        const row = page.locator('[data-testid="plan-row"]', { hasText: `Annuale ${label}` })
        await row.waitFor()
        assert.match(await row.innerText(), new RegExp(`${PRICE[lang].saved.replace('.', '\\.')}`), label)
        await page.close()
      }
    }
    const plans = await crm(bridge, 'crm_plan_list')
    assert.deepEqual(
      plans.map((p) => p.priceCents),
      plans.map(() => 120050),
    )
    assert.equal(plans.length, 4)
  },
  { timeoutScale: 3 },
)
