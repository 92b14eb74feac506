// The athlete pages at two sizes of a long history, each time beside the same pages of another
// build (the previous one) in the same run, on copies of one seeded data folder:
//   - "history": the athlete of the big-athlete checks, 2,000 workouts (runs with a sample every
//     5 s and a GPS point each, one session in five strength with set logs), about 120 MB;
//   - "1 Hz small" and "1 Hz big": 600 and 1,500 runs of 30 to 60 minutes with a sample a second
//     (GPS points on every other: outdoors, else a treadmill) and a third as many strength sessions
//     with a heart rate a second, about 230 and 570 MB.
// For each page (overview, load, strength, an exercise, cardio overview, Think Center with only
// that athlete, athlete settings): the median time from the change of address until its data are
// drawn, the longest task of the page's thread meanwhile (the longest of the runs) and the largest
// answer it received from the core. Then each page's big / small ratio (the 1 Hz athletes, 1,500
// against 600 runs: at most 2.5 is linear).
//
//   node web/bench/athlete-pages.bench.mjs [--before /work/main/build] [--runs 3] [--history 2000]
//     [--small 800] [--big 2000] [--seed DIR]
// `--small` and `--big` count sessions, one in four strength. `--seed DIR` keeps the seeded folder
// in DIR (made there when missing) for later runs. The build measured is build/, or BUILD.
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { buildDir, startBridge } from '../e2e/harness.mjs'
import { writeAthleteHistory } from './athlete-history.mjs'
import { appPage, arg, launchChromium, median, showPage } from './bench-kit.mjs'
import { loadEntry } from './load-entry.mjs'

const RUNS = Number(arg('runs', '3'))
const BEFORE = arg('before', '')
const MEASURE = arg('measure', '')
const HZ = { sampleSec: 1, strengthEvery: 4, strengthHr: true, minutes: (i) => 30 + ((i * 7) % 31), outdoors: (i) => i % 2 === 0 }
const ATHLETES = [
  { vaultId: 'history', name: 'Storico', workouts: Number(arg('history', '2000')) },
  { vaultId: 'hz-small', name: 'Un hertz piccola', workouts: Number(arg('small', '800')), ...HZ },
  { vaultId: 'hz-big', name: 'Un hertz grande', workouts: Number(arg('big', '2000')), ...HZ },
]

const PAGES = [
  { name: 'overview', hash: (v) => `#/a/${v}`, ready: '[data-testid="overview-kpis"]' },
  { name: 'load', hash: (v) => `#/a/${v}/load`, ready: '[data-testid="pmc-chart"]' },
  { name: 'strength', hash: (v) => `#/a/${v}/strength`, ready: '[data-page="StrengthOverview"][data-status="ready"] [data-testid="exercise-link"]' },
  { name: 'exercise', hash: (v) => `#/a/${v}/strength/ex/Squat`, ready: '[data-page="ExerciseProgress"][data-status="ready"] [data-testid="chart-1rm"] canvas' },
  { name: 'cardio', hash: (v) => `#/a/${v}/cardio`, ready: '[data-page="CardioOverview"][data-status="ready"] [data-testid="cardio-list"]' },
  { name: 'Think Center', hash: () => '#/think', ready: '[data-testid="squad-row"]' },
  { name: 'settings', hash: (v) => `#/a/${v}/settings`, ready: '[data-page="AthleteSettings"][data-status="ready"] [data-testid="anchor-input"]' },
]

const ms = (t) => (t >= 1000 ? `${(t / 1000).toFixed(2)} s` : `${t.toFixed(0)} ms`)
const mb = (b) => `${(b / 1048576).toFixed(b < 1048576 ? 2 : 1)} MB`

/** A data folder holding the three athletes, written through the page's own store modules. */
async function seed(dir) {
  const m = await loadEntry('athlete-scale-entry.ts')
  const bridge = await startBridge({ keepDir: true })
  globalThis.__QV_FORCE_SQLITE__ = true
  globalThis.__QV_INVOKE__ = async (cmd, args) => {
    const e = await bridge.invoke(cmd, args)
    if ('ok' in e) return e.ok
    throw e.error
  }
  try {
    const db = await m.openDb()
    for (const a of ATHLETES) {
      const t0 = performance.now()
      const n = await writeAthleteHistory(m, db, a)
      console.log(`seeded ${a.vaultId}: ${n} sessions in ${ms(performance.now() - t0)}`)
    }
  } finally {
    await bridge.stop()
  }
  mkdirSync(dir, { recursive: true })
  for (const sub of ['home', 'data', 'config', 'cache']) renameSync(join(bridge.dir, sub), join(dir, sub))
  rmSync(bridge.dir, { recursive: true, force: true })
}

