// The gym home with N members (default 5000), each with a membership and a medical certificate
// (written straight into the bridge's database file, as the member-list bench does), 23 agenda
// items today and 30 bookings moved up from a waiting list: the time from the navigation to the
// home until its counters and lists are painted, beside the bare round trips of the home's six
// calls sent together from the same page, in the same run. Built UI in headless Chromium against
// build/qv-ipc-bridge (BUILD=<dir> for another build folder).
//
// With --visits V, V entries of the members spread over the last year (the at-risk count reads them);
// with --cards as well, every third member's month is limited to 200 entries and an older card of
// 100 entries, begun 400 days ago, is theirs too (the statuses then count their entries). With
// --big, the big gym of bench/big-gym.sql instead (the other options are then ignored). Beside the
// six calls together, each call alone: the home against its slowest call, and each call sent with
// the others against itself alone. First of all, the cold home: the bridge started afresh on the
// written gym (a new process, as the application's start), the page loaded, then the home, beside
// the warm homes that follow.
//
//   node web/bench/crm-home.bench.mjs [--members 5000] [--visits 0] [--cards] [--big] [--runs 5]
import { rmSync } from 'node:fs'
import { startBridge } from '../e2e/harness.mjs'
import { BIG_GYM, day, STAMP, writeBigGym, writeMembers } from './gym-members.mjs'
import { appPage, arg, median, launchChromium } from './bench-kit.mjs'

const N = Number(arg('members', '5000'))
const RUNS = Number(arg('runs', '5'))
const VISITS = Number(arg('visits', '0'))
const CARDS = process.argv.includes('--cards')
const BIG = process.argv.includes('--big')
const ITEMS = 23
const PROMOTED = 30

async function crm(bridge, cmd, args) {
  const envelope = await bridge.invoke('crm', { cmd, args })
  if (!Object.prototype.hasOwnProperty.call(envelope, 'ok')) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`)
  return envelope.ok
}

/** The gym of the options: members, classes today, promoted bookings, entries and cards. */
async function writeGym(today) {
  const plan = await crm(bridge, 'crm_plan_create', {
    input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null },
  })
  const course = await crm(bridge, 'crm_course_create', {
    input: { name: 'Pilates', description: '', color: null, defaultCapacity: 40, defaultDurationMin: 60, defaultRoomId: null, defaultInstructorId: null, archived: false },
  })
  const lesson = (date, startTime, capacity = 40) =>
    crm(bridge, 'crm_series_create', {
      input: { kind: 'lesson', title: 'Pilates', startDate: date, allDay: false, startTime, durationMin: 60, freq: 'none', courseId: course.id, capacity },
    })
  for (let i = 0; i < ITEMS; i++) await lesson(today, `${String(6 + Math.floor(i / 2)).padStart(2, '0')}:${i % 2 ? '30' : '00'}`)
  const promoted = await lesson(day(1), '18:00', PROMOTED)

  // Certificates expire from tomorrow to 60 days on, never today: the day's agenda keeps its 23 classes.
  const written = writeMembers(bridge, {
    n: N,
    plan,
    certFrom: 1,
    more: `INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, promoted_at, created_at)
  SELECT ${promoted.id}, '${day(1)}', id, 'booked', '${STAMP}', '${STAMP}' FROM members WHERE last_name LIKE 'Bench%' ORDER BY id LIMIT ${PROMOTED};
