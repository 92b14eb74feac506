// Re-import of an encrypted vault of N entries (default 5000) into an athlete that already holds the
// same entries, so every entry merges as "skip": preview plus apply, timed, beside the bare batch
// write of the same N entry records in the same run, and the time of one cold key derivation
// (PBKDF2-SHA256, 600000 iterations) as a share of the import.
//
//   node web/bench/vault-import.bench.mjs [--entries 5000] [--runs 3] [--backend memory,indexeddb,bridge]
//
// Back ends: "memory" is the desktop adapter over the in-memory core (the `db_*` commands answered
// in the process), "indexeddb" the browser back end over fake-indexeddb, "bridge" the desktop
// adapter over the real core through build/qv-ipc-bridge (BUILD=<dir> for another build folder).
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { performance } from 'node:perf_hooks'
import { build } from 'vite'
import { stopBridge, useCore } from './core-backend.mjs'
import { arg } from './bench-kit.mjs'

const web = resolve(fileURLToPath(new URL('..', import.meta.url)))
const N = Number(arg('entries', '5000'))
const RUNS = Number(arg('runs', '3'))
const BACKENDS = arg('backend', 'memory,indexeddb').split(',')
const PASS = 'bench passphrase'
const VAULT = 'bench-athlete'

/** The modules bundled once for Node, loaded as two instances so that each has its own key cache. */
async function loadModules() {
  const out = await build({
    configFile: resolve(web, 'vite.config.ts'),
    root: web,
    logLevel: 'warn',
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      write: false,
      minify: false,
      emptyOutDir: false,
      lib: { entry: resolve(web, 'bench/entry.ts'), formats: ['es'], fileName: 'bench' },
      rollupOptions: { external: ['fake-indexeddb'], output: { codeSplitting: false } },
    },
  })
  const chunk = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output).find((o) => o.type === 'chunk')
  const dir = mkdtempSync(join(tmpdir(), 'qv-bench-'))
  const file = join(dir, 'bench.mjs')
  writeFileSync(file, chunk.code)
  const url = pathToFileURL(file).href
  const modules = { writer: await import(`${url}?writer`), reader: await import(`${url}?reader`) }
  rmSync(dir, { recursive: true, force: true })
  return modules
}

/** N phone-app records of about half a kilobyte, cardio and strength. */
function makeInner() {
  const entries = []
  for (let i = 0; i < N; i++) {
    const strength = i % 3 === 0
    const start = Date.UTC(2022, 0, 1) + i * 36e5 * 7
    const id = `s${String(i).padStart(6, '0')}`
    const payload = {
      id,
      startedAt: new Date(start).toISOString(),
      endedAt: new Date(start + 3.6e6).toISOString(),
      updatedAt: new Date(start + 3.7e6).toISOString(),
      title: strength ? 'Upper body' : 'Easy run',
      ...(strength
        ? { sets: Array.from({ length: 6 }, (_, k) => ({ exercise: `ex${k % 3}`, reps: 8 + k, kg: 40 + k * 2.5 })) }
        : { distanceM: 8000 + i, laps: Array.from({ length: 8 }, (_, k) => ({ s: 300 + k, hr: 140 + k })) }),
    }
    entries.push({ kind: strength ? 'strength' : 'cardio', storageKey: `${strength ? 'diary-' : 'cardio-session-'}${id}`, payload })
  }
  return { manifest: { entryCount: N }, entries, settings: { hrMax: 190 }, weightLog: [{ at: '2024-01-01', kg: 70 }] }
}

async function fileOf(m, inner, passphrase) {
  const envelope = await m.buildEnvelope(inner, { passphrase, vaultId: VAULT, appVersion: 'bench' })
  return new Uint8Array(await (await m.gzipToBlob(JSON.stringify(envelope))).arrayBuffer())
}

