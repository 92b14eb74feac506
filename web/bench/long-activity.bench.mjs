// A week-long activity through the cardio import page and the session page, in headless Chromium
// against the real core (build/qv-ipc-bridge, or BUILD): for each file, the preview, the confirm
// and the opening of the session, each timed from its click (or the file's drop) until its result
// is drawn, with the page's longest task in it (PerformanceObserver "longtask") and the JS heap at
// its highest above the start (sampled every 50 ms through the DevTools protocol), beside the raw
// baseline of the same run: the page's bare JSON.parse of the session's stored text and
// JSON.stringify of the parsed session, what the page's message to the core and its answer took
// when each was one task. `--before DIR` measures the build in DIR the same way, in the same run
// (in a process of its own: the harness reads its build at start), and prints both.
//
// Files: a week at 1 Hz with positions, heart rate, distance, speed and altitude (604,800 records,
// 16 MB); a treadmill week (no positions); 699,990 timestamp-only records. The stored session's
// size (the core's text) is printed beside the one-document bound.
//
//   node web/bench/long-activity.bench.mjs [--before /work/base/build] [--seconds 604800]
//     [--files week,treadmill,timestamps]
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { createServer } from 'node:http'
import { fileURLToPath } from 'node:url'
import { buildDir, startBridge } from '../e2e/harness.mjs'
import { appPage, arg, launchChromium, stepMeter, watchTasks } from './bench-kit.mjs'
import { loadEntry } from './load-entry.mjs'

const SECONDS = Number(arg('seconds', '604800'))
const FILES = arg('files', 'week,treadmill,timestamps').split(',')
const VAULT = 'lunga'
const BOUND_MIB = 126
const BEFORE = arg('before', '')
const MEASURE = arg('measure', '') === 'yes'

const ms = (t) => (t >= 1000 ? `${(t / 1000).toFixed(2)} s` : `${t.toFixed(0)} ms`)
const mib = (b) => `${(b / 1048576).toFixed(1)} MiB`

