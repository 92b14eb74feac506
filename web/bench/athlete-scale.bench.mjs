// The athlete pages and imports at a long history: an athlete of 2,000 workouts (runs with a sample
// every 5 s and a GPS point each, about 120 MB of entries; strength sessions with set logs) beside
// one of 20 workouts of the same kind, both in the real core behind build/qv-ipc-bridge and the
// built UI in headless Chromium.
//
// For each athlete, the median time of each page from the change of address until its data are
// drawn (overview, load, strength, an exercise, Think Center with only that athlete, digital twin,
// a workout); then a one-hour FIT file (3,600 records, about 100 KB) previewed and written, with
// the core's peak memory above its resident size before (VmHWM after clear_refs) and the page's JS
// heap at its highest while it ran (sampled every 50 ms through the DevTools protocol); then the
// athlete's own vault file imported again (every entry already there), beside reading that file
// alone (`parseVaultFile`). Each figure is printed beside the small athlete's.
//
//   node web/bench/athlete-scale.bench.mjs [--workouts 2000] [--small 20] [--runs 3]
import { execFileSync } from 'node:child_process'
import { createServer } from 'node:http'
import { startBridge } from '../e2e/harness.mjs'
import { pageBundle } from '../e2e/bundle.mjs'
import { historyVaultFile, writeAthleteHistory } from './athlete-history.mjs'
import { appPage, arg, bridgeMemory, launchChromium, median, showPage } from './bench-kit.mjs'
import { loadEntry } from './load-entry.mjs'

const WORKOUTS = Number(arg('workouts', '2000'))
const SMALL = Number(arg('small', '20'))
const RUNS = Number(arg('runs', '3'))
const ATHLETES = [
  { vaultId: 'small', name: 'Piccola', workouts: SMALL },
  { vaultId: 'big', name: 'Grande', workouts: WORKOUTS },
]

const PAGES = [
  { name: 'overview', hash: (v) => `#/a/${v}`, ready: '[data-testid="overview-kpis"]' },
  { name: 'load', hash: (v) => `#/a/${v}/load`, ready: '[data-testid="pmc-chart"]' },
  { name: 'strength', hash: (v) => `#/a/${v}/strength`, ready: '[data-page="StrengthOverview"][data-status="ready"] [data-testid="exercise-link"]' },
  { name: 'exercise', hash: (v) => `#/a/${v}/strength/ex/Squat`, ready: '[data-page="ExerciseProgress"][data-status="ready"] [data-testid="chart-1rm"] canvas' },
  { name: 'Think Center', hash: () => '#/think', ready: '[data-testid="squad-row"]' },
  { name: 'digital twin', hash: (v) => `#/a/${v}/twin`, ready: '[data-testid="twin-summary"] ~ [data-testid="twin-risk"], [data-testid="twin-risk"]' },
  { name: 'workout', hash: (v) => `#/a/${v}/s/cardio/h0`, ready: '[data-testid="cardio-session"] [data-testid="series-chart"] canvas' },
]

const PAGE_MODULES = [
  "export { getDb, updateAthlete } from '@/db'",
  "export { applyFitImport, previewFitImport } from '@/athlete/fit/import'",
  "export { FitBuilder, T, RUN_START, semicircles } from '@/athlete/fit/testing'",
  "export { applyAthleteImport, parseVaultFile, previewAthleteImport } from '@/vault'",
].join('\n')

/** A one-hour outdoor run at 1 Hz beginning `offset` seconds after the test files' start. */
function fitFileInPage(offset) {
  const { FitBuilder, T, RUN_START, semicircles } = window.__qvBench
  const b = new FitBuilder()
  b.define(0, 0, [[1, T.uint16], [2, T.uint16], [3, T.uint32z]])
  b.data(0, [1, 3121, 99])
  b.define(1, 20, [[253, T.uint32], [0, T.sint32], [1, T.sint32], [3, T.uint8], [5, T.uint32], [73, T.uint32], [78, T.uint32]])
  const start = RUN_START + offset
  for (let i = 0; i < 3600; i++) {
    b.data(1, [start + i, semicircles(46 + 0.2 * Math.sin(i / 2000)), semicircles(11 + 0.00003 * i), 120 + (i % 50), i * 300, 3000 + (i % 400), 2600 + (i % 100)])
  }
  b.define(2, 18, [[2, T.uint32], [5, T.enum], [7, T.uint32], [9, T.uint32]])
  b.data(2, [start, 1, 3600 * 1000, 3600 * 300])
  return b.build()
}

