// Files dropped on the real window from another program through XDND: a small GTK drag source
// (qv-drag-source) offers one file as a file manager does, and xdotool drags it with the pointer
// onto the drop zone of a page, which must then take the file: the member import reads a
// spreadsheet and shows its columns, the import page opens a backup and asks for its passphrase.
//
//   node drop_test.mjs <qv-bravon-window-test> <qv-drag-source>
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { gzipSync } from 'node:zlib'
import { printChecks, runWindow, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('drop_test')
const source = process.argv[3]
if (!source || !existsSync(source)) {
  console.error(`drop_test: drag source not found: ${source}`)
  process.exit(2)
}
try {
  execFileSync('xdotool', ['version'], { stdio: 'ignore' })
} catch {
  console.error('drop_test: xdotool is missing (scripts/install-deps)')
  process.exit(2)
}
const fixtures = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', 'fixtures')
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const xdotool = (...args) => execFileSync('xdotool', args.map(String)).toString()

/** Drags `file` from a drag source beside the window onto the page's drop zone, once the page is ready. */
async function scenario(label, file, env) {
  let child
  let ready
  const atZone = new Promise((r) => (ready = r))
  const run = runWindow(exe, {
    label,
    script: 'drop_checks.js',
    env,
    onStart: (c) => (child = c),
    onOutput: (text) => {
      const m = /QV_DROP_READY (\{[^}]*\})/.exec(text)
      if (m) ready(JSON.parse(m[1]))
    },
  })
  const zone = await Promise.race([atZone, run.then(() => null)])
  let drag = null
  if (zone) {
    const window = xdotool('search', '--onlyvisible', '--pid', child.pid, '--name', '.').trim().split('\n')[0]
    const geometry = Object.fromEntries(xdotool('getwindowgeometry', '--shell', window).trim().split('\n').map((l) => l.split('=')))
    const [wx, wy, ww] = [Number(geometry.X), Number(geometry.Y), Number(geometry.WIDTH)]
    // The drag source sits right of the window.
    const [sx, sy] = [wx + ww + 10, wy + 40]
    drag = spawn(source, [file, sx, sy], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, NO_AT_BRIDGE: '1' } })
    let said = ''
    await new Promise((r) => drag.stdout.on('data', (d) => (said += d).includes('ready') && r()))
    const [fx, fy, tx, ty] = [sx + 40, sy + 30, wx + zone.x, wy + zone.y]
    xdotool('mousemove', fx, fy)
    await sleep(150)
    xdotool('mousedown', 1)
    for (let i = 1; i <= 12; i++) {
      xdotool('mousemove', Math.round(fx + ((tx - fx) * i) / 12), Math.round(fy + ((ty - fy) * i) / 12))
      await sleep(50)
    }
    xdotool('mousemove', tx + 2, ty + 2)
    await sleep(300)
    xdotool('mouseup', 1)
  }
  const result = await run
  if (drag) drag.kill()
  return printChecks(label, result)
}

const root = mkdtempSync(join(tmpdir(), 'qv-window-drop-'))
let failures = 0
try {
  failures += await scenario('drop-members', join(fixtures, 'tabelle', 'soci.xlsx'), {
    QV_TEST_DROP_PAGE: '#/crm/iscritti/importa',
    QV_TEST_DROP_SHOWS: '[data-testid="import-file-name"]',
    QV_TEST_DROP_TEXT: 'soci.xlsx',
  })
  const backup = join(root, 'palestra.qvbackup')
  writeFileSync(backup, gzipSync(JSON.stringify({ format: 'quorvi.dashboardBackup', encrypted: true, schemaVersion: 2 })))
  failures += await scenario('drop-backup', backup, {
    QV_TEST_DROP_PAGE: '#/import',
    QV_TEST_DROP_SHOWS: '[data-page] input[type="password"]',
  })
} finally {
  rmSync(root, { recursive: true, force: true })
}
process.exit(failures === 0 ? 0 : 1)
