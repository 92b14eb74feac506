// The manual's screenshots: the built UI (web/dist, embedded in build/qv-ipc-bridge) in headless
// Chromium, in English with the dark theme, on a fresh database filled with a made-up gym (members,
// plans, a year of memberships and visits, a weekly timetable with bookings, one athlete with three
// months of sessions). Each picture is taken as PNG and turned into lossy WebP by `cwebp`, into
// web/public/manuale/img/<name>.webp.
//
//   node web/scripts/manual-screenshots.mjs        (after `make build`; BUILD=<dir> for another build)
//
// The gym comes from gym-seed.mjs.
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { chromiumLaunch, root, shellReplacement, startBridge } from '../e2e/harness.mjs'
import { seedAthlete, seedGym } from './gym-seed.mjs'

const OUT = join(root, 'web', 'public', 'manuale', 'img')
const QUALITY = 80
const VIEW = { width: 1600, height: 1000 }
const TREND = { width: 1336, height: 640 }

async function settle(page) {
  // Charts draw after their data arrive and animate in: give them time to end.
  await page.evaluate(() => document.fonts.ready)
  await page.waitForLoadState('networkidle').catch(() => {})
  await page.waitForTimeout(1500)
}

async function go(page, hash, selector) {
  await page.evaluate((h) => (location.hash = h), hash)
  await page.waitForFunction((h) => location.hash === h, hash)
  await page.waitForSelector(selector, { timeout: 20000 })
  await settle(page)
}

async function shoot(page, name, clip) {
  const png = join(scratch, `${name}.png`)
  await page.screenshot({ path: png, clip })
  const webp = join(OUT, `${name}.webp`)
  execFileSync('cwebp', ['-quiet', '-q', String(QUALITY), '-m', '6', png, '-o', webp])
  console.log(`${name}.webp ${Math.round(statSync(webp).size / 1024)} KiB`)
}

const scratch = mkdtempSync(join(tmpdir(), 'qv-shots-'))
mkdirSync(OUT, { recursive: true })
const bridge = await startBridge()
const browser = await chromium.launch(chromiumLaunch())
try {
  const members = await seedGym(bridge)
  const context = await browser.newContext({ viewport: VIEW, deviceScaleFactor: 1 })
  await context.addInitScript(shellReplacement)
  await context.addInitScript(() => {
    localStorage.setItem('qv-locale', 'en')
    localStorage.setItem('qv-theme', 'dark')
  })
  const page = await context.newPage()
  page.on('pageerror', (e) => console.error(`page error: ${e}`))
  await page.goto(`${bridge.url}/`, { waitUntil: 'load' })
  await page.waitForSelector('[data-testid="app-shell"]')
  await seedAthlete(page, bridge, members[0])
  // Load again: the side menu lists the athlete, and the first-run guard sees a store with data.
  await page.evaluate(() => (location.hash = '#/crm'))
  await page.reload({ waitUntil: 'load' })
  await page.waitForSelector('[data-testid="athletes-toggle"]')
  await page.waitForSelector('[data-testid="app-shell"] [data-testid="sidebar"] nav')

  await go(page, '#/crm', '[data-testid="crm-home"][aria-busy="false"]')
  await shoot(page, 'bravon-overview')

  await go(page, '#/crm/iscritti', '[data-testid="members-table"] tbody tr')
  await shoot(page, 'bravon-members')

  await go(page, `#/crm/iscritti/${members[0].id}`, '[data-page="MemberView"]')
  await shoot(page, 'bravon-member')

  await go(page, '#/crm/agenda?view=week', '[data-page="AgendaView"]')
  await shoot(page, 'bravon-schedule')

  await go(page, '#/crm/report?tab=trend', '[data-testid="trend-chart"]')
  const box = await page.locator('[data-testid="report-view"]').boundingBox()
  const x = Math.max(0, Math.round(box.x + box.width / 2 - TREND.width / 2))
  await shoot(page, 'bravon-trend', { x, y: Math.max(0, Math.round(box.y) - 16), ...TREND })

  await go(page, '#/crm/report?tab=risk', '[data-testid="report-view"] [aria-pressed="true"][data-tab="risk"]')
  await shoot(page, 'bravon-risk')

  await go(page, '#/a/demo-athlete', '[data-testid="athlete-overview"] [data-testid="chart-pmc"]')
  await shoot(page, 'bravon-athlete')
} finally {
  await browser.close()
  await bridge.stop()
  rmSync(scratch, { recursive: true, force: true })
}
