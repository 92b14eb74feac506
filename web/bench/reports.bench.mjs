// The reports screen at a big gym's size: 10,000 members, each with a monthly membership started
// some day of the last 400, and 500,000 entries over the last year (written straight into the
// bridge's database file). For each tab, the time from the navigation to its content painted (the
// members at risk listed; the monthly table filled), beside the bare calls the tab makes, sent from
// the same page in the same run (the trend tab's two monthly calls sent together, as it sends
// them). Built UI in headless Chromium against build/qv-ipc-bridge (BUILD=<dir> for another build).
// With --big, the big gym of bench/big-gym.sql instead.
//
//   node web/bench/reports.bench.mjs [--big] [--runs 5]
import { execFileSync } from 'node:child_process'
import { startBridge } from '../e2e/harness.mjs'
import { BIG_GYM, dbFile, day, STAMP, writeBigGym } from './gym-members.mjs'
import { appPage, arg, median, launchChromium } from './bench-kit.mjs'

const RUNS = Number(arg('runs', '5'))
const BIG = process.argv.includes('--big')
const MEMBERS = 10000
const VISITS = 500000

const bridge = await startBridge()
const browser = await launchChromium()
try {
  const today = day()
  if (BIG) {
    const written = writeBigGym(bridge)
    console.log(`reports bench: the big gym (${BIG_GYM.members} members, ${BIG_GYM.visits} passes over a year) written in ${written.toFixed(0)} ms`)
  } else {
    const envelope = await bridge.invoke('crm', {
      cmd: 'crm_plan_create',
      args: { input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null } },
    })
    if (!Object.prototype.hasOwnProperty.call(envelope, 'ok')) throw new Error(`crm_plan_create: ${JSON.stringify(envelope.error)}`)
    const plan = envelope.ok
    const t0 = performance.now()
    // Passes spread over the members and the days, entries only, written in no particular order.
    execFileSync('sqlite3', [dbFile(bridge)], {
      input: `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${MEMBERS})
INSERT INTO members (id, first_name, last_name, phone, notes, created_at)
  SELECT i, 'Socio' || i, 'Bench' || i, '333' || i, '', '${STAMP}' FROM n;
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit, start_date, end_date, enrollment_fee_cents, created_at)
  SELECT id, ${plan.id}, 'Mensile', 4500, 1, 'month', date('${today}', '-' || (id % 400) || ' days'),
    date('${today}', '-' || (id % 400) || ' days', '+1 month'), 0, date('${today}', '-' || (id % 400) || ' days') || 'T09:00:00Z' FROM members;
WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < ${VISITS - 1})
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT 1 + (k * 7919) % ${MEMBERS}, date('${today}', '-' || (k % 365) || ' days') || 'T' || printf('%02d:%02d:00', 7 + k % 13, k % 60),
    'in', 'reception', '${STAMP}' FROM n;
COMMIT;`,
    })
    console.log(`reports bench: ${MEMBERS} members, ${VISITS} passes over a year, written in ${(performance.now() - t0).toFixed(0)} ms`)
  }

  const { context, page } = await appPage(browser, bridge)

  // Navigates and resolves with the time until `selector` is in the page and the next frame painted.
  const show = (hash, selector) =>
    page.evaluate(
      ({ h, sel }) =>
        new Promise((resolve, reject) => {
          const t = performance.now()
          location.hash = h
          const limit = t + 60_000
          const check = () => {
            if (document.querySelector(sel)) {
              requestAnimationFrame(() => {
                const channel = new MessageChannel()
                channel.port1.onmessage = () => resolve(performance.now() - t)
                channel.port2.postMessage(null)
              })
            } else if (performance.now() > limit) reject(new Error(`${sel} not shown within 60 s`))
            else requestAnimationFrame(check)
          }
          check()
        }),
      { h: hash, sel: selector },
    )

  const bare = (calls) =>
    page.evaluate(async (list) => {
      const t = performance.now()
      await Promise.all(list.map(([cmd, args]) => window.__QV_INVOKE__('crm', { cmd, args })))
      return performance.now() - t
    }, calls)

  // The trend tab's two calls: the last twelve months, and last month up to today's day of the month.
  const [y, m, d] = today.split('-').map(Number)
  const monthText = (k) => `${Math.floor(k / 12)}-${String((k % 12) + 1).padStart(2, '0')}`
  const current = y * 12 + m - 1
  const lastLength = new Date(Date.UTC(y, m - 1, 0)).getUTCDate()
  const trendCalls = [
    ['crm_report_monthly', { from: monthText(current - 11), to: monthText(current), today }],
    ['crm_report_monthly', { from: monthText(current - 1), to: monthText(current - 1), today: `${monthText(current - 1)}-${String(Math.min(d, lastLength)).padStart(2, '0')}` }],
  ]
  const tabs = [
    { name: 'members at risk', hash: '/crm/report?tab=risk', selector: '[data-testid="risk-row"], [data-testid="risk-empty"]', calls: [['crm_report_at_risk', { today }]] },
    { name: 'monthly trend', hash: '/crm/report?tab=trend', selector: '[data-testid="trend-row"], [data-testid="trend-empty"]', calls: trendCalls },
  ]
  const shown = tabs.map(() => [])
  const raw = tabs.map(() => [])
  // Another page between two visits, so that every visit mounts the tab afresh.
  await show('/crm/report?tab=trend', tabs[1].selector)
  for (let run = 0; run < RUNS; run++) {
    for (const [i, tab] of tabs.entries()) {
      await show('/crm/sale', '[data-page]')
      shown[i].push(await show(tab.hash, tab.selector))
      raw[i].push(await bare(tab.calls))
    }
  }
  for (const [i, tab] of tabs.entries()) {
    const u = median(shown[i])
    const b = median(raw[i])
    console.log(`  ${tab.name}: navigation to the tab painted ${u.toFixed(0)} ms, its bare calls ${b.toFixed(0)} ms (x${(u / b).toFixed(2)}; medians of ${RUNS})`)
  }
  await context.close()
} finally {
  await browser.close()
  await bridge.stop()
}

