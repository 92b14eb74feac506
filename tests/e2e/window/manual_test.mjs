// The manual's PDF through the real window: the page (manual_checks.js) clicks the download link
// of the manual's index; the file must land in the user's Downloads folder under the link's
// download name, byte for byte the PDF of the web UI's build output (which the window serves
// from its embedded assets).
//
//   node manual_test.mjs <qv-bravon-window-test>
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { downloadsProfile, printChecks, runWindow, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('manual_test')
const dist = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'web', 'dist')

let failures = 0
const ok = (name, cond, detail) => {
  if (cond) console.log(`ok   manual: ${name}`)
  else {
    failures++
    console.error(`FAIL manual: ${name} ${detail === undefined ? '' : JSON.stringify(detail)}`)
  }
}

const { root, home, config } = downloadsProfile('manual', 'Downloads')
try {
  const run = await runWindow(exe, { label: 'manual', script: 'manual_checks.js', env: { HOME: home, XDG_CONFIG_HOME: config } })
  failures += printChecks('manual', run)
  const link = run.report && run.report.link
  const downloads = (run.report && run.report.downloads) || []
  if (link && link.download) {
    const expected = join(home, 'Downloads', link.download)
    ok('the shell reports the file in Downloads', downloads.length === 1 && downloads[0].destination === pathToFileURL(expected).href, downloads)
    const folder = join(home, 'Downloads')
    const saved = existsSync(folder) ? readdirSync(folder) : []
    ok('the Downloads folder holds the PDF alone', JSON.stringify(saved) === JSON.stringify([link.download]), saved)
    const original = readFileSync(join(dist, link.href))
    const got = existsSync(expected) ? readFileSync(expected) : Buffer.alloc(0)
    ok('the file is byte for byte the PDF of the build', got.length > 0 && original.equals(got), { saved: got.length, dist: original.length })
  } else ok('the page reported the link', false, run.report)
} finally {
  if (failures === 0) rmSync(root, { recursive: true, force: true })
  else console.error(`manual_test: files kept in ${root}`)
}
process.exit(failures === 0 ? 0 : 1)
