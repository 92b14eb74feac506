// The digital twin page in Chromium against the real core: an athlete with three months of runs
// and lifts up to today; the charts are drawn, the advisor offers its weeks, the time machine
// reports its calibration, and nothing is written to the store. Screenshot in web/test-results/.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { root, test } from './harness.mjs'

const VAULT = 'e2e-twin'
const DAY_MS = 86_400_000

async function ok(bridge, cmd, args) {
  const envelope = await bridge.invoke(cmd, args)
  if (!Object.prototype.hasOwnProperty.call(envelope, 'ok')) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`)
  return envelope.ok
}

function entries() {
  const today = Date.parse(`${new Date().toISOString().slice(0, 10)}T00:00:00Z`)
  const out = []
  for (let d = 90; d >= 0; d--) {
    const day = new Date(today - d * DAY_MS).toISOString().slice(0, 10)
    if (d % 2 === 0) {
      out.push({ kind: 'cardio', id: `r${d}`, startedAt: `${day}T07:00:00.000Z`, payload: { sport: 'run', elapsedSec: 3000, distanceM: 10000, avgPaceSec: 300 } })
    } else {
      const exercises = [
        { name: 'Squat', sets: 4, reps: 5, load: 100 + (90 - d) / 10, workTime: 40, restSec: 120 },
        { name: 'Panca piana', sets: 4, reps: 6, load: 70, workTime: 40, restSec: 120 },
        { name: 'Rematore', sets: 3, reps: 8, load: 60, workTime: 40, restSec: 90 },
      ]
      out.push({ kind: 'strength', id: `s${d}`, startedAt: `${day}T18:00:00.000Z`, payload: { workoutElapsedSec: 3600, exercises } })
    }
  }
  return out
}

test('the twin projects an athlete’s coming weeks and checks itself against the past', async ({ open, bridge }) => {
  await ok(bridge, 'db_put', { store: 'athletes', doc: { vaultId: VAULT, displayName: 'Gemello Prova', color: '#2dd4bf', archived: false } })
  const ops = entries().map((entry) => ({ op: 'put', doc: { key: `${VAULT}::${entry.kind}::${entry.id}`, vaultId: VAULT, startedAt: entry.startedAt, entry } }))
  await ok(bridge, 'db_tx', { store: 'entries', ops })
  await ok(bridge, 'db_put', { store: 'sections', doc: { key: `${VAULT}::settings`, vaultId: VAULT, name: 'settings', value: [{ key: 'strength', value: { age: 52 } }] } })

  const page = await open(`/#/a/${VAULT}/twin`)
  await page.setViewportSize({ width: 1280, height: 2400 })
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()))
  const view = page.locator('[data-page="DigitalTwinView"]')
  await view.locator('[data-testid="twin-charts"] canvas').first().waitFor()
  assert.equal(await view.locator('[data-testid="twin-risk"] [data-week]').count(), 4)
  assert.equal(await view.locator('[data-chart]').count(), 3)
  assert.match(await view.locator('[data-testid="twin-one-rm"]').textContent(), /kg Squat$/)

  const shots = join(root, 'web', 'test-results')
  mkdirSync(shots, { recursive: true })
  await page.screenshot({ path: join(shots, 'twin-levers.png') })

  await view.locator('[data-mode="advisor"]').click()
  await view.locator('[data-week-load]').first().waitFor()
  assert.equal(await view.locator('tbody tr').count(), 4)
  assert.equal(await view.locator('[data-testid="twin-advisor-reasons"]').textContent().then((t) => /3/.test(t)), true)
  await view.locator('[data-control="horizon"]').selectOption('8')
  assert.equal(await view.locator('tbody tr').count(), 8)

  await view.locator('[data-testid="twin-calibration-run"]').click()
  await view.locator('[data-testid="twin-calibration-text"]').waitFor()
  await view.locator('[data-control="run-backtest"]').click()
  await view.locator('[data-testid="twin-backtest-result"] canvas').waitFor()

  await page.screenshot({ path: join(shots, 'twin-advisor.png') })
  assert.deepEqual(errors, [])
  // The page only reads: the athlete's records are as they were written.
  const stored = await ok(bridge, 'db_get_all_from_index', { store: 'entries', index: 'byVault', query: [VAULT] })
  assert.equal(stored.length, ops.length)
  assert.equal((await ok(bridge, 'db_get_all', { store: 'sections' })).length, 1)
})