async function backend(name, m) {
  const g = globalThis
  if (name === 'indexeddb') {
    globalThis.indexedDB = new IDBFactory()
    g.__QV_FORCE_SQLITE__ = false
    delete g.__QV_INVOKE__
    const db = await m.openDb()
    return { db, bareBatch: (records) => batch(db, m, records) }
  }
  await useCore(name, m)
  const db = await m.openDb()
  return {
    db,
    bareBatch: (records) =>
      g.__QV_INVOKE__('db_tx', { store: 'entries', ops: records.map((doc) => ({ op: 'put', doc })) }),
  }
}

async function batch(db, m, records) {
  const tx = db.transaction(m.STORES.entries, 'readwrite')
  await Promise.all([...records.map((r) => tx.store.put(r)), tx.done])
}

const ms = (t) => `${t.toFixed(0)} ms`
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

async function main() {
  const { writer, reader } = await loadModules()
  const inner = makeInner()
  const plain = await fileOf(writer, inner)
  console.log(`vault import bench: ${N} entries, ${RUNS} runs per back end, Node ${process.version}`)
  for (const name of BACKENDS) {
    const rows = []
    for (let run = 0; run < RUNS; run++) {
      const { db, bareBatch } = await backend(name, reader)
      // The athlete already holds the same entries (imported from a plain copy of the vault).
      const seeded = await reader.applyAthleteImport(db, await reader.previewAthleteImport(db, plain))
      if (seeded.written !== N) throw new Error(`seeded ${seeded.written} of ${N}`)
      // A fresh encryption: new salt, so the reader derives its key cold, as a new file would.
      const file = await fileOf(writer, inner, PASS)

      const t0 = performance.now()
      const preview = await reader.previewAthleteImport(db, file, { passphrase: PASS })
      const t1 = performance.now()
      const applied = await reader.applyAthleteImport(db, { ...preview, fileName: 'bench.qvbackup' })
      const t2 = performance.now()
      if (preview.summary.skip !== N || applied.written !== N) {
        throw new Error(`expected ${N} skips, got ${JSON.stringify(preview.summary)}, written ${applied.written}`)
      }

      const records = preview.merged.map((entry) => ({
        key: `${VAULT}::${entry.kind}::${entry.id}`,
        vaultId: VAULT,
        startedAt: entry.startedAt ?? '',
        entry,
      }))
      const t3 = performance.now()
      await bareBatch(records)
      const t4 = performance.now()

      // The preview's phases, on another fresh encryption of the same vault.
      const again = await fileOf(writer, inner, PASS)
      const p0 = performance.now()
      const parsed = await reader.parseVaultFile(again, { passphrase: PASS })
      const p1 = performance.now()
      const remote = await reader.collectEntries(parsed.inner)
      const p2 = performance.now()
      const local = await reader.getEntries(db, VAULT)
      const p3 = performance.now()
      reader.mergeEntries(local, remote)
      const p4 = performance.now()

      const salt = globalThis.crypto.getRandomValues(new Uint8Array(16))
      const t5 = performance.now()
      await reader.deriveKey(PASS, salt, 600000)
      const t6 = performance.now()
      rows.push({
        preview: t1 - t0, apply: t2 - t1, total: t2 - t0, bare: t4 - t3, kdf: t6 - t5,
        parse: p1 - p0, collect: p2 - p1, read: p3 - p2, merge: p4 - p3,
      })
    }
    const med = (k) => median(rows.map((r) => r[k]))
    console.log(
      `${name.padEnd(10)} import ${ms(med('total'))} (preview ${ms(med('preview'))}, apply ${ms(med('apply'))}); ` +
        `bare batch of ${N} records ${ms(med('bare'))}; key derivation ${ms(med('kdf'))} = ` +
        `${((100 * med('kdf')) / med('total')).toFixed(0)}% of the import` +
        `  [runs: ${rows.map((r) => ms(r.total)).join(', ')}]`,
    )
    console.log(
      `${''.padEnd(10)} preview phases: read and decrypt ${ms(med('parse'))}, normalise and hash ${ms(med('collect'))}, ` +
        `stored entries ${ms(med('read'))}, merge ${ms(med('merge'))}`,
    )
  }
  await stopBridge()
}

main().catch(async (e) => {
  console.error(e)
  await stopBridge()
  process.exit(1)
})
