// Opening the Think Center for a squad: 50 athletes of 400 sessions each (cardio with heart-rate
// samples and strength with sets, over about 16 months, plus HRV and weight logs), every athlete's
// data pack (`loadThinkData`) and squad row (`squadStatus`) one after the other as the page does,
// timed beside the bare `getEntries` of the same athletes in the same run, and the check the page
// makes before each later use of a pack (`thinkDataStamp`) beside the pack's read, on the in-memory core
// and on the real core through build/qv-ipc-bridge; the JS heap after a collection before and
// after the squad is built.
//
//   node --expose-gc web/bench/think-center.bench.mjs [--athletes 50] [--sessions 400] [--runs 3] [--backend memory,bridge]
import { performance } from 'node:perf_hooks'
import { stopBridge, useCore } from './core-backend.mjs'
import { loadEntry } from './load-entry.mjs'
import { arg, median } from './bench-kit.mjs'

const ATHLETES = Number(arg('athletes', '50'))
const SESSIONS = Number(arg('sessions', '400'))
const RUNS = Number(arg('runs', '3'))
const BACKENDS = arg('backend', 'memory,bridge').split(',')
const TODAY = new Date().toISOString().slice(0, 10)
const DAY = 86_400_000

const loadModules = () => loadEntry('think-entry.ts')

/** 400 sessions ending yesterday, one a day or so: two in three cardio with samples, one in three strength. */
function entriesOf(a) {
  const end = Date.parse(`${TODAY}T00:00:00Z`) - DAY
  const out = []
  for (let i = 0; i < SESSIONS; i++) {
    const start = new Date(end - Math.floor(i * 1.2) * DAY + (7 + (i % 10)) * 3.6e6).toISOString()
    const id = `a${a}-s${i}`
    if (i % 3 === 2) {
      out.push({
        kind: 'strength',
        id,
        startedAt: start,
        updatedAt: start,
        payload: {
          exercises: [
            { name: 'Squat', sets: [{ reps: 5, weightKg: 100 + (i % 20) }, { reps: 5, weightKg: 100 + (i % 20) }] },
            { name: 'Bench press', sets: [{ reps: 8, weightKg: 60 }, { reps: 8, weightKg: 60 }] },
          ],
        },
      })
    } else {
      const samples = Array.from({ length: 60 }, (_, k) => ({ t: k * 60, hr: 130 + ((k * 7 + i) % 35) }))
      out.push({
        kind: 'cardio',
        id,
        startedAt: start,
        updatedAt: start,
        payload: { sport: 'run', distanceM: 8000 + (i % 50) * 20, elapsedSec: 3600, avgPaceSec: 330, samples },
      })
    }
  }
  return out
}

function sectionsOf(a) {
  const end = Date.parse(`${TODAY}T00:00:00Z`)
  const day = (k) => new Date(end - k * DAY).toISOString().slice(0, 10)
  return {
    hrv: Array.from({ length: 60 }, (_, k) => ({ dateIso: day(k), rmssd: 50 + ((k * 13 + a) % 17), confidence: 0.9 })),
    weightLog: { entries: Array.from({ length: 40 }, (_, k) => ({ dateIso: day(k * 3), weightKg: 70 + (k % 5) / 10 })) },
  }
}

async function backend(name, m) {
  await useCore(name, m)
  return m.openDb()
}

const heap = () => {
  globalThis.gc?.()
  return process.memoryUsage().heapUsed
}
const mb = (b) => (b / 1048576).toFixed(1)

const m = await loadModules()
console.log(`Think Center bench: ${ATHLETES} athletes × ${SESSIONS} sessions, today ${TODAY}, ${RUNS} runs${globalThis.gc ? '' : ' (no --expose-gc: heap figures without a collection)'}`)
for (const name of BACKENDS) {
  const db = await backend(name, m)
  const t0 = performance.now()
  for (let a = 0; a < ATHLETES; a++) {
    const vaultId = `bench-${a}`
    await m.upsertAthlete(db, vaultId, { displayName: `Atleta ${a}` })
    await m.putEntries(db, vaultId, entriesOf(a))
    for (const [section, value] of Object.entries(sectionsOf(a))) await m.putSection(db, vaultId, section, value)
  }
  console.log(`${name}: squad written in ${(performance.now() - t0).toFixed(0)} ms`)
  const squad = []
  const bare = []
  const stamps = []
  let heapBefore = 0
  let heapAfter = 0
  let rows = []
  for (let run = 0; run < RUNS; run++) {
    let t = performance.now()
    const ids = (await m.listAthletes(db)).filter((a) => !a.archived).map((a) => a.vaultId)
    for (const id of ids) await m.getEntries(db, id)
    bare.push(performance.now() - t)

    heapBefore = heap()
    t = performance.now()
    rows = []
    const list = (await m.listAthletes(db)).filter((a) => !a.archived)
    for (const a of list) rows.push(m.squadStatus(await m.loadThinkData(db, a.vaultId, TODAY), TODAY))
    squad.push(performance.now() - t)
    heapAfter = heap()

    t = performance.now()
    for (const a of list) await m.thinkDataStamp(db, a.vaultId)
    stamps.push(performance.now() - t)
  }
  const s = median(squad)
  const b = median(bare)
  const statuses = rows.reduce((acc, r) => ((acc[r.status] = (acc[r.status] ?? 0) + 1), acc), {})
  console.log(
    `  ${name}: loadThinkData + squadStatus of ${rows.length} athletes ${s.toFixed(0)} ms, bare getEntries ${b.toFixed(0)} ms` +
      ` (x${(s / b).toFixed(2)}; medians of ${RUNS}); statuses ${JSON.stringify(statuses)}`,
  )
  const st = median(stamps)
  console.log(`  ${name}: the records' stamp of ${rows.length} athletes ${st.toFixed(0)} ms (x${(st / s).toFixed(2)} the packs' read and computation)`)
  console.log(`  ${name}: JS heap after a collection ${mb(heapBefore)} MiB before the squad, ${mb(heapAfter)} MiB with its ${rows.length} rows kept`)
}
await stopBridge()
