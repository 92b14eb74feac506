// The disclaimer and privacy pages in Chromium against the real core: the contents entries bring
// their section into view without touching the route, and a change of language shows the same
// page, with the same section ids, in the new language.
import assert from 'node:assert/strict'
import { test } from './harness.mjs'

/** Distance of the element's top from the top of the page area, in CSS pixels. */
const offset = (page, id) =>
  page.evaluate((i) => {
    const area = document.querySelector('[data-testid="page-area"]').getBoundingClientRect()
    return document.getElementById(i).getBoundingClientRect().top - area.top
  }, id)

test('the contents of a document scroll to each section without changing the route', async ({ open }) => {
  const page = await open('/')
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.setViewportSize({ width: 1100, height: 600 })
  // An empty store sends the first navigation to the import page; the document is opened after it.
  await page.waitForSelector('[data-testid="app-shell"] [data-testid="sidebar"] nav')
  await page.evaluate(() => (location.hash = '#/privacy'))
  await page.waitForSelector('[data-testid="page-area"] [data-page="PrivacyView"]')
  assert.equal((await page.textContent('[data-testid="doc-updated"]')).trim(), 'Last updated: 2026-06-23')
  assert.ok((await offset(page, 'contact')) > 600, 'the last section starts below the fold')

  for (const id of ['contact', 'encryption']) {
    await page.click(`[data-testid="doc-contents"] [data-section="${id}"]`)
    // Smooth scrolling: wait until the section's heading rests at its 5rem scroll margin.
    await page.waitForFunction(
      (i) => {
        const area = document.querySelector('[data-testid="page-area"]')
        const top = document.getElementById(i).getBoundingClientRect().top - area.getBoundingClientRect().top
        const atEnd = area.scrollTop + area.clientHeight >= area.scrollHeight - 1
        return Math.abs(top - 80) < 2 || (atEnd && top > 0 && top < area.clientHeight)
      },
      id,
      { timeout: 30_000 },
    )
    assert.equal(await page.evaluate(() => location.hash), '#/privacy', id)
  }

  const ids = () => page.$$eval('.doc-body > section', (s) => s.map((e) => e.id))
  const before = await ids()
  await page.selectOption('[data-testid="language-select"]', 'it')
  await page.waitForFunction(() => document.querySelector('.doc-body h2')?.textContent === 'Dove risiedono i tuoi dati')
  assert.equal((await page.textContent('[data-testid="doc-updated"]')).trim(), 'Ultimo aggiornamento: 2026-06-23')
  assert.deepEqual(await ids(), before)
  assert.equal(await page.evaluate(() => location.hash), '#/privacy')
  assert.deepEqual(errors, [])
})
