// Window test of the data commands: starts the real executable (window-test build) on a fresh
// profile with tests/e2e/window/data_checks.js as the page script, prints the page's checks, and
// checks from outside that the document reached the database file.
//
//   node data_test.mjs <qv-bravon-window-test>
import { execFileSync, spawn } from 'node:child_process'
import { rmSync } from 'node:fs'
import { join } from 'node:path'
import { freshProfile, pageScript, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('data_test')

const { root, dirs } = freshProfile('data')
let failures = 0
const fail = (msg) => {
  failures++
  console.error(`FAIL ${msg}`)
}

const env = { ...process.env }
for (const k of Object.keys(env)) if (k.startsWith('QV_TEST_')) delete env[k]
Object.assign(env, {
  HOME: dirs.home,
  XDG_DATA_HOME: dirs.data,
  XDG_CONFIG_HOME: dirs.config,
  XDG_CACHE_HOME: dirs.cache,
  XDG_RUNTIME_DIR: dirs.runtime,
  LANG: 'C.UTF-8',
  QV_TEST_SCRIPT: pageScript(root, 'data_checks.js'),
  QV_TEST_OPENER: join(root, 'opened.txt'),
})

const result = await new Promise((resolve) => {
  const child = spawn(exe, [], { env, stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  let err = ''
  child.stdout.on('data', (d) => (out += d))
  child.stderr.on('data', (d) => (err += d))
  const timer = setTimeout(() => {
    fail('no report within 180 s')
    child.kill('SIGKILL')
  }, 180_000)
  child.on('exit', (code, signal) => {
    clearTimeout(timer)
    if (code !== 0) fail(`exit ${code ?? signal}`)
    const line = out.split('\n').find((l) => l.startsWith('QV_TEST_REPORT '))
    if (!line) {
      fail(`no report\n--- stdout\n${out}\n--- stderr\n${err}`)
      return resolve(null)
    }
    resolve(JSON.parse(line.slice('QV_TEST_REPORT '.length)))
  })
})

if (result) {
  for (const c of result.report.results) {
    if (c.ok) console.log(`ok   ${c.name}`)
    else fail(`${c.name} ${JSON.stringify(c.detail)}`)
  }
  const db = join(dirs.data, 'quorvi-bravon', 'bravon.db')
  try {
    const doc = execFileSync('sqlite3', [db, "SELECT doc FROM athletes WHERE key = 'finestra-1'"], { encoding: 'utf8' }).trim()
    if (JSON.parse(doc).displayName !== "Atleta «è» l'uno") fail(`the database file holds ${doc}`)
    else console.log('ok   the document is in bravon.db in the data directory')
  } catch (e) {
    fail(`reading ${db}: ${e.message}`)
  }
  try {
    const stored = (key) => execFileSync('sqlite3', [db, `SELECT doc FROM athletes WHERE key = '${key}'`], { encoding: 'utf8', maxBuffer: 1 << 28 }).trim()
    const byValue = stored('finestra-lunga-v')
    const byText = stored('finestra-lunga-t')
    if (byValue.length < 1e6 || byText !== byValue.replace('finestra-lunga-v', 'finestra-lunga-t')) fail(`a long session sent as text is stored as ${byText.length} bytes against ${byValue.length} by value`)
    else console.log('ok   a long session is stored as the same text whether sent as a value or as text in parts')
  } catch (e) {
    fail(`reading ${db}: ${e.message}`)
  }
}

if (failures === 0) rmSync(root, { recursive: true, force: true })
else console.error(`data_test: ${failures} failure(s); files kept in ${root}`)
process.exit(failures === 0 ? 0 : 1)
