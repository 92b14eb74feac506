// The front desk and the reports screen in headless Chromium against build/qv-ipc-bridge, each
// figure beside the bare calls it makes, sent from the same page in the same run.
//
// Desk: 10,000 members (each with a membership and a certificate), 500,000 passes over the last
// year and 2,000 of them today, written straight into the bridge's database file. A fresh
// member's QR text typed and Enter pressed, until the banner names the member and the new line is
// painted, beside a bare `crm_visit_register` round trip of another fresh member (no duplicate);
// the page's JS heap (after a collection) before and after 200 registrations.
// Reports: the gym of bench/monthly_bench.cpp with the page's clock on its day; the period of 24
// months chosen until the table of 24 months is painted, beside its two bare `crm_report_monthly`
// round trips sent together.
//
//   node web/bench/desk-screens.bench.mjs [--runs 5] [--only desk|reports]
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { chromiumFlags, root, shellReplacement, startBridge } from '../e2e/harness.mjs'

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback
}
const RUNS = Number(arg('runs', '5'))
const ONLY = arg('only', '')

const MEMBERS = 10_000
const PAST_VISITS = 498_000
const REGISTRATIONS = 200

const pad = (x) => String(x).padStart(2, '0')
const dayOf = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

function sqlite(bridge, text) {
  const file = join(bridge.dir, 'data', 'quorvi-bravon', 'bravon.db')
  execFileSync('sqlite3', ['-bail', file], { input: `PRAGMA busy_timeout = 5000;\n${text}\n`, maxBuffer: 1 << 26 })
}

async function crm(bridge, cmd, args) {
  const envelope = await bridge.invoke('crm', { cmd, args })
  if (!Object.prototype.hasOwnProperty.call(envelope, 'ok')) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`)
  return envelope.ok
}

const ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789'

/** A distinct 20-letter check-in code for each member id. */
function codeOf(id) {
  let out = ''
  for (let n = id; out.length < 20; n = Math.floor(n / 32)) out = ALPHABET[n % 32] + out
  return out
}

async function browserPage(browser, bridge, { clock } = {}) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } })
  if (clock) await context.clock.install({ time: clock })
  await context.addInitScript(shellReplacement)
  await context.addInitScript(() => localStorage.setItem('qv-locale', 'it'))
  const page = await context.newPage()
  await page.goto(`${bridge.url}/`, { waitUntil: 'load' })
  await page.waitForSelector('[data-testid="app-shell"]')
  return { context, page }
}

async function heapAfterCollection(cdp) {
  await cdp.send('HeapProfiler.collectGarbage')
  return (await cdp.send('Runtime.getHeapUsage')).usedSize
}

async function desk(browser) {
  const bridge = await startBridge()
  try {
    const plan = await crm(bridge, 'crm_plan_create', {
      input: { name: 'Annuale', priceCents: 36000, durationN: 12, durationUnit: 'month', active: true, entries: null },
    })
    const today = dayOf(new Date())
    const stamp = '2025-01-01T00:00:00Z'
    const t0 = performance.now()
    // Members 1-1500 came in today (1-500 also went out); the fresh ones, from 9001 on, have a code.
    const fresh = Array.from({ length: 1000 }, (_, i) => MEMBERS - 999 + i)
    sqlite(
      bridge,
      `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${MEMBERS})
INSERT INTO members (id, first_name, last_name, phone, notes, created_at)
  SELECT i, 'Socio' || i, 'Bench' || i, '333' || i, '', '${stamp}' FROM n;
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit, start_date, end_date, enrollment_fee_cents, created_at)
  SELECT id, ${plan.id}, 'Annuale', 36000, 12, 'month', date('${today}', '-100 days'), date('${today}', '+264 days'), 0, '${stamp}' FROM members;
INSERT INTO medical_certificates (member_id, kind, expires_on, created_at)
  SELECT id, 'non_agonistico', date('${today}', '+200 days'), '${stamp}' FROM members;
WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < ${PAST_VISITS - 1})
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT 1 + (k / 2) % ${MEMBERS}, date('${today}', '-' || (1 + (k / 2) / ${MEMBERS} + (k / 2) % 7) || ' days') || 'T' ||
         printf('%02d:%02d:00', 7 + (k / 2) % 12 + k % 2, (k * 7) % 60),
         CASE WHEN k % 2 = 0 THEN 'in' ELSE 'out' END, 'reception', '${stamp}' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT i, '${today}T' || printf('%02d:%02d:%02d', 6 + i % 3, i % 60, 0), 'in', 'reception', '${stamp}' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT i, '${today}T' || printf('%02d:%02d:%02d', 9, i % 60, 30), 'out', 'reception', '${stamp}' FROM n;
${fresh.map((id) => `UPDATE members SET checkin_code = '${codeOf(id)}' WHERE id = ${id};`).join('\n')}
COMMIT;`,
    )
    console.log(`desk bench: ${MEMBERS} members, ${PAST_VISITS + 2000} passes (2000 today) written in ${(performance.now() - t0).toFixed(0)} ms`)

    const { context, page } = await browserPage(browser, bridge)
    await page.evaluate(() => (location.hash = '#/crm/ingressi'))
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="today-line"]').length === 2000, null, {
      timeout: 120000,
    })

    // Types the QR text and presses Enter; resolves once the banner has named the member and the
    // member's line tops today's list, two frames later (painted).
    const typedEnter = (code, name, line) =>
      page.evaluate(
        async ({ code, name, line }) => {
          const field = document.querySelector('[data-testid="desk-field"]')
          const before = document.querySelectorAll('[data-testid="today-line"]').length
          const t = performance.now()
          field.value = `qvb1:${code}`
          field.dispatchEvent(new Event('input'))
          field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))
          // The banner shows when the answer arrives, the line when the day's reload does; on a
          // slow machine the banner may be gone again by then.
          let bannerSeen = false
          await new Promise((resolve, reject) => {
            const check = () => {
              const shown = document.querySelector('[data-testid="banner-name"]')?.textContent.trim()
              const lines = document.querySelectorAll('[data-testid="today-line"]').length
              const newest = document.querySelector('[data-testid="today-line"] [data-testid="line-name"]')?.textContent.trim()
              bannerSeen ||= shown === name
              if (bannerSeen && lines > before && newest === line) requestAnimationFrame(() => requestAnimationFrame(resolve))
              else if (performance.now() - t > 30000) {
                const error = document.querySelector('[data-testid="desk-error"]')?.textContent
                reject(new Error(`no banner for ${name} within 30 s (banner "${shown}", ${lines} lines, error "${error ?? ''}")`))
              } else requestAnimationFrame(check)
            }
            check()
          })
          return performance.now() - t
        },
        { code, name, line },
      )
    const bare = (code) =>
      page.evaluate(async (code) => {
        const d = new Date()
        const p = (x) => String(x).padStart(2, '0')
        const at = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
        const t = performance.now()
        await window.__QV_INVOKE__('crm', { cmd: 'crm_visit_register', args: { code: `qvb1:${code}`, source: 'qr', at } })
        return performance.now() - t
      }, code)

    const bareDay = () =>
      page.evaluate(async (date) => {
        const t = performance.now()
        await window.__QV_INVOKE__('crm', { cmd: 'crm_visits_day', args: { date } })
        return performance.now() - t
      }, today)

    const next = (() => {
      let i = 0
      return () => fresh[i++]
    })()
    const ui = []
    const raw = []
    const day = []
    for (let run = 0; run < RUNS; run++) {
      day.push(await bareDay())
      const a = next()
      ui.push(await typedEnter(codeOf(a), `Socio${a} Bench${a}`, `Bench${a} Socio${a}`))
      raw.push(await bare(codeOf(next())))
    }
    const u = median(ui)
    const r = median(raw)
    console.log(
      `  QR text + Enter to banner and new line painted ${u.toFixed(1)} ms, bare crm_visit_register round trip ${r.toFixed(1)} ms` +
        ` (x${(u / r).toFixed(2)}; medians of ${RUNS})`,
    )
    console.log(`  (the reload after it: bare crm_visits_day of ${2000 + 2 * RUNS} passes ${median(day).toFixed(1)} ms)`)

    const cdp = await context.newCDPSession(page)
    const heapBefore = await heapAfterCollection(cdp)
    for (let i = 0; i < REGISTRATIONS; i++) {
      const id = next()
      await typedEnter(codeOf(id), `Socio${id} Bench${id}`, `Bench${id} Socio${id}`)
    }
    const heapAfter = await heapAfterCollection(cdp)
    const mb = (b) => (b / 1048576).toFixed(1)
    console.log(
      `  JS heap after a collection: ${mb(heapBefore)} MiB before, ${mb(heapAfter)} MiB after ${REGISTRATIONS} registrations` +
        ` (x${(heapAfter / heapBefore).toFixed(2)})`,
    )
    await context.close()
  } finally {
    await bridge.stop()
  }
}

async function reports(browser) {
  const bridge = await startBridge()
  try {
    const source = readFileSync(join(root, 'bench', 'monthly_bench.cpp'), 'utf8')
    const data = /constexpr std::string_view DATA = R"\(([\s\S]*?)\)";/.exec(source)?.[1]
    const day = /const crm::Date TODAY = \*crm::Date::parse\("(\d{4}-\d{2}-\d{2})"\)/.exec(source)?.[1]
    if (!data || !day) throw new Error('bench/monthly_bench.cpp: gym data or day not found')
    const t0 = performance.now()
    sqlite(bridge, data)
    console.log(`reports bench: the gym of bench/monthly_bench.cpp written in ${(performance.now() - t0).toFixed(0)} ms (day ${day})`)

    const [y, m, d] = day.split('-').map(Number)
    // The months the screen asks for: 24 up to the day's month, and the month before cut at the day.
    const monthText = (k) => `${Math.floor(k / 12)}-${pad((k % 12) + 1)}`
    const index = y * 12 + (m - 1)
    const prevLength = new Date(Date.UTC(y, m - 1, 0)).getUTCDate()
    const bareArgs = {
      from: monthText(index - 23),
      to: monthText(index),
      day,
      prev: monthText(index - 1),
      cut: `${monthText(index - 1)}-${pad(Math.min(d, prevLength))}`,
    }
    const { context, page } = await browserPage(browser, bridge, { clock: new Date(y, m - 1, d, 10, 0, 0) })
    await page.evaluate(() => (location.hash = '#/crm/report'))
    const rowsShown = (n) =>
      page.waitForFunction((n) => document.querySelectorAll('[data-testid="trend-row"]').length === n, n, { timeout: 120000 })
    await rowsShown(12)

    const ui = []
    const raw = []
    for (let run = 0; run < RUNS; run++) {
      await page.click('[data-period="6"]')
      await rowsShown(6)
      ui.push(
        await page.evaluate(async () => {
          const t = performance.now()
          document.querySelector('[data-period="24"]').click()
          await new Promise((resolve, reject) => {
            const check = () => {
              if (document.querySelectorAll('[data-testid="trend-row"]').length === 24) {
                requestAnimationFrame(() => requestAnimationFrame(resolve))
              } else if (performance.now() - t > 60000) reject(new Error('no 24 months within 60 s'))
              else requestAnimationFrame(check)
            }
            check()
          })
          return performance.now() - t
        }),
      )
      raw.push(
        await page.evaluate(async ({ from, to, day, prev, cut }) => {
          const call = (from, to, today) => window.__QV_INVOKE__('crm', { cmd: 'crm_report_monthly', args: { from, to, today } })
          const t = performance.now()
          await Promise.all([call(from, to, day), call(prev, prev, cut)])
          return performance.now() - t
        }, bareArgs),
      )
    }
    const u = median(ui)
    const r = median(raw)
    console.log(
      `  period 24 chosen to table painted ${u.toFixed(1)} ms, its two bare crm_report_monthly round trips together ${r.toFixed(1)} ms` +
        ` (x${(u / r).toFixed(2)}; medians of ${RUNS})`,
    )
    await context.close()
  } finally {
    await bridge.stop()
  }
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: chromiumFlags.filter((f) => f !== '--headless'),
})
try {
  if (ONLY !== 'reports') await desk(browser)
  if (ONLY !== 'desk') await reports(browser)
} finally {
  await browser.close()
}
