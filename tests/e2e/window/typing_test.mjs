// Texts typed with real key events (xdotool) in the real window and a click on the form's button
// (or Enter) right after the last key, as a person types and saves: a new member's names (the
// gym's forms), saved with a click and with Enter, and with a birth date typed last; and the whole backup's passphrase (a file
// written under it). Each form at once on a quiet page,
// at once on a page whose thread is held while the events come (the window then has keys of the
// texts still on their way when the click comes), and once at a pace the page sets, each step once
// the one before has arrived; and the new member once more after the first name's context menu
// was opened and closed (--menu quiet trials). Every trial must save once, with the texts typed,
// and leave no key or click the window handed over untold by the page (typing_checks.js).
//
//   node typing_test.mjs <qv-bravon-window-test> [--quiet 1] [--busy 2] [--busy-ms 1500]
//                        [--delay 12] [--forms member,member-enter,member-birth,backup] [--menu 1]
import { execFileSync } from 'node:child_process'
import { printChecks, runWindow, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('typing_test')
try {
  execFileSync('xdotool', ['version'], { stdio: 'ignore' })
} catch {
  console.error('typing_test: xdotool is missing (scripts/install-deps)')
  process.exit(2)
}
const xdotool = (...args) => execFileSync('xdotool', args.map(String)).toString()
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 ? process.argv[i + 1] : fallback
}
// The birth date reads the same day and month first, so it is one date in any regional order.
const TEXTS = { first: 'Scanner41', last: 'Typist-Luna', birth: '05/05/1980', birthIso: '1980-05-05', passphrase: 'Sole-Luna7' }
// Milliseconds between keys: a fast typist's.
const DELAY = Number(arg('delay', 12))
const plan = [
  ...arg('forms', 'member,member-enter,member-birth,backup').split(',').flatMap((form) => [
    { form, busy: 0, paced: true },
    ...Array(Number(arg('quiet', 1))).fill({ form, busy: 0, paced: false }),
    ...Array(Number(arg('busy', 2))).fill({ form, busy: Number(arg('busy-ms', 1500)), paced: false }),
  ]),
  ...Array(Number(arg('menu', 1))).fill({ form: 'member-menu', busy: 0, paced: false }),
]

let child
let windowId = null
// What the window has said on standard error so far.
let said = ''
const saidTimes = (line) => said.split(line).length - 1
/**
 * One step in the window: a click at the view point `click` (with `button`, the primary one by
 * default), a key, a text; each if given. With `until`, the step is over once the window has said
 * that line once more.
 */
async function act({ click, button = 1, key, type, until }) {
  const before = until ? saidTimes(until) : 0
  if (click) {
    windowId ??= xdotool('search', '--onlyvisible', '--pid', child.pid, '--name', '.').trim().split('\n')[0]
    const g = Object.fromEntries(xdotool('getwindowgeometry', '--shell', windowId).trim().split('\n').map((l) => l.split('=')))
    xdotool('mousemove', Number(g.X) + click.x, Number(g.Y) + click.y)
    xdotool('click', button)
  }
  if (key) xdotool('key', key)
  if (type) xdotool('type', '--delay', DELAY, type)
  if (until) {
    const end = Date.now() + 30_000
    while (saidTimes(until) <= before && Date.now() < end) await new Promise((r) => setTimeout(r, 20))
  }
}

// The steps of the trial under way; a paced trial takes one at each word of the page. One step at
// a time: a step that waits for the window holds the ones behind it.
let steps = []
let acting = Promise.resolve()
const queue = (n) => {
  acting = acting.then(async () => {
    for (let i = 0; i < n && steps.length; i++) await act(steps.shift())
  })
}
const run = await runWindow(exe, {
  label: 'typing',
  script: 'typing_checks.js',
  env: { QV_TEST_TYPE_TEXTS: JSON.stringify(TEXTS), QV_TEST_TYPE_PLAN: JSON.stringify(plan) },
  timeoutMs: 300_000,
  onStart: (c) => (child = c),
  onOutput: (t) => {
    said += t
    for (const m of t.matchAll(/QV_TYPE_(READY (\{.*\})|NEXT)/g)) {
      if (m[2]) {
        const ready = JSON.parse(m[2])
        steps = [...ready.steps]
        queue(ready.paced ? 1 : steps.length)
      } else queue(1)
    }
  },
})
// How long the shell held events for the page's word (the window-test build says it).
const holds = [...run.stderr.matchAll(/eventi trattenuti per (\d+) ms/g)].map((m) => Number(m[1]))
console.log(`typing: events held ${holds.length} times, the longest ${Math.max(0, ...holds)} ms`)
for (const [i, t] of (run.report?.trials ?? []).entries()) {
  console.log(`typing trial ${i}: ${t.form}, busy ${t.busy} ms${t.paced ? ', paced' : ''}, saved ${JSON.stringify(t.saved)}, fields ${JSON.stringify(t.fields)}, a key after the last click: ${t.overtaken}, events over ${t.spread} ms, untold ${JSON.stringify(t.untold)}`)
}
process.exit(printChecks('typing', run) === 0 ? 0 : 1)
