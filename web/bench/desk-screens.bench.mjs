// The front desk and the reports screen in headless Chromium against build/qv-ipc-bridge, each
// figure beside the bare calls it makes, sent from the same page in the same run.
//
// Desk: 10,000 members (each with a membership and a certificate), 500,000 passes over the last
// year and 2,000 of them today, all before the moment of the run, written straight into the
// bridge's database file. A fresh member's QR text typed and Enter pressed, until the banner naming
// the member and the member's new line topping today's list are painted, beside a bare
// `crm_visit_register` round trip of another fresh member (no duplicate) and beside the page's own
// floor, a line added and painted (a loaded machine draws a frame in far more than 16 ms); the
// whole day read bare, which a check-in no longer waits for; the page's work from a
// day's answer to its paint (every reload of the run); the page's JS heap (after a collection)
// before and after 200 registrations. Idle: the page with 20 reloads of the day (ten minutes of
// the page's clock) and its JS heap before and after, then its main-thread work over 10 s of
// real time between two reloads.
//   node web/bench/desk-screens.bench.mjs [--runs 5] [--only desk|reports]
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { root, startBridge } from '../e2e/harness.mjs'
import { appPage, arg, median, launchChromium } from './bench-kit.mjs'

const RUNS = Number(arg('runs', '5'))
const ONLY = arg('only', '')

const MEMBERS = 10_000
const PAST_VISITS = 498_000
const REGISTRATIONS = 200

