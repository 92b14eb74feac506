// The agenda screen with a busy timetable written straight into the bridge's database file: 40
// weekly lesson series on three weekdays each in 6 rooms (about 720 lessons in a month view), 10
// bookings on every lesson of the periods shown, 2,000 members. For the month and the week view,
// moving between two periods in turn, the time from the `crm_agenda_range` call leaving the page to
// the grid painted with both answers (items and clashes), beside the bare `crm_agenda_range` round
// trip of the same range from the same page in the same run; and the page's JS heap on the loaded
// month against an empty one. Built UI in headless Chromium against build/qv-ipc-bridge
// (BUILD=<dir> for another build folder).
//
// "Painted" is the first task after the rendering (style, layout, paint) of the first frame after
// the task that received the later answer: the screen applies both answers and Vue renders in
// that task's microtasks. Nothing polls for frames meanwhile, so the page asks for a frame only
// when something changed, as in use. The figure "a frame later" is this bench's end point before:
// it waited for a frame from inside a frame's callback, which is the frame after the one that draws.
// The floor beside them: both calls sent together from the page, plus a bare frame (a one-character
// change made when a trivial call is answered, to the first task after the next frame).
//
//   node web/bench/agenda.bench.mjs [--runs 5]
import { execFileSync } from 'node:child_process'
import { shellReplacement, startBridge } from '../e2e/harness.mjs'
import { dbFile, membersSql, STAMP, writeSql } from './gym-members.mjs'
import { arg, median, launchChromium } from './bench-kit.mjs'

const RUNS = Number(arg('runs', '5'))
const SERIES = 40
const ROOMS = 6
const MEMBERS = 2000
const BOOKINGS = 10

const pad = (x) => String(x).padStart(2, '0')
const iso = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
function day(n = 0) {
  const d = new Date()
  d.setHours(12)
  d.setDate(d.getDate() + n)
  return iso(d)
}
const firstOfMonth = (k) => {
  const d = new Date()
  d.setHours(12)
  d.setDate(1)
  d.setMonth(d.getMonth() + k)
  return iso(d)
}

/** Every `crm_agenda_range` and `crm_agenda_conflicts` leaving the page, with when it left and when it was answered. */
function recordAgenda() {
  localStorage.setItem('qv-locale', 'it')
  // Chromium fetches and parses the page's icon again on every change of the address's fragment,
  // about 3 ms of the main thread per move; the desktop window's web view loads no icon.
  document.addEventListener('DOMContentLoaded', () => document.querySelectorAll('link[rel~="icon"]').forEach((l) => l.remove()))
  window.__qvCalls = []
  const invoke = window.__QV_INVOKE__
  window.__QV_INVOKE__ = (cmd, args) => {
    const name = cmd === 'crm' ? args?.cmd : null
    if (name !== 'crm_agenda_range' && name !== 'crm_agenda_conflicts') return invoke(cmd, args)
    const call = { name, args: args.args, sent: performance.now(), answered: null, settled: null, painted: null, later: null }
    window.__qvCalls.push(call)
    const p = invoke(cmd, args)
    // `settled`: the first task after the answer, once the microtasks that apply it (and Vue's
    // render) have run. `painted`: the first task after the rendering of the next frame, the first
    // frame to draw what the answer's task changed; `later`: the same a frame after that.
    const afterFrame = (then) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel()
        channel.port1.onmessage = () => then(performance.now())
        channel.port2.postMessage(null)
      })
    const done = () => {
      call.answered = performance.now()
      setTimeout(() => (call.settled = performance.now()), 0)
      afterFrame((t) => {
        call.painted = t
        afterFrame((u) => {
          call.later = u
          window.__qvPainted?.()
        })
      })
    }
    p.then(done, done)
    return p
  }
}

