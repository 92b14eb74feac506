// The member's check-in card through the real window: "Print card" must start a print of the card
// alone (its name and its QR, nothing of the page around it), "Save image" must put the PNG the
// card shows, byte for byte, into the user's Downloads folder under the card's file name, and a
// toast must name where it went. The print goes to a PDF file (QV_TEST_PRINT_PDF) in place of the
// dialog; its text is read with pdftotext and its images counted with pdfimages.
//
//   node card_test.mjs <qv-bravon-window-test>
import { execFileSync } from 'node:child_process'
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { checker, downloadsProfile, printChecks, runWindow, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('card_test')

const { ok, failures: ownFailures } = checker('card')
let failures = 0

const { root, home, config } = downloadsProfile('card', 'Scaricati')
const pdf = join(root, 'tessera.pdf')
try {
  const run = await runWindow(exe, {
    label: 'card',
    script: 'card_checks.js',
    env: { HOME: home, XDG_CONFIG_HOME: config, QV_TEST_PRINT_PDF: pdf },
  })
  failures += printChecks('card', run)
  const report = run.report || {}

  ok('the print wrote a PDF', existsSync(pdf))
  if (existsSync(pdf)) {
    const text = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' })
    const lines = text.split('\n').map((l) => l.trim()).filter(Boolean)
    ok('the printed page carries the member\'s name, the PIN line and nothing of the page around the card',
      lines[0] === 'Marta Rossi' && lines.length === 2 && /^PIN: \d{6}$/.test(lines[1]), lines)
    const images = execFileSync('pdfimages', ['-list', pdf], { encoding: 'utf8' }).trim().split('\n').slice(2)
    ok('the printed page carries one image, the QR', images.length === 1, images)
  }

  const expected = join(home, 'Scaricati', 'qr-rossi-marta.png')
  const downloads = report.downloads || []
  ok('the shell saved the image under the card\'s file name in Downloads',
    downloads.length === 1 && downloads[0].destination === pathToFileURL(expected).href, downloads)
  ok('Downloads holds the image alone', JSON.stringify(existsSync(join(home, 'Scaricati')) ? readdirSync(join(home, 'Scaricati')) : []) === '["qr-rossi-marta.png"]')
  const shown = typeof report.qr === 'string' && report.qr.startsWith('data:image/png;base64,')
    ? Buffer.from(report.qr.slice(report.qr.indexOf(',') + 1), 'base64') : null
  const saved = existsSync(expected) ? readFileSync(expected) : null
  ok('the saved file is byte for byte the image the card shows', shown && saved && shown.length > 0 && shown.equals(saved),
    { shown: shown && shown.length, saved: saved && saved.length })
} finally {
  if (failures + ownFailures() === 0) rmSync(root, { recursive: true, force: true })
  else console.error(`card_test: files kept in ${root}`)
}
process.exit(failures + ownFailures() === 0 ? 0 : 1)
