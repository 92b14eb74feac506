// Texts typed with real key events (xdotool) in the real window and a click on the form's button
// (or Enter) right after the last key, as a person types and saves: a new member's names (the
// gym's forms), saved with a click and with Enter, and with a birth date typed last; the whole
// backup's passphrase, typed in its two entries (the file written under it, and opened here with
// it); a member's certificate with its expiry date typed last (stored as typed). Each form at once
// on a quiet page, at once on a page whose thread is held while the events come (the window then
// has keys of the texts still on their way when the click comes), and once at a pace the page
// sets, each step once the one before has arrived; the new member once more after the first
// name's context menu was opened and closed (--menu quiet trials); and the backup and the
// certificate once more with the page's web process stopped (SIGSTOP) once the first field has
// the focus, for longer than any wait of the window, while the texts are typed and the button is
// clicked twice, then let go (--stop-ms): the window must hold the click however long the page
// takes, show that it waits, and drop the click made again; and the new member once more after
// keys typed into a script dialog of the page (--kept), which the view never hands the page: the
// window must count them as lost, not hold the click for them. Every trial must save once, with the
// texts typed, and leave no key or click the window handed over untold by the page
// (typing_checks.js).
//
//   node typing_test.mjs <qv-bravon-window-test> [--quiet 1] [--busy 2] [--busy-ms 1500]
//                        [--stop 1] [--stop-ms 3000] [--stop-forms backup,certificate]
//                        [--delay 12] [--forms member,member-enter,member-birth,backup,certificate]
//                        [--menu 1] [--kept 1]
import { execFileSync } from 'node:child_process'
import { createDecipheriv, pbkdf2Sync } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { gunzipSync } from 'node:zlib'
import { checker, printChecks, runWindow, webProcesses, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('typing_test')
try {
  execFileSync('xdotool', ['version'], { stdio: 'ignore' })
} catch {
  console.error('typing_test: xdotool is missing (scripts/install-deps)')
  process.exit(2)
}
const xdotool = (...args) => execFileSync('xdotool', args.map(String)).toString()
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 ? process.argv[i + 1] : fallback
}
// The dates read the same day and month first, so each is one date in any regional order; the
// certificate's is typed short, as people do, and the field writes it whole.
const TEXTS = {
  first: 'Scanner41',
  last: 'Typist-Luna',
  birth: '05/05/1980',
  birthIso: '1980-05-05',
  passphrase: 'Sole-Luna7',
  certificate: '7/7/2029',
  certificateShown: '07/07/2029',
  certificateIso: '2029-07-07',
}
// Milliseconds between keys: a fast typist's.
const DELAY = Number(arg('delay', 12))
// How long the page's process stays stopped: longer than the window ever waited for a page.
const STOP_MS = Number(arg('stop-ms', 3000))
const stopForms = arg('stop-forms', 'backup,certificate').split(',')
const plan = [
  ...arg('forms', 'member,member-enter,member-birth,backup,certificate').split(',').flatMap((form) => [
    { form, busy: 0, paced: true },
    ...Array(Number(arg('quiet', 1))).fill({ form, busy: 0, paced: false }),
    ...Array(Number(arg('busy', 2))).fill({ form, busy: Number(arg('busy-ms', 1500)), paced: false }),
    ...(stopForms.includes(form) ? Array(Number(arg('stop', 1))).fill({ form, busy: 0, paced: false, stop: STOP_MS }) : []),
  ]),
  ...Array(Number(arg('menu', 1))).fill({ form: 'member-menu', busy: 0, paced: false }),
  ...Array(Number(arg('kept', 1))).fill({ form: 'member', busy: 0, paced: false, kept: true }),
]

let child
let windowId = null
// What the window has said on standard error so far.
let said = ''
const saidTimes = (line) => said.split(line).length - 1
// The page's dialogs so far.
let dialogs = 0
// The page's processes stopped by a step, and what the window said while they were.
let stopped = []
let stoppedAt = 0
let saidAtStop = 0
const stops = []
const resume = () => {
  for (const pid of stopped) {
    try {
      process.kill(pid, 'SIGCONT')
    } catch {
      // gone meanwhile
    }
  }
  stopped = []
}
process.on('exit', resume)