${
  VISITS > 0
    ? `WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < ${VISITS - 1}),
  m(first, count) AS (SELECT min(id), count(*) FROM members WHERE last_name LIKE 'Bench%')
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT m.first + (k * 7919) % m.count, date('${today}', '-' || (k % 365) || ' days') || 'T' || printf('%02d:%02d:00', 7 + k % 13, k % 60),
    'in', 'reception', '${STAMP}' FROM n, m;`
    : ''
}
${
  CARDS
    ? `UPDATE subscriptions SET entries_total = 200 WHERE member_id % 3 = 0;
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit, start_date, end_date, enrollment_fee_cents, created_at, entries_total)
  SELECT id, NULL, 'Carnet', 9000, 12, 'month', date('${today}', '-400 days'), date('${today}', '-40 days'), 0, '${STAMP}', 100
  FROM members WHERE id % 3 = 0 AND last_name LIKE 'Bench%';`
    : ''
}`,
  })
  console.log(`crm-home bench: ${N} members with membership and certificate, ${ITEMS} classes today, ${PROMOTED} promoted bookings, ${VISITS} entries over a year${CARDS ? ', a third on entry cards' : ''} written in ${written.toFixed(0)} ms`)
}

const seed = await startBridge({ keepDir: true })
let bridge = seed
const browser = await launchChromium()
try {
  const today = day()
  if (BIG) {
    const written = writeBigGym(bridge)
    console.log(`crm-home bench: the big gym (${BIG_GYM.members} members, ${BIG_GYM.visits} entries, ${BIG_GYM.classes} weekly classes, ${BIG_GYM.bookings} bookings) written in ${written.toFixed(0)} ms`)
  } else {
    await writeGym(today)
  }
  // What the counters and lists must show, from the calls themselves.
  const risk = (await crm(bridge, 'crm_report_at_risk', { today })).length
  const items = (await crm(bridge, 'crm_agenda_range', { from: today, to: today, today })).length
  const notify = (await crm(bridge, 'crm_bookings_to_notify', { today })).length
  const rows = await crm(bridge, 'crm_member_search', { text: '', includeArchived: false, today, compact: true })
  const members = rows.filter((r) => r.current?.status === 'active').length
  // A new process on the written gym: no connection, no heap, the file in the system's cache.
  await seed.stop()
  bridge = await startBridge({ from: seed.dir })
  const { context, page } = await appPage(browser, bridge)

  const ui = []
  const bare = []
  let cold = 0
  // One warm-up round (the page's code loads on first use), then RUNS measured rounds.
  for (let run = 0; run <= RUNS; run++) {
    await page.evaluate(() => (location.hash = '#/crm/piani'))
    await page.waitForSelector('[data-page="PlansView"]')
    const ms = await page.evaluate(
      ({ members, notify, risk, items }) =>
        new Promise((resolve) => {
          const t = performance.now()
          location.hash = '#/crm'
          const check = () => {
            const value = (k) => document.querySelector(`[data-counter="${k}"] [data-testid="counter-value"]`)?.textContent
            const done =
              value('active') === String(members) &&
              value('risk') === String(risk) &&
              value('today') === String(items) &&
              document.querySelectorAll('[data-testid="day-item"]').length === Math.min(items, 10) &&
              document.querySelectorAll('[data-testid="todo-entry"]').length === 10 &&
              document.querySelectorAll('[data-testid="notify-row"]').length === notify
            if (done) requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t)))
            else requestAnimationFrame(check)
          }
          check()
        }),
      { members, notify, risk, items },
    )
    const raw = await page.evaluate(async (day) => {
      const call = (cmd, args) => window.__QV_INVOKE__('crm', { cmd, args })
      const calls = [
        ['crm_report_at_risk', { today: day }],
        ['crm_agenda_range', { from: day, to: day, today: day }],
        ['crm_subscriptions_expiring', { today: day, days: 30, compact: true }],
        ['crm_certificates_expiring', { today: day, days: 30, compact: true }],
        ['crm_member_search', { text: '', includeArchived: false, today: day, compact: true, columns: true }],
        ['crm_bookings_to_notify', { today: day }],
      ]
      const timed = async ([cmd, args]) => {
        const t = performance.now()
        await call(cmd, args)
        return performance.now() - t
      }
      const alone = []
      for (const c of calls) alone.push(await timed(c))
      const t = performance.now()
      const beside = await Promise.all(calls.map(timed))
      return { together: performance.now() - t, alone, beside }
    }, today)
    if (run > 0) {
      ui.push(ms)
      bare.push(raw)
    } else cold = ms
  }
  const u = median(ui)
  const b = median(bare.map((r) => r.together))
  const alone = [0, 1, 2, 3, 4, 5].map((i) => median(bare.map((r) => r.alone[i])))
  const beside = [0, 1, 2, 3, 4, 5].map((i) => median(bare.map((r) => r.beside[i])))
  const slowest = Math.max(...alone)
  console.log(
    `  home: navigation to counters and lists painted ${u.toFixed(1)} ms, bare round trips of its six calls together ${b.toFixed(1)} ms` +
      ` (x${(u / b).toFixed(2)}), its slowest call alone ${slowest.toFixed(1)} ms (x${(u / slowest).toFixed(2)}; medians of ${RUNS})`,
  )
  console.log(`  cold home (a new process's first calls) ${cold.toFixed(1)} ms, warm ${u.toFixed(1)} ms (x${(cold / u).toFixed(2)})`)
  const names = ['at risk', 'agenda', 'memberships', 'certificates', 'members', 'to notify']
  console.log(`  each call alone / sent with the others: ${names.map((n, i) => `${n} ${alone[i].toFixed(0)}/${beside[i].toFixed(0)} ms`).join(', ')}`)
  await context.close()
} finally {
  await browser.close()
  await bridge.stop()
  await seed.stop()
  rmSync(seed.dir, { recursive: true, force: true })
}
