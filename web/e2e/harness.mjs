// End-to-end harness: the built web UI in headless Debian Chromium (playwright-core, no browser
// download) against the real core through the loopback test bridge (build/qv-ipc-bridge).
//
// A test file (web/e2e/*.e2e.mjs) registers its tests with `test(name, fn)`; run.mjs runs them one
// after the other. Each test gets a fresh browser context whose pages are loaded with the shell
// replaced by the bridge: __QV_FORCE_SQLITE__ = true, __QV_INVOKE__ and __QV_LISTEN__ talk to the
// bridge over fetch and server-sent events. fn receives { page, context, bridge, open }:
//   bridge: { port, url, invoke(cmd, args) (from Node, same answers), stop() }
//   open(path = '/'): a new page of the context at bridge.url + path, returned once loaded.
import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

export const root = resolve(fileURLToPath(new URL('../..', import.meta.url)))
export const buildDir = resolve(root, process.env.BUILD || 'build')

export const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

const registered = []

/** Registers a test of the current file. */
export function test(name, fn) {
  registered.push({ name, fn })
}

export function takeRegistered() {
  return registered.splice(0)
}

/**
 * Starts build/qv-ipc-bridge on a free port with HOME and XDG_* in a new temporary folder.
 * Resolves once the bridge has printed its port. With testCommands, the bridge's table also has
 * qv_test_echo, qv_test_fail and qv_test_emit (tests of the bridge itself).
 */
export function startBridge({ testCommands = false } = {}) {
  const exe = join(buildDir, 'qv-ipc-bridge')
  const dir = mkdtempSync(join(tmpdir(), 'qv-e2e-'))
  const env = { ...process.env, HOME: join(dir, 'home') }
  for (const [name, sub] of [['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache']]) {
    env[name] = join(dir, sub)
  }
  for (const d of ['home', 'data', 'config', 'cache']) mkdirSync(join(dir, d))
  return new Promise((resolvePort, reject) => {
    const args = ['--port', '0', ...(testCommands ? ['--test-commands'] : [])]
    const child = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    let started = false
    child.stderr.on('data', (d) => {
      err += d
    })
    child.on('error', (e) => reject(new Error(`qv-ipc-bridge non avviato (${exe}): ${e.message}`)))
    child.on('exit', (code) => {
      if (!started) reject(new Error(`qv-ipc-bridge uscito con ${code}: ${err}`))
    })
    child.stdout.on('data', (d) => {
      out += d
      const nl = out.indexOf('\n')
      if (started || nl < 0) return
      started = true
      const port = Number(out.slice(0, nl))
      const url = `http://127.0.0.1:${port}`
      resolvePort({
        port,
        url,
        dir,
        stderr: () => err,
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
          return new Promise((done) => {
            if (child.exitCode !== null) {
              rmSync(dir, { recursive: true, force: true })
              return done()
            }
            child.once('exit', () => {
              rmSync(dir, { recursive: true, force: true })
              done()
            })
            child.kill('SIGTERM')
          })
        },
      })
    })
  })
}

/** The script placed in every page before its own scripts: the shell replaced by the bridge. */
export function shellReplacement() {
  window.__QV_FORCE_SQLITE__ = true
  window.__QV_INVOKE__ = async (cmd, args) => {
    const r = await fetch('/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd, args: args === undefined ? {} : args }),
    })
    if (r.status !== 200) throw `qv-ipc-bridge: HTTP ${r.status}`
    const envelope = await r.json()
    if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok
    throw envelope.error
  }
  let source = null
  const listeners = new Map()
  window.__QV_LISTEN__ = async (event, handler) => {
    if (!source) {
      source = new EventSource('/events')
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
    return () => listeners.get(name).delete(entry)
  }
}
