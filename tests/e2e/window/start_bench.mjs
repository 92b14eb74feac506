// How long a start takes to show the window and then its first page's content, beside a bare
// WebKitGTK window (qv-bare-webview: GTK and the web view alone, the floor). Each start runs on an
// Xvfb display of its own with a fresh profile, in this process's environment's place a desktop's
// least (PATH, DISPLAY, LANG, the profile's HOME and XDG folders), as CI and a headless machine
// start it; its screen is read from the display's framebuffer file: the window is shown when the
// screen differs from the empty one, the page whole at the screen's last change before it stays
// the same for two seconds, and its content at the first frame with at least half as many colours
// as that last one (text's smoothed edges make hundreds; an empty window, or the program's page
// background alone, a few dozen at most). The programs start in turn, --runs times
// each. --busy N keeps N busy loops running beside them (on the same cores: run it pinned, under
// taskset -c A,B). --session-bus starts a D-Bus session bus and its accessibility bus before each
// start and gives the program its address, as a desktop session has them. A figure, not a test.
//
//   [taskset -c 6,7] node tests/e2e/window/start_bench.mjs build/qv-bravon build/qv-bare-webview
//     [--runs 5] [--busy 2] [--session-bus] [--env NAME=VALUE]...
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { xvfbScreen } from './xvfb_screen.mjs'

const [app, bare] = process.argv.slice(2)
for (const exe of [app, bare]) {
  if (!exe || !existsSync(exe)) {
    console.error(`start_bench: executable not found: ${exe}`)
    process.exit(2)
  }
}
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}
const RUNS = arg('runs', 5)
const BUSY = arg('busy', 0)
const SESSION_BUS = process.argv.includes('--session-bus')
/** --env NAME=VALUE (again for more): variables given to both programs besides their least. */
const EXTRA_ENV = Object.fromEntries(process.argv.flatMap((a, i) => (process.argv[i - 1] === '--env' ? [a.split(/=(.*)/s).slice(0, 2)] : [])))
/** How often the screen is read (a few rows of it: the reading costs the measure little), and how long a start may take. */
const EVERY_MS = 20
const LIMIT_MS = 60_000
const sample = { rowStep: 16, colStep: 2 }

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN
}
const wait = (ms) => new Promise((r) => setTimeout(r, ms))

/** A session bus of its own with its accessibility bus started: { address, stop() }. */
async function sessionBus(env) {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'ignore'] })
  let text = ''
  daemon.stdout.on('data', (d) => (text += d))
  while (!text.includes('\n')) {
    if (daemon.exitCode !== null) throw new Error('dbus-daemon ended')
    await wait(10)
  }
  const address = text.trim()
  execFileSync('dbus-send', ['--session', '--dest=org.a11y.Bus', '--print-reply', '/org/a11y/bus', 'org.a11y.Bus.GetAddress'], {
    env: { ...env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: 'ignore',
  })
  return { address, stop: () => daemon.kill() }
}

/**
 * Processor time in ms used so far by process `pid` and its descendants, those still running and
 * those they have waited for (helpers that left the tree, such as a D-Bus daemon, are not counted).
 */
function treeCpuMs(pid) {
  const stats = new Map()
  for (const d of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const text = readFileSync(`/proc/${d}/stat`, 'utf8')
      const f = text.slice(text.lastIndexOf(')') + 2).split(' ')
      // From the state on: ppid is field 1, utime 11, stime 12, cutime 13, cstime 14.
      stats.set(Number(d), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]) })
    } catch {
      // gone meanwhile
    }
  }
  let ticks = 0
  const walk = (p) => {
    ticks += stats.get(p)?.ticks ?? 0
    for (const [c, s] of stats) if (s.ppid === p) walk(c)
  }
  walk(pid)
  return Math.round((ticks * 1000) / TICKS_PER_SECOND)
}
const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim())

/** How long the screen must stay unchanged after the content came for the page to count as whole. */
const STILL_MS = 2000