/**
 * One step in the window: a click at the view point `click` (with `button`, the primary one by
 * default), a key, a text; each if given. With `until`, the step is over once the window has said
 * that line once more. `stop` stops the page's web process; `resume` lets it go on once it has
 * been stopped that many milliseconds and the window has shown that it waits. `dialog` types into
 * the page's script dialog and closes it.
 */
async function act({ click, button = 1, key, type, until, stop, resume: resumeAfter, dialog }) {
  if (dialog) {
    // Keys into the page's dialog once it shows (the `dialog`th of the run), and Return to close it.
    const end = Date.now() + 30_000
    while (saidTimes('[qv-window-test] dialogo della pagina aperto') < dialog && Date.now() < end) await new Promise((r) => setTimeout(r, 20))
    xdotool('type', '--delay', DELAY, 'ab')
    xdotool('key', 'Return')
    return
  }
  if (stop) {
    stopped = webProcesses(child.pid)
    for (const pid of stopped) process.kill(pid, 'SIGSTOP')
    stoppedAt = Date.now()
    saidAtStop = said.length
  }
  const before = until ? saidTimes(until) : 0
  if (click) {
    windowId ??= xdotool('search', '--onlyvisible', '--pid', child.pid, '--name', '.').trim().split('\n')[0]
    const g = Object.fromEntries(xdotool('getwindowgeometry', '--shell', windowId).trim().split('\n').map((l) => l.split('=')))
    xdotool('mousemove', Number(g.X) + click.x, Number(g.Y) + click.y)
    xdotool('click', button)
  }
  if (key) xdotool('key', key)
  if (type) xdotool('type', '--delay', DELAY, type)
  if (until) {
    const end = Date.now() + 30_000
    while (saidTimes(until) <= before && Date.now() < end) await new Promise((r) => setTimeout(r, 20))
  }
  if (resumeAfter) {
    const end = Date.now() + 60_000
    const shown = () => said.slice(saidAtStop).includes("[qv-window-test] cursore d'attesa mostrato")
    while ((Date.now() - stoppedAt < resumeAfter || !shown()) && Date.now() < end) await new Promise((r) => setTimeout(r, 20))
    const during = said.slice(saidAtStop)
    stops.push({
      processes: stopped.length,
      ms: Date.now() - stoppedAt,
      held: during.includes('[qv-window-test] eventi in attesa della pagina'),
      released: during.includes('[qv-window-test] eventi trattenuti per'),
      shown: shown(),
      dropped: during.includes('[qv-window-test] clic ripetuto su uno trattenuto'),
      resumedAt: said.length,
    })
    resume()
  }
}

// The steps of the trial under way; a paced trial takes one at each word of the page. One step at
// a time: a step that waits for the window holds the ones behind it.
let steps = []
let acting = Promise.resolve()
const queue = (n) => {
  acting = acting.then(async () => {
    for (let i = 0; i < n && steps.length; i++) await act(steps.shift())
  })
}
// A home of the test's own: the backups are saved there, and read here after the run.
const home = mkdtempSync(join(tmpdir(), 'qv-typing-home-'))
const run = await runWindow(exe, {
  label: 'typing',
  script: 'typing_checks.js',
  env: { HOME: home, QV_TEST_TYPE_TEXTS: JSON.stringify(TEXTS), QV_TEST_TYPE_PLAN: JSON.stringify(plan) },
  timeoutMs: 480_000,
  onStart: (c) => (child = c),
  onOutput: (t) => {
    said += t
    for (const m of t.matchAll(/QV_TYPE_(READY (\{.*\})|NEXT|DIALOG)/g)) {
      if (m[1] === 'DIALOG') {
        steps = [{ dialog: ++dialogs }]
        queue(1)
      } else if (m[2]) {
        const ready = JSON.parse(m[2])
        steps = [...ready.steps]
        queue(ready.paced ? 1 : steps.length)
      } else queue(1)
    }
  },
})
// How long the shell held events for the page's word (the window-test build says it).
const holds = [...run.stderr.matchAll(/eventi trattenuti per (\d+) ms/g)].map((m) => Number(m[1]))
console.log(`typing: events held ${holds.length} times, the longest ${Math.max(0, ...holds)} ms`)
const trials = run.report?.trials ?? []
for (const [i, t] of trials.entries()) {
  console.log(`typing trial ${i}: ${t.form}, busy ${t.busy} ms${t.paced ? ', paced' : ''}${t.stop ? `, stopped ${t.stop} ms` : ''}, saved ${JSON.stringify(t.saved)}${t.stored !== undefined ? `, stored ${JSON.stringify(t.stored)}` : ''}, fields ${JSON.stringify(t.fields)}, a key after the last click: ${t.overtaken}, events over ${t.spread} ms, untold ${JSON.stringify(t.untold)}`)
}

