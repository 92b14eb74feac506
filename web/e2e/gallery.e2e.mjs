// Gallery page in headless Chromium: builds the gallery test page (web/vite.gallery.config.ts),
// serves it from a small static server on loopback, checks the stylesheet's tokens and the shared
// components in both themes, and saves screenshots under web/test-results/ (gallery-dark.png,
// gallery-light.png, gallery-confirm.png). Registered with the harness: `node web/e2e/run.mjs
// gallery` runs it alone.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { createReadStream, existsSync, mkdirSync, statSync } from 'node:fs'
import http from 'node:http'
import { extname, join, normalize } from 'node:path'
import { root, test } from './harness.mjs'

const web = join(root, 'web')
const outDir = join(web, 'test-results')
const dist = join(outDir, 'gallery-dist')

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
}

function build() {
  const built = spawnSync('npx', ['vite', 'build', '--config', 'vite.gallery.config.ts', '--logLevel', 'warn'], {
    cwd: web,
    stdio: 'inherit',
  })
  assert.equal(built.status, 0, 'the gallery page builds')
  mkdirSync(outDir, { recursive: true })
}

function serve() {
  const server = http.createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)
    const file = normalize(join(dist, path === '/' ? 'gallery.html' : path))
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end()
      return
    }
    const headers = { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }
    // As in the desktop shell: no inline or evaluated script, so messages must compile without eval.
    if (file.endsWith('.html')) headers['content-security-policy'] = "script-src 'self'"
    res.writeHead(200, headers)
    createReadStream(file).pipe(res)
  })
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)))
}

const style = (page, testId, prop, pseudo = null) =>
  page.evaluate(
    ([id, p, ps]) => getComputedStyle(document.querySelector(`[data-testid="${id}"]`), ps).getPropertyValue(p),
    [testId, prop, pseudo],
  )

