// The largest athlete files a user can pick: time and peak heap of reading them, beside a raw
// baseline in the same run.
//
// FIT: a file of --fit-mib MiB (default 16, the largest read) made of one definition without fields followed by one
// zero byte per message (the most messages a file of that size can hold), and the same size of
// timestamp-only records, then the largest file that decodes (records of a real watch just under
// the message cap); `decodeFit` (and `fitToEntry`) beside a bare byte loop over the same file.
// Vault: a gzip of --bomb-mib MiB of zeros (default 1024), and a plain vault with --section-mib MiB
// of text (default 127, just under the largest text read) in two sections (one record may hold at
// most 126 MiB); `parseVaultFile` (and, for the text vault, preview plus apply on IndexedDB)
// beside node:zlib's gunzip (and JSON.parse) of the same bytes.
// Peak heap is the highest V8 heap in use (above the settled start) sampled every 5 ms and at the
// end of each step; "external" adds the array buffers.
//
//   node --expose-gc web/bench/athlete-files.bench.mjs [--fit-mib 16] [--bomb-mib 1024] [--section-mib 127] [--only fit,vault]
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { performance } from 'node:perf_hooks'
import { createGzip, gunzipSync, gzipSync } from 'node:zlib'
import { loadEntry } from './load-entry.mjs'
import { arg } from './bench-kit.mjs'

const MIB = 1048576
const FIT_MIB = Number(arg('fit-mib', '16'))
const BOMB_MIB = Number(arg('bomb-mib', '1024'))
const SECTION_MIB = Number(arg('section-mib', '127'))
const ONLY = arg('only', 'fit,vault').split(',')

const gc = () => globalThis.gc?.()
const mib = (n) => (n / MIB).toFixed(1)

/** Runs `fn`, answering its outcome, its time and the peak heap above the start. */
async function measure(fn) {
  gc()
  const start = process.memoryUsage()
  let peak = start.heapUsed
  let peakExt = start.heapUsed + start.arrayBuffers
  const sample = () => {
    const m = process.memoryUsage()
    peak = Math.max(peak, m.heapUsed)
    peakExt = Math.max(peakExt, m.heapUsed + m.arrayBuffers)
  }
  const timer = setInterval(sample, 5)
  const t0 = performance.now()
  let outcome
  try {
    outcome = await fn(sample)
  } catch (e) {
    outcome = `refused ${e?.code ?? e?.name ?? String(e)}`
  }
  const ms = performance.now() - t0
  sample()
  clearInterval(timer)
  return { outcome, ms, heap: peak - start.heapUsed, ext: peakExt - start.heapUsed - start.arrayBuffers }
}

function line(label, r) {
  console.log(`  ${label.padEnd(46)} ${r.ms.toFixed(0).padStart(7)} ms  heap +${mib(r.heap).padStart(7)} MiB  with buffers +${mib(r.ext).padStart(7)} MiB  ${r.outcome}`)
}

function bareLoop(bytes) {
  let sum = 0
  for (let i = 14; i < bytes.length - 2; i++) sum += bytes[i]
  return sum
}

async function gzipZeros(total) {
  const gz = createGzip({ level: 9 })
  const parts = []
  gz.on('data', (d) => parts.push(d))
  const done = new Promise((r) => gz.on('end', r))
  const chunk = Buffer.alloc(MIB)
  for (let i = 0; i < total / MIB; i++) if (!gz.write(chunk)) await new Promise((r) => gz.once('drain', r))
  gz.end()
  await done
  return new Uint8Array(Buffer.concat(parts))
}

const m = await loadEntry('athlete-files-entry.ts')

if (ONLY.includes('fit')) {
  console.log(`FIT files of ${FIT_MIB} MiB`)
  for (const [label, timestamps] of [['one-byte messages', false], ['timestamp-only records', true]]) {
    const bytes = m.recordFloodFile(FIT_MIB * MIB, timestamps)
    line(`bare byte loop (${label})`, await measure(() => `sum ${bareLoop(bytes)}`))
    line(`decodeFit (${label})`, await measure(() => `${m.decodeFit(bytes).records.length} records`))
  }
  // The largest file that decodes: just under the message cap, each record with position, heart
  // rate, distance, speed and altitude (a real watch's record).
  const full = m.longRunFile(499_990)
  console.log(`and a ${mib(full.length)} MiB file of 499 990 full records`)
  line('bare byte loop', await measure(() => `sum ${bareLoop(full)}`))
  line('decodeFit', await measure(() => `${m.decodeFit(full).records.length} records`))
  line('decodeFit + fitToEntry', await measure(async () => `${(await m.fitToEntry(m.decodeFit(full))).payload.samples.length} samples`))
}

if (ONLY.includes('vault')) {
  const bomb = await gzipZeros(BOMB_MIB * MIB)
  console.log(`Vault files: a ${mib(bomb.length)} MiB gzip of ${BOMB_MIB} MiB of zeros`)
  line('node:zlib gunzip', await measure(() => `${mib(gunzipSync(bomb).length)} MiB`))
  line('parseVaultFile', await measure(async () => `read ${Object.keys((await m.parseVaultFile(bomb)).inner).length} keys`))

  const half = 'x'.repeat((SECTION_MIB * MIB) / 2)
  const vault = {
    format: 'quorvi.trainingVault',
    schemaVersion: 1,
    vaultId: 'big',
    encrypted: false,
    payload: { manifest: {}, entries: [{ kind: 'cardio', id: 'r1', payload: { id: 'r1', startedAt: '2025-01-01T07:00:00.000Z' } }], notes: half, plans: half },
  }
  const file = new Uint8Array(gzipSync(JSON.stringify(vault)))
  console.log(`and a ${mib(file.length)} MiB gzip of a vault with ${SECTION_MIB} MiB of text in two sections`)
  line('node:zlib gunzip + JSON.parse', await measure(() => `${Object.keys(JSON.parse(gunzipSync(file).toString()).payload).length} keys`))
  line('parseVaultFile', await measure(async () => `${Object.keys((await m.parseVaultFile(file)).inner).length} keys`))
  globalThis.indexedDB = new IDBFactory()
  globalThis.__QV_FORCE_SQLITE__ = false
  const db = await m.openDb()
  line('preview + apply on IndexedDB', await measure(async () => {
    const preview = await m.previewAthleteImport(db, file)
    const r = await m.applyAthleteImport(db, preview)
    return `${r.written} entries, sections ${r.sections.join(',')}`
  }))
}
