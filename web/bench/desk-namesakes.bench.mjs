// The front desk of a gym whose members share their names ten by ten, in headless Chromium against
// build/qv-ipc-bridge: 10,000 members (ten of each name), 2,000 passes today of 1,500 of them, all
// written straight into the bridge's database file. Each run opens the desk and answers:
//   - the time until the day's lines in view are drawn with their namesakes' second lines, beside
//     the same day with every name its own (the names rewritten, the page opened afresh);
//   - the calls the opening sent (the namesakes' reads among them);
//   - a check-in (a bare `crm_visit_register` from the page) sent as the desk opens, once its day
//     is on screen (when the namesakes' lines are read), beside the same check-in sent with the
//     page on another screen, idle.
//   node web/bench/desk-namesakes.bench.mjs [--runs 5] [--members 10000]
import { day, sql } from '../e2e/crm-lib.mjs'
import { startBridge } from '../e2e/harness.mjs'
import { appPage, arg, launchChromium, median } from './bench-kit.mjs'

const RUNS = Number(arg('runs', '5'))
const MEMBERS = Number(arg('members', '10000'))
const PER_NAME = 10
const TODAY_MEMBERS = 1500

/** Init script: every `crm` sub-command the page sends, counted by name in window.__qvCalls. */
function countCalls() {
  window.__qvCalls = {}
  const wrap = () => {
    const invoke = window.__QV_INVOKE__
    if (!invoke || invoke.__qvCounted) return
    const counted = (cmd, args) => {
      if (cmd !== 'crm') return invoke(cmd, args)
      window.__qvCalls[args?.cmd] = (window.__qvCalls[args?.cmd] ?? 0) + 1
      const t = performance.now()
      const p = invoke(cmd, args)
      p.then(() => (window.__qvTimes ??= []).push([args?.cmd, t, performance.now()]), () => {})
      return p
    }
    counted.__qvCounted = true
    window.__QV_INVOKE__ = counted
  }
  wrap()
  document.addEventListener('DOMContentLoaded', wrap)
}

/**
 * Opens the desk from another screen and answers {lines, checkin}: the milliseconds until today's
 * count shows the whole day and every line in view whose member shares its name (none in the
 * baseline) carries its second line, painted; and, when `checkinOf` is a member id, the round trip
 * of that member's check-in sent once the day's `passes` are on screen.
 */
function openDesk(page, { namesakes, checkinOf, passes }) {
  return page.evaluate(
    async ({ namesakes, checkinOf, passes }) => {
      const d = new Date()
      const p = (x) => String(x).padStart(2, '0')
      const at = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
      window.__qvCalls = {}
      window.__qvTimes = []
      const t = performance.now()
      location.hash = '#/crm/ingressi'
      // The check-in goes once the day is on screen: then the namesakes' lines are being read.
      let checkin = Promise.resolve(null)
      const send = () => {
        const s = performance.now()
        checkin = window.__QV_INVOKE__('crm', { cmd: 'crm_visit_register', args: { memberId: checkinOf, source: 'reception', at } }).then(() => performance.now() - s)
      }
      let sent = !checkinOf
      const lines = await new Promise((resolve, reject) => {
        const limit = t + 120_000
        const check = () => {
          const count = Number(document.querySelector('[data-testid="today-count"]')?.textContent ?? 0)
          if (!sent && count >= passes) {
            sent = true
            send()
          }
          const rows = [...document.querySelectorAll('[data-testid="today-line"], [data-testid="inside-line"]')]
          const withLine = rows.filter((r) => r.querySelector('[data-testid="line-detail"]')).length
          const done = count >= passes && rows.length > 0 && (namesakes ? withLine === rows.length : true)
          if (done) requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t), 0))
          else if (performance.now() > limit) reject(new Error(`desk not complete within 120 s: ${count} passes, ${withLine}/${rows.length} lines`))
          else requestAnimationFrame(check)
        }
        check()
      })
      const c = await checkin
      return { lines, checkin: c, calls: { ...window.__qvCalls }, times: window.__qvTimes.map(([n, a, b]) => `${n} ${(a - t).toFixed(0)}-${(b - t).toFixed(0)}`) }
    },
    { namesakes, checkinOf, passes },
  )
}

