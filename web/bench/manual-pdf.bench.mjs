// The manual's English PDF served by build/qv-ipc-bridge (looked up in the embedded asset table
// and Brotli-decoded on every request, as the window's handler does) beside a plain read of the
// same file from web/dist, in the same run; then the manual's chunk beside the entry bundle,
// each as built and Brotli-compressed the way the asset table stores it.
//
//   node web/bench/manual-pdf.bench.mjs [--runs 50]      (after `make build`; BUILD=<dir> for another build)
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { brotliCompressSync, brotliDecompressSync, constants, gzipSync } from 'node:zlib'
import { root, startBridge } from '../e2e/harness.mjs'
import { arg } from './bench-kit.mjs'

const RUNS = Number(arg('runs', '50'))
const PATH = '/manuale/quorvi-bravon-manual.pdf'
const dist = join(root, 'web', 'dist')

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`
// The asset table's settings (src/assets/asset_table.cpp): quality 9, window 22 bits.
const compress = (b) => brotliCompressSync(b, { params: { [constants.BROTLI_PARAM_QUALITY]: 9, [constants.BROTLI_PARAM_LGWIN]: 22 } })
const brotli = (b) => compress(b).length

const file = readFileSync(join(dist, PATH))
const packed = compress(file)
const bridge = await startBridge()
try {
  // One request first, so that neither side measures a cold start.
  const first = Buffer.from(await (await fetch(bridge.url + PATH)).arrayBuffer())
  if (!first.equals(file)) throw new Error('the served PDF differs from web/dist')
  const served = []
  const read = []
  const decoded = []
  for (let r = 0; r < RUNS; r++) {
    let t0 = performance.now()
    const res = await fetch(bridge.url + PATH)
    const body = Buffer.from(await res.arrayBuffer())
    served.push(performance.now() - t0)
    if (body.length !== file.length) throw new Error('short answer')
    t0 = performance.now()
    const plain = readFileSync(join(dist, PATH))
    read.push(performance.now() - t0)
    if (plain.length !== file.length) throw new Error('short read')
    // The decode alone, in Node, of the same bytes compressed as the asset table has them.
    t0 = performance.now()
    const unpacked = brotliDecompressSync(packed)
    decoded.push(performance.now() - t0)
    if (unpacked.length !== file.length) throw new Error('short decode')
  }
  const s = median(served)
  const p = median(read)
  console.log(`manual PDF (${kib(file.length)}, Brotli ${kib(packed.length)} in the asset table), median of ${RUNS} runs:`)
  console.log(`  served by qv-ipc-bridge  ${s.toFixed(2)} ms`)
  console.log(`  read from web/dist       ${p.toFixed(2)} ms`)
  console.log(`  ratio                    ${(s / p).toFixed(1)}x`)
  console.log(`  (Brotli decode alone in Node: ${median(decoded).toFixed(2)} ms)`)
} finally {
  await bridge.stop()
}

const assets = readdirSync(join(dist, 'assets'))
const entryName = /<script type="module"[^>]*src="\/assets\/([^"]+\.js)"/.exec(readFileSync(join(dist, 'index.html'), 'utf8'))?.[1]
const manualName = assets.find((f) => /^ManualView-.*\.js$/.test(f))
for (const [label, name] of [['entry bundle', entryName], ['manual chunk', manualName]]) {
  if (!name) throw new Error(`${label}: not found in web/dist`)
  const b = readFileSync(join(dist, 'assets', name))
  console.log(`${label.padEnd(13)} ${name}: ${kib(b.length)}, gzip ${kib(gzipSync(b, { level: 9 }).length)}, Brotli ${kib(brotli(b))}`)
}
