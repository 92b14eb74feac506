// The application frame in Chromium against the real core: start-up, every page reachable from
// the side navigation (and the other routes) rendered inside the shell without a console error,
// and a change of language re-rendering the shell. Screenshots go to web/test-results/.
import assert from 'node:assert/strict'
import { mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { root, test } from './harness.mjs'

const VERSION = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8')).version

const shots = join(root, 'web', 'test-results')

// Failures that only say that the core has no such command yet; every other console error fails.
const NOT_YET = /comando sconosciuto: /

function watchConsole(page) {
  const errors = []
  const tolerated = []
  page.on('console', (m) => {
    if (m.type() !== 'error') return
    ;(NOT_YET.test(m.text()) ? tolerated : errors).push(m.text())
  })
  page.on('pageerror', (e) => errors.push(String(e)))
  return { errors, tolerated }
}

async function answers(bridge, cmd, args = {}) {
  const envelope = await bridge.invoke(cmd, args)
  return Object.prototype.hasOwnProperty.call(envelope, 'ok') ? { ok: envelope.ok } : { error: envelope.error }
}

const hash = (page) => page.evaluate(() => location.hash)

async function waitForPage(page, name) {
  await page.waitForSelector(`[data-testid="page-area"] [data-page="${name}"]`)
}

/**
 * The name of the page the page area shows once the route in the address has rendered: the root
 * of every page, a placeholder or a real screen, carries data-page. Waits a frame first, so that
 * the previous page's root is gone when the new route has just been committed.
 */
async function renderedPage(page, href) {
  await page.waitForFunction((h) => location.hash === h, href)
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())))
  const root = page.locator('[data-testid="page-area"] [data-page]').first()
  await root.waitFor({ timeout: 30000 }).catch(() => {
    throw new Error(`${href}: no page root ([data-page]) in the page area`)
  })
  return root.getAttribute('data-page')
}

test('the application starts inside its shell', async ({ open, bridge }) => {
  const empty = await answers(bridge, 'db_is_empty')
  const page = await open('/')
  const log = watchConsole(page)
  await page.reload({ waitUntil: 'load' })
  await page.waitForSelector('[data-testid="app-shell"] [data-testid="sidebar"] nav')
  // An empty store sends the first navigation to the import page (when the core can tell).
  assert.equal(await hash(page), empty.ok === true ? '#/import' : '#/')
  assert.equal(await page.textContent('[data-testid="app-version"]'), `v${VERSION}`)
  assert.equal(await page.locator('[data-testid="language-select"] option').count(), 14)
  mkdirSync(shots, { recursive: true })
  await page.screenshot({ path: join(shots, 'frame-start.png') })
  assert.deepEqual(log.errors, [])
  if (log.tolerated.length) console.log(`     (the core lacks commands yet: ${log.tolerated.join(' | ')})`)
})

test('the side navigation opens every page it offers, and every route renders', async ({ open, bridge }) => {
  // An athlete, so that the athlete pages are offered too (when the core has the store commands).
  const put = await answers(bridge, 'db_put', {
    store: 'athletes',
    doc: { vaultId: 'e2e-1', displayName: 'Prova Frame', color: '#2dd4bf', archived: false },
  })
  const page = await open('/')
  const log = watchConsole(page)
  await page.reload({ waitUntil: 'load' })
  const sidebar = page.locator('[data-testid="sidebar"]')
  await sidebar.locator('nav').waitFor()

  for (const toggle of ['gym-toggle', 'info-toggle', 'athletes-toggle']) {
    const button = sidebar.locator(`[data-testid="${toggle}"]`)
    if ((await button.count()) && (await button.getAttribute('aria-expanded')) === 'false') await button.click()
  }
  if (put.ok !== undefined) {
    const row = sidebar.locator('[data-testid="nav-athlete"]').filter({ hasText: 'Prova Frame' }).locator(':scope > button')
    await row.waitFor()
    if ((await row.getAttribute('aria-expanded')) === 'false') await row.click()
    await sidebar.locator('a[href="#/a/e2e-1/cardio"]').waitFor()
  }
  assert.equal(await sidebar.locator('[data-testid="gym-toggle"]').count(), 1, 'the desktop shows the Gym group')

  const links = await sidebar.locator('a[href^="#/"]').evaluateAll((as) => as.map((a) => a.getAttribute('href')))
  assert.ok(links.length >= 17, `links: ${links.join(' ')}`)
  const rendered = []
  for (const href of links) {
    await sidebar.locator(`a[href="${href}"]`).first().click()
    rendered.push(`${href} ${await renderedPage(page, href)}`)
    assert.equal(await page.locator('[data-testid="app-shell"]').count(), 1, href)
    assert.deepEqual(log.errors, [], `console errors after ${href}`)
  }
  assert.ok(rendered.some((r) => r.endsWith(' MembersView')), rendered.join('\n'))
  await page.waitForTimeout(300) // colour transitions of the items
  await page.screenshot({ path: join(shots, 'frame-nav.png') })

  const others = [
    ['#/a/e2e-1/s/cardio/7', '#/a/e2e-1/s/cardio/7', 'SessionView'],
    ['#/a/e2e-1/cardio/import', '#/a/e2e-1/cardio/import', 'CardioImportView'],
    ['#/a/e2e-1/strength/compare?a=1&b=2', '#/a/e2e-1/strength/compare?a=1&b=2', 'StrengthCompare'],
    ['#/a/e2e-1/strength/ex/squat', '#/a/e2e-1/strength/ex/squat', 'ExerciseProgress'],
    ['#/a/e2e-1/vbt', '#/a/e2e-1/video?tab=vbt', 'VideoAnalysisView'],
    ['#/a/e2e-1/formcheck', '#/a/e2e-1/video?tab=form', 'VideoAnalysisView'],
    ['#/a/e2e-1/hrv', '#/a/e2e-1/load', 'LoadFormView'],
    ['#/a/e2e-1/records', '#/a/e2e-1/load', 'LoadFormView'],
    ['#/crm/iscritti/nuovo', '#/crm/iscritti/nuovo', 'MemberView'],
    ['#/crm/iscritti/importa', '#/crm/iscritti/importa', 'MembersImportView'],
    ['#/crm/iscritti/12', '#/crm/iscritti/12', 'MemberView'],
    ['#/manuale/primi-passi', '#/manuale/primi-passi', 'ManualView'],
  ]
  for (const [from, to, name] of others) {
    await page.evaluate((h) => (location.hash = h), from)
    await page.waitForFunction((h) => location.hash === h, to)
    await waitForPage(page, name)
  }

  // A path that no route matches: the page area alone, without the shell.
  await page.evaluate(() => (location.hash = '#/nessuna/pagina'))
  await page.waitForSelector('[data-testid="app-shell"]', { state: 'detached' })

  assert.deepEqual(log.errors, [])
})

