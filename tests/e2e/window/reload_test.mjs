// The page's process ended under the real window (SIGABRT, as a crash of the web engine) while the
// shell held a click for it, the shell loading the page again, then a plain reload of the page:
// the held click is dropped, never handed to the new page, and each time the first click and the
// first keys made with real events (xdotool) reach the new page, with the shell holding nothing
// for the page that went (reload_checks.js).
//
//   node reload_test.mjs <qv-bravon-window-test>
import { execFileSync } from 'node:child_process'
import { checker, descendants, printChecks, runWindow, webProcesses, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('reload_test')
try {
  execFileSync('xdotool', ['version'], { stdio: 'ignore' })
} catch {
  console.error('reload_test: xdotool is missing (scripts/install-deps)')
  process.exit(2)
}
const xdotool = (...args) => execFileSync('xdotool', args.map(String)).toString()

const c = checker('reload')
let child
let windowId = null
let said = ''
let ended = 0
let holding = false
const holdsBefore = []

function clickAt({ x, y }) {
  windowId ??= xdotool('search', '--onlyvisible', '--pid', child.pid, '--name', '.').trim().split('\n')[0]
  const g = Object.fromEntries(xdotool('getwindowgeometry', '--shell', windowId).trim().split('\n').map((l) => l.split('=')))
  xdotool('mousemove', Number(g.X) + x, Number(g.Y) + y)
  xdotool('click', 1)
}

const run = await runWindow(exe, {
  label: 'reload',
  script: 'reload_checks.js',
  timeoutMs: 240_000,
  onStart: (ch) => (child = ch),
  onOutput: (t) => {
    said += t
    if (holding && said.includes('[qv-window-test] eventi in attesa della pagina')) {
      holding = false
      const web = webProcesses(child.pid)
      c.ok('the page has a web process to end', web.length > 0, descendants(child.pid))
      for (const pid of web) process.kill(pid, 'SIGABRT')
      ended += web.length
    }
    for (const m of t.matchAll(/QV_RELOAD_(HOLD|CLICK|TYPE)(?: (\{.*\}))?/g)) {
      const at = m[2] ? JSON.parse(m[2]) : null
      if (m[1] === 'HOLD') {
        // A key the held page cannot take, then a click the shell holds behind it.
        holding = true
        xdotool('key', 'a')
        clickAt(at)
      } else if (m[1] === 'CLICK') {
        holdsBefore.push((said.match(/eventi trattenuti per/g) || []).length)
        clickAt(at)
      } else {
        clickAt(at)
        xdotool('type', '--delay', 12, at.text)
      }
    }
  },
})
c.ok('the shell dropped the click held for the page that went', /pressioni lasciate alla pagina andata: 1\n/.test(run.stderr))
c.ok('the shell said it loads the page again', /il processo della pagina si e' chiuso \(arresto anomalo\): la ricarico/.test(run.stderr), { ended })
const holds = [...run.stderr.matchAll(/eventi trattenuti per (\d+) ms/g)].map((m) => Number(m[1]))
console.log(`reload: events held ${holds.length} times (${holds.join(', ')} ms), before each first click ${JSON.stringify(holdsBefore)}`)
process.exit(printChecks('reload', run) + c.failures() === 0 ? 0 : 1)
