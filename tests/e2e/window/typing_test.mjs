// A passphrase typed with real key events (xdotool) in the real window: the two entries of the
// backup's passphrase, each typed right after clicking it, and the export button clicked right
// after, on a quiet page and on a page whose thread is held while the events come (the window
// then delivers clicks ahead of keys typed before them); and once at a pace the page sets, each
// step once the one before has arrived. The backup must never be exported under a passphrase other
// than the one typed, and the paced one must be exported (typing_checks.js).
//
//   node typing_test.mjs <qv-bravon-window-test> [--quiet 2] [--busy 2] [--busy-ms 1500]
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
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}
const TEXT = 'Sole-Luna7'
const plan = [
  { busy: 0, paced: true },
  ...Array(arg('quiet', 2)).fill({ busy: 0, paced: false }),
  ...Array(arg('busy', 2)).fill({ busy: arg('busy-ms', 1500), paced: false }),
]

let child
let windowId = null
/** Clicks the view point `p` of the window and types `text` (40 ms a key), if given. */
function clickAndType(p, text) {
  windowId ??= xdotool('search', '--onlyvisible', '--pid', child.pid, '--name', '.').trim().split('\n')[0]
  const g = Object.fromEntries(xdotool('getwindowgeometry', '--shell', windowId).trim().split('\n').map((l) => l.split('=')))
  xdotool('mousemove', Number(g.X) + p.x, Number(g.Y) + p.y)
  xdotool('click', 1)
  if (text) xdotool('type', '--delay', 40, text)
}

// Each trial's steps: the first entry, the second, the button; a paced trial waits for the page's
// word between them.
let steps = []
const run = await runWindow(exe, {
  label: 'typing',
  script: 'typing_checks.js',
  env: { QV_TEST_TYPE_TEXT: TEXT, QV_TEST_TYPE_PLAN: JSON.stringify(plan) },
  timeoutMs: 300_000,
  onStart: (c) => (child = c),
  onOutput: (t) => {
    for (const m of t.matchAll(/QV_TYPE_(READY (\{.*\})|NEXT)/g)) {
      if (m[2]) {
        const at = JSON.parse(m[2])
        steps = [() => clickAndType(at.first, TEXT), () => clickAndType(at.second, TEXT), () => clickAndType(at.button)]
        if (!at.paced) while (steps.length) steps.shift()()
        else steps.shift()()
      } else steps.shift()?.()
    }
  },
})
for (const [i, t] of (run.report?.trials ?? []).entries()) {
  console.log(`typing trial ${i}: busy ${t.busy} ms${t.paced ? ', paced' : ''}, exported ${JSON.stringify(t.exported)}, entries ${JSON.stringify(t.entries)}, differ said ${t.differSaid}, a key after the export's click: ${t.overtaken}, events over ${t.spread} ms`)
}
process.exit(printChecks('typing', run) === 0 ? 0 : 1)
