// An entrance tablet as a test peer of the main: it trusts only the main's certificate authority
// (as a tablet that installed the Bravon certificate), checks the chain by this process's clock,
// pairs with the code of a pairing link and sends signed check-ins (Bearer token, X-QV-Time,
// X-QV-Seq, X-QV-Signature). Every wait is bounded; only loopback addresses are dialled.
import { request } from 'node:https'
import { sign } from './peer.mjs'

const REPLY_MS = 15_000

/** The authority's certificate of `ingressi_certificato` as PEM. */
export const pemOf = (derBase64) => `-----BEGIN CERTIFICATE-----\n${derBase64.match(/.{1,64}/g).join('\n')}\n-----END CERTIFICATE-----\n`

/** This computer's local time as the tablet writes it (YYYY-MM-DDTHH:MM:SS). */
export function localTime(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
}

/** The code and fingerprint of a tablet pairing link ("https://{ip}:{port}/abbina?t=...&f=..."). */
export function linkParts(url) {
  const u = new URL(url)
  if (u.hostname !== '127.0.0.1') throw new Error(`refusing to dial ${u.hostname}: tests stay on loopback`)
  return { port: Number(u.port), code: u.searchParams.get('t'), fingerprint: u.searchParams.get('f') }
}

/** One POST trusting only `ca`: {status, body}; a TLS refusal rejects with its code (CERT_NOT_YET_VALID ...). */
function post(port, path, ca, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: '127.0.0.1', port, path, method: 'POST', ca, agent: false, headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), ...headers } },
      (res) => {
        let text = ''
        res.setEncoding('utf8')
        res.on('data', (d) => (text += d))
        res.on('end', () => resolve({ status: res.statusCode, body: text }))
      },
    )
    req.setTimeout(REPLY_MS, () => req.destroy(new Error(`POST ${path}: no answer`)))
    req.on('error', reject)
    req.end(body)
  })
}

/** The code of a TLS refusal of `promise` (CERT_NOT_YET_VALID, CERT_HAS_EXPIRED, ...); null when it was answered. */
export async function tlsRefusal(promise) {
  try {
    await promise
    return null
  } catch (e) {
    return e.code ?? String(e.message)
  }
}

/**
 * A tablet of the main at `port` that trusts the authority `ca` (PEM); `kept` is the paired state
 * of a tablet it stands for (`trusting`).
 */
export function tablet(port, ca, kept = { credentials: null, seq: 0 }) {
  const k = kept
  const t = {
    /** Pairs with a link's code: the reply ({status, body}); on 200 the tablet keeps its credentials. */
    async pair(code, nome = 'Ingresso') {
      const r = await post(port, '/api/pair', ca, JSON.stringify({ codice: code, nome }))
      if (r.status === 200) {
        k.credentials = JSON.parse(r.body)
        k.seq = 0
      }
      return r
    },
    get fingerprint() {
      return k.credentials?.certFingerprint
    },
    /** The same tablet, its pairing kept, once another authority is installed on it. */
    trusting(otherCa) {
      return tablet(port, otherCa, k)
    },
    /** One signed POST; `time` is this computer's local time unless given. */
    signed(path, body, time = localTime()) {
      if (!k.credentials) throw new Error('the tablet is not paired')
      k.seq += 1
      return post(port, path, ca, body, {
        Authorization: `Bearer ${k.credentials.token}`,
        'X-QV-Time': time,
        'X-QV-Seq': String(k.seq),
        'X-QV-Signature': sign(k.credentials.signSecret, 'POST', path, time, k.seq, body),
      })
    },
    /** A live check-in by QR code. */
    checkIn(code) {
      return t.signed('/api/visit', JSON.stringify({ code: `qvb1:${code}` }))
    },
    /** A batch of queued check-ins, `items` {id, code, deviceAt}, sent at `deviceNow` (now by default). */
    batch(items, deviceNow = localTime()) {
      const body = JSON.stringify({ deviceNow, items: items.map(({ id, code, deviceAt }) => ({ id, code: `qvb1:${code}`, deviceAt })) })
      return t.signed('/api/visits/batch', body, deviceNow)
    },
  }
  return t
}

/** Switches the tablet on at the main (the entrance server must run); the authority as PEM. */
export async function tabletsOn(main) {
  const settings = await main.invoke('crm', { cmd: 'crm_settings_get', args: {} })
  await main.invoke('crm', { cmd: 'crm_settings_set', args: { settings: { ...settings, checkinTabletEnabled: true } } })
  return pemOf((await main.invoke('ingressi_certificato')).derBase64)
}

/** A member of `main` with a check-in code; the code. */
export async function memberWithCode(main, firstName, lastName = 'Tablet') {
  const member = await main.invoke('crm', { cmd: 'crm_member_create', args: { input: { firstName, lastName } } })
  const { code } = await main.invoke('crm', { cmd: 'crm_member_checkin_codes', args: { memberId: member.id } })
  return code
}
