// The manual's PDF through the real window: the page (manual_checks.js) clicks the download link
// of the manual's index; the file must land in the user's Downloads folder under the link's
// download name, byte for byte the PDF of the web UI's build output (which the window serves
// from its embedded assets). Then, on a desktop that has no program for mail or web addresses,
// every link the page follows (the manual's, a member card's) must end in a toast in the screen's
// language with the address to copy, and in a line of the log.
//
//   node manual_test.mjs <qv-bravon-window-test>
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync } from 'node:fs'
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
// A desktop without a mail program or a browser: the system's data folders as they are, less
// their programs, so that the window's real opener finds no program for any link.
const share = join(root, 'share')
mkdirSync(share)
for (const name of readdirSync('/usr/share')) if (name !== 'applications') symlinkSync(join('/usr/share', name), join(share, name))
mkdirSync(join(share, 'applications'))
try {
  const run = await runWindow(exe, {
    label: 'manual',
    script: 'manual_checks.js',
    // The opener is the real one, not the test build's recorder.
    env: { HOME: home, XDG_CONFIG_HOME: config, XDG_DATA_DIRS: share, QV_TEST_OPENER: undefined },
  })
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

  const links = (run.report && run.report.links) || []
  const expected = [
    ['the manual\'s mail address', 'No program on this computer could open this link. Copy the address: supporto@quorvi.invalid', 'Copy'],
    ['the manual\'s web address', 'No program on this computer could open this link. Copy the address: https://ollama.com', 'Copy'],
    ['the card\'s mail link', "Nessun programma di questo computer ha potuto aprire il collegamento. Copia l'indirizzo: marta.rossi@example.com", 'Copia'],
    ['the card\'s WhatsApp link', "Nessun programma di questo computer ha potuto aprire il collegamento. Copia l'indirizzo: https://wa.me/393331234567", 'Copia'],
  ]
  for (const [what, text, copy] of expected) {
    const got = links.find((l) => l.what === what)
    ok(`${what}: a toast in the screen's language names the address and offers to copy it`, got && got.text && got.text.startsWith(text) && got.copy === copy, got)
  }
  const logged = run.stderr.match(/\[qv-bravon\] apertura di \S+ non riuscita/g) || []
  ok('the log names each link the opener could not open', logged.length === 4, logged)
} finally {
  if (failures === 0) rmSync(root, { recursive: true, force: true })
  else console.error(`manual_test: files kept in ${root}`)
}
process.exit(failures === 0 ? 0 : 1)
