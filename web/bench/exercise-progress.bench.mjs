// One exercise over time at the big gym (bench/big-gym.sql: 5 athletes, 1,921 sessions, 185 strength
// sessions each with their hand-entered loads): the time from the navigation to the page of
// "Squat" of the first athlete until its three charts are painted, beside the bare reads of what it
// shows, sent from the same page in the same run: one `db_get_all` of every set log, the athlete's
// entries, and the set logs of the 185 sessions sent together. Built UI in headless Chromium against build/qv-ipc-bridge (BUILD=<dir> for another build).
//
//   node web/bench/exercise-progress.bench.mjs [--runs 5]
import { startBridge } from '../e2e/harness.mjs'
import { BIG_GYM, writeBigGym } from './gym-members.mjs'
import { appPage, arg, median, launchChromium } from './bench-kit.mjs'

const RUNS = Number(arg('runs', '5'))
const VAULT = 'atleta-1'
const EXERCISE = 'Squat'

const bridge = await startBridge()
const browser = await launchChromium()
try {
  const written = writeBigGym(bridge)
  console.log(`exercise-progress bench: the big gym (${BIG_GYM.athletes} athletes, ${BIG_GYM.sessions} sessions, ${BIG_GYM.strengthPerAthlete} strength sessions each) written in ${written.toFixed(0)} ms`)
  const { context, page } = await appPage(browser, bridge)

  const show = () =>
    page.evaluate(
      (hash) =>
        new Promise((resolve, reject) => {
          const t = performance.now()
          location.hash = hash
          const limit = t + 120_000
          const check = () => {
            if (document.querySelector('[data-page="ExerciseProgress"][data-status="ready"] [data-testid="chart-1rm"]')) {
              requestAnimationFrame(() => {
                const channel = new MessageChannel()
                channel.port1.onmessage = () => resolve(performance.now() - t)
                channel.port2.postMessage(null)
              })
            } else if (performance.now() > limit) reject(new Error('exercise page not shown within 120 s'))
            else requestAnimationFrame(check)
          }
          check()
        }),
      `#/a/${VAULT}/strength/ex/${EXERCISE}`,
    )

  const bare = () =>
    page.evaluate(async (vault) => {
      const invoke = window.__QV_INVOKE__
      const t0 = performance.now()
      const records = await invoke('db_get_all_from_index', { store: 'entries', index: 'byVault', query: [vault] })
      const strength = records.filter((r) => r.entry?.kind === 'strength').map((r) => r.entry.id)
      const t1 = performance.now()
      await Promise.all(strength.map((id) => invoke('db_get_all_from_index', { store: 'setLogs', index: 'byVaultSession', query: [vault, id] })))
      const t2 = performance.now()
      await invoke('db_get_all', { store: 'setLogs' })
      const t3 = performance.now()
      return { entries: t1 - t0, sets: t2 - t1, all: t3 - t2, sessions: strength.length }
    }, VAULT)

  const shown = []
  const raw = []
  // Another page between two visits, so that every visit mounts the page afresh; one warm-up.
  for (let run = 0; run <= RUNS; run++) {
    await page.evaluate(() => (location.hash = '#/crm/piani'))
    await page.waitForSelector('[data-page="PlansView"]')
    const ms = await show()
    const b = await bare()
    if (run > 0) {
      shown.push(ms)
      raw.push(b)
    }
  }
  const u = median(shown)
  const entries = median(raw.map((r) => r.entries))
  const sets = median(raw.map((r) => r.sets))
  const all = median(raw.map((r) => r.all))
  console.log(
    `  ${EXERCISE} of ${VAULT}: navigation to the charts painted ${u.toFixed(0)} ms; bare reads: one db_get_all of every set log ` +
      `${all.toFixed(0)} ms (x${(u / all).toFixed(2)}), the athlete's entries ${entries.toFixed(0)} ms (x${(u / (entries + all)).toFixed(2)} ` +
      `of both one after the other), the set logs of its ${raw[0].sessions} sessions sent together ${sets.toFixed(0)} ms (medians of ${RUNS})`,
  )
  await context.close()
} finally {
  await browser.close()
  await bridge.stop()
}
