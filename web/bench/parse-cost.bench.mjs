// The page's own reading of a backup file's text: JSON.parse alone (what the page did) beside
// parseBounded (the estimate of the value's heap from one pass over the text, then JSON.parse
// when it is within MAX_PARSE_BYTES), on hostile shapes and on athlete records, in Node's V8 (the
// engine of the browser tests). Each row: the text's size, the heap JSON.parse takes and its time,
// the estimate over that heap, and what parseBounded takes and answers (its time over JSON.parse's).
//
//   node --expose-gc web/bench/parse-cost.bench.mjs [--scale 1]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { performance } from 'node:perf_hooks'
import { build } from 'vite'
import { arg } from './bench-kit.mjs'

const web = resolve(fileURLToPath(new URL('..', import.meta.url)))
const SCALE = Number(arg('scale', '1'))

if (typeof globalThis.gc !== 'function') {
  console.error('run with node --expose-gc')
  process.exit(2)
}

async function load() {
  const out = await build({
    configFile: resolve(web, 'vite.config.ts'),
    root: web,
    logLevel: 'warn',
    build: {
      write: false,
      minify: false,
      emptyOutDir: false,
      lib: { entry: resolve(web, 'src/vault/boundedParse.ts'), formats: ['es'], fileName: 'parse' },
      rollupOptions: { output: { codeSplitting: false } },
    },
  })
  const chunk = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output).find((o) => o.type === 'chunk')
  const dir = mkdtempSync(join(tmpdir(), 'qv-bench-'))
  const file = join(dir, 'parse.mjs')
  writeFileSync(file, chunk.code)
  const mod = await import(pathToFileURL(file).href)
  rmSync(dir, { recursive: true, force: true })
  return mod
}

const list = (n, item) => {
  const parts = new Array(n)
  for (let i = 0; i < n; i++) parts[i] = item(i)
  return '[' + parts.join(',') + ']'
}

const SHAPES = {
  'names of one object': (n) => '{' + Array.from({ length: n }, (_, i) => `"k${i}":0`).join(',') + '}',
  'empty objects': (n) => list(n, () => '{}'),
  'one-key objects of different keys': (n) => list(n, (i) => `{"k${i}":1}`),
  'athlete records': (n) =>
    list(n / 20, (i) => `{"key":"v1::cardio::s${i}","vaultId":"v1","kind":"cardio","startedAt":"2024-05-01T07:00:00.000Z","payload":{"distanceM":${8000 + i},"laps":[{"s":300,"hr":140,"m":1000},{"s":301,"hr":141,"m":1000}],"hr":[${Array.from({ length: 40 }, (_, k) => 120 + k).join(',')}]}}`),
}

const mib = (b) => (b / 1048576).toFixed(1)

function heapOf(fn) {
  globalThis.gc()
  const before = process.memoryUsage().heapUsed
  const t0 = performance.now()
  let value
  let failure = null
  try {
    value = fn()
  } catch (e) {
    failure = e
  }
  const ms = performance.now() - t0
  // The value is still held here; the peak of what it took.
  globalThis.gc()
  const heap = process.memoryUsage().heapUsed - before
  if (value === Symbol.for('never')) console.log(value)
  return { ms, heap, failure }
}

const { parseBounded, parseCost, MAX_PARSE_BYTES } = await load()
console.log(`budget ${mib(MAX_PARSE_BYTES)} MiB; scale ${SCALE}`)
console.log('shape'.padEnd(36), 'items'.padStart(9), 'text MiB'.padStart(9), 'parse MiB'.padStart(10), 'parse ms'.padStart(9), 'est/heap'.padStart(9), 'bounded'.padStart(9), 'b. MiB'.padStart(7), 'b. ms'.padStart(7), 'x parse'.padStart(8))
for (const [name, make] of Object.entries(SHAPES)) {
  for (const n of [1_000_000, 5_000_000].map((k) => k * SCALE)) {
    const text = make(n)
    const bare = heapOf(() => JSON.parse(text))
    const estimate = parseCost(text, Infinity)
    const bounded = heapOf(() => parseBounded(text))
    const answer = bounded.failure ? `refused` : 'parsed'
    console.log(
      name.padEnd(36),
      String(n).padStart(9),
      mib(text.length).padStart(9),
      mib(bare.heap).padStart(10),
      bare.ms.toFixed(0).padStart(9),
      (estimate / bare.heap).toFixed(2).padStart(9),
      answer.padStart(9),
      mib(bounded.heap).padStart(7),
      bounded.ms.toFixed(0).padStart(7),
      (bounded.ms / bare.ms).toFixed(2).padStart(8),
    )
  }
}
