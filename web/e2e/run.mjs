// Runs every web/e2e/*.e2e.mjs against the built UI in headless Chromium and build/qv-ipc-bridge.
// Every test runs on its own: a bridge of its own with an empty database in a new temporary
// folder, and a fresh browser context (one browser for the whole run). Exit status 0 when every
// selected test passed. Tests run a few at a time (E2E_JOBS, by default one more than the cores
// this process may use, from two to four): most of a test's time is spent waiting on its bridge or
// its page, and on a shared machine more runnable work gets a larger share of the cores.
//
//   node web/e2e/run.mjs [filter]     (BUILD=<dir> for another build directory)
//
// The filter selects the tests whose "<file> <name>" contains it. A failed test prints its error,
// the page errors and console errors of its pages, the end of its bridge's standard error, and a
// screenshot of each of its open pages under web/test-results/failures/.
import { existsSync, mkdirSync, readdirSync, rmSync } from 'node:fs'
import { availableParallelism } from 'node:os'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { chromium } from 'playwright-core'
import { buildDir, chromiumLaunch, recordToasts, root, shellReplacement, startBridge, takeRegistered } from './harness.mjs'

/** A test that has not finished in this time (times its own scale) fails; its context and bridge are closed. */
const TEST_TIMEOUT_MS = Number(process.env.E2E_TEST_TIMEOUT_MS) || 180_000
const JOBS = Number(process.env.E2E_JOBS) || Math.min(4, Math.max(2, availableParallelism() + 1))

const filter = process.argv[2] || ''
const here = join(root, 'web', 'e2e')
const failuresDir = join(root, 'web', 'test-results', 'failures')
const runStarted = Date.now()

if (!existsSync(join(buildDir, 'qv-ipc-bridge'))) {
  console.error(`e2e: ${join(buildDir, 'qv-ipc-bridge')} is missing (make build, or BUILD=<build dir>)`)
  process.exit(1)
}

const suites = []
for (const file of readdirSync(here).filter((f) => f.endsWith('.e2e.mjs')).sort()) {
  await import(pathToFileURL(join(here, file)).href)
  for (const t of takeRegistered()) suites.push({ file, ...t })
}
const selected = suites.filter((t) => `${t.file} ${t.name}`.includes(filter))
if (selected.length === 0) {
  console.error(`e2e: no test matches "${filter}" (${suites.length} tests in ${here})`)
  process.exit(1)
}
rmSync(failuresDir, { recursive: true, force: true })

// With launch(), Chromium gets --headless and a fresh --user-data-dir.
const browser = await chromium.launch(chromiumLaunch())

const indent = (text, by = '     ') => String(text).replace(/\n/g, `\n${by}`)
const lastLines = (text, n) => text.trimEnd().split('\n').slice(-n).join('\n')
const slug = (t) => `${t.file.replace(/\.e2e\.mjs$/, '')}--${t.name}`.replace(/[^\w-]+/g, '-').slice(0, 100)

/**
 * Whether the test takes the ready page: false only when its parameter is a destructuring pattern
 * without `page` (opening a page costs about a second, and most tests open their own).
 */
function wantsPage(fn) {
  const params = /^(?:async\s*)?(?:function\b[^(]*)?\(\s*\{([^}]*)\}/.exec(fn.toString())
  return !params || /\bpage\b/.test(params[1])
}

/** Rejects after ms with a timeout error; cancel() stops the clock. */
function deadline(ms) {
  let timer
  const promise = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms`)), ms)
  })
  return { promise, cancel: () => clearTimeout(timer) }
}

/** Runs one test on a bridge and a browser context of its own; answers null or the failure report. */
async function runOne(t) {
  const bridge = await startBridge({ from: t.from ? (await t.from()).dir : null })
  const context = await browser.newContext()
  const pageErrors = []
  const consoleErrors = []
  try {
    await context.addInitScript(shellReplacement)
    await context.addInitScript(recordToasts)
    // Every page of the context, also those the test opens itself, reports into the failure output.
    context.on('page', (p) => {
      const where = () => p.url().replace(bridge.url, '')
      p.on('pageerror', (e) => pageErrors.push(`${where()}: ${e}`))
      p.on('console', (m) => m.type() === 'error' && consoleErrors.push(`${where()}: ${m.text()}`))
    })
    const open = async (path = '/') => {
      const page = await context.newPage()
      await page.goto(bridge.url + path, { waitUntil: 'load' })
      return page
    }
    const clock = deadline(TEST_TIMEOUT_MS * t.timeoutScale)
    try {
      const page = wantsPage(t.fn) ? await Promise.race([open('/'), clock.promise]) : null
      await Promise.race([t.fn({ page, context, bridge, open, pageErrors }), clock.promise])
      return null
    } catch (e) {
      const report = [(e && e.stack) || String(e)]
      if (pageErrors.length) report.push(`page errors:\n  ${pageErrors.join('\n  ')}`)
      if (consoleErrors.length) report.push(`console errors:\n  ${consoleErrors.join('\n  ')}`)
      const code = bridge.exitCode()
      if (code !== null) report.push(`the bridge exited with ${code}`)
      if (bridge.stderr().trim()) report.push(`bridge stderr (last lines):\n  ${indent(lastLines(bridge.stderr(), 15), '  ')}`)
      const shots = []
      for (const [i, p] of context.pages().entries()) {
        if (p.isClosed()) continue
        const path = join(failuresDir, `${slug(t)}-${i}.png`)
        try {
          mkdirSync(failuresDir, { recursive: true })
          await p.screenshot({ path, timeout: 5000 })
          shots.push(`${path} (${p.url().replace(bridge.url, '')})`)
        } catch {
          // A page that cannot be drawn any more: its errors above say why.
        }
      }
      if (shots.length) report.push(`screenshots:\n  ${shots.join('\n  ')}`)
      return report.join('\n')
    } finally {
      clock.cancel()
    }
  } finally {
    await context.close().catch(() => {})
    await bridge.stop()
  }
}

const failed = []
const queue = [...selected]
async function worker() {
  for (let t = queue.shift(); t; t = queue.shift()) {
    const started = Date.now()
    let report
    try {
      report = await runOne(t)
    } catch (e) {
      report = `the test could not be set up: ${(e && e.stack) || e}`
    }
    const ms = Date.now() - started
    if (report === null) {
      console.log(`ok   ${t.file}: ${t.name} (${ms} ms)`)
    } else {
      failed.push(t)
      console.error(`FAIL ${t.file}: ${t.name} (${ms} ms)\n     ${indent(report)}`)
    }
  }
}
try {
  await Promise.all(Array.from({ length: Math.min(JOBS, selected.length) }, worker))
} finally {
  await browser.close()
}

const seconds = ((Date.now() - runStarted) / 1000).toFixed(1)
console.log(`e2e: ${selected.length - failed.length} passed, ${failed.length} failed (${seconds} s, ${JOBS} at a time)`)
for (const t of failed) console.log(`  failed: ${t.file}: ${t.name}`)
process.exit(failed.length === 0 ? 0 : 1)
