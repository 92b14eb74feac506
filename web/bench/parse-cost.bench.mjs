// The page's own reading of a backup file's text: JSON.parse alone (what the page did) beside
// parseBounded (the estimate of the value's heap from one pass over the text, then JSON.parse
// when it is within MAX_PARSE_BYTES), on hostile shapes and on athlete records, in either engine
// the page runs in: Node's V8 (the engine of the browser tests) or JavaScriptCore (the window's,
// through build/qv-jsc, each case in a process of its own). Each row: the text's size, the memory
// JSON.parse takes (V8: its heap; JavaScriptCore: the process's anonymous memory, after a full
// collection, with the value held) and its time, the estimate over that memory (below 1: the
// estimate runs low), bytes a character of both, and what parseBounded answers.
//
//   node --expose-gc web/bench/parse-cost.bench.mjs [--scale 1]
//   node web/bench/parse-cost.bench.mjs --engine jsc [--jsc build/qv-jsc] [--scale 1]
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { performance } from 'node:perf_hooks'
import { build } from 'vite'
import { arg } from './bench-kit.mjs'

const web = resolve(fileURLToPath(new URL('..', import.meta.url)))
const SCALE = Number(arg('scale', '1'))
const ENGINE = arg('engine', 'v8')
const JSC = resolve(arg('jsc', resolve(web, '../build/qv-jsc')))

if (ENGINE === 'v8' && typeof globalThis.gc !== 'function') {
  console.error('run with node --expose-gc')
  process.exit(2)
}
if (ENGINE === 'jsc' && !existsSync(JSC)) {
  console.error(`${JSC} is missing: cmake --build build --target qv-jsc`)
  process.exit(2)
}

/** boundedParse.ts bundled: an ES module (V8) or a script that sets `QvParse` (JavaScriptCore). */
async function bundle(format) {
  const out = await build({
    configFile: resolve(web, 'vite.config.ts'),
    root: web,
    logLevel: 'warn',
    build: {
      write: false,
      minify: false,
      emptyOutDir: false,
      lib: { entry: resolve(web, 'src/vault/boundedParse.ts'), formats: [format], name: 'QvParse', fileName: 'parse' },
      rollupOptions: { output: { codeSplitting: false } },
    },
  })
  return (Array.isArray(out) ? out : [out]).flatMap((o) => o.output).find((o) => o.type === 'chunk').code
}

// The shapes, as functions of the item count.
const list = (n, item) => {
  const parts = new Array(n)
  for (let i = 0; i < n; i++) parts[i] = item(i)
  return '[' + parts.join(',') + ']'
}

const SHAPES = {
  'names of one object': (n) => '{' + Array.from({ length: n }, (_, i) => `"k${i}":0`).join(',') + '}',
  'empty objects': (n) => list(n, () => '{}'),
  'empty arrays': (n) => list(n, () => '[]'),
  'empty arrays and numbers': (n) => list(n, (i) => (i % 2 ? '10' : '[]')),
  'arrays eight deep': (n) => list(n / 8, () => '[[[[[[[[1]]]]]]]]'),
  'one-key objects of different keys': (n) => list(n, (i) => `{"k${i}":1}`),
  'one-key objects of one key': (n) => list(n, () => '{"a":1}'),
  'short texts': (n) => list(n, (i) => `"t${i % 100}"`),
  'small numbers': (n) => list(n, (i) => String(i % 100)),
  'athlete records': (n) =>
    list(n / 20, (i) => `{"key":"v1::cardio::s${i}","vaultId":"v1","kind":"cardio","startedAt":"2024-05-01T07:00:00.000Z","payload":{"distanceM":${8000 + i},"laps":[{"s":300,"hr":140,"m":1000},{"s":301,"hr":141,"m":1000}],"hr":[${Array.from({ length: 40 }, (_, k) => 120 + k).join(',')}]}}`),
}

const mib = (b) => (b / 1048576).toFixed(1)

/** One case in V8: { chars, memory, ms, estimate, bounded }. */
function inV8(mod, text) {
  globalThis.gc()
  const before = process.memoryUsage().heapUsed
  const t0 = performance.now()
  const value = JSON.parse(text)
  const ms = performance.now() - t0
  globalThis.gc()
  const memory = process.memoryUsage().heapUsed - before
  if (value === Symbol.for('never')) console.log(value)
  return { chars: text.length, memory, ms, ...judged(mod, text) }
}

function judged(mod, text) {
  const estimate = mod.parseCost(text, Infinity)
  let bounded = 'parsed'
  try {
    mod.parseBounded(text)
  } catch {
    bounded = 'refused'
  }
  return { estimate, bounded }
}

/** One case in a JavaScriptCore process of its own, the text read there from a file. */
function inJsc(code, shape, n) {
  const dir = mkdtempSync(join(tmpdir(), 'qv-jsc-'))
  const file = join(dir, 'case.js')
  writeFileSync(join(dir, 'text.json'), SHAPES[shape](n))
  writeFileSync(
    file,
    `${code}
const text = leggi(${JSON.stringify(join(dir, 'text.json'))})
gc()
const before = memoria()
const t0 = Date.now()
const value = JSON.parse(text)
const ms = Date.now() - t0
gc()
const memory = memoria() - before
const judged = ${judged.toString()}
print(JSON.stringify({ chars: text.length, memory, ms, held: value.length ?? 0, ...judged(QvParse, text) }))
`,
  )
  try {
    return JSON.parse(execFileSync(JSC, [file], { encoding: 'utf8', maxBuffer: 1 << 20 }).trim().split('\n').pop())
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

let run
if (ENGINE === 'jsc') {
  const code = await bundle('iife')
  run = (shape, n) => inJsc(code, shape, n)
} else {
  const dir = mkdtempSync(join(tmpdir(), 'qv-bench-'))
  const file = join(dir, 'parse.mjs')
  writeFileSync(file, await bundle('es'))
  const mod = await import(pathToFileURL(file).href)
  rmSync(dir, { recursive: true, force: true })
  run = (shape, n) => inV8(mod, SHAPES[shape](n))
}

console.log(`engine ${ENGINE}; scale ${SCALE}`)
console.log(
  'shape'.padEnd(36),
  'items'.padStart(9),
  'text MiB'.padStart(9),
  'parse MiB'.padStart(10),
  'parse ms'.padStart(9),
  'B/char'.padStart(7),
  'est B/char'.padStart(11),
  'est/mem'.padStart(8),
  'bounded'.padStart(9),
)
for (const shape of Object.keys(SHAPES)) {
  for (const n of [1_000_000, 5_000_000].map((k) => k * SCALE)) {
    const r = run(shape, n)
    console.log(
      shape.padEnd(36),
      String(n).padStart(9),
      mib(r.chars).padStart(9),
      mib(r.memory).padStart(10),
      r.ms.toFixed(0).padStart(9),
      (r.memory / r.chars).toFixed(1).padStart(7),
      (r.estimate / r.chars).toFixed(1).padStart(11),
      (r.estimate / r.memory).toFixed(2).padStart(8),
      r.bounded.padStart(9),
    )
  }
}
