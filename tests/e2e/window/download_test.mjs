// The whole-database backup saved through the real window's download: the page (download_checks.js)
// builds two backups of an athlete and a gym member and hands both to the web view's download
// under the same name; the file must land, byte for byte what the page handed over, in the
// user's Downloads folder (created when the session names it but it is missing), or in the home
// folder when the session names none, and the second must not replace the first. A toast names
// each file's path. A third start saves the other kinds (vault export, reports CSV, tablet
// certificate, a member's QR image under a name cut to 255 bytes, and its copy) with their own
// buttons. Every file the window saves is its owner's alone (mode 0600), whatever the umask.
//
// The backup, store and gym client modules are bundled here into
// <build>/test-results/window/download-dist and served to the window-test build under the
// application's origin (QV_TEST_ASSETS).
//
//   node download_test.mjs <qv-bravon-window-test>
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { gunzipSync } from 'node:zlib'
import { downloadsProfile, printChecks, runWindow, shotsDir, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('download_test')
// The usual umask of a new account: the program itself must make its files its owner's alone.
process.umask(0o022)
const web = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'web')
const dist = join(shotsDir(exe), 'download-dist')

/** The modules as one classic script that sets window.__qvDownloadTest = {vault, db, api}. */
async function bundle() {
  const { pageBundle } = await import(pathToFileURL(join(web, 'e2e', 'bundle.mjs')).href)
  const code = await pageBundle(
    "export * as vault from '@/vault'\nexport * as db from '@/db'\nexport { api } from '@/gym/api'\n",
    '__qvDownloadTest',
  )
  rmSync(dist, { recursive: true, force: true })
  mkdirSync(dist, { recursive: true })
  writeFileSync(join(dist, 'qv-download-test.js'), code)
}

let failures = 0
const ok = (label, name, cond, detail) => {
  if (cond) console.log(`ok   ${label}: ${name}`)
  else {
    failures++
    console.error(`FAIL ${label}: ${name} ${detail === undefined ? '' : JSON.stringify(detail)}`)
  }
}
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')
/** The permission bits of a saved file, in octal ("600"). */
const mode = (path) => (statSync(path).mode & 0o777).toString(8)

/**
 * One start of the window on a home folder of its own. `downloadDir` (relative to the home
 * folder) is what the session's user-dirs.dirs names, or null for a session without one; the
 * files are expected in `expectIn` (relative to the home folder).
 */
async function scenario(label, downloadDir, expectIn) {
  const { root, home, config } = downloadsProfile(label, downloadDir)
  try {
    const run = await runWindow(exe, {
      label,
      script: 'download_checks.js',
      env: { HOME: home, XDG_CONFIG_HOME: config, QV_TEST_ASSETS: dist },
    })
    failures += printChecks(label, run)
    const files = (run.report && run.report.files) || []
    const downloads = (run.report && run.report.downloads) || []
    if (files.length !== 2) return
    const folder = join(home, expectIn)
    const first = join(folder, files[0].fileName)
    const second = join(folder, files[0].fileName.replace(/\.qvbackup$/, ' (1).qvbackup'))
    ok(label, `the shell reports the two files in ${expectIn || 'the home folder'}`,
      downloads.length === 2 && downloads[0].destination === pathToFileURL(first).href &&
        downloads[1].destination === pathToFileURL(second).href, downloads)
    const saved = existsSync(folder) ? readdirSync(folder).filter((f) => f.endsWith('.qvbackup')).sort() : []
    ok(label, 'the folder holds the backup and its numbered copy, nothing else',
      JSON.stringify(saved) === JSON.stringify([files[0].fileName, files[0].fileName.replace(/\.qvbackup$/, ' (1).qvbackup')].sort()),
      saved)
    for (const [i, path] of [first, second].entries()) {
      if (!existsSync(path)) continue
      ok(label, `file ${i + 1} is readable by its owner only`, mode(path) === '600', mode(path))
      const bytes = readFileSync(path)
      ok(label, `file ${i + 1} is byte for byte what the page handed over`,
        bytes.length === files[i].size && sha256(bytes) === files[i].sha256,
        { path, size: bytes.length, sha256: sha256(bytes), page: files[i] })
    }
    if (existsSync(first)) {
      const envelope = JSON.parse(gunzipSync(readFileSync(first)).toString('utf8'))
      ok(label, 'the plain file on disk is the backup of the athlete and the member',
        envelope.format === 'quorvi.dashboardBackup' && envelope.encrypted === false &&
          envelope.payload.stores.athletes[0].vaultId === 'finestra-backup' &&
          JSON.stringify(envelope.payload.crm.tables.members).includes('Finestra'),
        { format: envelope.format, encrypted: envelope.encrypted })
    }
    if (existsSync(second)) {
      const envelope = JSON.parse(gunzipSync(readFileSync(second)).toString('utf8'))
      ok(label, 'the numbered file is the encrypted backup', envelope.encrypted === true, envelope.encrypted)
    }
  } finally {
    if (failures === 0) rmSync(root, { recursive: true, force: true })
    else console.error(`download_test: files of ${label} kept in ${root}`)
  }
}

/**
 * The other kinds of download through their own buttons (download_kinds_checks.js): an athlete's
 * vault export, the reports' CSV and the tablet certificate, each in Downloads under its name.
 */
async function kinds() {
  const label = 'download-kinds'
  const { root, home, config } = downloadsProfile(label, 'Downloads')
  try {
    const run = await runWindow(exe, {
      label,
      script: 'download_kinds_checks.js',
      env: { HOME: home, XDG_CONFIG_HOME: config, QV_TEST_INGRESSI_LOOPBACK: '1' },
    })
    failures += printChecks(label, run)
    const downloads = (run.report && run.report.downloads) || []
    const names = downloads.map((d) => decodeURIComponent(new URL(d.destination).pathname))
    // The QR image's name cut to 255 bytes between whole characters, its copy's " (1)" within them.
    const qr = `qr-${'è'.repeat(124)}.png`
    const qrCopy = `qr-${'è'.repeat(122)} (1).png`
    const expected = [/\/Downloads\/quorvi-training-vault\.qvbackup$/, /\/Downloads\/report-palestra-\d{4}-\d{2}\.csv$/, /\/Downloads\/quorvi-bravon\.crt$/]
    ok(label, 'the vault, the CSV and the certificate went into Downloads under their names',
      names.length === 5 && expected.every((re, i) => re.test(names[i]) && names[i].startsWith(home)), names)
    ok(label, 'the QR image and its copy went in under names cut to 255 bytes',
      names[3] === join(home, 'Downloads', qr) && names[4] === join(home, 'Downloads', qrCopy) &&
        Buffer.byteLength(qr) === 255 && Buffer.byteLength(qrCopy) === 255, names.slice(3))
    ok(label, 'each file is on disk and not empty', names.length === 5 && names.every((p) => existsSync(p) && readFileSync(p).length > 0), names)
    ok(label, 'each file is readable by its owner only', names.every((p) => existsSync(p) && mode(p) === '600'),
      names.map((p) => existsSync(p) && mode(p)))
  } finally {
    if (failures === 0) rmSync(root, { recursive: true, force: true })
    else console.error(`download_test: files of ${label} kept in ${root}`)
  }
}

try {
  await bundle()
} catch (e) {
  console.error(`FAIL download: the test modules did not build: ${(e && e.stack) || e}`)
  process.exit(1)
}
await scenario('download', 'Scaricati', 'Scaricati')
await scenario('download-home', null, '')
await kinds()
process.exit(failures === 0 ? 0 : 1)
