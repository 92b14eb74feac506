// The whole backup from the settings screen: 10,000 members (each with a membership and a medical
// certificate, written straight into the database file) and 5,000 athlete entries, exported plain
// and under a passphrase, from the click to the download, beside the bare reads the export makes
// (`db_get_all` of the eight stores and `crm_export`) from the same page in the same run; with the
// page's peak JS heap during each export. Built UI in headless Chromium against
// build/qv-ipc-bridge (BUILD=<dir> for another build folder).
//
//   node web/bench/settings-export.bench.mjs [--members 10000] [--entries 5000] [--runs 3]
import { shellReplacement, startBridge } from '../e2e/harness.mjs'
import { membersSql, STAMP, writeSql } from './gym-members.mjs'
import { arg, launchChromium } from './bench-kit.mjs'

const MEMBERS = Number(arg('members', '10000'))
const ENTRIES = Number(arg('entries', '5000'))
const RUNS = Number(arg('runs', '3'))
const STORES = ['athletes', 'entries', 'sections', 'analyses', 'imports', 'meta', 'setLogs', 'exerciseMap']

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const mb = (b) => (b / 1048576).toFixed(1)

async function ok(bridge, cmd, args) {
  const envelope = await bridge.invoke(cmd, args)
  if (!Object.prototype.hasOwnProperty.call(envelope, 'ok')) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`)
  return envelope.ok
}

async function seed(bridge) {
  const plan = await ok(bridge, 'crm', {
    cmd: 'crm_plan_create',
    args: { input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null } },
  })
  writeSql(
    bridge,
    `${membersSql(MEMBERS)}
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit, start_date, end_date, enrollment_fee_cents, created_at)
  SELECT id, ${plan.id}, 'Mensile', 4500, 1, 'month', '2025-01-01', '2025-01-31', 0, '${STAMP}' FROM members;
INSERT INTO medical_certificates (member_id, kind, expires_on, created_at)
  SELECT id, 'non_agonistico', '2026-01-01', '${STAMP}' FROM members;`,
  )
  await ok(bridge, 'db_put', { store: 'athletes', doc: { vaultId: 'bench', displayName: 'Bench' } })
  for (let from = 0; from < ENTRIES; from += 1000) {
    const ops = []
    for (let i = from; i < Math.min(ENTRIES, from + 1000); i++) {
      const start = Date.UTC(2022, 0, 1) + i * 36e5 * 7
      ops.push({
        op: 'put',
        doc: {
          key: `bench::cardio::s${i}`,
          vaultId: 'bench',
          kind: 'cardio',
          id: `s${i}`,
          startedAt: new Date(start).toISOString(),
          payload: { distanceM: 8000 + i, laps: Array.from({ length: 8 }, (_, k) => ({ s: 300 + k, hr: 140 + k })) },
        },
      })
    }
    await ok(bridge, 'db_tx', { store: 'entries', ops })
  }
}

async function main() {
  const bridge = await startBridge()
  const browser = await launchChromium()
  try {
    const t0 = performance.now()
    await seed(bridge)
    console.log(`settings export bench: ${MEMBERS} members, ${ENTRIES} entries written in ${(performance.now() - t0).toFixed(0)} ms`)
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, acceptDownloads: true })
    await context.addInitScript(shellReplacement)
    const page = await context.newPage()
    const cdp = await context.newCDPSession(page)
    await cdp.send('Performance.enable')
    const heap = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'JSHeapUsedSize').value
    await page.goto(`${bridge.url}/`, { waitUntil: 'load' })
    await page.waitForSelector('[data-testid="app-shell"]')
    await page.evaluate(() => (location.hash = '#/settings'))
    await page.waitForSelector('[data-test="backup-export"]')

    const bare = () =>
      page.evaluate(async (stores) => {
        const t = performance.now()
        await Promise.all([
          ...stores.map((store) => window.__QV_INVOKE__('db_get_all', { store })),
          window.__QV_INVOKE__('crm', { cmd: 'crm_export', args: {} }),
        ])
        return performance.now() - t
      }, STORES)

    const exportOnce = async () => {
      let peak = await heap()
      let sampling = true
      const sampler = (async () => {
        while (sampling) {
          peak = Math.max(peak, await heap())
          await new Promise((r) => setTimeout(r, 50))
        }
      })()
      const t = performance.now()
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: 300000 }), page.click('[data-test="backup-export"]')])
      const took = performance.now() - t
      sampling = false
      await sampler
      await download.delete()
      await page.waitForSelector('[data-test="backup-export"]:not([disabled])')
      return { took, peak }
    }

    for (const mode of ['plain', 'passphrase']) {
      if (mode === 'passphrase') {
        await page.check('[data-test="backup-encrypt"]')
        await page.fill('[data-test="backup-passphrase"]', 'bench passphrase')
      }
      const ui = []
      const raw = []
      let peak = 0
      for (let run = 0; run < RUNS; run++) {
        raw.push(await bare())
        const r = await exportOnce()
        ui.push(r.took)
        peak = Math.max(peak, r.peak)
      }
      const u = median(ui)
      const b = median(raw)
      console.log(
        `  ${mode}: click to download ${u.toFixed(0)} ms, bare reads ${b.toFixed(0)} ms, ratio ${(u / b).toFixed(2)} (medians of ${RUNS}); peak JS heap ${mb(peak)} MiB`,
      )
    }
  } finally {
    await browser.close()
    await bridge.stop()
  }
}

main().catch((e) => {
  console.error(e)
  process.exitCode = 1
})
