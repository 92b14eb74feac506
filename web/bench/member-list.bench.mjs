// The member list with N members (5,000, then 10,000), each with a membership and a medical
// certificate, written straight into the database file of a bridge of its own: the time from the
// search debounce firing (the `crm_member_search` call leaving the page) to the first screen of
// rows painted, beside the bare round trip of the same search from the same page (the arguments the
// screen sends), in the same run, and beside the round trip of a call that answers next to nothing
// (`crm_settings_get`: what the transport alone costs).
// Then the scroll cost: from a jump to the middle of the whole list to its rows painted, beside a
// scroll of one pixel that draws no new row (a bare frame). Built UI in headless Chromium against
// build/qv-ipc-bridge (BUILD=<dir> for another build folder).
//
//   node web/bench/member-list.bench.mjs [--members 5000,10000] [--runs 5]
import { shellReplacement, startBridge } from '../e2e/harness.mjs'
import { day, writeMembers } from './gym-members.mjs'
import { arg, median, launchChromium } from './bench-kit.mjs'

const SIZES = arg('members', '5000,10000').split(',').map(Number)
const RUNS = Number(arg('runs', '5'))

/** Texts searched in turn, with the number of members each finds (last names Bench1 … BenchN). */
function searches(N) {
  const count = (prefix) => Array.from({ length: N }, (_, i) => `bench${i + 1}`).filter((s) => s.includes(prefix)).length
  return ['bench4', 'bench'].map((text) => ({ text, expected: count(text) }))
}

/** Counts every `crm_member_search` of the page with the moments it left and its answer arrived. */
function recordSearches() {
  if (location.origin.startsWith('http')) localStorage.setItem('qv-locale', 'it')
  window.__qvSearches = []
  window.__qvAnswered = 0
  const invoke = window.__QV_INVOKE__
  window.__QV_INVOKE__ = (cmd, args) => {
    if (cmd !== 'crm' || args?.cmd !== 'crm_member_search') return invoke(cmd, args)
    window.__qvSearches.push(performance.now())
    return invoke(cmd, args).then((v) => {
      window.__qvAnswered = performance.now()
      return v
    })
  }
}

/** One list size on a bridge and a database of its own. */
async function bench(browser, N) {
  const bridge = await startBridge()
  try {
    const probe = await bridge.invoke('crm', { cmd: 'crm_plan_create', args: { input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null } } })
    if (!Object.prototype.hasOwnProperty.call(probe, 'ok')) {
      console.error(`member-list bench: the core does not answer crm_plan_create (${JSON.stringify(probe.error)})`)
      process.exitCode = 1
    } else {
      const plan = probe.ok
      const written = writeMembers(bridge, { n: N, plan, certFrom: -10 })
      console.log(`member-list bench: ${N} members with membership and certificate written in ${written.toFixed(0)} ms`)

      const context = await browser.newContext({ viewport: { width: 1400, height: 900 } })
      await context.addInitScript(shellReplacement)
      await context.addInitScript(recordSearches)
      const page = await context.newPage()
      await page.goto(`${bridge.url}/`, { waitUntil: 'load' })
      await page.waitForSelector('[data-testid="app-shell"]')
      await page.evaluate(() => (location.hash = '#/crm/iscritti'))
      await page.waitForFunction((n) => document.querySelector('[data-testid="member-count"]')?.textContent === String(n), N, {
        timeout: 120000,
      })

      const results = new Map(searches(N).map((s) => [s.text, { ...s, ui: [], after: [], bare: [] }]))
      // The bare search is timed before the screen's on every other run: neither of them always
      // meets the core's caches warmed by the other.
      const bareSearch = (r) =>
        page.evaluate(async ({ text, today }) => {
          const t = performance.now()
          await window.__QV_INVOKE__('crm', { cmd: 'crm_member_search', args: { text, includeArchived: false, today, compact: true, columns: true } })
          return performance.now() - t
        }, { text: r.text, today: day() })
      for (let run = 0; run < RUNS; run++) {
        for (const r of results.values()) {
          if (run % 2) r.bare.push(await bareSearch(r))
          const [ui, after] = await page.evaluate(async ({ text, expected }) => {
            const before = window.__qvSearches.length
            const input = document.querySelector('[data-testid="members-search"]')
            input.value = text
            input.dispatchEvent(new Event('input'))
            await new Promise((resolve) => {
              const check = () => {
                const shown = document.querySelector('[data-testid="member-count"]')?.textContent
                if (window.__qvSearches.length > before && shown === String(expected)) {
                  requestAnimationFrame(() => requestAnimationFrame(resolve))
                } else requestAnimationFrame(check)
              }
              check()
            })
            const now = performance.now()
            return [now - window.__qvSearches[window.__qvSearches.length - 1], now - window.__qvAnswered]
          }, r)
          r.ui.push(ui)
          r.after.push(after)
          if (run % 2 === 0) r.bare.push(await bareSearch(r))
        }
      }
      const empty = []
      for (let run = 0; run < RUNS; run++)
        empty.push(
          await page.evaluate(async () => {
            const t = performance.now()
            await window.__QV_INVOKE__('crm', { cmd: 'crm_settings_get', args: {} })
            return performance.now() - t
          }),
        )
      console.log(`  round trip of crm_settings_get (the transport alone): ${median(empty).toFixed(1)} ms (median of ${RUNS})`)
      for (const r of results.values()) {
        const ui = median(r.ui)
        const bare = median(r.bare)
        console.log(
          `  ${N} members, "${r.text}" (${r.expected} rows): debounce to first screen painted ${ui.toFixed(1)} ms` +
            ` (${median(r.after).toFixed(1)} ms of it from the answer to the paint), bare search round trip ${bare.toFixed(1)} ms` +
            ` (x${(ui / bare).toFixed(2)}; medians of ${RUNS})`,
        )
      }

      // The last search ("bench") left the whole list on screen. Jumps to the middle (alternately
      // just above and below it, so each jump draws rows not drawn before) and one-pixel scrolls,
      // each timed to its rows painted.
      const jump = []
      const nudge = []
      for (let run = 0; run < RUNS; run++) {
        const [j, b] = await page.evaluate(async ({ N, run }) => {
          const box = document.querySelector('[data-testid="members-table"]').parentElement
          const painted = (index) =>
            new Promise((resolve, reject) => {
              const until = performance.now() + 10000
              const check = () => {
                if (document.querySelector(`[aria-rowindex="${index}"]`)) requestAnimationFrame(() => requestAnimationFrame(resolve))
                else if (performance.now() > until) reject(new Error(`row ${index} not drawn`))
                else requestAnimationFrame(check)
              }
              check()
            })
          const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
          await frames()
          const target = Math.floor(N / 2) + (run % 2 ? 400 : -400)
          const rowHeight = box.scrollHeight / N
          let t = performance.now()
          box.scrollTop = target * rowHeight
          await painted(target + 2)
          const jumped = performance.now() - t
          await frames()
          t = performance.now()
          box.scrollTop += 1
          await painted(target + 2)
          return [jumped, performance.now() - t]
        }, { N, run })
        jump.push(j)
        nudge.push(b)
      }
      const j = median(jump)
      const b = median(nudge)
      console.log(
        `  ${N} members, jump to the middle: rows painted ${j.toFixed(1)} ms, one-pixel scroll painted ${b.toFixed(1)} ms` +
          ` (x${(j / b).toFixed(2)}; medians of ${RUNS})`,
      )
      await context.close()
    }
  } finally {
    await bridge.stop()
}
}

const browser = await launchChromium()
try {
  for (const N of SIZES) await bench(browser, N)
} finally {
  await browser.close()
}
