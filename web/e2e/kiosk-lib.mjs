// Helpers of the entrance tablet's browser tests and bench: a bridge whose entrance server listens
// on 127.0.0.1 (restartable on the same data), Chromium trusting the server's certificate
// authority through an NSS database of its own, a fake camera showing a QR code, and set-up calls.
// Only loopback addresses are ever dialled.
import { execFileSync, spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { request as httpsRequest } from 'node:https'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { buildDir, chromiumLaunch, root } from './harness.mjs'
import { freePort, onFreePort } from './ports.mjs'

export { freePort, onFreePort }

const require = createRequire(join(root, 'web', 'package.json'))

const START_MS = 60000
const STOP_MS = 5000

/** The local day, n days from today. */
export function day(n = 0) {
  const d = new Date()
  d.setDate(d.getDate() + n)
  const p = (x) => String(x).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

/** The tablet's local time text of a Date. */
export function localTime(d) {
  const p = (x) => String(x).padStart(2, '0')
  return `${String(d.getFullYear()).padStart(4, '0')}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
}

/**
 * A listener on 127.0.0.1:port that accepts connections and never answers (a server that hangs),
 * or, with { silent: false }, a plain holder of the port. close() ends it and its connections.
 */
export function holdPort(port, { silent = true } = {}) {
  const sockets = new Set()
  const server = createServer((s) => {
    sockets.add(s)
    s.on('error', () => {})
    s.on('close', () => sockets.delete(s))
    if (!silent) s.destroy()
  })
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, '127.0.0.1', () =>
      resolve({
        close: () =>
          new Promise((done) => {
            for (const s of sockets) s.destroy()
            server.close(() => done())
          }),
      }),
    )
  })
}

/**
 * Starts build/qv-ipc-bridge with the entrance server on 127.0.0.1 only. dir: the folder of an
 * earlier bridge to restart on the same data (a new temporary one otherwise). stop() ends the
 * process (SIGTERM, then SIGKILL) and removes the folder unless { keep: true }; kill() is a crash.
 */
export function startEntrance({ dir } = {}) {
  const exe = join(buildDir, 'qv-ipc-bridge')
  const fresh = !dir
  dir ??= mkdtempSync(join(tmpdir(), 'qv-kiosk-'))
  const env = { ...process.env, HOME: join(dir, 'home'), QV_AGGIORNAMENTI_BASE: 'http://127.0.0.1:9/' }
  for (const [name, sub] of [['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache']]) {
    env[name] = join(dir, sub)
  }
  if (fresh) for (const d of ['home', 'data', 'config', 'cache']) mkdirSync(join(dir, d))
  return new Promise((resolve, reject) => {
    const child = spawn(exe, ['--port', '0', '--ingressi-loopback'], { env, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    let started = false
    const timer = setTimeout(() => {
      child.kill('SIGKILL')
      reject(new Error(`qv-ipc-bridge: no port within ${START_MS} ms\n${err}`))
    }, START_MS)
    child.stderr.on('data', (d) => (err += d))
    child.on('error', (e) => {
      clearTimeout(timer)
      reject(e)
    })
    child.on('exit', (code, signal) => {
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
      const exited = new Promise((done) => {
        if (child.exitCode !== null || child.signalCode !== null) done()
        else child.once('exit', done)
      })
      const b = {
        url,
        dir,
        db: join(dir, 'data', 'quorvi-bravon', 'bravon.db'),
        stderr: () => err,
        async invoke(cmd, args = {}) {
          const r = await fetch(`${url}/invoke`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ cmd, args }),
          })
          if (r.status !== 200) throw new Error(`HTTP ${r.status}`)
          const envelope = await r.json()
          if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok
          const e = envelope.error
          throw Object.assign(new Error(`${cmd}: ${typeof e === 'string' ? e : `${e.code} ${e.message}`}`), { error: e })
        },
        crm(cmd, args = {}) {
          return b.invoke('crm', { cmd, args })
        },
        /** SQL on the bridge's database file; answers sqlite3's output. */
        sql(text) {
          return execFileSync('sqlite3', ['-bail', b.db], { input: `.timeout 5000\n${text}\n`, maxBuffer: 1 << 26 }).toString()
        },
        async kill() {
          child.kill('SIGKILL')
          await exited
        },
        async stop({ keep = false } = {}) {
          if (child.exitCode === null && child.signalCode === null) {
            const k = setTimeout(() => child.kill('SIGKILL'), STOP_MS)
            child.kill('SIGTERM')
            await exited
            clearTimeout(k)
          }
          if (!keep) rmSync(dir, { recursive: true, force: true })
        },
      }
      resolve(b)
    })
  })
}

/**
 * The tablet switch on with the entrance server on `port`, PINs on; answers the state once the
 * server runs.
 */
export async function switchOn(b, port, { pin = true } = {}) {
  const s = await b.crm('crm_settings_get')
  await b.crm('crm_settings_set', { settings: { ...s, checkinPort: port, checkinPinEnabled: pin }, today: day() })
  const state = await b.invoke('ingressi_imposta', { attivo: true })
  if (!state.attivo) throw new Error(`entrance server not started: ${state.errore}`)
  return state
}

/**
 * switchOn on a port free when picked; when another process takes it before the server binds it
 * ("porta occupata"), again on a new one (ports.mjs). Answers { port, state }.
 */
export async function switchOnFree(b, opts = {}) {
  const { port, result } = await onFreePort((p) => switchOn(b, p, opts))
  return { port, state: result }
}

/** Waits (bounded) until the entrance server answers on the port again, after a restart. */
export async function waitServer(b, { ms = 60000 } = {}) {
  const until = Date.now() + ms
  for (;;) {
    const s = await b.invoke('ingressi_stato').catch(() => null)
    if (s?.attivo) return s
    if (Date.now() > until) throw new Error('entrance server not running')
    await new Promise((r) => setTimeout(r, 100))
  }
}

/** The certificate authority's certificate: { der: Buffer, pem, impronta }. */
export async function authority(b) {
  const c = await b.invoke('ingressi_certificato')
  const der = Buffer.from(c.derBase64, 'base64')
  const pem = `-----BEGIN CERTIFICATE-----\n${c.derBase64.match(/.{1,64}/g).join('\n')}\n-----END CERTIFICATE-----\n`
  return { der, pem, impronta: c.impronta }
}

/** GET over TLS from 127.0.0.1:port checked against the given CA; answers { status, headers, body }. */
export function httpsGet(port, path, caPem) {
  return new Promise((resolve, reject) => {
    const req = httpsRequest({ host: '127.0.0.1', port, path, method: 'GET', ca: caPem, timeout: 10000 }, (res) => {
      const parts = []
      res.on('data', (d) => parts.push(d))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }))
    })
    req.on('timeout', () => req.destroy(new Error('timeout')))
    req.on('error', reject)
    req.end()
  })
}

/**
 * A HOME folder whose NSS database (the one Chromium reads on Linux) trusts the given DER
 * certificate as an authority for servers. Without der: an empty database (nothing trusted).
 */
export function nssHome(der) {
  const home = mkdtempSync(join(tmpdir(), 'qv-kiosk-home-'))
  const db = join(home, '.pki', 'nssdb')
  mkdirSync(db, { recursive: true })
  execFileSync('certutil', ['-N', '-d', `sql:${db}`, '--empty-password'])
  if (der) {
    const file = join(home, 'bravon.der')
    writeFileSync(file, der)
    execFileSync('certutil', ['-A', '-d', `sql:${db}`, '-n', 'Bravon di prova', '-t', 'C,,', '-i', file])
  }
  return home
}

/**
 * Chromium with HOME at `home` (its NSS database); with `camera` (a .y4m file) a fake camera that
 * shows it, permission granted. Never --ignore-certificate-errors.
 */
export function launch({ home, camera } = {}) {
  const args = camera ? ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-video-capture=${camera}`] : []
  return chromium.launch(chromiumLaunch({ args, env: { ...process.env, HOME: home } }))
}

/**
 * A .y4m file (4:2:0, 640×480, two identical frames) showing the QR code of `text`, black on
 * white, 8 pixels a module with a quiet zone.
 */
export function y4mQr(text, file) {
  const QRCode = require('qrcode')
  const qr = QRCode.create(text, { errorCorrectionLevel: 'M' })
  const n = qr.modules.size
  const W = 640
  const H = 480
  const scale = 8
  const side = n * scale
  const x0 = Math.floor((W - side) / 2)
  const y0 = Math.floor((H - side) / 2)
  const y = Buffer.alloc(W * H, 235)
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      if (!qr.modules.get(r, c)) continue
      for (let dy = 0; dy < scale; dy++) y.fill(16, (y0 + r * scale + dy) * W + x0 + c * scale, (y0 + r * scale + dy) * W + x0 + (c + 1) * scale)
    }
  }
  const chroma = Buffer.alloc((W / 2) * (H / 2) * 2, 128)
  const frame = Buffer.concat([Buffer.from('FRAME\n'), y, chroma])
  writeFileSync(file, Buffer.concat([Buffer.from(`YUV4MPEG2 W${W} H${H} F10:1 Ip A1:1 C420jpeg\n`), frame, frame]))
}

