// The gallery test page (the stylesheet and the shared components on one page) in the real
// window, in both themes. The page is built here with web/vite.gallery.config.ts into
// <build>/test-results/window/gallery-dist and served to the window-test build under the
// application's origin (QV_TEST_ASSETS); the application's own asset table never holds it.
// Screenshots of the whole page: <build>/test-results/window/gallery-{dark,light}.png.
//
//   node gallery_test.mjs <qv-bravon-window-test>
import { spawnSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { printChecks, runWindow, shotsDir, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('gallery_test')
const web = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'web')
const shots = shotsDir(exe)
const dist = join(shots, 'gallery-dist')

const built = spawnSync(
  'npx',
  ['vite', 'build', '--config', 'vite.gallery.config.ts', '--logLevel', 'warn', '--outDir', dist, '--emptyOutDir'],
  { cwd: web, stdio: 'inherit' },
)
if (built.status !== 0 || !existsSync(join(dist, 'gallery.html'))) {
  console.error('FAIL gallery: the gallery page did not build')
  process.exit(1)
}

const run = await runWindow(exe, {
  label: 'gallery',
  script: 'gallery_checks.js',
  env: { QV_TEST_SHOTS: shots, QV_TEST_ASSETS: dist },
})
let failures = printChecks('gallery', run)
if (run.consoleErrors.length) {
  failures++
  console.error(`FAIL gallery: console errors of the page:\n  ${run.consoleErrors.map((e) => `${e.message} (${e.where})`).join('\n  ')}`)
} else {
  console.log('ok   gallery: no console error')
}
console.log(`gallery: ${run.ms} ms in the window; screenshots in ${shots}`)
process.exit(failures === 0 ? 0 : 1)