test('the gallery page: tokens and shared components in both themes', async ({ context }) => {
  build()
  const server = await serve()
  const url = `http://127.0.0.1:${server.address().port}/gallery.html`
  // Every check runs; the test fails at the end with the list of those that did not hold.
  const failures = []
  const check = (what, actual, expected) => {
    if (JSON.stringify(actual) !== JSON.stringify(expected)) {
      failures.push(`${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`)
    }
  }
  try {
    const page = await context.newPage()
    await page.setViewportSize({ width: 1280, height: 900 })
    const errors = []
    page.on('pageerror', (e) => errors.push(String(e)))
    page.on('console', (m) => (m.type() === 'error' || m.type() === 'warning') && errors.push(m.text()))

    const settle = async () => {
      await page.evaluate(() => document.fonts.ready)
      await page.waitForSelector('[data-testid="chart"] canvas')
      await page.waitForSelector('[data-testid="series-chart"] canvas')
      await page.waitForSelector('[data-testid="gallery-sparkline"] canvas')
      await page.waitForTimeout(300)
    }

    await page.goto(url)
    await settle()

    // Dark theme (the default with an empty local storage).
    check('messages render under the content policy', await page.textContent('[data-testid="file-drop-zone"] code'), '.qvbackup')
    check('translated text', await page.evaluate(() => document.querySelector('h1')?.textContent?.trim()), 'quorvi·bravon · gallery')
    check('root starts dark', await page.evaluate(() => document.documentElement.className), 'dark')
    check('Inter is loaded', await page.evaluate(() => document.fonts.check('600 16px Inter')), true)
    check('body uses Inter', (await page.evaluate(() => getComputedStyle(document.body).fontFamily)).split(',')[0], 'Inter')
    check('dark card background', await style(page, 'sample-card', 'background-color'), 'rgb(21, 30, 42)')
    check('dark slate-100 text', await style(page, 'text-slate-100', 'color'), 'rgb(241, 245, 249)')
    check('dark emerald-300 text', await style(page, 'text-emerald-300', 'color'), 'rgb(110, 231, 183)')
    check('rail with --rail', await style(page, 'rail-set', 'background-color', '::before'), 'rgb(251, 191, 36)')
    check('rail without --rail', await style(page, 'rail-unset', 'background-color', '::before'), 'rgb(100, 116, 139)')
    check('dark colour scheme', await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'dark')
    check(
      'every icon draws',
      await page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="icons"] svg path')].filter((p) => p.getBBox().width > 0).length,
      ),
      49,
    )
    // The figure counts up to its value: on a busy machine the last frames come late.
    await page
      .waitForFunction(() => document.querySelector('[data-testid="kpi-value"]')?.textContent === '1:02:05', null, { timeout: 30_000 })
      .catch(() => undefined)
    check('athlete KPI reaches its value', await page.textContent('[data-testid="kpi-value"]'), '1:02:05')
    await page.screenshot({ path: join(outDir, 'gallery-dark.png'), fullPage: true })

    // Light theme.
    await page.click('[data-testid="theme-light"]')
    await settle()
    check('root is light', await page.evaluate(() => document.documentElement.className), 'light')
    check('mirror written', await page.evaluate(() => localStorage.getItem('qv-theme')), 'light')
    check('light card background', await style(page, 'sample-card', 'background-color'), 'rgb(255, 255, 255)')
    check('light card hairline', await style(page, 'sample-card', 'border-top-color'), 'rgba(15, 23, 42, 0.06)')
    check('light card outline', await style(page, 'sample-card', 'outline'), 'rgba(15, 23, 42, 0.07) solid 1px')
    check('light slate-100 text', await style(page, 'text-slate-100', 'color'), 'rgb(15, 23, 42)')
    check('light emerald-300 text', await style(page, 'text-emerald-300', 'color'), 'rgb(4, 120, 87)')
    check('theme-dark subtree stays dark', await style(page, 'forced-dark-card', 'background-color'), 'rgb(21, 30, 42)')
    check('light colour scheme', await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'light')
    check('series chart redrawn for the light theme', await page.locator('[data-testid="series-chart"] canvas').count(), 1)
    await page.screenshot({ path: join(outDir, 'gallery-light.png'), fullPage: true })

    // The mirror is applied before the first paint on the next load.
    await page.reload()
    check('reload starts light', await page.evaluate(() => document.documentElement.className), 'light')
    await settle()

    // Date field in dd/mm/yyyy (Italian defaults).
    const date = page.locator('[data-testid="date-input"]')
    await date.fill('')
    await date.pressSequentially('29022025')
    check('typed date is masked', await date.inputValue(), '29/02/2025')
    check('impossible date is invalid', await date.getAttribute('aria-invalid'), 'true')
    // Kept as typed, never turned into no date, and said why under the field.
    check('impossible date is kept as typed', await page.textContent('[data-testid="date-value"]'), '29/02/2025')
    check('impossible date says why', (await page.textContent('[data-testid="date-problem"]'))?.trim(), 'This date does not exist in the calendar.')
    await date.fill('')
    await date.pressSequentially('29022024')
    check('leap day is read', await page.textContent('[data-testid="date-value"]'), '2024-02-29')

    // Confirm dialog: Enter confirms, Escape cancels.
    await page.click('[data-testid="ask-danger"]')
    await page.waitForSelector('[role="alertdialog"]')
    await page.waitForTimeout(300)
    await page.screenshot({ path: join(outDir, 'gallery-confirm.png') })
    await page.keyboard.press('Enter')
    await page.waitForSelector('[role="alertdialog"]', { state: 'detached' })
    check('Enter confirms', await page.textContent('[data-testid="confirmed"]'), 'true')
    await page.click('[data-testid="ask"]')
    await page.waitForSelector('[role="alertdialog"]')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[role="alertdialog"]', { state: 'detached' })
    check('Escape cancels', await page.textContent('[data-testid="confirmed"]'), 'false')

    check('no page errors', errors, [])
  } finally {
    server.close()
  }
  assert.deepEqual(failures, [], 'gallery checks')
})