const pad = (x) => String(x).padStart(2, '0')
const dayOf = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`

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
    const now = new Date()
    const today = dayOf(now)
    const stamp = '2025-01-01T00:00:00Z'
    // Today's passes lie between midnight and two minutes ago, entries in the first half of that
    // span and exits in the second, so the registrations of the run are the newest of the day.
    const span = Math.max(0, now.getHours() * 3600 + now.getMinutes() * 60 + now.getSeconds() - 120)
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
  SELECT i, '${today}T' || time((i - 1) * ${span} / 3000, 'unixepoch'), 'in', 'reception', '${stamp}' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT i, '${today}T' || time(${span} / 2 + (i - 1) * ${span} / 1000, 'unixepoch'), 'out', 'reception', '${stamp}' FROM n;
${fresh.map((id) => `UPDATE members SET checkin_code = '${codeOf(id)}' WHERE id = ${id};`).join('\n')}
COMMIT;`,
    )
    console.log(`desk bench: ${MEMBERS} members, ${PAST_VISITS + 2000} passes (2000 today) written in ${(performance.now() - t0).toFixed(0)} ms`)

    const { context, page } = await appPage(browser, bridge, { init: recordDayAnswers })
    await openDesk(page)

    // Types the QR text and presses Enter; answers the time until the banner naming the member is
    // painted and the time until the member's line topping today's list is painted. Each is seen
    // as the page changes (a mutation observer) and counts as painted after the next frame: a task
    // queued from that frame's animation callback runs once the frame is drawn.
    const typedEnter = (code, name, line) =>
      page.evaluate(
        async ({ code, name, line }) => {
          const field = document.querySelector('[data-testid="desk-field"]')
          const count = () => Number(document.querySelector('[data-testid="today-count"]')?.textContent ?? 0)
          const before = count()
          const painted = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t), 0)))
          let banner = null
          let shown = null
          let look = () => {}
          const observer = new MutationObserver(() => look())
          observer.observe(document.body, { subtree: true, childList: true, characterData: true })
          const t = performance.now()
          field.value = `qvb1:${code}`
          field.dispatchEvent(new Event('input'))
          field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))
          try {
            await new Promise((resolve, reject) => {
              const timer = setTimeout(() => {
                const named = document.querySelector('[data-testid="banner-name"]')?.textContent.trim()
                const newest = document.querySelector('[data-testid="today-line"] [data-testid="line-name"]')?.textContent.trim()
                const error = document.querySelector('[data-testid="desk-error"]')?.textContent
                reject(new Error(`no banner and line for ${name} within 30 s (banner "${named}", ${count()} lines, newest "${newest}", error "${error ?? ''}")`))
              }, 30000)
              look = () => {
                const named = document.querySelector('[data-testid="banner-name"]')?.textContent.trim()
                const newest = document.querySelector('[data-testid="today-line"] [data-testid="line-name"]')?.textContent.trim()
                if (banner === null && named === name) banner = painted()
                if (shown === null && count() > before && newest === line) shown = painted()
                if (banner !== null && shown !== null) {
                  clearTimeout(timer)
                  resolve()
                }
              }
              look()
            })
          } finally {
            observer.disconnect()
          }
          return { banner: await banner, line: await shown }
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

    // The page's own floor for anything it shows: a line added to the banner's region, painted.
    const bareFrame = () =>
      page.evaluate(async () => {
        const region = document.querySelector('[data-testid="desk-status"]')
        const line = document.createElement('p')
        const t = performance.now()
        line.textContent = '·'
        region.append(line)
        const ms = await new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t), 0)))
        line.remove()
        return ms
      })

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
    const banners = []
    const lines = []
    const raw = []
    const frames = []
    const day = []
    for (let run = 0; run < RUNS; run++) {
      day.push(await bareDay())
      const a = next()
      const ui = await typedEnter(codeOf(a), `Socio${a} Bench${a}`, `Bench${a} Socio${a}`)
      banners.push(ui.banner)
      lines.push(ui.line)
      raw.push(await bare(codeOf(next())))
      frames.push(await bareFrame())
    }
    const r = median(raw)
    const b = median(banners)
    const l = median(lines)
    const f = median(frames)
    console.log(
      `  QR text + Enter to banner painted ${b.toFixed(1)} ms (x${(b / r).toFixed(2)}), to the new line painted ${l.toFixed(1)} ms` +
        ` (x${(l / r).toFixed(2)}), bare crm_visit_register round trip ${r.toFixed(1)} ms (medians of ${RUNS})`,
    )
    console.log(
      `  a line added to the page, painted: ${f.toFixed(1)} ms; the banner against the bare call and that frame together x${(b / (r + f)).toFixed(2)}`,
    )
    console.log(`  (the whole day, which a check-in no longer reads again: bare crm_visits_day of ${2000 + 2 * RUNS} passes ${median(day).toFixed(1)} ms)`)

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
    const work = await page.evaluate(() => window.__qvDayWork)
    console.log(
      `  a day's answer to its lists painted: median ${median(work).toFixed(1)} ms over ${work.length} reloads of ${2000 + 2 * RUNS + REGISTRATIONS}+ passes`,
    )
    await context.close()

    // Idle: the page's clock runs ten minutes in 30-s steps, each step's reload answered and drawn.
    const idle = await appPage(browser, bridge, { clock: new Date(), init: recordDayAnswers })
    await openDesk(idle.page)
    const idleCdp = await idle.context.newCDPSession(idle.page)
    const idleBefore = await heapAfterCollection(idleCdp)
    for (let i = 0; i < 20; i++) {
      const seen = await idle.page.evaluate(() => window.__qvDayWork.length)
      await idle.page.clock.fastForward(30_000)
      await idle.page.waitForFunction((n) => window.__qvDayWork.length > n, seen, { timeout: 60000 })
    }
    const idleAfter = await heapAfterCollection(idleCdp)
    await idleCdp.send('Performance.enable')
    const busy = async () => (await idleCdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value
    const b0 = await busy()
    const t0idle = performance.now()
    await new Promise((resolve) => setTimeout(resolve, 10_000))
    const cpu = ((await busy()) - b0) / ((performance.now() - t0idle) / 1000)
    console.log(
      `  idle: JS heap ${mb(idleBefore)} MiB before, ${mb(idleAfter)} MiB after 20 reloads (${((idleAfter - idleBefore) / 1048576).toFixed(1)} MiB);` +
        ` main-thread work between reloads ${(cpu * 100).toFixed(2)}% of 10 s`,
    )
    await idle.context.close()
  } finally {
    await bridge.stop()
  }
}

/** Init script: each `crm_visits_day` answer's time until the page has painted after it. */
function recordDayAnswers() {
  window.__qvDayWork = []
  const wrap = () => {
    const invoke = window.__QV_INVOKE__
    if (!invoke || invoke.__qvWrapped) return
    const wrapped = (cmd, args) => {
      const p = invoke(cmd, args)
      if (cmd !== 'crm' || args?.cmd !== 'crm_visits_day') return p
      return p.then((v) => {
        const t = performance.now()
        requestAnimationFrame(() => requestAnimationFrame(() => window.__qvDayWork.push(performance.now() - t)))
        return v
      })
    }
    wrapped.__qvWrapped = true
    window.__QV_INVOKE__ = wrapped
  }
  wrap()
  document.addEventListener('DOMContentLoaded', wrap)
}

async function openDesk(page) {
  await page.evaluate(() => (location.hash = '#/crm/ingressi'))
  await page.waitForFunction(() => Number(document.querySelector('[data-testid="today-count"]')?.textContent) >= 2000, null, {
    timeout: 120000,
  })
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
    const { context, page } = await appPage(browser, bridge, { clock: new Date(y, m - 1, d, 10, 0, 0) })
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

const browser = await launchChromium()
try {
  if (ONLY !== 'reports') await desk(browser)
  if (ONLY !== 'desk') await reports(browser)
} finally {
  await browser.close()
}
