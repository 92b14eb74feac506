// The main workstation as a process for the workstation tests: build/qv-ipc-bridge with its
// entrance server on 127.0.0.1 only (--ingressi-loopback), HOME and XDG_* in a folder of the
// test's own, so it can be killed and started again on the same data.
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { onFreePort } from '../ports.mjs'

const START_MS = 20_000

export function newDataDir() {
  const dir = mkdtempSync(join(tmpdir(), 'qv-postazioni-'))
  for (const d of ['home', 'data', 'config', 'cache']) mkdirSync(join(dir, d), { recursive: true })
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) }
}

/** libfaketime's library for threaded programs, from Debian's package (scripts/install-deps). */
export function libfaketime() {
  for (const dir of readdirSync('/usr/lib')) {
    const f = join('/usr/lib', dir, 'faketime', 'libfaketimeMT.so.1')
    if (existsSync(f)) return f
  }
  throw new Error('libfaketime is missing (scripts/install-deps installs it)')
}

/**
 * A wall clock a test steps: the environment that puts a bridge under libfaketime, reading its
 * offset from a file in `dir` at every call (the monotonic and boot clocks left alone, as a real
 * step of the clock leaves them), and `set(seconds)` to move it.
 */
export function steppedClock(dir) {
  const file = join(dir, 'faketime')
  const set = (seconds) => writeFileSync(file, `${seconds >= 0 ? '+' : ''}${seconds}\n`)
  set(0)
  return {
    env: {
      LD_PRELOAD: libfaketime(),
      FAKETIME_TIMESTAMP_FILE: file,
      FAKETIME_NO_CACHE: '1',
      FAKETIME_DONT_FAKE_MONOTONIC: '1',
    },
    set,
  }
}

/**
 * Starts the bridge on the data folder (with `extraEnv` added to its environment and `extraArgs`
 * to its arguments: the test options --avvio, --macchina, --sosta-ripristino); resolves once it
 * printed its IPC port.
 */
export function startMain(exe, dir, extraEnv = {}, extraArgs = []) {
  const env = { ...process.env, ...extraEnv, HOME: join(dir, 'home'), QV_AGGIORNAMENTI_BASE: 'http://127.0.0.1:9/' }
  for (const [name, sub] of [['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache']]) {
    env[name] = join(dir, sub)
  }
  return new Promise((resolve, reject) => {
    const child = spawn(exe, ['--port', '0', '--ingressi-loopback', ...extraArgs], { env, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    let started = false
    const exited = new Promise((done) => child.once('exit', (code, signal) => done(code ?? signal)))
    const timer = setTimeout(() => {
      child.kill('SIGKILL')
      reject(new Error(`qv-ipc-bridge: no port within ${START_MS} ms\n${err}`))
    }, START_MS)
    child.stderr.on('data', (d) => {
      err += d
    })
    child.once('exit', (code, signal) => {
      if (!started) {
        clearTimeout(timer)
        reject(new Error(`qv-ipc-bridge exited with ${code ?? signal}\n${err}`))
      }
    })
    child.stdout.on('data', (d) => {
      out += d
      const nl = out.indexOf('\n')
      if (started || nl < 0) return
      started = true
      clearTimeout(timer)
      const url = `http://127.0.0.1:${Number(out.slice(0, nl))}`
      resolve({
        /** The bridge's own address (its IPC and the page it serves). */
        url,
        stderr: () => err,
        exited,
        kill: (signal = 'SIGKILL') => {
          child.kill(signal)
          return exited
        },
        async stop() {
          if (child.exitCode !== null || child.signalCode !== null) return
          const t = setTimeout(() => child.kill('SIGKILL'), 5000)
          child.kill('SIGTERM')
          await exited
          clearTimeout(t)
        },
        /**
         * The command's result; a rejection throws with its code. A write the main ran for a
         * secondary comes with a receipt, which a page hands back once it holds the answer: with
         * `ricevuta` the test does so too (by default it stands for a page that never got it).
         */
        async invoke(cmd, args = {}, { ricevuta = false } = {}) {
          const post = (body) =>
            fetch(`${url}/invoke`, {
              method: 'POST',
              headers: { 'Content-Type': 'application/json' },
              body: JSON.stringify(body),
            })
          const r = await post({ cmd, args })
          if (r.status !== 200) throw new Error(`${cmd}: HTTP ${r.status}`)
          const j = await r.json()
          if ('error' in j) throw new Error(`${cmd}: ${JSON.stringify(j.error)}`)
          if (ricevuta && typeof j.ricevuta === 'string') {
            const a = await post({ cmd: 'postazione_ricevuta', args: { ricevuta: j.ricevuta } })
            const aj = await a.json()
            if (a.status !== 200 || 'error' in aj) throw new Error(`postazione_ricevuta: ${JSON.stringify(aj)}`)
          }
          return j.ok
        },
      })
    })
  })
}

/**
 * Moves the entrance server to a free port and switches the workstations on (on a new port when
 * another process took the picked one first); the entrance port.
 */
export async function serveStations(main) {
  const settings = await main.invoke('crm', { cmd: 'crm_settings_get', args: {} })
  const { port } = await onFreePort(async (p) => {
    await main.invoke('crm', { cmd: 'crm_settings_set', args: { settings: { ...settings, checkinPort: p } } })
    const state = await main.invoke('postazioni_imposta', { attivo: true })
    if (!state.attivo) throw new Error(`entrance server not running: ${JSON.stringify(state)}`)
  })
  return port
}

/**
 * Switches the workstations on on `main`, starts a secondary bridge on `dir` and pairs it with the
 * main under `nome`; the secondary (stopped again when the pairing fails).
 */
export async function startSecondary(exe, main, dir, nome) {
  await serveStations(main)
  const sec = await startMain(exe, dir)
  try {
    const { codice } = await main.invoke('postazioni_collega')
    await sec.invoke('postazione_collega', { codice, nome })
    return sec
  } catch (e) {
    await sec.stop()
    throw e
  }
}

/** The members of `bridge` with this last name, archived ones included. */
export async function membersNamed(bridge, lastName) {
  const rows = await bridge.invoke('crm', {
    cmd: 'crm_member_search',
    args: { text: lastName, includeArchived: true, today: '2026-01-05' },
  })
  return rows.map((r) => r.member).filter((m) => m.lastName === lastName)
}

/** Runs fn until it answers something truthy or the time is up; its last answer. */
export async function until(fn, ms = 20_000, pauseMs = 100) {
  const end = Date.now() + ms
  for (;;) {
    const v = await fn().catch(() => null)
    if (v || Date.now() > end) return v
    await new Promise((r) => setTimeout(r, pauseMs))
  }
}

/** The code of a rejected invoke ("postazione/..."), read from the error text of `invoke`; null when it succeeded. */
export async function codeOf(promise) {
  try {
    await promise
  } catch (e) {
    const m = /"code":"([^"]+)"/.exec(String(e.message))
    return m ? m[1] : String(e.message)
  }
  return null
}

/** The rejection of an invoke of principale.mjs as the page gets it ({code, message, dati}); null when it succeeded. */
export async function errorOf(promise) {
  try {
    await promise
  } catch (e) {
    const m = /^[^:]+: (\{.*\})$/s.exec(String(e.message))
    if (!m) throw e
    return JSON.parse(m[1])
  }
  return null
}

/** A failed run's report: the error, then the last lines each bridge wrote; the exit status fails. */
export function reportFailure(e, bridges) {
  console.error(e)
  for (const [name, b] of bridges) if (b) console.error(`--- ${name}\n` + b.stderr().split('\n').slice(-20).join('\n'))
  process.exitCode = 1
}
