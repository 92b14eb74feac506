// Starts the window-test build once on a fresh profile with a page script and collects what it
// reports: the report line of qv_test_done, and the page's console errors, which the window-test
// build writes to standard error ("<url>:<line>:<column>: CONSOLE [JS|NETWORK|SECURITY ...] ERROR
// <message>").
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))

/**
 * The window-test executable named as the first argument of the test script `name`; the script
 * ends with status 2 when it is missing or when there is no display to open a window on.
 */
export function windowTestExe(name) {
  const exe = process.argv[2]
  if (!exe || !existsSync(exe)) {
    console.error(`${name}: executable not found: ${exe}`)
    process.exit(2)
  }
  if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
    console.error(`${name}: no display (run under xvfb-run)`)
    process.exit(2)
  }
  return resolve(exe)
}

/** The processes under `root` (its children, theirs ...), as [pid, name]. */
export function descendants(root) {
  const parent = new Map()
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      // The name is in parentheses and may hold blanks: the fields after it are plain.
      const after = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      parent.set(Number(d), { ppid: Number(after[1]), name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) })
    } catch {
      // gone meanwhile
    }
  }
  const out = []
  const walk = (pid) => {
    for (const [p, { ppid, name }] of parent) {
      if (ppid !== pid) continue
      out.push([p, name])
      walk(p)
    }
  }
  walk(root)
  return out
}

/** The web engine's page processes of the window `root` (their names are cut to 15 characters). */
export const webProcesses = (root) => descendants(root).filter(([, name]) => name.startsWith('WebKitWebProces')).map(([pid]) => pid)

/** A fresh profile under a new temporary folder: { root, dirs } with the home, data, config, cache and runtime folders. */
export function freshProfile(label) {
  const root = mkdtempSync(join(tmpdir(), `qv-window-${label}-`))
  const dirs = {}
  for (const d of ['home', 'data', 'config', 'cache', 'runtime']) {
    dirs[d] = join(root, d)
    mkdirSync(dirs[d], { mode: 0o700 })
  }
  return { root, dirs }
}

/**
 * A home and a configuration folder under a new temporary folder, for a test that looks at where
 * downloads land: { root, home, config }. `downloadDir` (relative to the home folder) is what the
 * session's user-dirs.dirs names as the Downloads folder; null writes no such file.
 */