/** Every file through the pages of the build of this process; the figures of each step by file. */
async function measure() {
  const results = {}
  const m = await loadEntry('long-activity-entry.ts')
  const makers = {
    week: () => m.longRunFile(SECONDS),
    treadmill: () => m.longWalkFile(SECONDS),
    timestamps: () => m.recordFloodFile(16 + 9 + 5 * 699_990, true),
  }
  const folder = mkdtempSync(join(tmpdir(), 'qv-long-activity-'))
  const bridge = await startBridge()
  const browser = await launchChromium()
  // The stored text, served to the page for the raw baseline.
  let served = Buffer.alloc(0)
  const server = createServer((_req, res) => {
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json' })
    res.end(served)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const textUrl = `http://127.0.0.1:${server.address().port}/`
  try {
    const put = await bridge.invoke('db_put', { store: 'athletes', doc: { vaultId: VAULT, displayName: 'Lunga', color: '#22d3ee', anchors: {} } })
    if (put.error) throw new Error(JSON.stringify(put.error))
    const { context, page } = await appPage(browser, bridge, { init: watchTasks })
    // The observer is told of the last long tasks after they end.
    const step = await stepMeter(context, page, { settleMs: 300 })
    const say = (text) => console.error(`  ${buildDir}: ${text}`)
    const line = (name, r) => say(`${name.padEnd(10)} ${ms(r.time).padStart(9)}, longest task ${ms(r.longest).padStart(8)}, heap +${r.heap.toFixed(0)} MiB`)

    for (const name of FILES) {
      const bytes = Buffer.from(makers[name]())
      // Given to the page as a file on disk: a buffer is decoded by Playwright's own script in the
      // page, a task of seconds that is none of the page's.
      const fitPath = join(folder, `${name}.fit`)
      writeFileSync(fitPath, bytes)
      const row = (results[name] = { mb: bytes.length / 1e6 })
      say(`${name}: ${(bytes.length / 1e6).toFixed(1)} MB`)
      await page.evaluate(() => (location.hash = '#/privacy'))
      await page.waitForSelector('[data-page="PrivacyView"]')
      await page.evaluate((v) => (location.hash = `#/a/${v}/cardio/import`), VAULT)
      await page.waitForSelector('[data-testid="cardio-import"][data-state="pick"]')
      const preview = await step(async () => {
        await page.setInputFiles('[data-testid="file-drop-zone"] input', fitPath)
        await page.waitForSelector('[data-testid="cardio-import"][data-state="preview"], [data-toast-type="error"]', { timeout: 900_000 })
        await page.waitForFunction(() => !document.querySelector('[data-testid="fit-progress"]'), null, { timeout: 600_000 })
      })
      line('preview', preview)
      row.preview = preview
      const state = await page.getAttribute('[data-testid="cardio-import"]', 'data-state')
      if (state !== 'preview') {
        row.refused = (await page.textContent('[data-toast-type="error"]')).trim()
        say(`refused: ${row.refused}`)
        await page.evaluate(() => document.querySelectorAll('[data-toast-type]').forEach((t) => t.remove()))
        continue
      }
      const confirm = await step(async () => {
        await page.click('[data-testid="fit-confirm"]')
        await page.waitForSelector('[data-testid="cardio-import"][data-state="done"]', { timeout: 600_000 })
      })
      line('confirm', confirm)
      row.confirm = confirm
      const id = (await page.getAttribute('[data-testid="fit-open-session"]', 'href')).split('/').pop()
      const stored = Number(
        execFileSync('sqlite3', [`${bridge.dir}/data/quorvi-bravon/bravon.db`, `SELECT length(CAST(doc AS BLOB)) FROM entries WHERE key = '${VAULT}::cardio::${id}'`]).toString(),
      )
      row.stored = stored
      say(`stored session ${mib(stored)} of the ${BOUND_MIB} MiB bound`)
      const open = await step(async () => {
        await page.click('[data-testid="fit-open-session"]')
        await page.waitForSelector('[data-testid="cardio-session"] [data-testid="advanced"]', { timeout: 600_000 })
      })
      line('open', open)
      row.open = open
      // The raw baseline: the stored text parsed, and the parsed session written, by the page alone.
      served = execFileSync('sqlite3', [`${bridge.dir}/data/quorvi-bravon/bravon.db`, `SELECT doc FROM entries WHERE key = '${VAULT}::cardio::${id}'`], { maxBuffer: 1 << 30 })
      const raw = await page.evaluate(async (url) => {
        const t = await (await fetch(url)).text()
        const a = performance.now()
        const doc = JSON.parse(t)
        const b = performance.now()
        JSON.stringify(doc)
        return { parse: b - a, stringify: performance.now() - b }
      }, textUrl).catch((e) => (say(`raw baseline failed: ${e.message}`), null))
      if (raw) {
        row.raw = raw
        say(`raw        parse ${ms(raw.parse)}, stringify ${ms(raw.stringify)}`)
      }
      await bridge.invoke('db_delete', { store: 'entries', key: `${VAULT}::cardio::${id}` })
    }
    await context.close()
  } finally {
    rmSync(folder, { recursive: true, force: true })
    server.close()
    await browser.close()
    await bridge.stop()
  }
  return results
}

/** `measure` on the build in `dir`, in a process of its own. */
function measureOther(dir) {
  return new Promise((done, fail) => {
    const args = [fileURLToPath(import.meta.url), '--measure', 'yes', '--seconds', String(SECONDS), '--files', FILES.join(',')]
    const child = spawn(process.execPath, args, { env: { ...process.env, BUILD: resolve(dir) }, stdio: ['ignore', 'pipe', 'inherit'] })
    let out = ''
    child.stdout.on('data', (d) => (out += d))
    child.on('exit', (code) => (code === 0 ? done(JSON.parse(out)) : fail(new Error(`measuring ${dir} ended with ${code}`))))
  })
}

function table(label, results) {
  console.log(`\n${label}`)
  for (const [name, r] of Object.entries(results)) {
    console.log(`${name}: ${r.mb.toFixed(1)} MB${r.stored ? `, stored ${mib(r.stored)} of the ${BOUND_MIB} MiB bound` : ''}`)
    for (const step of ['preview', 'confirm', 'open']) {
      if (!r[step]) continue
      const x = r[step]
      console.log(`  ${step.padEnd(10)} ${ms(x.time).padStart(9)}, longest task ${ms(x.longest).padStart(8)}, heap +${x.heap.toFixed(0)} MiB`)
    }
    if (r.refused) console.log(`  refused: ${r.refused}`)
    if (r.raw) {
      console.log(`  raw        parse ${ms(r.raw.parse)}, stringify ${ms(r.raw.stringify)}`)
      const ratio = (step, base) => (r[step] ? `${step} ${(r[step].longest / base).toFixed(2)}x` : null)
      console.log(`  longest task / raw: ${[ratio('preview', r.raw.parse), ratio('confirm', r.raw.stringify), ratio('open', r.raw.parse)].filter(Boolean).join(', ')}`)
    }
  }
}

async function main() {
  if (MEASURE) {
    process.stdout.write(JSON.stringify(await measure()))
    return
  }
  const builds = [{ label: `this build (${buildDir})`, results: await measure() }]
  if (BEFORE) builds.unshift({ label: `before (${resolve(BEFORE)})`, results: await measureOther(BEFORE) })
  for (const b of builds) table(b.label, b.results)
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