/** Every page of every athlete on the build of this process (build/ or BUILD), on a copy of `seedDir`. */
async function measure(seedDir) {
  const bridge = await startBridge({ from: seedDir })
  const browser = await launchChromium()
  try {
    const { context, page } = await appPage(browser, bridge, {
      init: () => {
        // The page opens on a page that reads nothing (the roster would read every athlete).
        if (!location.hash) history.replaceState(null, '', '/#/privacy')
        window.__qvLongest = 0
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) window.__qvLongest = Math.max(window.__qvLongest, e.duration)
        }).observe({ type: 'longtask' })
      },
    })
    const cdp = await context.newCDPSession(page)
    await cdp.send('Network.enable')
    let largest = 0
    cdp.on('Network.loadingFinished', (e) => {
      largest = Math.max(largest, e.encodedDataLength)
    })
    const archive = (vaultId, archived) =>
      page.evaluate(
        async ({ vaultId, archived }) => {
          const a = await window.__QV_INVOKE__('db_get', { store: 'athletes', key: vaultId })
          await window.__QV_INVOKE__('db_put', { store: 'athletes', doc: { ...a, archived } })
        },
        { vaultId, archived },
      )
    const leave = () => showPage(page, '#/privacy', '[data-page="PrivacyView"]')
    const rows = {}
    for (const a of ATHLETES) {
      // The Think Center lists every athlete not archived: only this one.
      for (const other of ATHLETES) await archive(other.vaultId, other !== a)
      rows[a.vaultId] = {}
      for (const p of PAGES) {
        const times = []
        let task = 0
        let answer = 0
        for (let r = 0; r < RUNS; r++) {
          await leave()
          // Whatever the page before left running has ended: a quiet thread and no call in flight.
          await page.evaluate(() => new Promise((done) => setTimeout(done, 300)))
          await page.evaluate(() => (window.__qvLongest = 0))
          largest = 0
          times.push(await showPage(page, p.hash(a.vaultId), p.ready, 600_000))
          // The tasks that draw what came: until the page's thread has been idle a while.
          await page.evaluate(() => new Promise((done) => setTimeout(done, 500)))
          task = Math.max(task, await page.evaluate(() => window.__qvLongest))
          answer = Math.max(answer, largest)
        }
        rows[a.vaultId][p.name] = { time: median(times), task, answer }
        console.error(`  ${buildDir}: ${a.vaultId} ${p.name} ${ms(median(times))}, longest task ${ms(task)}, largest answer ${mb(answer)}`)
      }
    }
    for (const other of ATHLETES) await archive(other.vaultId, false)
    await context.close()
    return rows
  } finally {
    await browser.close()
    await bridge.stop()
  }
}

/** `measure` on the build in `dir`, in a process of its own (the harness reads its build at start). */
function measureOther(dir, seedDir) {
  return new Promise((done, fail) => {
    const args = [fileURLToPath(import.meta.url), '--measure', seedDir, '--runs', String(RUNS)]
    for (const name of ['history', 'small', 'big']) if (arg(name, '')) args.push(`--${name}`, arg(name, ''))
    const child = spawn(process.execPath, args, { env: { ...process.env, BUILD: resolve(dir) }, stdio: ['ignore', 'pipe', 'inherit'] })
    let out = ''
    child.stdout.on('data', (d) => (out += d))
    child.on('exit', (code) => (code === 0 ? done(JSON.parse(out)) : fail(new Error(`measuring ${dir} ended with ${code}`))))
  })
}

function table(label, rows) {
  console.log(`\n${label}: median of ${RUNS} from the change of address until drawn; the longest task; the largest answer`)
  console.log(`  ${'page'.padEnd(13)} ${ATHLETES.map((a) => a.vaultId.padStart(30)).join('')}`)
  for (const p of PAGES) {
    const cells = ATHLETES.map((a) => {
      const r = rows[a.vaultId][p.name]
      return `${ms(r.time)} ${ms(r.task)} ${mb(r.answer)}`.padStart(30)
    })
    console.log(`  ${p.name.padEnd(13)} ${cells.join('')}`)
  }
}

async function main() {
  if (MEASURE) {
    process.stdout.write(JSON.stringify(await measure(MEASURE)))
    return
  }
  const kept = arg('seed', '')
  const seedDir = kept || mkdtempSync(join(tmpdir(), 'qv-pages-'))
  try {
    if (!existsSync(join(seedDir, 'data'))) await seed(seedDir)
    const builds = [{ label: `this build (${buildDir})`, rows: await measure(seedDir) }]
    if (BEFORE) builds.unshift({ label: `before (${resolve(BEFORE)})`, rows: await measureOther(BEFORE, seedDir) })
    for (const b of builds) table(b.label, b.rows)
    const [small, big] = [ATHLETES[1], ATHLETES[2]]
    const runs = (a) => a.workouts - Math.floor(a.workouts / 4)
    console.log(`\n${big.vaultId} / ${small.vaultId} (${runs(big)} runs against ${runs(small)}: linear is ${(runs(big) / runs(small)).toFixed(1)}x):`)
    console.log(`  ${'page'.padEnd(13)} ${builds.map((b) => (b === builds.at(-1) ? 'this build' : 'before').padStart(12)).join('')}`)
    for (const p of PAGES) {
      const cells = builds.map((b) => `${(b.rows[big.vaultId][p.name].time / b.rows[small.vaultId][p.name].time).toFixed(2)}x`.padStart(12))
      console.log(`  ${p.name.padEnd(13)} ${cells.join('')}`)
    }
  } finally {
    if (!kept) rmSync(seedDir, { recursive: true, force: true })
  }
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
