// The user manual in Chromium against the real core: from the index to a chapter, a link to
// another chapter's section opens it scrolled there (once), the on-this-page box scrolls without
// changing the route, and printing leaves out the manual's navigation.
import assert from 'node:assert/strict'
import { test } from './harness.mjs'

const settled = (page, id) =>
  page.waitForFunction(
    (i) => {
      const area = document.querySelector('[data-testid="page-area"]')
      const top = document.getElementById(i).getBoundingClientRect().top - area.getBoundingClientRect().top
      const atEnd = area.scrollTop + area.clientHeight >= area.scrollHeight - 1
      return (top >= 0 && top < 40) || (atEnd && top > 0 && top < area.clientHeight)
    },
    id,
    { timeout: 5000 },
  )

test('the manual moves between chapters and sections inside the application', async ({ open }) => {
  const page = await open('/')
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.setViewportSize({ width: 1280, height: 800 })
  await page.waitForSelector('[data-testid="app-shell"] [data-testid="sidebar"] nav')
  await page.click('[data-testid="nav-manual"]')
  await page.waitForSelector('[data-page="ManualView"] [data-test="chapter-primi-passi"]')
  assert.equal(await page.getAttribute('[data-test="manual-pdf"]', 'href'), '/manuale/quorvi-bravon-manual.pdf')

  await page.click('[data-test="chapter-primi-passi"]')
  await page.waitForSelector('#man-ordine')
  assert.equal(await page.evaluate(() => location.hash), '#/manuale/getting-started')
  assert.equal((await page.textContent('[data-test="manual-eyebrow"]')).trim(), 'User manual · 2/12')

  // A link to a section of another chapter.
  await page.click('#man-ordine a[data-href$="#fare"]')
  await page.waitForSelector('#man-fare')
  await settled(page, 'man-fare')
  assert.equal(await page.evaluate(() => location.hash), '#/manuale/backup-and-new-computer?s=fare')

  // The on-this-page box scrolls within the chapter and leaves the route alone.
  await page.click('[data-test="manual-on-page"] a[data-href="#atleta-backup"]')
  await settled(page, 'man-atleta-backup')
  assert.equal(await page.evaluate(() => location.hash), '#/manuale/backup-and-new-computer?s=fare')

  // Printing shows the article and the help box only.
  await page.emulateMedia({ media: 'print' })
  const shown = await page.$$eval(
    '[data-test="manual-side"], [data-test="manual-on-page"], [data-test="manual-foot"], [data-test="manual-help"], [data-testid="sidebar"]',
    (els) => els.map((e) => [e.getAttribute('data-test') ?? e.getAttribute('data-testid'), getComputedStyle(e).display !== 'none' && getComputedStyle(e).visibility !== 'hidden']),
  )
  assert.deepEqual(Object.fromEntries(shown), {
    'manual-side': false,
    'manual-on-page': false,
    'manual-foot': false,
    'manual-help': true,
    sidebar: false,
  })
  await page.emulateMedia({ media: 'screen' })
  assert.deepEqual(errors, [])
})
