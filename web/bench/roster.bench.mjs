// The roster with 50 athletes of 1,000 sessions each on the real core (build/qv-ipc-bridge, BUILD=<dir>
// for another build folder): the time from navigating to the roster to its cards painted, beside the
// bare reads the page makes in the same run from the same page (the athlete list, then for each
// athlete its entries and its "settings" section, one after the other), and their ratio. The data
// are written through the core's batch command before the page opens.
//
//   node web/bench/roster.bench.mjs [--runs 5] [--athletes 50] [--sessions 1000]
import { shellReplacement, startBridge } from '../e2e/harness.mjs'
import { arg, median, launchChromium } from './bench-kit.mjs'

const RUNS = Number(arg('runs', '5'))
const ATHLETES = Number(arg('athletes', '50'))
const SESSIONS = Number(arg('sessions', '1000'))

async function ok(bridge, cmd, args) {
  const envelope = await bridge.invoke(cmd, args)
  if (!Object.prototype.hasOwnProperty.call(envelope, 'ok')) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`)
  return envelope.ok
}

/** One athlete's sessions: four cardio sessions (a run with heart rate among them) to one strength session. */
function sessions(vaultId) {
  const day0 = Date.UTC(2024, 0, 1)
  const out = []
  for (let i = 0; i < SESSIONS; i++) {
    const startedAt = new Date(day0 + i * 9 * 3600 * 1000).toISOString()
    const strength = i % 5 === 4
    const entry = strength
      ? {
          kind: 'strength',
          id: `s${i}`,
          startedAt,
          payload: {
            id: `s${i}`,
            startedAt,
            activeDurationMs: 2400000,
            exercises: [
              { name: 'Squat', sets: 4, reps: '8', load: '80' },
              { name: 'Panca piana', sets: 4, reps: '8', load: '60' },
            ],
          },
        }
      : {
          kind: 'cardio',
          id: `c${i}`,
          startedAt,
          payload: { id: `c${i}`, startedAt, sport: i % 3 ? 'run' : 'walk', distanceM: 4000 + (i % 7) * 500, elapsedSec: 1500 + (i % 11) * 60, avgHr: 140 + (i % 20), maxHr: 175 },
        }
    out.push({ key: `${vaultId}::${entry.kind}::${entry.id}`, vaultId, startedAt, entry })
  }
  return out
}

const bridge = await startBridge()
const browser = await launchChromium()
try {
  const t0 = performance.now()
  for (let a = 0; a < ATHLETES; a++) {
    const vaultId = `bench-${String(a).padStart(2, '0')}`
    await ok(bridge, 'db_put', { store: 'athletes', doc: { vaultId, displayName: `Atleta ${a}`, color: '#22d3ee', archived: false, anchors: {} } })
    await ok(bridge, 'db_put', {
      store: 'sections',
      doc: { key: `${vaultId}::settings`, vaultId, name: 'settings', value: [{ key: 'cardio', value: { age: 30 + (a % 20), sex: 'M' } }] },
    })
    await ok(bridge, 'db_tx', { store: 'entries', ops: sessions(vaultId).map((doc) => ({ op: 'put', doc })) })
  }
  console.log(`roster bench: ${ATHLETES} athletes × ${SESSIONS} sessions written in ${((performance.now() - t0) / 1000).toFixed(1)} s`)

  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } })
  await context.addInitScript(shellReplacement)
  const page = await context.newPage()
  await page.goto(`${bridge.url}/`, { waitUntil: 'load' })
  await page.waitForSelector('[data-testid="app-shell"]')

  /** From the navigation to the roster to its cards painted (two frames after they are in the page). */
  const roster = () =>
    page.evaluate(async () => {
      location.hash = '#/settings'
      await new Promise((r) => {
        const wait = () => (document.querySelector('[data-testid="roster"]') ? requestAnimationFrame(wait) : r())
        wait()
      })
      const t = performance.now()
      location.hash = '#/'
      await new Promise((r) => {
        const wait = () => (document.querySelector('[data-testid="roster"][data-status="ready"] [data-testid="athlete-card"]') ? requestAnimationFrame(() => requestAnimationFrame(r)) : requestAnimationFrame(wait))
        wait()
      })
      return performance.now() - t
    })

  /** The reads alone: the athlete list, then each athlete's entries and settings section in turn. */
  const bare = () =>
    page.evaluate(async () => {
      const invoke = window.__QV_INVOKE__
      const t = performance.now()
      const athletes = await invoke('db_get_all', { store: 'athletes' })
      for (const a of athletes) {
        await invoke('db_get_all_from_index', { store: 'entries', index: 'byVault', query: [a.vaultId] })
        await invoke('db_get', { store: 'sections', key: `${a.vaultId}::settings` })
      }
      return performance.now() - t
    })

  await roster() // first visit loads the page's code
  const ui = []
  const raw = []
  for (let run = 0; run < RUNS; run++) {
    ui.push(await roster())
    raw.push(await bare())
  }
  const cards = await page.locator('[data-testid="athlete-card"]').count()
  const u = median(ui)
  const r = median(raw)
  console.log(`roster bench: ${cards} cards on the first page, ${RUNS} runs (medians)`)
  console.log(`  roster painted       ${u.toFixed(0)} ms  (runs: ${ui.map((x) => x.toFixed(0)).join(', ')})`)
  console.log(`  bare reads           ${r.toFixed(0)} ms  (runs: ${raw.map((x) => x.toFixed(0)).join(', ')})`)
  console.log(`  ratio                ${(u / r).toFixed(2)}`)
  await context.close()
} finally {
  await browser.close()
  await bridge.stop()
}
