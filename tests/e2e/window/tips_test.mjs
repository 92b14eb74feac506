// The tooltip of a cut name in the real window, with the real pointer (xdotool): a member whose
// name no list shows whole, rested on in the member list and in the desk's today's passes; the
// shared tooltip must show the whole name there and go when the pointer leaves (tips_checks.js).
// Screenshots: <build>/test-results/window/tips-{list,desk}.png.
//
//   node tips_test.mjs <qv-bravon-window-test>
import { execFileSync } from 'node:child_process'
import { printChecks, runWindow, shotsDir, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('tips_test')
try {
  execFileSync('xdotool', ['version'], { stdio: 'ignore' })
} catch {
  console.error('tips_test: xdotool is missing (scripts/install-deps)')
  process.exit(2)
}
const xdotool = (...args) => execFileSync('xdotool', args.map(String)).toString()

let child
let windowId = null
/** Moves the pointer to the view point (x, y) of the window. */
function moveTo(x, y) {
  windowId ??= xdotool('search', '--onlyvisible', '--pid', child.pid, '--name', '.').trim().split('\n')[0]
  const g = Object.fromEntries(xdotool('getwindowgeometry', '--shell', windowId).trim().split('\n').map((l) => l.split('=')))
  xdotool('mousemove', Number(g.X) + x, Number(g.Y) + y)
}

const run = await runWindow(exe, {
  label: 'tips',
  script: 'tips_checks.js',
  env: { QV_TEST_SHOTS: shotsDir(exe) },
  timeoutMs: 120_000,
  onStart: (c) => (child = c),
  onOutput: (t) => {
    for (const m of t.matchAll(/QV_TIP_(READY (\{.*\})|AWAY)/g)) {
      if (m[2]) {
        const { x, y } = JSON.parse(m[2])
        // From outside the element, so that the page sees the pointer come in.
        moveTo(x, y + 200)
        moveTo(x, y)
      } else moveTo(2, 2)
    }
  },
})
process.exit(printChecks('tips', run) === 0 ? 0 : 1)