const bridge = await startBridge()
const browser = await launchChromium()
try {
  const probe = await bridge.invoke('crm', { cmd: 'crm_room_list', args: { includeArchived: false } })
  if (!Object.prototype.hasOwnProperty.call(probe, 'ok')) {
    console.error(`agenda bench: the core does not answer crm_room_list (${JSON.stringify(probe.error)})`)
    process.exitCode = 1
  } else {
    // Bookings on every lesson from the grid of last month to the grid of next month.
    const from = day(-45)
    const to = day(75)
    const t0 = performance.now()
    writeSql(
      bridge,
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROOMS})
INSERT INTO crm_rooms (name, capacity, created_at) SELECT 'Sala ' || i, 30, '${STAMP}' FROM n;
INSERT INTO crm_instructors (name, created_at) VALUES ('Bianchi', '${STAMP}'), ('Verdi', '${STAMP}'), ('Neri', '${STAMP}');
INSERT INTO crm_courses (name, color, default_capacity, default_duration_min, created_at)
  VALUES ('Pilates', '#a78bfa', 20, 60, '${STAMP}'), ('Yoga', '#34d399', 20, 60, '${STAMP}'), ('Spinning', NULL, 20, 45, '${STAMP}');
${membersSql(MEMBERS)}
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${SERIES})
INSERT INTO agenda_series (kind, title, notes, start_date, all_day, start_time, duration_min, freq, interval,
    by_weekday, created_at, course_id, room_id, instructor_id, capacity)
  SELECT 'lesson', 'Corso ' || i, '', '${day(-120)}', 0, printf('%02d:%02d', 7 + (i % 13), (i % 2) * 30), 60, 'weekly', 1,
    CASE i % 3 WHEN 0 THEN 'MO,WE,FR' WHEN 1 THEN 'TU,TH,SA' ELSE 'MO,TH,SA' END,
    '${STAMP}', 1 + (i % 3), 1 + (i % ${ROOMS}), 1 + (i % 3), 20
  FROM n;
WITH RECURSIVE d(x) AS (SELECT '${from}' UNION ALL SELECT date(x, '+1 day') FROM d WHERE x < '${to}'),
  k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < ${BOOKINGS - 1}),
  lesson(sid, x) AS (
    SELECT s.id, d.x FROM agenda_series s JOIN d
    WHERE instr(s.by_weekday, CASE strftime('%w', d.x) WHEN '0' THEN 'SU' WHEN '1' THEN 'MO' WHEN '2' THEN 'TU'
      WHEN '3' THEN 'WE' WHEN '4' THEN 'TH' WHEN '5' THEN 'FR' ELSE 'SA' END) > 0)
INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, created_at)
  SELECT sid, x, 1 + ((sid * 37 + CAST(julianday(x) AS INTEGER) * 11 + j * 197) % ${MEMBERS}), 'booked', '${STAMP}'
  FROM lesson JOIN k;`,
    )
    const booked = execFileSync('sqlite3', [dbFile(bridge), 'SELECT count(*) FROM crm_bookings;']).toString().trim()
    console.log(
      `agenda bench: ${SERIES} weekly lesson series in ${ROOMS} rooms, ${MEMBERS} members, ${booked} bookings written in ${(performance.now() - t0).toFixed(0)} ms`,
    )

    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } })
    await context.addInitScript(shellReplacement)
    await context.addInitScript(recordAgenda)
    const page = await context.newPage()
    const cdp = await context.newCDPSession(page)
    await cdp.send('Performance.enable')
    await page.goto(`${bridge.url}/`, { waitUntil: 'load' })
    await page.waitForSelector('[data-testid="app-shell"]')

    /**
     * Goes to a period and resolves once both answers are painted: the times from the range call
     * leaving to the grid painted with both answers, and to the frame after that one (where this
     * bench ended its measure before, by waiting for a frame from inside a frame's callback).
     */
    const show = (hash) =>
      page.evaluate(async (h) => {
        const before = window.__qvCalls.length
        const pair = () => {
          const calls = window.__qvCalls.slice(before)
          return [calls.find((c) => c.name === 'crm_agenda_range'), calls.find((c) => c.name === 'crm_agenda_conflicts')]
        }
        await new Promise((resolve) => {
          window.__qvPainted = () => {
            if (pair().every((c) => c?.later != null)) resolve()
          }
          location.hash = h
        })
        window.__qvPainted = null
        const [range, clashes] = pair()
        // The later answer's task draws both: the items wait for the clashes (up to 40 ms).
        const last = clashes.answered > range.answered ? clashes : range
        return {
          ms: last.painted - range.sent,
          nextFrame: last.later - range.sent,
          after: last.painted - last.answered,
          script: last.settled - last.answered,
          args: range.args,
        }
      }, hash)

    const bare = (args, cmd = 'crm_agenda_range') =>
      page.evaluate(
        async ({ a, c }) => {
          const t = performance.now()
          await window.__QV_INVOKE__('crm', { cmd: c, args: a })
          return performance.now() - t
        },
        { a: args, c: cmd },
      )

    // Both calls sent together, as the page sends them: the moment the later answer arrives.
    const barePair = (args) =>
      page.evaluate(async (a) => {
        const t = performance.now()
        await Promise.all([
          window.__QV_INVOKE__('crm', { cmd: 'crm_agenda_range', args: a }),
          window.__QV_INVOKE__('crm', { cmd: 'crm_agenda_conflicts', args: a }),
        ])
        return performance.now() - t
      }, args)

    // A bare frame on the same page: one character of a small text changed when a trivial call is
    // answered (at any moment of the frame, as the agenda's answers arrive), to the first task after
    // the next frame's rendering: the least any change of the screen costs here.
    const bareFrame = () =>
      page.evaluate(async () => {
        let mark = document.getElementById('qv-bench-frame')
        if (!mark) {
          mark = document.createElement('span')
          mark.id = 'qv-bench-frame'
          mark.style.cssText = 'position:fixed;left:0;bottom:0;font-size:10px'
          document.body.append(mark)
        }
        await window.__QV_INVOKE__('crm', { cmd: 'crm_room_list', args: { includeArchived: false } })
        const t = performance.now()
        mark.textContent = mark.textContent === 'a' ? 'b' : 'a'
        return new Promise((resolve) =>
          requestAnimationFrame(() => {
            const channel = new MessageChannel()
            channel.port1.onmessage = () => resolve(performance.now() - t)
            channel.port2.postMessage(null)
          }),
        )
      })

    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage')
      const { metrics } = await cdp.send('Performance.getMetrics')
      return metrics.find((m) => m.name === 'JSHeapUsedSize').value
    }

    // An empty month (before the series start) first: the page's heap without agenda items.
    await show(`#/crm/agenda?view=month&date=${firstOfMonth(-12)}`)
    await page.waitForTimeout(300)
    const emptyHeap = await heap()

    const views = [
      { view: 'month', dates: [firstOfMonth(0), firstOfMonth(1)] },
      { view: 'week', dates: [day(0), day(7)] },
    ]
    let loadedHeap = 0
    for (const v of views) {
      const ui = []
      const nextFrame = []
      const raw = []
      const rawClashes = []
      const pair = []
      const frame = []
      const after = []
      const script = []
      let items = 0
      await show(`#/crm/agenda?view=${v.view}&date=${v.dates[1]}`)
      for (let run = 0; run < RUNS; run++) {
        for (const date of v.dates) {
          const r = await show(`#/crm/agenda?view=${v.view}&date=${date}`)
          ui.push(r.ms)
          nextFrame.push(r.nextFrame)
          after.push(r.after)
          script.push(r.script)
          raw.push(await bare(r.args))
          rawClashes.push(await bare(r.args, 'crm_agenda_conflicts'))
          pair.push(await barePair(r.args))
          frame.push(await bareFrame())
          if (run === 0 && date === v.dates[0]) {
            items = await page.evaluate(
              (a) => window.__QV_INVOKE__('crm', { cmd: 'crm_agenda_range', args: a }).then((x) => x.length),
              r.args,
            )
          }
        }
      }
      if (v.view === 'month') loadedHeap = await heap()
      const u = median(ui)
      const b = median(raw)
      const w = median(nextFrame)
      console.log(
        `  ${v.view} view (${items} items): range call to grid painted with both answers ${u.toFixed(1)} ms, bare crm_agenda_range ${b.toFixed(1)} ms` +
          ` (x${(u / b).toFixed(2)}; ${median(after).toFixed(1)} ms of it after the later answer, ${median(script).toFixed(1)} ms of that in script; bare crm_agenda_conflicts ${median(rawClashes).toFixed(1)} ms; medians of ${ui.length}, two periods in turn)`,
      )
      console.log(`    a frame later (this bench's end point before) ${w.toFixed(1)} ms (x${(w / b).toFixed(2)})`)
      const p = median(pair)
      const f = median(frame)
      console.log(
        `    floor: both bare calls sent together ${p.toFixed(1)} ms + a bare frame ${f.toFixed(1)} ms = ${(p + f).toFixed(1)} ms (x${((p + f) / b).toFixed(2)} of the bare range call)`,
      )
    }
    const mb = (x) => (x / 1048576).toFixed(1)
    console.log(`  JS heap: empty agenda ${mb(emptyHeap)} MiB, loaded month ${mb(loadedHeap)} MiB (+${mb(loadedHeap - emptyHeap)} MiB)`)
    await context.close()
  }
} finally {
  await browser.close()
  await bridge.stop()
}
