// End-to-end harness: the built web UI in headless Debian Chromium (playwright-core, no browser
// download) against the real core through the loopback test bridge (build/qv-ipc-bridge).
//
// A test file (web/e2e/*.e2e.mjs) registers its tests with `test(name, fn)`; run.mjs runs them one
// after the other, each on its own: a bridge of its own (a new temporary HOME and XDG_* folders,
// so an empty database of its own) and a fresh browser context whose pages are loaded with the
// shell replaced by the bridge: __QV_FORCE_SQLITE__ = true, __QV_INVOKE__ (and its text road,
// __QV_INVOKE_TEXT__) and __QV_LISTEN__ talk to the bridge over fetch and server-sent events. No test sees another one's data, whatever the
// order or the filter. fn receives { page, context, bridge, open, pageErrors }:
//   bridge: { port, url, dir, invoke(cmd, args) (from Node, same answers), stderr(), exitCode(), kill(signal),
//             stop() }
//   page: a page of the context already loaded at bridge.url + '/' (opened only for a test whose
//         destructured parameter names it)
//   open(path = '/'): a new page of the context at bridge.url + path, returned once loaded.
import { spawn } from 'node:child_process'
import { cpSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

export const root = resolve(fileURLToPath(new URL('../..', import.meta.url)))
export const buildDir = resolve(root, process.env.BUILD || 'build')

const chromiumFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // No name but localhost is looked up: a page's public hosts (map tiles) fail at once, and no
  // query leaves the machine.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
]

/**
 * Options for playwright's `chromium.launch`: headless, with the flags every browser of the tests
 * shares and then `args`; `rest` (env, ...) as given. By default Chromium's headless shell (Debian's
 * chromium-headless-shell): the same engine without the desktop browser around it, in which the
 * browser tests take about a quarter less time than in `chromium --headless`. `whole` picks the
 * whole browser, which the WebRTC tests need (`webrtc-lib.mjs`).
 */
export function chromiumLaunch({ whole = false, args = [], ...rest } = {}) {
  return {
    executablePath: whole ? '/usr/bin/chromium' : '/usr/lib/chromium/chromium-headless-shell',
    headless: true,
    args: [...chromiumFlags, ...args],
    ...rest,
  }
}

const registered = []

/** A small seeded generator (mulberry32) of numbers in [0, 1): the same seed, the same run. */
export function generator(seed) {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

/**
 * Registers a test of the current file. `timeoutScale` multiplies the run's time-out for a test
 * that is long by design (a walk over every route). `from`: a function giving (a promise of) a
 * folder made by `seededFolder`, whose data the test's bridge starts with.
 */
export function test(name, fn, { timeoutScale = 1, from = null } = {}) {
  registered.push({ name, fn, timeoutScale, from })
}

export function takeRegistered() {
  return registered.splice(0)
}

/** Time a bridge has to print its port, and to exit after SIGTERM before it is killed. */
const START_MS = 15000
const STOP_MS = 5000

const FOLDERS = ['home', 'data', 'config', 'cache']

/**
 * Starts build/qv-ipc-bridge on a free port with HOME and XDG_* in a new temporary folder (so a
 * database of its own, created empty, or a copy of the data of `from`, a folder of
 * `seededFolder`). Resolves once the bridge has printed its port. With testCommands, the bridge's
 * table also has qv_test_echo, qv_test_fail and qv_test_emit (tests of the bridge itself). stop()
 * ends the process and removes the folder, unless keepDir.
 */
export function startBridge({ testCommands = false, from = null, keepDir = false } = {}) {
  const exe = join(buildDir, 'qv-ipc-bridge')
  const dir = mkdtempSync(join(tmpdir(), 'qv-e2e-'))
  // The start-up update check asks a closed port on this computer, never the built-in feed.
  const env = { ...process.env, HOME: join(dir, 'home'), QV_AGGIORNAMENTI_BASE: 'http://127.0.0.1:9/' }
  for (const [name, sub] of [['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache']]) {
    env[name] = join(dir, sub)
  }
  for (const d of FOLDERS) {
    if (from) cpSync(join(from, d), join(dir, d), { recursive: true })
    else mkdirSync(join(dir, d))
  }
  const removeDir = () => !keepDir && rmSync(dir, { recursive: true, force: true })
  return new Promise((resolvePort, reject) => {
    const args = ['--port', '0', ...(testCommands ? ['--test-commands'] : [])]
    const child = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    let started = false
    const fail = (message) => {
      clearTimeout(timer)
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
      removeDir()
      reject(new Error(message))
    }
    const timer = setTimeout(() => fail(`qv-ipc-bridge: no port within ${START_MS} ms\n${err}`), START_MS)
    child.stderr.on('data', (d) => {
      err += d
    })
    child.on('error', (e) => !started && fail(`qv-ipc-bridge not started (${exe}): ${e.message}`))
    child.on('exit', (code, signal) => {
      if (!started) fail(`qv-ipc-bridge exited with ${code ?? signal} before printing its port\n${err}`)
    })
    child.stdout.on('data', (d) => {
      out += d
      const nl = out.indexOf('\n')
      if (started || nl < 0) return
      started = true
      clearTimeout(timer)
      const port = Number(out.slice(0, nl))
      const url = `http://127.0.0.1:${port}`
      let stopping = null
      resolvePort({
        port,
        url,
        dir,
        /** The process id (benches read its memory in /proc). */
        pid: child.pid,
        /** Everything the bridge wrote on standard error so far. */
        stderr: () => err,
        /** The exit code (or signal name) once the process has ended, else null. */
        exitCode: () => child.exitCode ?? child.signalCode,
        /** Sends a signal to the process (SIGKILL for a crash); stop() still removes the folder. */
        kill: (signal) => child.kill(signal),
        async invoke(cmd, args = {}) {
          const r = await fetch(`${url}/invoke`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ cmd, args }),
          })
          if (r.status !== 200) throw new Error(`HTTP ${r.status}`)
          return r.json()
        },
        stop() {
          stopping ??= new Promise((done) => {
            const finish = () => {
              clearTimeout(kill)
              removeDir()
              done()
            }
            const kill = setTimeout(() => child.kill('SIGKILL'), STOP_MS)
            if (child.exitCode !== null || child.signalCode !== null) return finish()
            child.once('exit', finish)
            child.kill('SIGTERM')
          })
          return stopping
        },
      })
    })
  })
}

