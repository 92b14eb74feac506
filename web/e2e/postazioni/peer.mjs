// A secondary workstation as a test peer of the main: it decodes the pairing code, pins the
// main's certificate authority by its fingerprint, pairs with its machine header, and sends
// signed requests (Bearer token, X-QV-Time, X-QV-Seq, X-QV-Signature) over one kept-alive TLS
// connection. Every wait is bounded; only loopback addresses are dialled.
import { createHash, createHmac, randomBytes } from 'node:crypto'
import { readFileSync } from 'node:fs'
import tls from 'node:tls'

// This build's version, as every workstation request carries it.
export const VERSION = JSON.parse(readFileSync(new URL('../../package.json', import.meta.url), 'utf8')).version
// This build's schema versions: the document store's, the gym tables' (src/crm/schema.hpp).
export const SCHEMA = [1, 7]
const REPLY_MS = 15_000

/** The payload of a "qvpost1." pairing code. */
export function decodeCode(text) {
  if (!text.startsWith('qvpost1.')) throw new Error(`not a pairing code: ${text}`)
  return JSON.parse(Buffer.from(text.slice(8), 'base64url').toString('utf8'))
}

/** The pairing code `text` pointing at another port (a proxy's). */
export function withPort(text, port) {
  const code = decodeCode(text)
  const json = JSON.stringify({ h: code.h, p: port, c: code.c, f: code.f })
  return 'qvpost1.' + Buffer.from(json).toString('base64url')
}

/** A machine identifier of the form the main expects: 64 lower-case hexadecimal characters. */
export function machineId() {
  return randomBytes(32).toString('hex')
}

function localTime(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
}

/** The signature of one request: HMAC-SHA256 keyed with the hex secret over the five lines. */
export function sign(secretHex, method, path, time, seq, body) {
  const digest = createHash('sha256').update(body).digest('hex')
  const text = [method, path, time, String(seq), digest].join('\n')
  return createHmac('sha256', Buffer.from(secretHex, 'hex')).update(text).digest('hex')
}

function isLoopback(host) {
  return /^127\.\d+\.\d+\.\d+$/.test(host) || host === '::1'
}

/** One TLS connection to the main, its authority checked against the fingerprint. */
function connect(host, port, fingerprint) {
  if (!isLoopback(host)) throw new Error(`refusing to dial ${host}: tests stay on loopback`)
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host, port, rejectUnauthorized: false, servername: undefined })
    const timer = setTimeout(() => {
      socket.destroy()
      reject(new Error('TLS handshake timed out'))
    }, REPLY_MS)
    socket.once('error', (e) => {
      clearTimeout(timer)
      reject(e)
    })
    socket.once('secureConnect', () => {
      clearTimeout(timer)
      let cert = socket.getPeerCertificate(true)
      const seen = new Set()
      let pinned = false
      while (cert && cert.fingerprint256 && !seen.has(cert.fingerprint256)) {
        seen.add(cert.fingerprint256)
        if (cert.fingerprint256 === fingerprint) pinned = true
        cert = cert.issuerCertificate
      }
      if (!pinned) {
        socket.destroy()
        reject(new Error('the main presented another authority'))
        return
      }
      socket.removeAllListeners('error')
      resolve(socket)
    })
  })
}

/** Sends one HTTP/1.1 request on the socket; resolves {status, headers, body} or rejects. */
function exchange(socket, head, body) {
  return new Promise((resolve, reject) => {
    let buf = Buffer.alloc(0)
    const done = (fn, v) => {
      clearTimeout(timer)
      socket.off('data', onData)
      socket.off('close', onClose)
      socket.off('error', onError)
      fn(v)
    }
    const onData = (chunk) => {
      buf = Buffer.concat([buf, chunk])
      const end = buf.indexOf('\r\n\r\n')
      if (end < 0) return
      const lines = buf.subarray(0, end).toString('latin1').split('\r\n')
      const headers = {}
      for (const l of lines.slice(1)) {
        const i = l.indexOf(':')
        headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim()
      }
      const length = Number(headers['content-length'] || 0)
      if (buf.length < end + 4 + length) return
      done(resolve, {
        status: Number(lines[0].split(' ')[1]),
        headers,
        body: buf.subarray(end + 4, end + 4 + length).toString('utf8'),
      })
    }
    const onClose = () => done(reject, new Error('connection closed without a reply'))
    const onError = (e) => done(reject, e)
    const timer = setTimeout(() => {
      socket.destroy()
      done(reject, new Error('no reply in time'))
    }, REPLY_MS)
    socket.on('data', onData)
    socket.once('close', onClose)
    socket.once('error', onError)
    socket.write(Buffer.concat([Buffer.from(head, 'latin1'), body]))
  })
}

export class Peer {
  /** host and port: where to connect (the main, or a proxy in front of it); fingerprint: f of the code. */
  constructor({ host = '127.0.0.1', port, fingerprint }) {
    Object.assign(this, { host, port, fingerprint })
    this.socket = null
    this.token = null
    this.secret = null
    this.seq = 0
  }

  /** POST /api/postazione/abbina on a connection of its own; {status, body}. Keeps the credentials. */
  async pair({ code, name = 'Cassa', machine = machineId(), version = VERSION, schema = SCHEMA }) {
    const socket = await connect(this.host, this.port, this.fingerprint)
    try {
      const body = Buffer.from(JSON.stringify({ codice: code, nome: name, versione: version, schema }))
      const r = await exchange(
        socket,
        `POST /api/postazione/abbina HTTP/1.1\r\nHost: main\r\nX-QV-Macchina: ${machine}\r\n` +
          `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`,
        body,
      )
      if (r.status === 200) {
        const j = JSON.parse(r.body)
        this.token = j.token
        this.secret = j.signSecret
      }
      return r
    } finally {
      socket.destroy()
    }
  }

  /** A signed POST of the JSON value on the kept-alive connection; {status, body} or a rejection. */
  async post(path, value) {
    if (!this.socket || this.socket.destroyed) {
      this.socket = null
      this.socket = await connect(this.host, this.port, this.fingerprint)
    }
    const body = Buffer.from(JSON.stringify(value))
    const time = localTime()
    const seq = ++this.seq
    const head =
      `POST ${path} HTTP/1.1\r\nHost: main\r\nAuthorization: Bearer ${this.token}\r\n` +
      `X-QV-Time: ${time}\r\nX-QV-Seq: ${seq}\r\n` +
      `X-QV-Signature: ${sign(this.secret, 'POST', path, time, seq, body)}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`
    try {
      return await exchange(this.socket, head, body)
    } catch (e) {
      this.socket?.destroy()
      this.socket = null
      throw e
    }
  }

  ping() {
    return this.post('/api/postazione/ping', { schema: SCHEMA, versione: VERSION })
  }

  /** A forwarded call under the request id. */
  call(idRichiesta, chiamata) {
    return this.post('/api/postazione/chiamata', { chiamata, idRichiesta, schema: SCHEMA, versione: VERSION })
  }

  close() {
    this.socket?.destroy()
    this.socket = null
  }
}
