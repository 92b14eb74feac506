// The core's memory over a big gym's day: the built UI in headless Chromium against
// build/qv-ipc-bridge holding the big gym of bench/big-gym.sql goes round CYCLES times through the
// gym home, the member list, a member's page, the agenda's month, the reports' trend and the
// members at risk, each page shown complete before the next. The bridge's resident memory (VmRSS,
// with its anonymous and file-backed parts) is printed after every cycle, then after IDLE seconds
// without a call; last the first home after the idle time beside the home of the last cycles.
//
//   node web/bench/core-memory.bench.mjs [--cycles 60] [--idle 60] [--every 5]
import { readFileSync } from 'node:fs'
import { startBridge } from '../e2e/harness.mjs'
import { BIG_GYM, writeBigGym } from './gym-members.mjs'
import { appPage, arg, launchChromium, median, showPage } from './bench-kit.mjs'

const CYCLES = Number(arg('cycles', '60'))
const IDLE = Number(arg('idle', '60'))
const EVERY = Number(arg('every', '5'))

/** The bridge's resident memory in MiB: whole, anonymous, file-backed. */
function rss(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const kib = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] ?? NaN)
  return { total: kib('VmRSS') / 1024, anon: kib('RssAnon') / 1024, file: kib('RssFile') / 1024 + kib('RssShmem') / 1024 }
}
const mib = (r) => `${r.total.toFixed(0)} MiB (anonymous ${r.anon.toFixed(0)}, file ${r.file.toFixed(0)})`

// Each page of a cycle and what shows that it is complete.
const PAGES = [
  { name: 'home', hash: '#/crm', ready: '[data-testid="crm-home"][aria-busy="false"] [data-testid="todo-entry"]' },
  { name: 'member list', hash: '#/crm/iscritti', ready: '[data-testid="member-row"]' },
  { name: 'member page', hash: '#/crm/iscritti/1', ready: '[data-testid="member-history"]' },
  { name: 'agenda month', hash: '#/crm/agenda?view=month', ready: '[data-testid="agenda-chip"]' },
  { name: 'reports', hash: '#/crm/report?tab=trend', ready: '[data-testid="trend-content"][aria-busy="false"] [data-testid="trend-row"]' },
  { name: 'at risk', hash: '#/crm/report?tab=risk', ready: '[data-testid="risk-row"]' },
]

const bridge = await startBridge()
const browser = await launchChromium()
try {
  const written = writeBigGym(bridge)
  console.log(`core-memory bench: the big gym (${BIG_GYM.members} members, ${BIG_GYM.visits} entries) written in ${written.toFixed(0)} ms; bridge at start ${mib(rss(bridge.pid))}`)
  const { context, page } = await appPage(browser, bridge)
  // Navigation to a page until it is complete and painted, in ms.
  const show = (hash, ready) => showPage(page, hash, ready)
  const blank = () => show('#/crm/piani', '[data-page="PlansView"]')

  const curve = []
  const homes = []
  for (let c = 1; c <= CYCLES; c++) {
    for (const p of PAGES) {
      const ms = await show(p.hash, p.ready)
      if (p.name === 'home') homes.push(ms)
    }
    await blank()
    const r = rss(bridge.pid)
    curve.push(r)
    if (c === 1 || c % EVERY === 0 || c === CYCLES) console.log(`  cycle ${String(c).padStart(3)}: ${mib(r)}, home ${homes.at(-1).toFixed(0)} ms`)
  }
  const peak = Math.max(...curve.map((r) => r.total))
  const half = curve.slice(Math.floor(CYCLES / 2))
  console.log(
    `  peak ${peak.toFixed(0)} MiB; second half from ${half[0].total.toFixed(0)} to ${half.at(-1).total.toFixed(0)} MiB (its peak ${Math.max(...half.map((r) => r.total)).toFixed(0)})`,
  )
  await new Promise((r) => setTimeout(r, IDLE * 1000))
  console.log(`  after ${IDLE} s idle: ${mib(rss(bridge.pid))}`)
  const warm = median(homes.slice(-5))
  const first = await show(PAGES[0].hash, PAGES[0].ready)
  console.log(`  first home after the idle time ${first.toFixed(0)} ms, warm home ${warm.toFixed(0)} ms (median of the last 5 cycles): x${(first / warm).toFixed(2)}; then ${mib(rss(bridge.pid))}`)
  await context.close()
} finally {
  await browser.close()
  await bridge.stop()
}