/** The median of a figure over runs, and its highest. */
const med = (got, k) => median(got.map((x) => x[k]))
const peak = (got, k) => Math.max(...got.map((x) => x[k]))
const ms = (t) => `${t >= 1000 ? (t / 1000).toFixed(2) + ' s' : t.toFixed(0) + ' ms'}`
const mib = (b) => `${b.toFixed(0)} MiB`

async function main() {
  const m = await loadEntry('athlete-scale-entry.ts')
  const bridge = await startBridge()
  const g = globalThis
  g.__QV_FORCE_SQLITE__ = true
  g.__QV_INVOKE__ = async (cmd, args) => {
    const e = await bridge.invoke(cmd, args)
    if ('ok' in e) return e.ok
    throw e.error
  }
  const browser = await launchChromium()
  const files = new Map()
  // The vault files, served to the page from a loopback server of their own.
  const server = createServer((req, res) => {
    const bytes = files.get(req.url.slice(1))
    res.writeHead(bytes ? 200 : 404, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/octet-stream' })
    res.end(bytes ?? '')
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const filesUrl = `http://127.0.0.1:${server.address().port}/`
  try {
    const db = await m.openDb()
    for (const a of ATHLETES) {
      const t0 = performance.now()
      const n = await writeAthleteHistory(m, db, a)
      files.set(a.vaultId, await historyVaultFile(m, a))
      const text = await bridge.invoke('db_entries', { vaultId: a.vaultId, kind: '', view: 'lean' })
      const whole = Number(
        execFileSync('sqlite3', [`${bridge.dir}/data/quorvi-bravon/bravon.db`, `SELECT sum(length(doc)) FROM entries WHERE vault_id = '${a.vaultId}'`]).toString(),
      )
      console.log(
        `${a.name}: ${n} workouts written in ${ms(performance.now() - t0)}; entries ${mib(whole / 1048576)} stored, ` +
          `${mib(JSON.stringify(text.ok).length / 1048576)} as the pages read them; vault file ${mib(files.get(a.vaultId).length / 1048576)}`,
      )
    }
    const { context, page } = await appPage(browser, bridge)
    await page.evaluate(await pageBundle(PAGE_MODULES, '__qvBench'))
    const cdp = await context.newCDPSession(page)
    await cdp.send('Performance.enable')
    const heapMiB = async () => (await cdp.send('Performance.getMetrics')).metrics.find((x) => x.name === 'JSHeapUsedSize').value / 1048576

    /** Runs `work` (an evaluate in the page), answering its result with the core's and the page's peaks above their start. */
    async function measured(work) {
      await cdp.send('HeapProfiler.collectGarbage').catch(() => {})
      const heap0 = await heapMiB()
      let heapPeak = heap0
      const core0 = bridgeMemory(bridge, true).rss
      let sampling = true
      const sampler = (async () => {
        while (sampling) {
          heapPeak = Math.max(heapPeak, await heapMiB())
          await new Promise((r) => setTimeout(r, 50))
        }
      })()
      try {
        const result = await work()
        return { ...result, corePeak: (bridgeMemory(bridge).peak - core0) / 1048576, pagePeak: Math.max(heapPeak, await heapMiB()) - heap0 }
      } finally {
        sampling = false
        await sampler
      }
    }

    /** `measured` over RUNS runs, `work` given the run's number. */
    async function measuredRuns(work) {
      const got = []
      for (let r = 0; r < RUNS; r++) got.push(await measured(() => work(r)))
      return got
    }

    const show = (hash, ready) => showPage(page, hash, ready, 300_000)
    const leave = () => show('#/privacy', '[data-page="PrivacyView"]')
    const archive = (vaultId, archived) =>
      page.evaluate(async ({ vaultId, archived }) => window.__qvBench.updateAthlete(await window.__qvBench.getDb(), vaultId, { archived }), { vaultId, archived })

    const rows = {}
    for (const a of ATHLETES) {
      // The Think Center lists every athlete not archived: only this one.
      for (const other of ATHLETES) await archive(other.vaultId, other !== a)
      rows[a.vaultId] = {}
      for (const p of PAGES) {
        const times = []
        for (let r = 0; r < RUNS; r++) {
          await leave()
          times.push(await show(p.hash(a.vaultId), p.ready))
        }
        rows[a.vaultId][p.name] = median(times)
      }
    }
    for (const other of ATHLETES) await archive(other.vaultId, false)
    await leave()

    console.log(`\nPages, median of ${RUNS} (from the change of address until the data are drawn):`)
    console.log(`  ${'page'.padEnd(14)} ${'small'.padStart(9)} ${'big'.padStart(9)}  big/small`)
    for (const p of PAGES) {
      const s = rows.small[p.name]
      const b = rows.big[p.name]
      console.log(`  ${p.name.padEnd(14)} ${ms(s).padStart(9)} ${ms(b).padStart(9)}  ${(b / s).toFixed(1)}x`)
    }

    console.log(`\nOne-hour FIT file (3,600 records) imported, median of ${RUNS}; memory peaks above the start:`)
    const fit = {}
    for (const a of ATHLETES) {
      const got = await measuredRuns((r) =>
        page.evaluate(
          async ({ vaultId, offset, make }) => {
            const q = window.__qvBench
            const bytes = new Function(`return (${make})`)()(offset)
            const db = await q.getDb()
            const t0 = performance.now()
            const p = await q.previewFitImport(db, bytes, vaultId)
            const t1 = performance.now()
            await q.applyFitImport(db, { ...p, fileName: 'device.fit' })
            return { preview: t1 - t0, apply: performance.now() - t1, status: p.status, size: bytes.length }
          },
          { vaultId: a.vaultId, offset: 86400 * (r + 1) + (a.vaultId === 'big' ? 0 : 3600 * 5), make: fitFileInPage.toString() },
        ),
      )
      fit[a.vaultId] = { preview: med(got, 'preview'), apply: med(got, 'apply'), core: peak(got, 'corePeak'), page: peak(got, 'pagePeak') }
      console.log(
        `  ${a.name.padEnd(8)} preview ${ms(fit[a.vaultId].preview).padStart(8)}, write ${ms(fit[a.vaultId].apply).padStart(8)}; core +${mib(fit[a.vaultId].core)}, page +${mib(fit[a.vaultId].page)}` +
          ` (${got.map((x) => x.status).join(', ')}; ${(got[0].size / 1024).toFixed(0)} KB)`,
      )
    }
    console.log(`  big/small: preview ${(fit.big.preview / fit.small.preview).toFixed(1)}x, write ${(fit.big.apply / fit.small.apply).toFixed(1)}x`)

    console.log(`\nThe athlete's own vault file imported again (every entry already stored), beside reading the file:`)
    for (const a of ATHLETES) {
      const got = await measuredRuns(() =>
        page.evaluate(
          async ({ url, vaultId }) => {
            const q = window.__qvBench
            const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer())
            const db = await q.getDb()
            const t0 = performance.now()
            await q.parseVaultFile(bytes)
            const t1 = performance.now()
            const p = await q.previewAthleteImport(db, bytes, { targetVaultId: vaultId })
            const t2 = performance.now()
            const done = await q.applyAthleteImport(db, { ...p, fileName: 'bench.qvbackup' })
            return { read: t1 - t0, preview: t2 - t1, apply: performance.now() - t2, skip: p.summary.skip, written: done.written }
          },
          { url: `${filesUrl}${a.vaultId}`, vaultId: a.vaultId },
        ),
      )
      const total = med(got, 'preview') + med(got, 'apply')
      console.log(
        `  ${a.name.padEnd(8)} reading ${ms(med(got, 'read')).padStart(8)}; import ${ms(total).padStart(8)} (preview ${ms(med(got, 'preview'))}, write ${ms(med(got, 'apply'))}) = ` +
          `${(total / med(got, 'read')).toFixed(2)}x reading; core +${mib(peak(got, 'corePeak'))}, page +${mib(peak(got, 'pagePeak'))}; ` +
          `${got[0].skip} already there`,
      )
    }
    await context.close()
  } finally {
    server.close()
    await browser.close()
    await bridge.stop()
  }
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