const BLANK = { birthDate: null, taxCode: null, sex: null, email: null, phone: null, street: null, postalCode: null, city: null, province: null, notes: '' }

/** A member; with `sub` a membership of that many days from today; with `cert` a certificate. Answers { member, code, pin }. */
export async function member(b, firstName, lastName, { sub = 0, cert = false, pin = null } = {}) {
  const m = await b.crm('crm_member_create', { input: { ...BLANK, firstName, lastName } })
  if (sub) {
    const plan = await b.crm('crm_plan_create', { input: { name: `P${m.id}`, priceCents: 1000, durationN: sub, durationUnit: 'day', active: true, entries: null } })
    await b.crm('crm_subscription_sell', { input: { memberId: m.id, planId: plan.id, startDate: day() }, today: day() })
  }
  if (cert) await b.crm('crm_certificate_add', { memberId: m.id, input: { kind: 'non_agonistico', expiresOn: day(100) } })
  const codes = await b.crm('crm_member_checkin_codes', { memberId: m.id })
  if (pin) await b.crm('crm_member_set_pin', { memberId: m.id, pin })
  return { member: m, code: codes.code, pin: pin ?? codes.pin }
}

const ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789'

/** A distinct 20-letter check-in code for each number. */
export function codeOf(i) {
  let out = ''
  for (let n = i; out.length < 20; n = Math.floor(n / 32)) out = ALPHABET[n % 32] + out
  return out
}

