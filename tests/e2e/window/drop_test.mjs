// Files dropped on the real window from another program through XDND: a small GTK drag source
// (qv-drag-source) offers one file as a file manager does, and xdotool drags it with the pointer
// onto the drop zone of a page, which must then take the file: the member import reads a
// spreadsheet and shows its columns, the import page opens a backup and asks for its passphrase.
// Then files of random bytes, neither a backup nor a vault, are dropped on the import page several
// times in a row: each is refused from its first bytes, and the window's memory (the proportional
// set size of its processes' anonymous and shared memory) grows by less than the bound given.
//
//   node drop_test.mjs <qv-bravon-window-test> <qv-drag-source>
//     [--refused-mib 24] [--refused-count 3] [--bound-mib 32]
import { execFileSync, spawn } from 'node:child_process'
import { randomFillSync } from 'node:crypto'
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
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
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}
const MIB = 1024 * 1024

/** The lines the window's page prints that match `re`, each as it comes: next() resolves with the next one's JSON. */
function lines(re) {
  const queue = []
  const waiting = []
  return {
    feed(text) {
      for (const m of text.matchAll(re)) {
        const v = m[1] ? JSON.parse(m[1]) : true
        const w = waiting.shift()
        if (w) w(v)
        else queue.push(v)
      }
    },
    next() {
      return queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r))
    },
  }
}

/** Drags `file` from a drag source beside the window of `child` onto the page point `zone`. */
async function dragOnto(child, zone, file) {
  const window = xdotool('search', '--onlyvisible', '--pid', child.pid, '--name', '.').trim().split('\n')[0]
  const geometry = Object.fromEntries(xdotool('getwindowgeometry', '--shell', window).trim().split('\n').map((l) => l.split('=')))
  const [wx, wy, ww] = [Number(geometry.X), Number(geometry.Y), Number(geometry.WIDTH)]
  // The drag source sits right of the window.
  const [sx, sy] = [wx + ww + 10, wy + 40]
  const drag = spawn(source, [file, sx, sy], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, NO_AT_BRIDGE: '1' } })
  let said = ''
  let ended
  const end = new Promise((r) => (ended = r))
  drag.on('exit', () => ended())
  await new Promise((r) =>
    drag.stdout.on('data', (d) => {
      said += d
      if (said.includes('ready')) r()
      if (said.includes('drag-end')) ended()
    }),
  )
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
  // The window asks the source for the file's name after the button is up: the source stays until
  // its drag has ended (or a loaded machine has kept it waiting long enough for the page to ask again).
  await Promise.race([end, sleep(20_000)])
  drag.kill()
}

/**
 * Drags `file` onto the drop zone each time the page says where it is: the page says it again when
 * no drop came, as a drag started by synthetic pointer events on a loaded machine can miss.
 */
async function dragOnEachReady(ready, run, childOf, file) {
  for (;;) {
    const zone = await Promise.race([ready.next(), run.then(() => null)])
    if (!zone) return
    await dragOnto(childOf(), zone, file)
  }
}

/** Drags `file` from a drag source beside the window onto the page's drop zone, once the page is ready. */
async function scenario(label, file, env) {
  let child
  const ready = lines(/QV_DROP_READY (\{[^}]*\})/g)
  const run = runWindow(exe, { label, script: 'drop_checks.js', env, onStart: (c) => (child = c), onOutput: (t) => ready.feed(t) })
  await dragOnEachReady(ready, run, () => child, file)
  return printChecks(label, await run)
}

/**
 * The window's memory: the proportional set size of the anonymous and shared memory of its process
 * and all its descendants, in bytes. Pages of files (the libraries' code) are left out: their share
 * changes with every other program that maps the same libraries, on a shared machine by tens of MiB.
 */
function windowMemory(pid) {
  const children = new Map()
  for (const d of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (!children.has(ppid)) children.set(ppid, [])
      children.get(ppid).push(Number(d))
    } catch {
      // gone meanwhile
    }
  }
  let total = 0
  const walk = (p) => {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8')
      const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0)
      total += (kb('Pss_Anon') + kb('Pss_Shmem') + kb('SwapPss')) * 1024
    } catch {
      // gone meanwhile
    }
    for (const c of children.get(p) ?? []) walk(c)
  }
  walk(pid)
  return total
}

/**
 * Drops `count` files of random bytes on the import page, one after the other: each must be refused,
 * and the window's memory after the last one lie within `bound` bytes of where it was before the first.
 */
async function refusedScenario(label, file, count, bound) {
  let child
  const ready = lines(/QV_DROP_READY (\{[^}]*\})/g)
  const refused = lines(/QV_DROP_REFUSED_ALL()/g)
  const run = runWindow(exe, {
    label,
    script: 'drop_refused_checks.js',
    env: { QV_TEST_DROP_COUNT: String(count), QV_TEST_DROP_HOLD_MS: '6000' },
    timeoutMs: 240_000,
    onStart: (c) => (child = c),
    onOutput: (t) => {
      ready.feed(t)
      refused.feed(t)
    },
  })
  let before = null
  let after = null
  const first = await Promise.race([ready.next(), run.then(() => null)])
  if (first) {
    // The page has settled on its drop zone.
    await sleep(1500)
    before = windowMemory(child.pid)
    await dragOnto(child, first, file)
  }
  const dragging = dragOnEachReady(ready, run, () => child, file)
  if (first && (await Promise.race([refused.next(), run.then(() => null)]))) {
    await sleep(1500)
    after = windowMemory(child.pid)
  }
  const result = await run
  await dragging
  const grew = before !== null && after !== null ? after - before : null
  console.log(
    `${label}: ${count} files of ${(statSync(file).size / MIB).toFixed(0)} MiB refused after ${JSON.stringify(result.report?.refusedAfterMs)} ms; window memory ${before === null ? '?' : (before / MIB).toFixed(0)} -> ${after === null ? '?' : (after / MIB).toFixed(0)} MiB`,
  )
  let failures = printChecks(label, result)
  if (grew === null || grew > bound) {
    failures++
    console.error(`FAIL ${label}: the window's memory grew by ${grew === null ? '?' : (grew / MIB).toFixed(1)} MiB, bound ${(bound / MIB).toFixed(0)} MiB`)
  }
  return failures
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
  // Random bytes that start like nothing this program reads.
  const noise = join(root, 'foto.qvbackup')
  const bytes = randomFillSync(Buffer.alloc(arg('refused-mib', 24) * MIB))
  bytes[0] = 0x42
  writeFileSync(noise, bytes)
  failures += await refusedScenario('drop-refused', noise, arg('refused-count', 3), arg('bound-mib', 32) * MIB)
} finally {
  rmSync(root, { recursive: true, force: true })
}
process.exit(failures === 0 ? 0 : 1)
