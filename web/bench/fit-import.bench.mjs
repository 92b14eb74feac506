// Reading a 4-hour FIT activity recorded at 1 Hz (14 400 records with position, heart rate,
// distance, speed and altitude): `decodeFit` + `fitToEntry` timed beside a bare `DataView` pass that
// reads the same fields of the same records, in the same run. Peak heap is the highest heap in use
// (above the settled start) seen after decoding and after building the entry (run with
// --expose-gc for settled figures). Then the hostile files at the reader's real bounds (the tests
// run them at small bounds): the largest file of one-byte messages and of timestamp records, both
// refused past the most messages, and a file of exactly that many, read; each beside the 4-hour file.
//
//   node --expose-gc web/bench/fit-import.bench.mjs [--seconds 14400] [--runs 7]
import { performance } from 'node:perf_hooks'
import { loadEntry } from './load-entry.mjs'
import { arg } from './bench-kit.mjs'

const SECONDS = Number(arg('seconds', '14400'))
const RUNS = Number(arg('runs', '7'))

const load = () => loadEntry('fit-entry.ts')

/**
 * The baseline: walk the same file knowing its layout (one definition, then fixed-size records),
 * reading timestamp, position, heart rate, distance, speed and altitude with a DataView.
 */
function barePass(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  const end = bytes[0] + view.getUint32(4, true)
  let pos = bytes[0]
  const sizes = new Map()
  let sum = 0
  while (pos < end) {
    const h = bytes[pos++]
    const local = h & 15
    if (h & 0x40) {
      const n = bytes[pos + 4]
      let size = 0
      for (let i = 0; i < n; i++) size += bytes[pos + 5 + i * 3 + 1]
      sizes.set(local, { global: view.getUint16(pos + 2, true), size })
      pos += 5 + n * 3
      continue
    }
    const d = sizes.get(local)
    if (d.global === 20) {
      sum += view.getUint32(pos, true) + view.getInt32(pos + 4, true) * 1e-9 + view.getInt32(pos + 8, true) * 1e-9
      sum += bytes[pos + 12] + view.getUint32(pos + 13, true) / 100 + view.getUint32(pos + 17, true) / 1000 + view.getUint32(pos + 21, true) / 5
    }
    pos += d.size
  }
  return sum
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const gc = () => globalThis.gc?.()

const m = await load()
const bytes = m.longRunFile(SECONDS)

const bare = []
const model = []
const peaks = []
let sink = 0
for (let r = 0; r < RUNS; r++) {
  let t0 = performance.now()
  sink += barePass(bytes)
  bare.push(performance.now() - t0)
  gc()
  const h0 = process.memoryUsage().heapUsed
  t0 = performance.now()
  const decoded = m.decodeFit(bytes)
  const h1 = process.memoryUsage().heapUsed
  const entry = await m.fitToEntry(decoded)
  model.push(performance.now() - t0)
  const h2 = process.memoryUsage().heapUsed
  peaks.push(Math.max(h1, h2) - h0)
  sink += entry.payload.samples.length
}
const b = median(bare)
const mm = median(model)
console.log(`FIT import: ${SECONDS} records at 1 Hz, ${(bytes.length / 1048576).toFixed(2)} MiB file; median of ${RUNS} runs`)
console.log(`  bare DataView pass over the same fields:  ${b.toFixed(2)} ms`)
console.log(`  decodeFit + fitToEntry:                   ${mm.toFixed(1)} ms`)
console.log(`  ratio: ${(mm / b).toFixed(1)}x; peak heap above the start (median): ${(median(peaks) / 1048576).toFixed(1)} MiB${globalThis.gc ? '' : ' (no --expose-gc: unsettled)'}`)

/** The median time of reading `file`, and what it answered: the record count or the error's code. */
function timed(file) {
  const times = []
  let answer
  for (let r = 0; r < RUNS; r++) {
    const t0 = performance.now()
    try {
      answer = m.decodeFit(file).records.length
    } catch (e) {
      answer = e.code
    }
    times.push(performance.now() - t0)
  }
  return { ms: median(times), answer }
}
const normal = timed(bytes)
console.log(`Hostile files at the real bounds (${m.FIT_MAX_BYTES / 1048576} MiB, ${m.FIT_MAX_MESSAGES} messages), beside decodeFit of the file above (${normal.ms.toFixed(1)} ms):`)
for (const [name, file] of [
  ['largest file of one-byte messages', m.recordFloodFile(m.FIT_MAX_BYTES)],
  ['largest file of timestamp records', m.recordFloodFile(m.FIT_MAX_BYTES, true)],
  [`${m.FIT_MAX_MESSAGES} messages`, m.recordFloodFile(16 + 6 + m.FIT_MAX_MESSAGES - 1)],
]) {
  const t = timed(file)
  console.log(`  ${name.padEnd(36)} ${t.ms.toFixed(1).padStart(8)} ms  ${(t.ms / normal.ms).toFixed(1)}x  (${t.answer})`)
}
if (!Number.isFinite(sink)) process.exit(1)
