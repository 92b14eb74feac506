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
const xdotool = (...args) => execFileSync('xdotool', args.map(String)).toString()
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}
const MIB = 1024 * 1024

/**
 * The lines a process prints that match `re`, each as it comes: next() resolves with the next one's
 * value, `read(match)` (by default the JSON of its first group, or true).
 */
function lines(re, read = (m) => (m[1] ? JSON.parse(m[1]) : true)) {
  const queue = []
  const waiting = []
  return {
    feed(text) {
      for (const m of text.matchAll(re)) {
        const v = read(m)
        const w = waiting.shift()
        if (w) w(v)
        else queue.push(v)
      }
    },
    next() {
      return queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r))
    },
    /** Forgets the lines not yet taken, and the waits given up on. */
    clear() {
      queue.length = 0
      waiting.length = 0
    },
  }
}

/** The page's lines of a drag test: where its drop zone is, and that a drag is over it. */
function dropPage() {
  const ready = lines(/QV_DROP_READY (\{[^}]*\})/g)
  const over = lines(/QV_DROP_OVER()/g)
  return {
    ready,
    over,
    feed(text) {
      ready.feed(text)
      over.feed(text)
    },
  }
}

/** How long each step of a drag may take: the drag source's answer to the pointer, the window's to the drag. */
const DRAG_STEP_MS = 30_000
/** The pace of the pointer's moves while the page has not seen the drag over its zone. */
const pace = () => new Promise((r) => setTimeout(r, 50))

/**
 * Drags `file` from a drag source beside the window of `child` onto the page point `zone`: each
 * move of the pointer waits for what the drag source says of it (pressed, the drag begun, the
 * window under the pointer taking the drop, the drag ended), and the button goes up once the page
 * has said too that the drag is over its zone (`page.over`). A drag that did not get there is
 * cancelled (the page then says where its zone is again); resolves whether the file was dropped.
 */
async function dragOnto(child, zone, file, page) {
  const window = xdotool('search', '--onlyvisible', '--pid', child.pid, '--name', '.').trim().split('\n')[0]
  const geometry = Object.fromEntries(xdotool('getwindowgeometry', '--shell', window).trim().split('\n').map((l) => l.split('=')))
  const [wx, wy, ww] = [Number(geometry.X), Number(geometry.Y), Number(geometry.WIDTH)]
  // The drag source sits right of the window.
  const [sx, sy] = [wx + ww + 10, wy + 40]
  const drag = spawn(source, [file, sx, sy], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, NO_AT_BRIDGE: '1' } })
  const said = lines(/^(?:ready|pressed|drag-begin|accepted|drag-end)$/gm, (m) => m[0])
  const heard = []
  drag.stdout.on('data', (d) => said.feed(String(d)))
  const exited = new Promise((r) => drag.on('exit', () => r('exited')))
  const bounded = async (promise) => {
    let timer
    const got = await Promise.race([promise, exited, new Promise((r) => (timer = setTimeout(r, DRAG_STEP_MS, 'nothing')))])
    clearTimeout(timer)
    return got
  }
  // The next word of the drag source, which must be `word`; false when it ended or stayed silent.
  const hear = async (word) => {
    const got = await bounded(said.next())
    heard.push(got)
    return got === word
  }
  const [fx, fy, tx, ty] = [sx + 40, sy + 30, wx + zone.x, wy + zone.y]
  let dropped = false
  if (await hear('ready')) {
    xdotool('mousemove', fx, fy)
    xdotool('mousedown', 1)
    // Past GTK's drag threshold with the button down, then onto the zone, where the window must
    // say that it takes the drop before the button goes up.
    if (await hear('pressed')) {
      xdotool('mousemove', fx + 20, fy + 20)
      if (await hear('drag-begin')) {
        page.over.clear()
        const over = page.over.next()
        xdotool('mousemove', tx, ty)
        // The web view passes a drag on to the page only at a move after it has read what the drag
        // carries: the pointer moves by a pixel and back until the page sees the drag over its zone.
        let overZone = false
        const seen = bounded(over).then((v) => (overZone = v === true))
        for (let i = 1; !overZone && (await Promise.race([seen.then(() => false), pace().then(() => true)])); i++) {
          xdotool('mousemove', tx + (i % 2), ty)
        }
        dropped = (await hear('accepted')) && (await seen)
        if (!dropped) {
          heard.push('not over the zone')
          xdotool('key', 'Escape')
        }
      }
    }
    xdotool('mouseup', 1)
    if (dropped) await hear('drag-end')
  }
  if (!dropped) console.error(`drop_test: the drag did not reach the window (${heard.join(', ')})`)
  drag.kill()
  return dropped
}

/**
 * Drags `file` onto the drop zone each time the page says where it is: the page says it again when
 * no drop came, as a drag started by synthetic pointer events on a loaded machine can miss.
 */
async function dragOnEachReady(page, run, childOf, file) {
  for (;;) {
    const zone = await Promise.race([page.ready.next(), run.then(() => null)])
    if (!zone) return
    await dragOnto(childOf(), zone, file, page)
  }
}

/** Drags `file` from a drag source beside the window onto the page's drop zone, once the page is ready. */
async function scenario(label, file, env) {
  let child
  const page = dropPage()
  const run = runWindow(exe, { label, script: 'drop_checks.js', env, onStart: (c) => (child = c), onOutput: (t) => page.feed(t) })
  await dragOnEachReady(page, run, () => child, file)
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

/** Bytes the window's memory may move between two readings and count as settled. */
const SETTLED_BYTES = MIB

/**
 * The window's memory once it has settled: two readings a quarter of a second apart within
 * SETTLED_BYTES of each other (the last reading after 30 s, said on standard error).
 */
async function settledMemory(pid) {
  let last = windowMemory(pid)
  for (const end = Date.now() + 30_000; Date.now() < end; ) {
    await new Promise((r) => setTimeout(r, 250))
    const now = windowMemory(pid)
    if (Math.abs(now - last) < SETTLED_BYTES) return now
    last = now
  }
  console.error('drop_test: the window\'s memory did not settle within 30 s')
  return last
}

/**
 * Drops `count` files of random bytes on the import page, one after the other: each must be refused,
 * and the window's memory after the last one lie within `bound` bytes of where it was before the first.
 */
async function refusedScenario(label, file, count, bound) {
  let child
  const page = dropPage()
  const refused = lines(/QV_DROP_REFUSED_ALL()/g)
  // The page holds until this file exists: the memory is measured meanwhile.
  const measured = join(root, `${label}-measured`)
  const run = runWindow(exe, {
    label,
    script: 'drop_refused_checks.js',
    env: { QV_TEST_DROP_COUNT: String(count), QV_TEST_DROP_MEASURED: measured },
    timeoutMs: 240_000,
    onStart: (c) => (child = c),
    onOutput: (t) => {
      page.feed(t)
      refused.feed(t)
    },
  })
  let before = null
  let after = null
  const first = await Promise.race([page.ready.next(), run.then(() => null)])
  if (first) {
    before = await settledMemory(child.pid)
    await dragOnto(child, first, file, page)
  }
  const dragging = dragOnEachReady(page, run, () => child, file)
  if (first && (await Promise.race([refused.next(), run.then(() => null)]))) {
    after = await settledMemory(child.pid)
  }
  writeFileSync(measured, '')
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