/**
 * `count` members written straight into the database, each with the check-in code codeOf(id);
 * answers their codes in id order. The schema must exist (any crm call creates it).
 */
export function bulkMembers(b, count, first = 100000) {
  const stamp = new Date().toISOString().replace(/\.\d+Z$/, 'Z')
  b.sql(`BEGIN;
WITH RECURSIVE n(i) AS (SELECT ${first} UNION ALL SELECT i + 1 FROM n WHERE i < ${first + count - 1})
INSERT INTO members (id, first_name, last_name, phone, notes, created_at) SELECT i, 'Socio' || i, 'Prova', NULL, '', '${stamp}' FROM n;
${Array.from({ length: count }, (_, k) => `UPDATE members SET checkin_code = '${codeOf(first + k)}' WHERE id = ${first + k};`).join('\n')}
COMMIT;`)
  return Array.from({ length: count }, (_, k) => codeOf(first + k))
}

/** Queue items (the tablet's `qv-kiosk-coda` shape) for these codes, `minutesAgo` minutes back. */
export function queueOf(codes, minutesAgo = 2) {
  const at = localTime(new Date(Date.now() - minutesAgo * 60000))
  return codes.map((c, i) => ({ id: `prova-${String(i).padStart(5, '0')}`, code: `qvb1:${c}`, deviceAt: at }))
}

/**
 * Pairs the tablet page: opens `link` (an /abbina link), types the name, submits and waits for the
 * answer. Answers the message text.
 */
export async function pair(page, link, name = 'Ingresso') {
  await page.goto(link, { waitUntil: 'load' })
  await page.waitForSelector('#modulo-abbina:not([hidden])')
  await page.fill('#nome-dispositivo', name)
  await page.click('#bottone-abbina')
  // Polled from here: the page's own timers may be under page.clock.
  const end = Date.now() + 60000
  for (;;) {
    const m = await page.textContent('#messaggio-abbina')
    if (m) return m
    if (Date.now() > end) throw new Error('no answer to the pairing')
    await new Promise((r) => setTimeout(r, 50))
  }
}

/** Removes a temporary folder. */
export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true })
}
