// The entrance server end to end: a bridge of this test's own started with --ingressi-loopback
// (the server listens on 127.0.0.1 only), driven by the commands the entrance panel calls, and a
// tablet played by Node over https trusting the authority that ingressi_certificato hands out.
// Pairing by the link's code, the "ingressi-abbinato" event on /events, a signed QR check-in that
// the front desk's day list shows, and the refusal once the tablet is revoked.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createHash, createHmac } from 'node:crypto'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { request } from 'node:https'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir, test } from './harness.mjs'
import { onFreePort } from './ports.mjs'

const pad = (x) => String(x).padStart(2, '0')
const localTime = (d = new Date()) =>
  `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`

/** The bridge with the entrance server on loopback, in a temporary folder of its own. */
function startLoopbackBridge() {
  const dir = mkdtempSync(join(tmpdir(), 'qv-e2e-ingressi-'))
  const env = { ...process.env, HOME: join(dir, 'home'), QV_AGGIORNAMENTI_BASE: 'http://127.0.0.1:9/' }
  for (const [name, sub] of [['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache']]) {
    env[name] = join(dir, sub)
  }
  for (const d of ['home', 'data', 'config', 'cache']) mkdirSync(join(dir, d))
  const child = spawn(join(buildDir, 'qv-ipc-bridge'), ['--port', '0', '--ingressi-loopback'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let err = ''
  child.stderr.on('data', (d) => (err += d))
  const stop = () =>
    new Promise((done) => {
      const finish = () => {
        clearTimeout(kill)
        rmSync(dir, { recursive: true, force: true })
        done()
      }
      const kill = setTimeout(() => child.kill('SIGKILL'), 5000)
      if (child.exitCode !== null || child.signalCode !== null) return finish()
      child.once('exit', finish)
      child.kill('SIGTERM')
    })
  return new Promise((resolve, reject) => {
    let out = ''
    const timer = setTimeout(() => {
      stop()
      reject(new Error(`qv-ipc-bridge: no port within 15 s\n${err}`))
    }, 15000)
    child.on('exit', (code) => {
      clearTimeout(timer)
      if (!out.includes('\n')) reject(new Error(`qv-ipc-bridge exited with ${code}\n${err}`))
    })
    child.stdout.on('data', (d) => {
      if (out.includes('\n')) return
      out += d
      if (!out.includes('\n')) return
      clearTimeout(timer)
      const url = `http://127.0.0.1:${Number(out.slice(0, out.indexOf('\n')))}`
      resolve({
        url,
        stop,
        stderr: () => err,
        async invoke(cmd, args = {}) {
          const r = await fetch(`${url}/invoke`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ cmd, args }),
          })
          assert.equal(r.status, 200)
          const envelope = await r.json()
          if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok
          throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`)
        },
      })
    })
  })
}

/** Reads /events into a list until abort() is called. */
function listen(url) {
  const events = []
  const controller = new AbortController()
  const done = (async () => {
    const r = await fetch(`${url}/events`, { signal: controller.signal })
    const decoder = new TextDecoder()
    let buffer = ''
    for await (const chunk of r.body) {
      buffer += decoder.decode(chunk, { stream: true })
      let nl
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl).trimEnd()
        buffer = buffer.slice(nl + 1)
        if (line.startsWith('data:')) events.push(JSON.parse(line.slice(5)))
      }
    }
  })().catch(() => {})
  return { events, abort: () => (controller.abort(), done) }
}

async function waitFor(what, check, ms = 5000) {
  const end = Date.now() + ms
  for (;;) {
    const v = check()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 20))
  }
}

/** One https request trusting only `ca`; resolves {status, type, body}. */
function https(url, { ca, method = 'GET', headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const req = request(url, { ca, method, headers: { ...headers, 'Content-Length': Buffer.byteLength(body) }, agent: false }, (res) => {
      let text = ''
      res.setEncoding('utf8')
      res.on('data', (d) => (text += d))
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: text }))
    })
    req.on('error', reject)
    req.setTimeout(5000, () => req.destroy(new Error(`${method} ${url}: no answer in 5 s`)))
    req.end(body)
  })
}

/** A POST signed as the tablet signs it. */
function signed(base, path, body, { token, secret, seq, ca }) {
  const time = localTime()
  const digest = createHash('sha256').update(body).digest('hex')
  const signature = createHmac('sha256', Buffer.from(secret, 'hex'))
    .update(['POST', path, time, String(seq), digest].join('\n'))
    .digest('hex')
  return https(`${base}${path}`, {
    ca,
    method: 'POST',
    body,
    headers: {
      'Content-Type': 'application/json',
      Authorization: `Bearer ${token}`,
      'X-QV-Time': time,
      'X-QV-Seq': String(seq),
      'X-QV-Signature': signature,
    },
  })
}

const pem = (b64) => `-----BEGIN CERTIFICATE-----\n${b64.match(/.{1,64}/g).join('\n')}\n-----END CERTIFICATE-----\n`

test('a tablet pairs, checks a member in by QR code, and is refused once revoked', async ({ pageErrors }) => {
  const bridge = await startLoopbackBridge()
  const feed = listen(bridge.url)
  try {
    const crm = (cmd, args = {}) => bridge.invoke('crm', { cmd, args })
    const settings = await crm('crm_settings_get')
    const { port, result: state } = await onFreePort(async (p) => {
      await crm('crm_settings_set', { settings: { ...settings, checkinPort: p } })
      const st = await bridge.invoke('ingressi_imposta', { attivo: true })
      assert.equal(st.attivo, true, JSON.stringify(st))
      return st
    })
    assert.equal(state.porta, port)
    assert.deepEqual(state.indirizzi, ['127.0.0.1'])
    const cert = await bridge.invoke('ingressi_certificato')
    assert.equal(cert.impronta, state.impronta)
    const ca = pem(cert.derBase64)
    const base = `https://127.0.0.1:${port}`

    const link = await bridge.invoke('ingressi_collega')
    const m = /^https:\/\/127\.0\.0\.1:(\d+)\/abbina\?t=([0-9a-f]{32})&f=([0-9A-F:]{95})$/.exec(link.url)
    assert.ok(m, link.url)
    assert.equal(m[3], cert.impronta)
    const page = await https(link.url, { ca })
    assert.equal(page.status, 200)
    assert.match(page.type, /^text\/html/)

    const pair = await https(`${base}/api/pair`, {
      ca,
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ codice: m[2], nome: 'Ingresso' }),
    })
    assert.equal(pair.status, 200, pair.body)
    const { certFingerprint, signSecret: secret, token } = JSON.parse(pair.body)
    assert.equal(certFingerprint, cert.impronta)

    const [device] = await bridge.invoke('ingressi_dispositivi')
    const paired = await waitFor('the pairing event', () => feed.events.find((e) => e.event === 'ingressi-abbinato'))
    assert.deepEqual(paired.payload, { id: device.id, name: 'Ingresso', ip: '127.0.0.1' })
    assert.equal(device.ip, '127.0.0.1')

    const member = await crm('crm_member_create', { input: { firstName: 'Giulia', lastName: 'Bianchi' } })
    const { code } = await crm('crm_member_checkin_codes', { memberId: member.id })
    const visit = await signed(base, '/api/visit', JSON.stringify({ code: `qvb1:${code}` }), { token, secret, seq: 1, ca })
    assert.equal(visit.status, 200, visit.body)
    const answer = JSON.parse(visit.body)
    assert.equal(answer.direction, 'in')
    assert.equal(answer.firstName, 'Giulia')

    const day = await crm('crm_visits_day', { date: localTime().slice(0, 10) })
    assert.equal(day.visits.length, 1)
    assert.deepEqual(
      { memberId: day.visits[0].visit.memberId, source: day.visits[0].visit.source, direction: day.visits[0].visit.direction, deviceId: day.visits[0].visit.deviceId },
      { memberId: member.id, source: 'qr', direction: 'in', deviceId: device.id },
    )

    assert.equal(await bridge.invoke('ingressi_scollega', { id: device.id }), null)
    const refused = await signed(base, '/api/visit', JSON.stringify({ code: `qvb1:${code}` }), { token, secret, seq: 2, ca })
    assert.equal(refused.status, 401)
    assert.deepEqual(JSON.parse(refused.body), { error: 'unauthorized' })
    assert.deepEqual(pageErrors, [])
  } catch (e) {
    e.message += `\nbridge stderr:\n${bridge.stderr()}`
    throw e
  } finally {
    await feed.abort()
    await bridge.stop()
  }
})