/**
 * One start of `exe`, in ms from the spawn (null when it did not come): { shown, content, whole
 * (the last change of the screen before it stayed the same for STILL_MS), cpu (the processor
 * time its processes had used by then) }.
 */
async function start(exe) {
  const root = mkdtempSync(join(tmpdir(), 'qv-start-bench-'))
  const screen = await xvfbScreen(join(root, 'fb'))
  const env = { PATH: process.env.PATH, DISPLAY: screen.display, LANG: 'C.UTF-8' }
  for (const [k, d] of [['HOME', 'home'], ['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache'], ['XDG_RUNTIME_DIR', 'runtime']]) {
    env[k] = join(root, d)
    mkdirSync(env[k], { recursive: true, mode: 0o700 })
  }
  // The start-up update check asks a closed port on this computer, never the built-in feed.
  env.QV_AGGIORNAMENTI_BASE = 'http://127.0.0.1:9/'
  Object.assign(env, EXTRA_ENV)
  const bus = SESSION_BUS ? await sessionBus(env) : null
  if (bus) env.DBUS_SESSION_BUS_ADDRESS = bus.address
  const blank = screen.colours(sample)
  const began = performance.now()
  const child = spawn(exe, [], { env, stdio: 'ignore' })
  // The screen's changes: [ms, colours].
  const changes = []
  let cpu = null
  let still = false
  for (let t = 0; t < LIMIT_MS && child.exitCode === null; t = performance.now() - began) {
    const colours = screen.colours(sample)
    if (colours !== (changes.at(-1)?.[1] ?? blank)) {
      changes.push([Math.round(t), colours])
      cpu = treeCpuMs(child.pid)
    }
    if (changes.length > 0 && t - changes.at(-1)[0] >= STILL_MS) {
      still = true
      break
    }
    await wait(EVERY_MS)
  }
  child.kill('SIGTERM')
  await Promise.race([new Promise((r) => child.once('exit', r)), wait(10_000)])
  child.kill('SIGKILL')
  bus?.stop()
  screen.xvfb.kill()
  await new Promise((r) => screen.xvfb.once('exit', r))
  rmSync(root, { recursive: true, force: true })
  if (!still || changes.at(-1)[1] <= 2) return { shown: changes[0]?.[0] ?? null, content: null, whole: null, cpu: null }
  const [whole, last] = changes.at(-1)
  return { shown: changes[0][0], content: changes.find(([, c]) => c * 2 >= last)[0], whole, cpu }
}

const busy = Array.from({ length: BUSY }, () => spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }))
const results = { app: [], bare: [] }
try {
  for (let i = 0; i < RUNS; i++) {
    for (const [name, exe] of [['bare', bare], ['app', app]]) {
      const r = await start(exe)
      results[name].push(r)
      console.log(`${name} ${i + 1}: window ${r.shown ?? '-'} ms, content ${r.content ?? '-'} ms, whole ${r.whole ?? '-'} ms, processor ${r.cpu ?? '-'} ms`)
    }
  }
} finally {
  for (const b of busy) b.kill()
}
const of = (name, key) => results[name].map((r) => r[key]).filter((v) => v !== null)
const conditions = `${BUSY} busy loop(s), ${SESSION_BUS ? 'a session bus running' : 'no session bus'}, ${RUNS} starts each` +
  Object.entries(EXTRA_ENV).map(([k, v]) => `, ${k}=${v}`).join('')
console.log(`start (${conditions}):`)
for (const name of ['bare', 'app']) {
  console.log(`  ${name === 'app' ? 'the program  ' : 'bare web view'}: ` +
    ['shown', 'content', 'whole', 'cpu'].map((k) => `${{ shown: 'window', cpu: 'processor' }[k] ?? k} median ${median(of(name, k))} ms`).join(', ') +
    ` (content ${of(name, 'content').join(', ')})`)
}
console.log(`  content x_bare ${(median(of('app', 'content')) / median(of('bare', 'content'))).toFixed(2)}, ` +
  `whole x_bare ${(median(of('app', 'whole')) / median(of('bare', 'whole'))).toFixed(2)}`)
