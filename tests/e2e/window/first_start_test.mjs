// The first start after an update, on a database of the version before gym schema 7 (the big gym
// of bench/big-gym.sql, 10,000 members): the window shows at once with the migration's progress in
// the page's language, the application starts once the database is ready, and the copy kept
// beside it is told once, with its name and size. The opening is held at its migration until the
// page has seen it (QV_TEST_HOLD_OPENING), so the order is checked whatever the machine's speed;
// the time from main() to the progress on screen is printed as a figure.
//
//   node first_start_test.mjs <qv-bravon-window-test> <qv-old-gym> <bench/big-gym.sql>
import { execFileSync } from 'node:child_process'
import { existsSync, rmSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { checker, freshProfile, printChecks, runWindow, shotsDir, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('first_start_test')
const [, , , oldGym, gymSql] = process.argv
if (!oldGym || !existsSync(oldGym) || !gymSql || !existsSync(gymSql)) {
  console.error(`first_start_test: qv-old-gym or big-gym.sql not found: ${oldGym} ${gymSql}`)
  process.exit(2)
}

const { ok, failures: ownFailures } = checker('first_start')
let failures = 0
const { root, dirs } = freshProfile('first-start')
const env = { HOME: dirs.home, XDG_DATA_HOME: dirs.data, XDG_CONFIG_HOME: dirs.config, XDG_CACHE_HOME: dirs.cache, XDG_RUNTIME_DIR: dirs.runtime }
const folder = join(dirs.data, 'quorvi-bravon')
const db = join(folder, 'bravon.db')
try {
  execFileSync(oldGym, [db, gymSql], { stdio: 'inherit' })
  const sqlite = (sql) => execFileSync('sqlite3', [db, sql], { encoding: 'utf8' }).trim()
  ok('the database stands at gym schema 6', sqlite("SELECT value FROM crm_settings WHERE key = 'schema_version'") === '6')
  const size = statSync(db).size

  const run = await runWindow(exe, {
    label: 'first-start',
    script: 'first_start_checks.js',
    // The page speaks the desktop's language: Italian here.
    env: { ...env, LANG: 'it_IT.UTF-8', QV_TEST_HOLD_OPENING: '1', QV_TEST_SHOTS: shotsDir(exe) },
    timeoutMs: 240_000,
  })
  failures += printChecks('first-start', run)
  ok('the opening was held at its migration', run.stderr.includes('apertura trattenuta'))
  const main = Number(/"mainStartMs":([\d.]+)/.exec(run.stdout)?.[1])
  if (run.report?.shownMs && main) console.log(`first_start: the migration's progress on screen ${Math.round(run.report.shownMs - main)} ms after main() (database ${(size / 1e6).toFixed(1)} MB)`)
  if (run.report?.openedMs && main) console.log(`first_start: the application's first page ${Math.round(run.report.openedMs - main)} ms after main(), the opening held until the page had seen it`)

  const copy = join(folder, 'bravon.db.bak-crm-6')
  ok('the copy is kept beside the database', existsSync(copy))
  if (existsSync(copy)) ok('the size told is the copy\'s', run.report?.copyBytes === statSync(copy).size, { told: run.report?.copyBytes, file: statSync(copy).size })
  ok('the database is at gym schema 7', sqlite("SELECT value FROM crm_settings WHERE key = 'schema_version'") === '7')
} finally {
  if (failures + ownFailures() === 0) rmSync(root, { recursive: true, force: true })
  else console.error(`first_start_test: profile kept in ${root}`)
}
process.exit(failures + ownFailures() === 0 ? 0 : 1)