/**
 * A bridge's folder after `seed(bridge)` ran on it and the bridge stopped, to start other bridges
 * on copies of its data (`test(..., { from })`): data that take many calls to write are written
 * once per run. Resolves to { dir, value } with what `seed` returned; the folder is removed when
 * the process exits.
 */
export async function seededFolder(seed) {
  const bridge = await startBridge({ keepDir: true })
  process.once('exit', () => rmSync(bridge.dir, { recursive: true, force: true }))
  try {
    return { dir: bridge.dir, value: await seed(bridge) }
  } finally {
    await bridge.stop()
  }
}

/**
 * Placed in every page of a test's context (run.mjs): the text of every toast the page shows, kept
 * as it appears (window.__qvToasts), so that a wait for a toast cannot miss its 3.5 s on screen
 * however busy the machine (see toastShown).
 */
export function recordToasts() {
  const seen = new WeakMap()
  // Live: a change anywhere on a large page looks inside the toast hosts only.
  const hosts = document.getElementsByClassName('toast-host')
  window.__qvToasts = []
  new MutationObserver(() => {
    for (const host of hosts) {
      for (const el of host.querySelectorAll('[role="status"]')) {
        const text = el.textContent
        if (seen.get(el) === text) continue
        seen.set(el, text)
        window.__qvToasts.push(text)
      }
    }
  }).observe(document, { childList: true, subtree: true, characterData: true })
}

/**
 * Resolves once the page has shown a toast whose text contains `text`, also one already gone;
 * each toast shown answers one wait (the first that finds it takes it).
 */
export function toastShown(page, text) {
  return page.waitForFunction((t) => {
    const i = window.__qvToasts.findIndex((s) => s.includes(t))
    if (i >= 0) window.__qvToasts.splice(i, 1)
    return i >= 0
  }, text)
}

/** The script placed in every page before its own scripts: the shell replaced by the bridge. */
export function shellReplacement() {
  window.__QV_FORCE_SQLITE__ = true
  window.__QV_INVOKE__ = async (cmd, args) => {
    // The text as a Blob, as the shell's bridge hands the page's text over: a string body costs
    // Chromium's main thread about 50 ms a megabyte to convert, which the window never spends.
    const r = await fetch('/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: new Blob([JSON.stringify({ cmd, args: args === undefined ? {} : args })]),
    })
    if (r.status !== 200) throw `qv-ipc-bridge: HTTP ${r.status}`
    const envelope = await r.json()
    if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) {
      // A write the main workstation ran is handed back once the page holds it, as the shell's
      // bridge does.
      if (typeof envelope.ricevuta === 'string') {
        fetch('/invoke', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ cmd: 'postazione_ricevuta', args: { ricevuta: envelope.ricevuta } }),
        }).catch(() => {})
      }
      return envelope.ok
    }
    throw envelope.error
  }
  // The text road, as the window's bridge has it (invokeText): the call's text in messages of
  // about 4 Mi characters (chiamata_parte), the answer's text back in parts (risposta_parte),
  // unread.
  const invoke = window.__QV_INVOKE__
  window.__QV_INVOKE_TEXT__ = async (cmd, argsText) => {
    let id = ''
    let group = [`{"cmd":${JSON.stringify(String(cmd))},"args":`]
    let size = group[0].length
    for (const part of argsText) {
      group.push(part)
      size += part.length
      if (size >= 1 << 22) {
        id = (await invoke('chiamata_parte', { id, testo: group.join(''), fine: false })).id
        group = []
        size = 0
      }
    }
    group.push('}')
    let answer = await invoke('chiamata_parte', { id, testo: group.join(''), fine: true })
    const parts = [answer.testo]
    const read = answer.id
    while (!answer.fine) {
      answer = await invoke('risposta_parte', { id: read })
      parts.push(answer.testo)
    }
    return parts
  }
  // The road of this __QV_INVOKE__ only: a test that replaces it gets every call.
  window.__QV_INVOKE_TEXT__.invoke = invoke
  let source = null
  let aperta = null
  const listeners = new Map()
  window.__QV_LISTEN__ = async (event, handler) => {
    if (!source) {
      source = new EventSource('/events')
      // A listener counts from when the stream is open on the bridge, as in the shell: an event
      // sent before that would be lost to a page that believes itself subscribed.
      aperta = new Promise((resolve) => {
        source.addEventListener('open', resolve, { once: true })
        source.addEventListener('error', resolve, { once: true })
      })
      source.onmessage = (m) => {
        const { event: name, payload } = JSON.parse(m.data)
        for (const entry of [...(listeners.get(name) || [])]) {
          try {
            entry.handler({ event: name, payload })
          } catch (e) {
            console.error('[qv-bravon]', e)
          }
        }
      }
    }
    const name = String(event)
    if (!listeners.has(name)) listeners.set(name, new Set())
    const entry = { handler }
    listeners.get(name).add(entry)
    await aperta
    return () => listeners.get(name).delete(entry)
  }
}
