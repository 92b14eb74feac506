// The digital twin of an athlete with 2,000 sessions (strength over 40 exercises and runs, about
// three years) at the longest horizon, 12 weeks: one lever change (scenario schedule, simulation
// and risk flags) and one advisor proposal, each timed beside a bare `pmcSeries` pass over the same
// daily loads in the same run, with the heap growth of each (run with --expose-gc for a settled
// figure). The state is built once, as the page does on load.
//
//   node --expose-gc web/bench/twin.bench.mjs [--runs 21]
import { performance } from 'node:perf_hooks'
import { loadEntry } from './load-entry.mjs'
import { arg } from './bench-kit.mjs'

const RUNS = Number(arg('runs', '21'))
const SESSIONS = 2000
const EXERCISE_COUNT = 40
const HORIZON = 12

const loadModels = () => loadEntry('twin-entry.ts')

const GROUP_WORDS = ['Squat', 'Panca', 'Rematore', 'Curl', 'Pushdown', 'Plank', 'Alzate', 'Stacco']
const EXERCISES = Array.from({ length: EXERCISE_COUNT }, (_, i) => `${GROUP_WORDS[i % GROUP_WORDS.length]} variante ${i + 1}`)
const DAY_MS = 86_400_000
const START = Date.UTC(2022, 0, 3)

/** Two sessions on most days: strength with six exercises of the forty, and a run. */
function makeEntries() {
  const entries = []
  for (let i = 0; i < SESSIONS; i++) {
    const day = new Date(START + Math.floor((i * 4) / 7) * DAY_MS).toISOString().slice(0, 10)
    if (i % 2 === 0) {
      const exercises = Array.from({ length: 6 }, (_, k) => ({
        name: EXERCISES[(i * 3 + k * 7) % EXERCISE_COUNT],
        sets: 4,
        reps: String(5 + (k % 4)),
        load: String(40 + ((i + k * 13) % 60)),
        workTime: 40,
        restSec: 90,
      }))
      entries.push({ kind: 'strength', id: `s${i}`, startedAt: `${day}T18:00:00.000Z`, payload: { workoutElapsedSec: 3600, exercises } })
    } else {
      entries.push({ kind: 'cardio', id: `c${i}`, startedAt: `${day}T07:00:00.000Z`, payload: { sport: 'run', elapsedSec: 2400 + (i % 900), distanceM: 6000 + (i % 2000), avgPaceSec: 330 + (i % 60) } })
    }
  }
  return entries
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const gc = () => globalThis.gc?.()

const m = await loadModels()
const entries = makeEntries()
const lastDay = entries[entries.length - 1].startedAt.slice(0, 10)
const today = new Date(Date.parse(`${lastDay}T00:00:00Z`) + DAY_MS).toISOString().slice(0, 10)

let t0 = performance.now()
const state = m.buildTwinState(entries, { age: 35 }, today, {}, {}, { age: 35 }, null)
const buildMs = performance.now() - t0

const timings = { bare: [], lever: [], proposal: [] }
const heap = { lever: [], proposal: [] }
let sink = 0
let sessions = 0
for (let r = 0; r < RUNS; r++) {
  t0 = performance.now()
  sink += m.pmcSeries(state.daily, today).length
  timings.bare.push(performance.now() - t0)

  const levers = { volumeDelta: 0.05 * (r % 3), strengthPerWeek: 3 + (r % 2), cardioPerWeek: 3, pauseDays: r % 4 }
  gc()
  let h0 = process.memoryUsage().heapUsed
  t0 = performance.now()
  const schedule = m.scenarioSchedule(state, levers, HORIZON)
  const sim = m.simulateTwin(state, schedule, HORIZON)
  const rows = m.riskFlags(sim, state)
  timings.lever.push(performance.now() - t0)
  heap.lever.push(process.memoryUsage().heapUsed - h0)
  sessions = schedule.length
  sink += sim.form.length + rows.length

  gc()
  h0 = process.memoryUsage().heapUsed
  t0 = performance.now()
  const proposal = m.proposePhasePlan(state, null, HORIZON)
  timings.proposal.push(performance.now() - t0)
  heap.proposal.push(process.memoryUsage().heapUsed - h0)
  sink += proposal.weeklyScale.length
}

const bare = median(timings.bare)
const mib = (b) => (b / 1048576).toFixed(2)
const line = (label, key) => {
  const t = median(timings[key])
  console.log(`  ${label.padEnd(46)} ${t.toFixed(2)} ms  ratio ${(t / bare).toFixed(1)}x  heap growth ${mib(median(heap[key]))} MiB`)
}
console.log(
  `digital twin: ${SESSIONS} sessions, ${EXERCISE_COUNT} exercises, ${state.daily.length} days with load, ${Object.keys(state.oneRm).length} exercises with a 1RM, horizon ${HORIZON} weeks (${sessions} scheduled sessions); median of ${RUNS} runs`,
)
console.log(`  state built once (buildTwinState):              ${buildMs.toFixed(1)} ms`)
console.log(`  bare pmcSeries over the same daily loads:       ${bare.toFixed(2)} ms`)
line('lever change (schedule + simulateTwin + riskFlags):', 'lever')
line('proposePhasePlan:', 'proposal')
if (!globalThis.gc) console.log('  (no --expose-gc: heap figures unsettled)')
if (!Number.isFinite(sink)) process.exit(1)
