// Window test: starts the real executable (window-test build) under the current X display with
// XDG_* and HOME pointed at a temporary folder, lets tests/e2e/window/page_checks.js run its
// checks through the page bridge, and checks what only the outside can see (the URLs handed to
// the system's opener, the screenshot, persistence across a restart). Prints the time from
// start to first paint and the peak memory of the processes.
//
//   node window_test.mjs <qv-bravon-window-test>
import { spawn } from 'node:child_process'
import { existsSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { freshProfile, pageScript, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('window_test')

const { root, dirs } = freshProfile('shell')
const script = pageScript(root, 'page_checks.js')
const picked = join(dirs.home, 'soci da importare.csv')
const pickedText = 'nome;cognome\nAda;Lovelace\n'
writeFileSync(picked, pickedText)
const opened = join(root, 'opened.txt')

// A run's bound against a hang: the first start starts the program twice, and two loaded cores
// have taken over 90 s for it.
const REPORT_MS = 240_000

let failures = 0
const fail = (msg) => {
  failures++
  console.error(`FAIL ${msg}`)
}

function runOnce(label, compositing, restart = false) {
  const snapshot = join(root, `${label}.png`)
  const env = { ...process.env }
  delete env.WEBKIT_DISABLE_COMPOSITING_MODE
  if (compositing !== undefined) env.WEBKIT_DISABLE_COMPOSITING_MODE = compositing
  Object.assign(env, {
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    LANG: 'C.UTF-8',
    QV_TEST_SCRIPT: script,
    QV_TEST_OPENER: opened,
    QV_TEST_DIALOG_ANSWER: picked,
    QV_TEST_PICKED_TEXT: pickedText,
    QV_TEST_SNAPSHOT: snapshot,
    QV_TEST_EXPECT_COMPOSITING: compositing === undefined ? '1' : compositing,
  })
  if (restart) env.QV_TEST_RESTART = '1'
  delete env.QV_TEST_RESTARTED
  return new Promise((resolve) => {
    const started = Date.now()
    const child = spawn(exe, [], { env, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    child.stdout.on('data', (d) => (out += d))
    child.stderr.on('data', (d) => (err += d))
    const timer = setTimeout(() => {
      fail(`${label}: no report within ${REPORT_MS / 1000} s`)
      child.kill('SIGKILL')
    }, REPORT_MS)
    child.on('exit', (code, signal) => {
      clearTimeout(timer)
      const lines = out.split('\n').filter((l) => l.startsWith('QV_TEST_REPORT '))
      if (code !== 0) fail(`${label}: exit ${code ?? signal}`)
      if (lines.length !== (restart ? 2 : 1)) {
        fail(`${label}: ${lines.length} report(s)\n--- stdout\n${out}\n--- stderr\n${err}`)
        return resolve(null)
      }
      const [result, again] = lines.map((l) => JSON.parse(l.slice('QV_TEST_REPORT '.length)))
      if (restart) {
        if (!again.report.restarted || again.metrics.pid !== result.metrics.pid) {
          fail(`${label}: the restart did not start the program again in place: ${JSON.stringify(again)}`)
        }
        for (const c of again.report.results) {
          if (c.ok) console.log(`ok   ${label} (after restart): ${c.name}`)
          else fail(`${label} (after restart): ${c.name} ${JSON.stringify(c.detail)}`)
        }
      }
      result.wallMs = Date.now() - started
      result.snapshot = snapshot
      result.stderr = err
      resolve(result)
    })
  })
}

function checkReport(label, r) {
  if (!r) return
  const before = failures
  for (const c of r.report.results) {
    if (c.ok) console.log(`ok   ${label}: ${c.name}`)
    else fail(`${label}: ${c.name} ${JSON.stringify(c.detail)}`)
  }
  // What the test build's hooks said (the open dialog's answers among them).
  if (failures > before) console.error(r.stderr.split('\n').filter((l) => l.startsWith('[qv-window-test]')).join('\n'))
  if (!existsSync(r.snapshot) || statSync(r.snapshot).size < 1000) fail(`${label}: screenshot missing`)
  const m = r.metrics
  const firstPaint = r.report.fcpEpochMs ? Math.round(r.report.fcpEpochMs - m.mainStartMs) : null
  const loaded = m.loadFinishedMs ? Math.round(m.loadFinishedMs - m.mainStartMs) : null
  const mib = (k) => (k / 1024).toFixed(1)
  console.log(`figures ${label}: first paint ${firstPaint} ms after main, page loaded ${loaded} ms after main`)
  const held = [...r.stderr.matchAll(/il selettore tiene il file (\d+) ms/g)].map((m) => m[1])
  console.log(`figures ${label}: the open dialog's chooser held the file ${held.join(', ')} ms after the dialog showed`)
  console.log(`figures ${label}: peak resident memory ${mib(m.memory.totalPeakKiB)} MiB summed over ` +
    m.memory.processes.map((p) => `${p.name} ${mib(p.peakKiB)} MiB`).join(', ') +
    `; proportional share at the end ${mib(m.memory.totalPssKiB)} MiB`)
}

const first = await runOnce('first-start', undefined, true)
checkReport('first-start', first)
if (first && first.report.persisted && first.report.persisted.localStorage !== null) {
  fail('first-start: storage not empty on a fresh profile')
}

const urls = existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []
const wanted = [
  'https://example.org/aperto',
  'mailto:ada@example.org',
  'https://example.org/ctrl',
  'https://example.org/blank',
  'https://example.org/vero',
  'https://example.org/finestra',
  'mailto:bea@example.org',
  'tel:+390612345678',
]
for (const u of wanted) if (!urls.includes(u)) fail(`system opener did not get ${u} (got ${JSON.stringify(urls)})`)
for (const u of urls) if (!wanted.includes(u)) fail(`system opener got an unexpected ${u}`)
if (failures === 0) console.log('ok   the system opener got exactly the admitted URLs')

// A second start on the same folders: the web view's storage survived; an empty compositing
// variable stays empty.
rmSync(opened, { force: true })
const second = await runOnce('second-start', '')
checkReport('second-start', second)
if (second) {
  const p = second.report.persisted
  if (!p || p.localStorage !== 'persistito' || p.indexedDB !== 'valore') {
    fail(`second-start: web-view storage did not persist: ${JSON.stringify(p)}`)
  } else {
    console.log('ok   second-start: localStorage and IndexedDB persisted')
  }
}

if (failures === 0) rmSync(root, { recursive: true, force: true })
else console.error(`window_test: ${failures} failure(s); files kept in ${root}`)
process.exit(failures === 0 ? 0 : 1)