const c = checker('typing')
// The page's process stopped: the window held the click and what came after it, showed that it
// waited, dropped the click made again, and let everything go once the page went on.
const stopTrials = trials.filter((t) => t.stop)
c.ok('every stopped trial stopped the page and was let go', stops.length === stopTrials.length && stops.every((s) => s.processes > 0), stops)
for (const [i, s] of stops.entries()) {
  const label = `stopped trial ${i} (${stopTrials[i]?.form})`
  c.ok(`${label}: the window held the events for the stopped page, ${s.ms} ms, and let none go meanwhile`, s.held && !s.released, s)
  c.ok(`${label}: the pointer showed that the click waits, and no longer once the page had it`,
    s.shown && run.stderr.slice(s.resumedAt).includes("[qv-window-test] cursore d'attesa tolto"), s)
  c.ok(`${label}: the click made again on the held one was dropped`, s.dropped, s)
}

/** The envelope of a backup file, its payload opened with `passphrase` (AES-GCM, the tag last). */
function openBackup(path, passphrase) {
  const envelope = JSON.parse(gunzipSync(readFileSync(path)).toString('utf8'))
  const { salt, iv, iterations } = envelope.crypto
  const key = pbkdf2Sync(Buffer.from(passphrase, 'utf8'), Buffer.from(salt, 'base64'), iterations, 32, 'sha256')
  const sealed = Buffer.from(envelope.payload, 'base64')
  const decipher = createDecipheriv('aes-256-gcm', key, Buffer.from(iv, 'base64'))
  decipher.setAuthTag(sealed.subarray(sealed.length - 16))
  let inner = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()])
  if (inner[0] === 0x1f && inner[1] === 0x8b) inner = gunzipSync(inner)
  return { envelope, inner: JSON.parse(inner.toString('utf8')) }
}
for (const [i, t] of trials.entries()) {
  if (t.form !== 'backup') continue
  const label = `trial ${i} (backup, busy ${t.busy} ms${t.paced ? ', paced' : ''}${t.stop ? ', stopped' : ''})`
  let opened = null
  try {
    opened = t.files.length === 1 ? openBackup(fileURLToPath(t.files[0]), TEXTS.passphrase) : null
  } catch (e) {
    opened = { error: String(e) }
  }
  c.ok(`${label}: one file written, sealed under the passphrase typed`,
    opened?.envelope?.encrypted === true && opened.envelope.format === 'quorvi.dashboardBackup' && typeof opened.inner?.manifest === 'object',
    { files: t.files, error: opened?.error })
}

// Keys typed into the page's dialog reached the view and never the page: the window counted them
// as lost once the page answered, and the trial after them saved (typing_checks.js).
// Nothing else counts as lost: every other key and click reaches the page, however late.
const LOST = '[qv-window-test] la pagina risponde e non ha preso'
const firstDialog = run.stderr.indexOf('[qv-window-test] dialogo della pagina aperto')
if (plan.some((p) => p.kept))
  c.ok('keys the page never got were counted as lost once it answered', firstDialog >= 0 && run.stderr.indexOf(`${LOST} un tasto`, firstDialog) >= 0)
const lostEarly = run.stderr.slice(0, firstDialog >= 0 ? firstDialog : undefined).split('\n').filter((l) => l.includes(LOST))
c.ok('no key or click the page was to get counted as lost', lostEarly.length === 0, lostEarly)

const failures = printChecks('typing', run) + c.failures()
if (failures === 0) rmSync(home, { recursive: true, force: true })
else console.error(`typing_test: the home with the backups kept in ${home}`)
process.exit(failures === 0 ? 0 : 1)
