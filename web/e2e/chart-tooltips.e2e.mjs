// Chart tooltips in Chromium with the real ECharts: texts from imported files (a sport name, a
// session's start, a weigh-in's date) carry markup, and every chart of the athlete overview and of
// the cardio overview is hovered across its width. The markup must show as text and never become
// an element of the page.
import assert from 'node:assert/strict'
import { pageBundle } from './bundle.mjs'
import { test } from './harness.mjs'

const MARK = '<img data-x="1" src="x">'
const DAY_MARK = '<i data-x>'

const utcDay = (n) => new Date(Date.now() - n * 86400000).toISOString().slice(0, 10)

/** Moves the mouse across the middle of every chart of the page; answers the tooltip texts seen. */
async function hoverCharts(page, selector) {
  const seen = new Set()
  const charts = page.locator(`${selector} canvas`)
  await charts.first().waitFor()
  for (let i = 0; i < (await charts.count()); i++) {
    await charts.nth(i).scrollIntoViewIfNeeded()
    const box = await charts.nth(i).boundingBox()
    if (!box) continue
    for (const fx of [0.2, 0.35, 0.5, 0.65, 0.8]) {
      for (const fy of [0.3, 0.6]) {
        await page.mouse.move(box.x + box.width * fx, box.y + box.height * fy)
        const texts = await page.evaluate(() =>
          [...document.querySelectorAll('div')]
            .filter((d) => d.style.position === 'absolute' && d.style.pointerEvents === 'none' && d.style.display !== 'none' && d.innerText.trim() !== '')
            .map((d) => d.innerText.trim()),
        )
        for (const t of texts) seen.add(t)
      }
    }
  }
  return [...seen]
}

test('chart tooltips show markup from files as text', async ({ page }) => {
  await page.waitForSelector('[data-testid="app-shell"]')
  await page.evaluate(await pageBundle("export { getDb, upsertAthlete, putEntries, putSection } from '@/db'\n", '__qvTip'))
  await page.evaluate(
    async ({ MARK, DAY_MARK, days }) => {
      const s = window.__qvTip
      const db = await s.getDb()
      await s.upsertAthlete(db, 'x', { displayName: 'Tip' })
      await s.putEntries(
        db,
        'x',
        days.map((d, i) => ({
          kind: 'cardio',
          id: `c${i}`,
          startedAt: i === 0 ? `${DAY_MARK}T08:00:00.000Z` : `${d}T08:00:00.000Z`,
          payload: { id: `c${i}`, sport: MARK, distanceM: 5000 + i * 1000, elapsedSec: 1800, avgPaceSec: 360 },
        })),
      )
      await s.putSection(db, 'x', 'weightLog', { entries: [{ dateIso: DAY_MARK, weightKg: 70 }, { dateIso: days[1], weightKg: 71 }] })
    },
    { MARK, DAY_MARK, days: [utcDay(3), utcDay(2), utcDay(1)] },
  )
  const seen = []
  for (const [hash, charts] of [
    ['#/a/x', '[data-testid^="chart-"]'],
    ['#/a/x/cardio', '[data-testid="cardio-overview"]'],
  ]) {
    await page.evaluate((h) => (location.hash = h), hash)
    await page.waitForFunction((h) => location.hash === h, hash)
    seen.push(...(await hoverCharts(page, charts)))
    assert.equal(await page.evaluate(() => document.querySelectorAll('[data-x]').length), 0, `an element made from a file's text on ${hash}`)
  }
  assert.ok(seen.some((t) => t.startsWith(`${MARK}: `)), `the sport's tooltip among ${JSON.stringify(seen)}`)
  assert.ok(seen.some((t) => t.includes(DAY_MARK)), `a day's tooltip among ${JSON.stringify(seen)}`)
})
