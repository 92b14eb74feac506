// The application frame in the real window: start-up on a fresh profile, every page the side
// navigation offers and the other routes rendered inside the shell, the 14 languages re-rendering
// the shell and drawing without missing glyphs, and no console error of the page at any point.
// Screenshots in Italian, Japanese and Hindi go to <build>/test-results/window/.
//
//   node frame_test.mjs <qv-bravon-window-test>
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { printChecks, runWindow, shotsDir, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('frame_test')
const web = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'web')
const locales = join(web, 'locales')
// The version the header shows: the web package's, written the same everywhere (a C++ test keeps
// the copies equal).
const version = JSON.parse(readFileSync(join(web, 'package.json'), 'utf8')).version
const codes = ['en', 'it', 'es', 'fr', 'de', 'zh', 'ja', 'ko', 'hi', 'bn', 'pt', 'ru', 'id', 'tr']
const navTexts = Object.fromEntries(
  codes.map((c) => {
    const nav = JSON.parse(readFileSync(join(locales, c, 'nav.json'), 'utf8'))
    return [c, { language: nav.language, general: nav.general }]
  }),
)
const shots = shotsDir(exe)

const run = await runWindow(exe, {
  label: 'frame',
  script: 'frame_checks.js',
  env: { QV_TEST_SHOTS: shots, QV_TEST_NAV_TEXTS: JSON.stringify(navTexts), QV_TEST_VERSION: version },
})
let failures = printChecks('frame', run)
if (run.consoleErrors.length) {
  failures++
  console.error(`FAIL frame: console errors of the page:\n  ${run.consoleErrors.map((e) => `${e.message} (${e.where})`).join('\n  ')}`)
} else {
  console.log('ok   frame: no console error from start-up to the last language')
}
console.log(`frame: ${run.ms} ms; screenshots in ${shots}`)
process.exit(failures === 0 ? 0 : 1)