export function downloadsProfile(label, downloadDir) {
  const root = mkdtempSync(join(tmpdir(), `qv-window-${label}-`))
  const home = join(root, 'home')
  const config = join(root, 'config')
  mkdirSync(home, { mode: 0o700 })
  mkdirSync(config, { mode: 0o700 })
  if (downloadDir !== null) writeFileSync(join(config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="$HOME/${downloadDir}"\n`)
  return { root, home, config }
}

/** Where the screenshots of the window tests go: <build>/test-results/window. */
export function shotsDir(exe) {
  const dir = resolve(dirname(exe), 'test-results', 'window')
  mkdirSync(dir, { recursive: true })
  return dir
}

/**
 * Writes page_tools.js followed by the page script `script` (a file of this folder) into `dir` as
 * one script for QV_TEST_SCRIPT; returns its path.
 */
export function pageScript(dir, script) {
  const file = join(dir, 'page.js')
  // One block, so that the helpers' names stay out of the page's global scope.
  writeFileSync(file, `{\n${readFileSync(join(here, 'page_tools.js'), 'utf8')}\n${readFileSync(join(here, script), 'utf8')}\n}\n`)
  return file
}

const CLOSE_WAIT_MS = 10_000

const CONSOLE_ERROR = /^(?:(.*): )?CONSOLE (?:[A-Z]+ )*ERROR (.*)$/

/**
 * Runs `exe` with page_tools.js followed by the named page script. Resolves with
 * { report, exit, consoleErrors: [{ message, where }], stdout, stderr, ms } (report null when none
 * came; `where` is the page address with line and column, when the message has one).
 * `onStart(child)` is called once the process runs and `onOutput(text)` with each piece of its
 * standard error (where the page's console messages go) as it comes. `cwd` is the program's
 * working folder (the test's own by default).
 */
export function runWindow(exe, { label, script, env = {}, cwd, timeoutMs = 180_000, onStart, onOutput }) {
  const { root, dirs } = freshProfile(label)
  const scriptFile = pageScript(root, script)
  const childEnv = { ...process.env }
  for (const k of Object.keys(childEnv)) if (k.startsWith('QV_TEST_')) delete childEnv[k]
  Object.assign(childEnv, {
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    LANG: 'C.UTF-8',
    QV_TEST_SCRIPT: scriptFile,
    QV_TEST_OPENER: join(root, 'opened.txt'),
    // The start-up update check asks a closed port on this computer, never the built-in feed.
    QV_AGGIORNAMENTI_BASE: 'http://127.0.0.1:9/',
    ...env,
  })
  return new Promise((resolve) => {
    const started = Date.now()
    const child = spawn(exe, [], { env: childEnv, cwd, stdio: ['ignore', 'pipe', 'pipe'] })
    let stdout = ''
    let stderr = ''
    child.stdout.on('data', (d) => (stdout += d))
    if (onStart) onStart(child)
    child.stderr.on('data', (d) => {
      stderr += d
      if (onOutput) onOutput(String(d))
    })
    let timedOut = false
    const timer = setTimeout(() => {
      timedOut = true
      child.kill('SIGKILL')
    }, timeoutMs)
    // The window's own helper processes (the web view's) may still write into the profile after
    // the program has exited: the profile goes once they have closed the output they share with
    // it (the 'close' event, which always follows 'exit'), or after at most CLOSE_WAIT_MS.
    child.on('exit', (code, signal) => {
      clearTimeout(timer)
      const cap = setTimeout(() => finish(code, signal), CLOSE_WAIT_MS)
      child.once('close', () => {
        clearTimeout(cap)
        finish(code, signal)
      })
    })
    let finished = false
    const finish = (code, signal) => {
      if (finished) return
      finished = true
      const line = stdout.split('\n').find((l) => l.startsWith('QV_TEST_REPORT '))
      const parsed = line ? JSON.parse(line.slice('QV_TEST_REPORT '.length)) : null
      const consoleErrors = stderr
        .split('\n')
        .map((l) => CONSOLE_ERROR.exec(l))
        .filter(Boolean)
        .map((m) => ({ message: m[2], where: m[1] || '' }))
      rmSync(root, { recursive: true, force: true, maxRetries: 5 })
      resolve({
        report: parsed && parsed.report,
        exit: timedOut ? `no report within ${timeoutMs / 1000} s` : code === 0 ? null : `exit ${code ?? signal}`,
        consoleErrors,
        stdout,
        stderr,
        ms: Date.now() - started,
      })
    }
  })
}

/** Prints the checks of a run; returns the number of failures (a missing report counts). */
export function printChecks(label, run) {
  let failures = 0
  if (run.exit) {
    failures++
    console.error(`FAIL ${label}: ${run.exit}`)
  }
  if (!run.report) {
    console.error(`FAIL ${label}: no report\n--- stdout\n${run.stdout}\n--- stderr\n${run.stderr}`)
    return failures + 1
  }
  if (run.report.error) {
    failures++
    console.error(`FAIL ${label}: the page script stopped: ${run.report.error}`)
  }
  for (const c of run.report.results || []) {
    if (c.ok) console.log(`ok   ${label}: ${c.name}`)
    else {
      failures++
      console.error(`FAIL ${label}: ${c.name} ${JSON.stringify(c.detail)}`)
    }
  }
  return failures
}

/** The script's own checks: `ok(name, cond, detail)` prints each; `failures()` counts the failed ones. */
export function checker(label) {
  let failed = 0
  return {
    ok(name, cond, detail) {
      if (cond) console.log(`ok   ${label}: ${name}`)
      else {
        failed++
        console.error(`FAIL ${label}: ${name} ${detail === undefined ? '' : JSON.stringify(detail)}`)
      }
    },
    failures: () => failed,
  }
}
