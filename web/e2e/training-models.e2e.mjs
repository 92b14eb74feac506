// The training-models page in Chromium: the 24 formulas typeset by KaTeX with its own fonts under
// the application's content policy (no console error), ten sections, text-only "on-device" and "llm".
import assert from 'node:assert/strict'
import { test } from './harness.mjs'

test('the formulas render with their fonts and no console error', async ({ open }) => {
  const page = await open('/')
  const problems = []
  page.on('pageerror', (e) => problems.push(String(e)))
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()))
  await page.waitForSelector('[data-testid="app-shell"] [data-testid="sidebar"] nav')
  await page.evaluate(() => (location.hash = '#/math'))
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="formula-card"] .katex').length === 24)
  const ids = await page.$$eval('[data-testid="math-section"]', (s) => s.map((e) => e.id))
  assert.deepEqual(ids, ['on-device', 'posedetect', 'vbt', 'llm', 'cardio-load', 'grade', 'pmc', 'hrv', 'hr-zones', 'vo2max'])
  for (const id of ['on-device', 'llm']) assert.equal(await page.locator(`#${id} [data-testid="formula-card"]`).count(), 0, id)
  await page.evaluate(() => document.fonts.ready)
  const katexFonts = await page.evaluate(() => [...document.fonts].filter((f) => f.family.includes('KaTeX') && f.status === 'loaded').length)
  assert.ok(katexFonts > 0, 'KaTeX fonts loaded')
  assert.equal(await page.locator('.katex-fallback').count(), 0)
  assert.deepEqual(problems, [])
})