/** The round trip of a bare check-in of `memberId` from the page, on whatever screen it is. */
const bareCheckin = (page, memberId) =>
  page.evaluate(async (memberId) => {
    const d = new Date()
    const p = (x) => String(x).padStart(2, '0')
    const at = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
    const s = performance.now()
    await window.__QV_INVOKE__('crm', { cmd: 'crm_visit_register', args: { memberId, source: 'reception', at } })
    return performance.now() - s
  }, memberId)

const bridge = await startBridge()
const browser = await launchChromium()
try {
  const today = day()
  const now = new Date()
  const span = Math.max(0, now.getHours() * 3600 + now.getMinutes() * 60 + now.getSeconds() - 120)
  const t0 = performance.now()
  // Members 1-1500 came in today (1-500 also went out), in order of id: ten consecutive ids share a name.
  sql(
    bridge,
    `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${MEMBERS})
INSERT INTO members (id, first_name, last_name, birth_date, phone, notes, created_at)
  SELECT i, 'Socio' || ((i - 1) / ${PER_NAME}), 'Bench' || ((i - 1) / ${PER_NAME}),
    date('1970-01-01', '+' || (i * 3) || ' days'), '333' || i, '', '2025-01-01T00:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${TODAY_MEMBERS})
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT i, '${today}T' || time((i - 1) * ${span} / 3000, 'unixepoch'), 'in', 'reception', '2025-01-01T00:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT i, '${today}T' || time(${span} / 2 + (i - 1) * ${span} / 1000, 'unixepoch'), 'out', 'reception', '2025-01-01T00:00:00Z' FROM n;
COMMIT;`,
  )
  console.log(`desk namesakes bench: ${MEMBERS} members, ${PER_NAME} of each name, 2000 passes today, written in ${(performance.now() - t0).toFixed(0)} ms`)

  // Check-ins of members who came and went earlier today: each run's own, so that none is a
  // duplicate, and each in a name the day already holds twice, so that its line comes with the
  // list's one read (a member alone in its name would have no second line to wait for).
  let next = 1
  let passes = 2000
  const measure = async (namesakes) => {
    const lines = []
    const checkins = []
    const idle = []
    let calls = null
    for (let run = 0; run < RUNS; run++) {
      const { context, page } = await appPage(browser, bridge, { init: countCalls })
      await page.evaluate(() => (location.hash = '#/settings'))
      await page.waitForSelector('[data-page], [data-testid="app-shell"]')
      idle.push(await bareCheckin(page, next++))
      passes++
      const r = await openDesk(page, { namesakes, checkinOf: next++, passes })
      passes++
      lines.push(r.lines)
      checkins.push(r.checkin)
      calls = r.calls
      if (process.env.QV_BENCH_TIMES) console.log(r.times.join(', '))
      await context.close()
    }
    return { lines: median(lines), checkin: median(checkins), idle: median(idle), calls }
  }

  const shared = await measure(true)
  sql(bridge, `UPDATE members SET last_name = 'Unico' || id;`)
  const unique = await measure(false)
  const namesakeReads = (c) => (c.crm_members_apart ?? 0) + (c.crm_member_get ?? 0)
  console.log(
    `  lines of the day drawn with their namesakes' lines: ${shared.lines.toFixed(0)} ms, the same day without namesakes ${unique.lines.toFixed(0)} ms` +
      ` (x${(shared.lines / unique.lines).toFixed(2)}; medians of ${RUNS})`,
  )
  console.log(
    `  calls of the opening: ${JSON.stringify(shared.calls)}; namesakes' reads ${namesakeReads(shared.calls)} (without namesakes ${namesakeReads(unique.calls)})`,
  )
  console.log(
    `  a check-in sent as the desk opens: ${shared.checkin.toFixed(1)} ms, with the page idle on another screen ${shared.idle.toFixed(1)} ms` +
      ` (x${(shared.checkin / shared.idle).toFixed(2)}); without namesakes ${unique.checkin.toFixed(1)} ms against ${unique.idle.toFixed(1)} ms`,
  )
} finally {
  await browser.close()
  await bridge.stop()
}
