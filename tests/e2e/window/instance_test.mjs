// One program per profile, with the real window: a second start of the program on the same data
// folder opens no window of its own, brings the first window forward and ends with status 0; the
// first window then restarts itself (as after an update: an exec of the same process) and a second
// start after that still finds it. With the test bridge given, a bridge started on the window's
// folder opens nothing and ends with status 1, saying that the program is running. The data folder
// lies deeper than a socket's address can name (the channel is reached through the folder's
// descriptor). Once the window has ended, a start whose lock file is a folder opens nothing,
// says why and ends with status 1.
//
//   node instance_test.mjs <qv-bravon-window-test> [<qv-ipc-bridge>]
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { checker, freshProfile, pageScript, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('instance_test')
const bridgeExe = process.argv[3]
const { ok, failures } = checker('instance')
const { root, dirs } = freshProfile('instance')
// The data folder's socket would be past the 108 bytes of a socket's address.
const dataHome = join(dirs.data, 'a'.repeat(60), 'b'.repeat(60))
mkdirSync(dataHome, { recursive: true, mode: 0o700 })
const folder = join(dataHome, 'quorvi-bravon')

const env = { ...process.env }
for (const k of Object.keys(env)) if (k.startsWith('QV_TEST_')) delete env[k]
Object.assign(env, {
  HOME: dirs.home,
  XDG_DATA_HOME: dataHome,
  XDG_CONFIG_HOME: dirs.config,
  XDG_CACHE_HOME: dirs.cache,
  XDG_RUNTIME_DIR: dirs.runtime,
  LANG: 'C.UTF-8',
  QV_TEST_SCRIPT: pageScript(root, 'instance_checks.js'),
  QV_TEST_OPENER: join(root, 'opened.txt'),
  QV_AGGIORNAMENTI_BASE: 'http://127.0.0.1:9/',
})

/** Runs `file` with `args` on the same profile (without the page script) until it ends: { code, out }. */
function runToEnd(file, args = []) {
  const second = { ...env }
  delete second.QV_TEST_SCRIPT
  return new Promise((resolve) => {
    const child = spawn(file, args, { env: second, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    child.stdout.on('data', (d) => (out += d))
    child.stderr.on('data', (d) => (out += d))
    const timer = setTimeout(() => child.kill('SIGKILL'), 60_000)
    child.on('exit', (code, signal) => {
      clearTimeout(timer)
      resolve({ code: code ?? signal, out })
    })
  })
}

const seconds = []
const first = await new Promise((resolve) => {
  const child = spawn(exe, [], { env, stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  let err = ''
  let seen = 0
  const feed = (text) => {
    for (const m of text.matchAll(/QV_INSTANCE_READY (\d)/g)) {
      const round = Number(m[1])
      if (round <= seen) continue
      seen = round
      seconds.push(
        (async () => {
          const bridge = round === 1 && bridgeExe ? await runToEnd(bridgeExe, ['--port', '0']) : null
          return { round, bridge, window: await runToEnd(exe) }
        })(),
      )
    }
  }
  child.stdout.on('data', (d) => {
    out += d
    feed(String(d))
  })
  child.stderr.on('data', (d) => {
    err += d
    feed(String(d))
  })
  const timer = setTimeout(() => child.kill('SIGKILL'), 240_000)
  child.on('exit', (code, signal) => {
    clearTimeout(timer)
    resolve({ code: code ?? signal, out, err })
  })
})

ok('the first window ended by itself', first.code === 0, first.code)
const reports = first.out
  .split('\n')
  .filter((l) => l.startsWith('QV_TEST_REPORT '))
  .map((l) => JSON.parse(l.slice('QV_TEST_REPORT '.length)).report)
ok('two runs of the page reported (before and after the restart)', reports.length === 2, { reports, err: first.err.slice(-4000) })
for (const report of reports) {
  if (report.error) ok('the page script ran', false, report.error)
  for (const c of report.results || []) ok(c.name, c.ok, c.detail)
}
for (const s of await Promise.all(seconds)) {
  ok(`round ${s.round}: the second start ended with status 0`, s.window.code === 0, s.window)
  ok(`round ${s.round}: the second start printed no report (no window, no page)`, !s.window.out.includes('QV_TEST_REPORT'), s.window.out)
  if (s.bridge) {
    ok('a bridge on the window\'s folder ends with status 1', s.bridge.code === 1, s.bridge)
    ok('and says that the program is running (Italian and English under the C locale)', s.bridge.out.includes('già in esecuzione') && s.bridge.out.includes('already running'), s.bridge.out)
  }
}
ok('the second starts were made', seconds.length === 2, seconds.length)
ok('the folder holds no socket once the window has ended', !existsSync(join(folder, 'istanza.sock')))

// A folder in place of the lock file: the start cannot hold the folder and does not go on.
rmSync(join(folder, 'istanza.lock'), { force: true })
mkdirSync(join(folder, 'istanza.lock'))
const refused = await runToEnd(exe)
ok('a start whose lock file is a folder ends with status 1', refused.code === 1, refused)
ok('it opened no window', !refused.out.includes('QV_TEST_REPORT'), refused.out)
ok('and says why and what to do', refused.out.includes(join(folder, 'istanza.lock')) && refused.out.includes('è una cartella') && refused.out.includes('delete'), refused.out)
rmSync(root, { recursive: true, force: true, maxRetries: 5 })
process.exit(failures() === 0 ? 0 : 1)
