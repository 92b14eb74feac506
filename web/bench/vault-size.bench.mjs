// An athlete's vault at the size the page's reader takes: the export of an athlete whose inner
// text is --mib MiB (default 120, near the 128 MiB bound), encrypted as the writer writes it now
// (plaintext compressed) and as it wrote it before (plaintext as it is, its base64 a third longer
// than the text), each read back by the page's reader; and an athlete just past the bound, which
// the writer refuses before writing. Each row: time, the file's size, the envelope's text. Node's
// V8 (the engine of the browser tests).
//
//   node --max-old-space-size=8192 web/bench/vault-size.bench.mjs [--mib 120]
import { performance } from 'node:perf_hooks'
import { gunzipSync } from 'node:zlib'
import { arg } from './bench-kit.mjs'
import { loadEntry } from './load-entry.mjs'

const MIB = 1024 * 1024
const TARGET = Number(arg('mib', '120')) * MIB
const PASS = 'bench passphrase'

/** One cardio session with 5-s samples of heart rate, pace and position over an hour. */
function session(i) {
  const start = Date.UTC(2020, 0, 1) + i * 86_400_000
  const samples = Array.from({ length: 720 }, (_, k) => ({
    t: k * 5,
    hr: 120 + ((k * 7 + i) % 50),
    v: 2.8 + ((k + i) % 13) / 10,
    lat: 45.4 + ((k * 31 + i) % 997) / 1e5,
    lon: 9.1 + ((k * 17 + i) % 991) / 1e5,
  }))
  const id = `s${String(i).padStart(6, '0')}`
  return {
    kind: 'cardio',
    id,
    storageKey: `cardio-session-${id}`,
    startedAt: new Date(start).toISOString(),
    payload: { id, startedAt: new Date(start).toISOString(), endedAt: new Date(start + 3.6e6).toISOString(), sport: 'run', samples },
  }
}

/** An inner payload of sessions whose compact JSON is at least `bytes` long. */
function innerOf(bytes) {
  const one = JSON.stringify(session(0)).length + 1
  const entries = Array.from({ length: Math.ceil(bytes / one) }, (_, i) => session(i))
  return { manifest: { entryCount: entries.length }, entries }
}

const mib = (b) => `${(b / MIB).toFixed(1)} MiB`

async function timed(fn) {
  const t0 = performance.now()
  const value = await fn()
  return { value, ms: performance.now() - t0 }
}

async function main() {
  const v = await loadEntry('vault-entry.ts')
  const inner = innerOf(TARGET)
  const text = JSON.stringify(inner).length
  console.log(`vault size bench: inner text ${mib(text)} (${inner.entries.length} sessions), bound ${mib(v.MAX_FILE_TEXT_BYTES)}, Node ${process.version}`)

  const write = async (compress) => {
    const header = { format: v.VAULT_FORMAT, schemaVersion: 1, appVersion: 'bench', vaultId: 'bench', exportedAt: new Date().toISOString() }
    const envelope = await v.sealEnvelope(header, inner, PASS, { compressPlaintext: compress, maxTextBytes: v.MAX_FILE_TEXT_BYTES })
    return new Uint8Array(await (await v.gzipToBlob(JSON.stringify(envelope))).arrayBuffer())
  }
  for (const [label, compress] of [['written now (plaintext compressed)', true], ['written before (plaintext as it is)', false]]) {
    const w = await timed(() => write(compress))
    const envelopeText = gunzipSync(w.value).length
    const r = await timed(() => v.parseVaultFile(w.value, { passphrase: PASS }).then(({ inner: back }) => back.entries.length, (e) => e.code))
    console.log(
      `${label}: written in ${w.ms.toFixed(0)} ms, file ${mib(w.value.length)}, envelope text ${mib(envelopeText)}; ` +
        `read back in ${r.ms.toFixed(0)} ms: ${r.value === inner.entries.length ? `${r.value} sessions` : r.value}`,
    )
  }

  // Past the bound: refused before a file exists.
  const over = innerOf(v.MAX_FILE_TEXT_BYTES + MIB)
  const refused = await timed(() =>
    v.sealEnvelope({ format: v.VAULT_FORMAT }, over, PASS, { compressPlaintext: true, maxTextBytes: v.MAX_FILE_TEXT_BYTES }).then(
      () => 'written',
      (e) => `${e.code} (${mib(e.textBytes)})`,
    ),
  )
  console.log(`inner text ${mib(JSON.stringify(over).length)}: ${refused.value} in ${refused.ms.toFixed(0)} ms`)
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
