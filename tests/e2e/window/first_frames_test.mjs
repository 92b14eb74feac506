// The window's first frames: with the dark theme stored, a start must never show a light window
// while the web view loads the page. A first start stores the theme; during the second start a
// frame grabber (qv-frame-grab) reads the whole screen every 50 ms from before the process starts
// until the page reports it has painted. No frame may be mostly light; some frame must show the
// window (so the grabber did see it). The time from main() to the page's first contentful paint
// is printed as a figure, not checked.
//
//   node first_frames_test.mjs <qv-bravon-window-test> <qv-frame-grab>
import { spawn } from 'node:child_process'
import { existsSync, rmSync } from 'node:fs'
import { checker, freshProfile, printChecks, runWindow, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('first_frames_test')
const grab = process.argv[3]
if (!grab || !existsSync(grab)) {
  console.error(`first_frames_test: frame grabber not found: ${grab}`)
  process.exit(2)
}

/** Light share above which a frame counts as a light window (the window covers over half the screen). */
const LIGHT_FRAME = 0.25
/** Share of lit pixels from which the window is on screen. */
const WINDOW_SHOWN = 0.3

const { ok, failures: ownFailures } = checker('first_frames')
let failures = 0

const { root, dirs } = freshProfile('first-frames')
const env = { HOME: dirs.home, XDG_DATA_HOME: dirs.data, XDG_CONFIG_HOME: dirs.config, XDG_CACHE_HOME: dirs.cache, XDG_RUNTIME_DIR: dirs.runtime }
try {
  const first = await runWindow(exe, { label: 'first-frames-store', script: 'first_frames_checks.js', env: { ...env, QV_TEST_THEME: 'dark' } })
  failures += printChecks('first-frames-store', first)

  const grabber = spawn(grab, ['50', '120'], { stdio: ['pipe', 'pipe', 'inherit'] })
  let out = ''
  grabber.stdout.on('data', (d) => (out += d))
  const grabberEnded = new Promise((r) => grabber.on('exit', r))
  // The grabber has taken its first frame (the screen before the window) before the start.
  await new Promise((r) => {
    const first = () => out.includes('\n') && (grabber.stdout.off('data', first), r())
    grabber.stdout.on('data', first)
    first()
  })
  const second = await runWindow(exe, { label: 'first-frames', script: 'first_frames_checks.js', env })
  grabber.stdin.end()
  await grabberEnded
  failures += printChecks('first-frames', second)

  const frames = out.trim().split('\n').map((l) => l.split(' ').map(Number)).map(([t, light, lit]) => ({ t, light, lit }))
  const shown = frames.filter((f) => f.lit >= WINDOW_SHOWN)
  ok('the grabber saw the window', shown.length > 0, { frames: frames.length })
  const light = frames.filter((f) => f.light > LIGHT_FRAME)
  ok('no frame shows a light window', light.length === 0, light.slice(0, 5))
  console.log(`first_frames: ${frames.length} frames, window from ${shown[0]?.t ?? '?'} ms, largest light share ${Math.max(...frames.map((f) => f.light)).toFixed(3)}`)
  const m = second.report && second.report.firstPaintMs && second.stdout.match(/"mainStartMs":([\d.]+)/)
  if (m) console.log(`first_frames: first contentful paint ${Math.round(second.report.firstPaintMs - Number(m[1]))} ms after main()`)
} finally {
  if (failures + ownFailures() === 0) rmSync(root, { recursive: true, force: true })
  else console.error(`first_frames_test: profile kept in ${root}`)
}
process.exit(failures + ownFailures() === 0 ? 0 : 1)
