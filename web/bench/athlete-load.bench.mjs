// Daily training load of one athlete over a year of two sessions a day (a cardio session with 45
// minutes of 1 Hz heart-rate samples and a strength session with a 60-step planned timeline):
// `dailyLoads`, `pmcSeries` and `acwrAt`, timed beside a bare loop over the same entries that sums
// the sample heart rates and the step seconds per day, in the same run. Heap growth is measured
// around the model calls (run with --expose-gc for a settled figure).
//
//   node --expose-gc web/bench/athlete-load.bench.mjs [--days 365] [--runs 5]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { performance } from 'node:perf_hooks'
import { build } from 'vite'
import { arg } from './bench-kit.mjs'

const web = resolve(fileURLToPath(new URL('..', import.meta.url)))
const DAYS = Number(arg('days', '365'))
const RUNS = Number(arg('runs', '5'))

async function loadModels() {
  const out = await build({
    configFile: resolve(web, 'vite.config.ts'),
    root: web,
    logLevel: 'warn',
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      write: false,
      minify: false,
      emptyOutDir: false,
      lib: { entry: resolve(web, 'src/athlete/models/index.ts'), formats: ['es'], fileName: 'models' },
      rollupOptions: { output: { codeSplitting: false } },
    },
  })
  const chunk = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output).find((o) => o.type === 'chunk')
  const dir = mkdtempSync(join(tmpdir(), 'qv-bench-'))
  const file = join(dir, 'models.mjs')
  writeFileSync(file, chunk.code)
  try {
    return await import(pathToFileURL(file).href)
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

const EXERCISES = ['Squat', 'Panca piana', 'Rematore', 'Curl', 'Plank', 'Burpee']

function makeEntries() {
  const entries = []
  const start = Date.UTC(2025, 0, 1)
  for (let d = 0; d < DAYS; d++) {
    const day = new Date(start + d * 86_400_000).toISOString().slice(0, 10)
    const samples = new Array(2700)
    for (let t = 0; t < 2700; t++) samples[t] = { t: t + 1, hr: 120 + ((t + d) % 40), dM: t * 3 }
    entries.push({ kind: 'cardio', id: `c${d}`, startedAt: `${day}T07:00:00.000Z`, payload: { elapsedSec: 2700, samples } })
    const plannedTimeline = []
    for (let s = 0; s < 60; s++) {
      plannedTimeline.push(
        s % 2 === 0
          ? { type: 'work', exerciseName: EXERCISES[(s / 2) % EXERCISES.length], totalReps: 8, set: 1 + ((s / 2) % 4), duration: 40, load: 40 + (d % 20) }
          : { type: 'rest', duration: 60 },
      )
    }
    entries.push({ kind: 'strength', id: `s${d}`, startedAt: `${day}T18:00:00.000Z`, payload: { workoutElapsedSec: 3000, plannedTimeline } })
  }
  return entries
}

/** The baseline: one pass over the same data, summing sample heart rates and step seconds per day. */
function bareLoop(entries) {
  const byDay = new Map()
  for (const e of entries) {
    const day = e.startedAt.slice(0, 10)
    let sum = 0
    const p = e.payload
    if (p.samples) for (const s of p.samples) sum += s.hr
    if (p.plannedTimeline) for (const s of p.plannedTimeline) sum += s.duration
    byDay.set(day, (byDay.get(day) ?? 0) + sum)
  }
  return byDay
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const gc = () => globalThis.gc?.()

const m = await loadModels()
const entries = makeEntries()
const profile = { age: 35, level: 'advanced', sex: 'M' }
const today = new Date(Date.UTC(2025, 0, 1) + DAYS * 86_400_000).toISOString().slice(0, 10)

const bare = []
const model = []
const heap = []
let sink = 0
for (let r = 0; r < RUNS; r++) {
  let t0 = performance.now()
  sink += bareLoop(entries).size
  bare.push(performance.now() - t0)
  gc()
  const h0 = process.memoryUsage().heapUsed
  t0 = performance.now()
  const daily = m.dailyLoads(entries, profile)
  const series = m.pmcSeries(daily, today)
  const acwr = m.acwrAt(daily, today)
  model.push(performance.now() - t0)
  heap.push(process.memoryUsage().heapUsed - h0)
  sink += series.length + (acwr ?? 0)
}
const b = median(bare)
const mm = median(model)
console.log(`athlete load: ${DAYS} days, ${entries.length} sessions, ${DAYS * 2700} samples, ${DAYS * 60} steps; median of ${RUNS} runs`)
console.log(`  bare loop (sum hr and step seconds per day): ${b.toFixed(1)} ms`)
console.log(`  dailyLoads + pmcSeries + acwrAt:              ${mm.toFixed(1)} ms`)
console.log(`  ratio: ${(mm / b).toFixed(1)}x; heap growth during the model calls (median): ${(median(heap) / 1048576).toFixed(1)} MiB${globalThis.gc ? '' : ' (no --expose-gc: unsettled)'}`)
if (!Number.isFinite(sink)) process.exit(1)
