// The database's locks with the real window: the window writes, the open dialog of the import page
// (which starts in the home folder, although the data folder was the last one left) is given the
// program's own database (the dialog shows the data folder, and GLib opens and closes
// each of its files to tell its type; the pick is refused with the screen's message), another
// process (the sqlite3 program) opens, reads and closes the database, and the window writes again.
// It is then killed with SIGKILL and started again: every write it answered ok is in the database.
// Before the database's locks were the store's own, the other process found the file unused,
// checkpointed it and deleted the log the window went on writing into.
//
//   node locks_test.mjs <qv-bravon-window-test>
import { execFileSync, spawn } from 'node:child_process'
import { rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { checker, freshProfile, pageScript, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('locks_test')
const { ok, failures } = checker('locks')
const { root, dirs } = freshProfile('locks')
const db = join(dirs.data, 'quorvi-bravon', 'bravon.db')
const go = join(root, 'read')

const env = { ...process.env }
for (const k of Object.keys(env)) if (k.startsWith('QV_TEST_')) delete env[k]
Object.assign(env, {
  HOME: dirs.home,
  XDG_DATA_HOME: dirs.data,
  XDG_CONFIG_HOME: dirs.config,
  XDG_CACHE_HOME: dirs.cache,
  XDG_RUNTIME_DIR: dirs.runtime,
  LANG: 'C.UTF-8',
  QV_TEST_SCRIPT: pageScript(root, 'locks_checks.js'),
  QV_TEST_OPENER: join(root, 'opened.txt'),
  QV_TEST_DIALOG_ANSWER: db,
  QV_TEST_LOCKS_GO: go,
  QV_AGGIORNAMENTI_BASE: 'http://127.0.0.1:9/',
})

/** Runs the window until it ends; `onLine(text, child)` sees its output as it comes. */
function runWindow(extraEnv, onLine) {
  return new Promise((resolve) => {
    const child = spawn(exe, [], { env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    const feed = (d) => {
      out += d
      onLine(String(d), child)
    }
    child.stdout.on('data', feed)
    child.stderr.on('data', feed)
    const timer = setTimeout(() => child.kill('SIGKILL'), 180_000)
    child.on('exit', (code, signal) => {
      clearTimeout(timer)
      resolve({ code: code ?? signal, out })
    })
  })
}

let written = null
let reads = []
const first = await runWindow({ QV_TEST_LOCKS_ROUND: '1' }, (text, child) => {
  if (text.includes('QV_LOCKS_READ_NOW') && reads.length === 0) {
    // Another program opens, reads and closes the database, three times.
    for (let i = 0; i < 3; i++) reads.push(execFileSync('sqlite3', [db, 'SELECT count(*) FROM meta;']).toString().trim())
    writeFileSync(go, '')
  }
  const m = /QV_LOCKS_WRITTEN (\d+)/.exec(text)
  if (m && written === null) {
    written = Number(m[1])
    child.kill('SIGKILL')
  }
})
ok('the window was killed once it had written', first.code === 'SIGKILL' && written !== null, { code: first.code, out: first.out.slice(-4000) })
ok('the other process read the database', reads.length === 3 && reads.every((r) => Number(r) >= 10), reads)
ok('every write was answered ok', written === 40, written)
const start = /dialogo aperto in (.*)$/m.exec(first.out)?.[1]
ok('the dialog started in the home folder, not in the data folder it was last left in', start === dirs.home, start)
const checks = /QV_LOCKS_CHECKS (.*)$/m.exec(first.out)
ok('the page sent its checks', checks, first.out.slice(-4000))
for (const c of checks ? JSON.parse(checks[1]) : []) ok(c.name, c.ok, c.detail)
const report = (out) => {
  const line = out.split('\n').find((l) => l.startsWith('QV_TEST_REPORT '))
  return line ? JSON.parse(line.slice('QV_TEST_REPORT '.length)).report : null
}

let found = null
const second = await runWindow({ QV_TEST_LOCKS_ROUND: '2' }, (text) => {
  const m = /QV_LOCKS_FOUND (\d+)/.exec(text)
  if (m) found = Number(m[1])
})
ok('the window started again and ended by itself', second.code === 0, { code: second.code, out: second.out.slice(-4000) })
for (const r of [report(second.out)]) for (const c of r?.results || []) ok(c.name, c.ok, c.detail)
ok('every write answered ok is in the database after the kill', found !== null && found === written, { found, written })
rmSync(root, { recursive: true, force: true, maxRetries: 5 })
process.exit(failures() === 0 ? 0 : 1)