test('choosing another language re-renders the shell', async ({ open }) => {
  const page = await open('/#/privacy')
  const log = watchConsole(page)
  const select = page.locator('[data-testid="language-select"]')
  await select.waitFor()
  const general = page.locator('[data-testid="sidebar"] [data-testid="nav-general"] .eyebrow')

  await select.selectOption('it')
  await page.waitForFunction(() => document.documentElement.lang === 'it')
  assert.equal(await select.getAttribute('aria-label'), 'Lingua')
  assert.equal((await general.textContent()).trim(), 'Generale')
  await page.waitForTimeout(300)
  await page.screenshot({ path: join(shots, 'frame-it.png') })

  await select.selectOption('en')
  await page.waitForFunction(() => document.documentElement.lang === 'en')
  assert.equal(await select.getAttribute('aria-label'), 'Language')
  assert.equal((await general.textContent()).trim(), 'General')
  assert.equal(await page.evaluate(() => localStorage.getItem('qv-locale')), 'en')
  assert.deepEqual(log.errors, [])
})

test('Devanagari and Bengali headings keep their letters joined; drop-downs draw their own field', async ({ open }) => {
  const page = await open('/#/privacy')
  const log = watchConsole(page)
  const select = page.locator('[data-testid="language-select"]')
  await select.waitFor()
  const eyebrow = () =>
    page.$eval('[data-testid="sidebar"] [data-testid="nav-general"] .eyebrow', (el) => {
      const s = getComputedStyle(el)
      return [s.letterSpacing, s.textTransform]
    })

  await select.selectOption('en')
  await page.waitForFunction(() => document.documentElement.lang === 'en')
  assert.deepEqual(await eyebrow(), ['1.54px', 'uppercase'])
  for (const lang of ['hi', 'bn']) {
    await select.selectOption(lang)
    await page.waitForFunction((l) => document.documentElement.lang === l, lang)
    assert.deepEqual(await eyebrow(), ['normal', 'none'], lang)
    const heading = await page.$eval('[data-testid="page-area"] h1', (el) => getComputedStyle(el).letterSpacing)
    assert.equal(heading, 'normal', `${lang} h1`)
    await page.waitForTimeout(300)
    await page.screenshot({ path: join(shots, `frame-${lang}.png`) })
  }

  // A drop-down of the shared class: no platform button, a chevron of the theme, room for it.
  const field = () =>
    page.evaluate(() => {
      let el = document.querySelector('#e2e-select')
      if (!el) {
        el = document.createElement('select')
        el.id = 'e2e-select'
        el.className = 'select'
        el.append(new Option('uno'))
        document.querySelector('[data-testid="page-area"]').append(el)
      }
      const s = getComputedStyle(el)
      return { appearance: s.appearance, padding: s.paddingRight, chevron: s.backgroundImage.match(/stroke='%23(\w+)'/)?.[1] ?? s.backgroundImage }
    })
  assert.deepEqual(await field(), { appearance: 'none', padding: '36px', chevron: '94a3b8' })
  await page.evaluate(() => document.documentElement.classList.replace('dark', 'light'))
  assert.deepEqual(await field(), { appearance: 'none', padding: '36px', chevron: '475569' })
  // The language drop-down draws its chevron itself.
  assert.deepEqual(
    await select.evaluate((el) => [getComputedStyle(el).appearance, getComputedStyle(el).backgroundImage]),
    ['none', 'none'],
  )
  await select.selectOption('en')
  assert.deepEqual(log.errors, [])
})
