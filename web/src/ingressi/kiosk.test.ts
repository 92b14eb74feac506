// The entrance tablet's script (src/ingressi/kiosk/kiosk.js), run as served, in jsdom, against
// a recording fetch double.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// Paths from the repository root (Vitest runs in web/).
const ROOT = resolve(__dirname, '../../..')
const dir = (f: string) => resolve(ROOT, 'src/ingressi/kiosk', f)
const SCRIPT = readFileSync(dir('kiosk.js'), 'utf8')
const PAGE = readFileSync(dir('index.html'), 'utf8')
const VECTOR = JSON.parse(
  readFileSync(resolve(ROOT, 'tests/fixtures/ingressi/firma.json'), 'utf8'),
)

const SECRET = 'ab'.repeat(32)

type Reply = { status: number; body?: unknown } | 'network'
type Sent = { path: string; headers: Record<string, string>; body: any }

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Kiosk = any

let sent: Sent[]
let replies: ((s: Sent) => Reply)[]
let fallback: (s: Sent) => Reply

function load(language = 'it-IT'): Kiosk {
  const doc = new DOMParser().parseFromString(PAGE, 'text/html')
  document.body.innerHTML = doc.body.innerHTML
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(language)
  const k: Kiosk = {}
  ;(window as unknown as { __QV_KIOSK__: Kiosk }).__QV_KIOSK__ = k
  new Function(SCRIPT)()
  return k
}

function pair(seq = '0') {
  localStorage.setItem('qv-kiosk-token', 'tok-1')
  localStorage.setItem('qv-kiosk-secret', SECRET)
  localStorage.setItem('qv-kiosk-seq', seq)
}

function queueOf(n: number, deviceAt = '2026-01-05T08:00:00') {
  const q = []
  for (let i = 0; i < n; i++) q.push({ id: `id-${i}`, pin: String(100000 + i), deviceAt })
  localStorage.setItem('qv-kiosk-coda', JSON.stringify(q))
}

const text = (id: string) => document.getElementById(id)!.textContent
const hidden = (id: string) => (document.getElementById(id) as HTMLElement).hidden

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  vi.setSystemTime(new Date(2026, 0, 5, 8, 30, 0))
  localStorage.clear()
  sent = []
  replies = []
  fallback = () => 'network'
  vi.stubGlobal(
    'fetch',
    vi.fn(async (path: string, init: RequestInit) => {
      const s: Sent = { path, headers: init.headers as Record<string, string>, body: JSON.parse(init.body as string) }
      sent.push(s)
      const r = (replies.shift() ?? fallback)(s)
      if (r === 'network') throw new TypeError('Failed to fetch')
      return new Response(r.body === undefined ? '' : JSON.stringify(r.body), { status: r.status })
    }),
  )
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

describe('signature and sequence', () => {
  it('signs the shared vector and refuses a secret that is not hexadecimal pairs', async () => {
    const k = load()
    const sig = await k.firma(VECTOR.secret, VECTOR.method, VECTOR.path, VECTOR.time, VECTOR.seq, VECTOR.body)
    expect(sig).toBe(VECTOR.signature)
    await expect(k.firma('abc', 'POST', '/api/visit', VECTOR.time, 1, '')).rejects.toThrow()
    await expect(k.firma('zz', 'POST', '/api/visit', VECTOR.time, 1, '')).rejects.toThrow()
  })

  it.each([
    ['41', 42],
    [null, 1],
    ['0', 1],
    ['-3', 1],
    ['1.5', 1],
    ['9007199254740993', 1],
    ['abc', 1],
  ])('stored sequence %s gives %i, saved before use', (stored, next) => {
    const k = load()
    if (stored !== null) localStorage.setItem('qv-kiosk-seq', stored)
    expect(k.prossimaSeq()).toBe(next)
    expect(localStorage.getItem('qv-kiosk-seq')).toBe(String(next))
  })

  it('signs each request with the next number, the time header being the batch deviceNow', async () => {
    const k = load()
    pair('41')
    queueOf(1)
    replies.push(() => ({ status: 200, body: { results: [{ id: 'id-0', esito: 'registrata' }] } }))
    await k.svuota()
    expect(sent).toHaveLength(1)
    const h = sent[0].headers
    expect(h['Authorization']).toBe('Bearer tok-1')
    expect(h['X-QV-Seq']).toBe('42')
    expect(h['X-QV-Time']).toBe('2026-01-05T08:30:00')
    expect(sent[0].body.deviceNow).toBe(h['X-QV-Time'])
    const raw = JSON.stringify(sent[0].body)
    expect(h['X-QV-Signature']).toBe(await k.firma(SECRET, 'POST', '/api/visits/batch', h['X-QV-Time'], 42, raw))
    expect(k.coda()).toEqual([])
  })

  it('sends nothing when the sequence number cannot be stored', async () => {
    const k = load()
    pair('5')
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError')
    })
    const r = await k.chiamata('/api/visit', () => ({ pin: '123456' }), true, 4000)
    expect(r.status).toBe(0)
    expect(sent).toHaveLength(0)
    expect(localStorage.getItem('qv-kiosk-seq')).toBe('5')
  })

  it('answers 401 without contacting the server when not paired', async () => {
    const k = load()
    const r = await k.chiamata('/api/visit', () => ({ pin: '123456' }), true, 4000)
    expect(r).toEqual({ status: 401, data: { error: 'unauthorized' } })
    expect(sent).toHaveLength(0)
  })
})

describe('queue', () => {
  it('drops malformed entries on read and reads damaged values as empty', () => {
    const k = load()
    const good = { id: 'a', pin: '123456', deviceAt: '2026-01-05T08:00:00' }
    localStorage.setItem(
      'qv-kiosk-coda',
      JSON.stringify([
        good,
        { id: 'b', code: 'qvb1:X', deviceAt: '2026-01-05T08:00:00' },
        { id: 'c', pin: '1', code: 'qvb1:X', deviceAt: 'x' },
        { id: 'd', deviceAt: 'x' },
        { id: 5, pin: '1', deviceAt: 'x' },
        { id: 'e', pin: 1, deviceAt: 'x' },
        [1],
        null,
        'text',
      ]),
    )
    expect(k.coda().map((e: { id: string }) => e.id)).toEqual(['a', 'b'])
    for (const bad of ['{', '{"a":1}', '42', 'null']) {
      localStorage.setItem('qv-kiosk-coda', bad)
      expect(k.coda()).toEqual([])
    }
  })

  it('uploads 1200 entries as 500, 500 and 200', async () => {
    const k = load()
    pair()
    queueOf(1200)
    fallback = (s) => ({ status: 200, body: { results: s.body.items.map((e: { id: string }) => ({ id: e.id, esito: 'registrata' })) } })
    await k.svuota()
    expect(sent.map((s) => s.body.items.length)).toEqual([500, 500, 200])
    expect(sent.map((s) => s.headers['X-QV-Seq'])).toEqual(['1', '2', '3'])
    expect(k.coda()).toEqual([])
    expect(hidden('in-attesa')).toBe(true)
  })

  it('cuts a batch at the size estimate before 500 entries', () => {
    const k = load()
    const long = []
    for (let i = 0; i < 500; i++) long.push({ id: `${i}`.padStart(36, '0'), code: 'qvb1:' + 'A'.repeat(40), deviceAt: '2026-01-05T08:00:00' })
    const lot = k.lotto(long)
    const size = 64 + lot.reduce((n: number, e: unknown) => n + JSON.stringify(e).length + 1, 0)
    expect(lot.length).toBeLessThan(500)
    expect(size).toBeLessThanOrEqual(60000)
    expect(size + JSON.stringify(long[lot.length]).length + 1).toBeGreaterThan(60000)
  })

  it('removes the delivered part of a batch and sends the rest 15 s later', async () => {
    const k = load()
    pair()
    queueOf(500)
    k.stato.collegato = true
    replies.push((s) => ({ status: 200, body: { results: s.body.items.slice(0, 300).map((e: { id: string }) => ({ id: e.id, esito: 'registrata' })) } }))
    fallback = (s) => ({ status: 200, body: { results: s.body.items.map((e: { id: string }) => ({ id: e.id, esito: 'registrata' })) } })
    k.avvia()
    await k.svuota()
    expect(sent).toHaveLength(1)
    expect(k.coda()).toHaveLength(200)
    expect(text('in-attesa')).toBe('In attesa: 200')
    await vi.advanceTimersByTimeAsync(14999)
    expect(sent).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    await k.svuota()
    expect(sent).toHaveLength(2)
    expect(sent[1].body.items[0].id).toBe('id-300')
    expect(k.coda()).toEqual([])
  })

  it('keeps the queue when a batch is refused or unanswered', async () => {
    const k = load()
    pair()
    queueOf(3)
    replies.push(() => ({ status: 500, body: { error: 'internal' } }), () => 'network', () => ({ status: 200, body: {} }))
    for (let i = 0; i < 3; i++) await k.svuota()
    expect(sent).toHaveLength(3)
    expect(k.coda()).toHaveLength(3)
    expect(k.stato.offline).toBe(false)
  })

  it('queues check-ins while offline and refuses the 5001st', async () => {
    const k = load()
    pair()
    k.stato.offline = true
    queueOf(4999)
    const first = await k.invia({ pin: '123456' })
    expect(first.accodato).toBe(true)
    expect(k.coda()[4999]).toMatchObject({ pin: '123456', deviceAt: '2026-01-05T08:30:00' })
    const r = await k.invia({ pin: '654321' })
    expect(r.accodato).toBeUndefined()
    expect(k.esito(r, false)).toEqual({ testo: 'Bravon non raggiungibile, passa dalla reception', nome: '', colore: 'rosso' })
    expect(sent).toHaveLength(0)
  })

  it('shows the stalled-queue banner with the whole minutes of the oldest entry', () => {
    const k = load()
    queueOf(2, '2026-01-05T08:19:00') // 11 minutes before now
    k.aggiornaAngoli()
    expect(hidden('coda-ferma')).toBe(false)
    expect(text('coda-ferma')).toBe('Bravon non raggiungibile da 11 minuti: avvisa la reception')
    expect(text('in-attesa')).toBe('In attesa: 2')
    queueOf(2, '2026-01-05T08:20:00') // exactly 10 minutes
    k.aggiornaAngoli()
    expect(hidden('coda-ferma')).toBe(true)
  })
})

describe('check-in outcomes', () => {
  it.each([
    ['queued', { status: 0, data: null, accodato: true }, false, 'Passaggio registrato', '', 'neutro'],
    ['no answer', { status: 0, data: null }, false, 'Bravon non raggiungibile, passa dalla reception', '', 'rosso'],
    ['warnings', { status: 200, data: { ok: false, firstName: '  ' + 'N'.repeat(50) + ' ', direction: 'in' } }, false, 'Passa dalla reception', 'N'.repeat(40), 'rosso'],
    ['welcome', { status: 200, data: { ok: true, firstName: 'Anna', direction: 'in' } }, false, 'Benvenuto, Anna', '', 'verde'],
    ['out, no name', { status: 200, data: { ok: true, firstName: '', direction: 'out' } }, false, 'A presto!', '', 'verde'],
    ['unknown QR', { status: 404, data: { error: 'not-found' } }, true, 'QR non riconosciuto', '', 'rosso'],
    ['unknown PIN', { status: 404, data: { error: 'not-found' } }, false, 'PIN non riconosciuto', '', 'rosso'],
    ['rate', { status: 429, data: null }, false, 'Riprova fra un minuto', '', 'rosso'],
    ['pin off', { status: 403, data: { error: 'pin-disabled' } }, false, 'PIN non attivo: usa il QR', '', 'rosso'],
    ['other 403', { status: 403, data: { error: 'x' } }, false, 'Passa dalla reception', '', 'rosso'],
    ['400', { status: 400, data: null }, false, 'Passa dalla reception', '', 'rosso'],
  ])('%s', (_, r, qr, testo, nome, colore) => {
    const k = load()
    expect(k.esito(r, qr)).toEqual({ testo, nome, colore })
  })

  it('queues a check-in the server does not answer, and the next one at once', async () => {
    const k = load()
    pair()
    await k.passa({ pin: '123456' })
    expect(text('esito-testo')).toBe('Passaggio registrato')
    expect(document.getElementById('esito')!.className).toContain('neutro')
    expect(text('in-attesa')).toBe('In attesa: 1')
    expect(k.stato.offline).toBe(true)
    await vi.advanceTimersByTimeAsync(3000)
    expect(hidden('esito')).toBe(true)
    await k.passa({ code: 'qvb1:ABC' })
    expect(sent).toHaveLength(1)
    expect(k.coda().map((e: { pin?: string; code?: string }) => e.pin ?? e.code)).toEqual(['123456', 'qvb1:ABC'])
  })

  it('counts an unexpected failure as status 0 without queueing', async () => {
    const k = load()
    pair()
    vi.spyOn(crypto.subtle, 'sign').mockRejectedValue(new Error('boom'))
    const r = await k.invia({ pin: '123456' })
    expect(r.status).toBe(0)
    expect(r.accodato).toBeUndefined()
    expect(k.coda()).toEqual([])
    expect(sent).toHaveLength(0)
  })

  it('after a 401 shows nonCollegato, the not-paired screen 3 s later, and uploads nothing', async () => {
    const k = load()
    pair()
    k.avvia()
    queueOf(2)
    replies.push(() => ({ status: 401, body: { error: 'unauthorized' } }))
    await k.passa({ pin: '123456' })
    expect(text('esito-testo')).toBe('Dispositivo non collegato: collegalo dalle Impostazioni di Bravon')
    expect(hidden('schermo-scollegato')).toBe(true)
    await vi.advanceTimersByTimeAsync(3000)
    expect(hidden('schermo-scollegato')).toBe(false)
    expect(hidden('schermo-ingresso')).toBe(true)
    await vi.advanceTimersByTimeAsync(60000)
    expect(sent).toHaveLength(1)
  })

  it('hides the PIN column for 5 minutes after pin-disabled', async () => {
    const k = load()
    pair()
    replies.push(() => ({ status: 403, body: { error: 'pin-disabled' } }))
    await k.passa({ pin: '123456' })
    expect(text('esito-testo')).toBe('PIN non attivo: usa il QR')
    expect(hidden('colonna-pin')).toBe(true)
    await vi.advanceTimersByTimeAsync(299999)
    expect(hidden('colonna-pin')).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(hidden('colonna-pin')).toBe(false)
  })

  it('shows the clock warning beyond 120 s of skew', async () => {
    const k = load()
    pair()
    for (const [skew, shown] of [[121, true], [120, false], [-121, true], [0, false]] as const) {
      replies.push(() => ({ status: 200, body: { ok: true, firstName: 'A', direction: 'in', skewSeconds: skew } }))
      await k.invia({ pin: '123456' })
      k.aggiornaAngoli()
      expect(hidden('orologio')).toBe(!shown)
    }
  })
})

describe('keypad', () => {
  const keys = () => [...document.querySelectorAll<HTMLButtonElement>('#tastierino button')]
  async function typePin(k: Kiosk, pin: string) {
    for (const d of pin) k.premi(d)
    await vi.advanceTimersByTimeAsync(0)
    await vi.waitUntil(() => sent.length > 0 && !hidden('esito') && text('esito-testo') !== 'Un momento…')
    await vi.advanceTimersByTimeAsync(3000)
  }

  it('locks after five unknown PINs within a minute until 60050 ms after the fifth', async () => {
    const k = load()
    pair()
    k.avvia()
    const outcomes: Reply[] = [404, 404, 404, 200, 404, 404].map((s) => ({ status: s, body: s === 200 ? { ok: true, firstName: 'A' } : { error: 'not-found' } }))
    for (const o of outcomes) {
      replies.push(() => o)
      sent = []
      await typePin(k, '111111')
    }
    // The fifth unknown PIN locked the keypad for a minute from its answer.
    const locked = k.stato.pinFermoFino - 60000
    expect(Date.now() - locked).toBeLessThan(60000)
    expect(keys().every((b) => b.disabled)).toBe(true)
    expect(hidden('pin-fermo')).toBe(false)
    await vi.advanceTimersByTimeAsync(locked + 60049 - Date.now())
    expect(keys().every((b) => b.disabled)).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(keys().some((b) => b.disabled)).toBe(false)
    expect(hidden('pin-fermo')).toBe(true)
  })

  it('locks at once on a 429 and ignores keys meanwhile', async () => {
    const k = load()
    pair()
    k.avvia()
    replies.push(() => ({ status: 429, body: { error: 'rate-limited' } }))
    await typePin(k, '222222')
    expect(keys().every((b) => b.disabled)).toBe(true)
    sent = []
    for (const d of '333333') k.premi(d)
    await vi.advanceTimersByTimeAsync(0)
    expect(sent).toHaveLength(0)
  })

  it('clears, removes the last digit and fills the dots', () => {
    const k = load()
    pair()
    k.avvia()
    const full = () => document.querySelectorAll('#pin-cifre .pieno').length
    k.premi('1'); k.premi('2'); k.premi('3')
    expect(full()).toBe(3)
    k.premi('<')
    expect(full()).toBe(2)
    k.premi('C')
    expect(full()).toBe(0)
  })
})

describe('QR codes', () => {
  it.each([
    ['qvb1:' + 'A1'.repeat(20), true],
    ['  qvb1:abc  ', true],
    ['qvb1:' + 'A'.repeat(41), false],
    ['qvb1:AB-C', false],
    ['qvb1:', false],
    ['QVB1:ABC', false],
    ['qvb1:àb', false],
  ])('%s is ours: %s', (s, ok) => {
    expect(load().qrNostro(s)).toBe(ok)
  })

  it('sends a held code once and again 3 s after the outcome closed', async () => {
    const k = load()
    pair()
    fallback = () => ({ status: 200, body: { ok: true, firstName: 'Bruno', direction: 'in' } })
    const code = 'qvb1:' + 'Z9'.repeat(20)
    const shown = () => !hidden('esito') && text('esito-testo') === 'Benvenuto, Bruno'
    expect(k.leggiQr(' ' + code + ' ')).toBe(true)
    await vi.waitUntil(shown)
    // Held in view for 10 s: the outcome closes after 3 s, the code is not sent again.
    for (let i = 0; i < 40; i++) {
      expect(k.leggiQr(code)).toBe(false)
      await vi.advanceTimersByTimeAsync(250)
    }
    expect(sent).toHaveLength(1)
    expect(sent[0].body).toEqual({ code })
    expect(hidden('esito')).toBe(true)
    // Out of view for less than 3 s since the last sighting (250 ms ago), then 3 s.
    await vi.advanceTimersByTimeAsync(2999 - 250)
    expect(k.leggiQr(code)).toBe(false)
    await vi.advanceTimersByTimeAsync(3000)
    expect(k.leggiQr(code)).toBe(true)
    await vi.waitUntil(shown)
    expect(sent).toHaveLength(2)
    // Taken away while the outcome shows: sent again 3 s after it closed.
    await vi.advanceTimersByTimeAsync(3000)
    expect(hidden('esito')).toBe(true)
    await vi.advanceTimersByTimeAsync(2999)
    await vi.advanceTimersByTimeAsync(1)
    expect(k.leggiQr(code)).toBe(true)
    await vi.waitUntil(() => sent.length === 3)
    expect(k.leggiQr('qvb1:AB-C')).toBe(false)
  })
})

describe('pairing', () => {
  const FP = 'AB:CD:' + '01:'.repeat(29) + '23'

  it.each([
    [{ status: 503, body: { error: 'disabled' } }, 'spento'],
    [{ status: 503, body: { error: 'unavailable' } }, 'nonRaggiungibile'],
    ['network', 'nonRaggiungibile'],
    [{ status: 400, body: { error: 'bad-request' } }, 'nomeNonValido'],
    [{ status: 429, body: { error: 'rate-limited' } }, 'riprovaFraUnMinuto'],
    [{ status: 403, body: { error: 'forbidden' } }, 'codiceScaduto'],
    [{ status: 200, body: { token: 't' } }, 'codiceScaduto'],
  ] as [Reply, string][])('%j fails with %s', async (reply, motivo) => {
    const k = load()
    replies.push(() => reply)
    const r = await k.abbina(' 123456 ', ' Ingresso ', FP)
    expect(r).toMatchObject({ ok: false, motivo })
    expect(sent[0].body).toEqual({ codice: '123456', nome: 'Ingresso' })
    expect(sent[0].headers['Authorization']).toBeUndefined()
    expect(localStorage.getItem('qv-kiosk-token')).toBeNull()
  })

  it('matches fingerprints after normalisation and saves nothing when they differ', async () => {
    const k = load()
    const ok = { status: 200, body: { token: 'tok', signSecret: SECRET, certFingerprint: FP } }
    replies.push(() => ok)
    const other = FP.replace('AB', 'AC')
    expect(await k.abbina('1', 'x', other)).toMatchObject({ ok: false, motivo: 'improntaDiversa', impronta: FP })
    expect(localStorage.getItem('qv-kiosk-token')).toBeNull()
    expect(localStorage.getItem('qv-kiosk-secret')).toBeNull()
    replies.push(() => ok)
    expect(await k.abbina('1', 'x', FP.toLowerCase().replaceAll(':', ''))).toMatchObject({ ok: true })
    expect(localStorage.getItem('qv-kiosk-token')).toBe('tok')
    expect(localStorage.getItem('qv-kiosk-seq')).toBe('0')
    expect(k.stato.collegato).toBe(true)
  })

  it('shows the form from the link and pairs; without a fingerprint adds the note', async () => {
    const k = load()
    replies.push(() => ({ status: 200, body: { token: 'tok', signSecret: SECRET, certFingerprint: FP } }))
    k.schermoAbbina(new URLSearchParams('t=123456'))
    expect(hidden('schermo-abbina')).toBe(false)
    expect(text('impronta-qr')).toBe('—')
    ;(document.getElementById('nome-dispositivo') as HTMLInputElement).value = 'Ingresso'
    document.getElementById('modulo-abbina')!.dispatchEvent(new Event('submit', { cancelable: true }))
    await vi.waitUntil(() => !hidden('bottone-continua'))
    expect(text('messaggio-abbina')).toBe(
      "Tablet collegato. Il link non riporta l'impronta: confronta quella qui sopra con le Impostazioni di Bravon.",
    )
    expect(text('impronta-ricevuta')).toBe(FP)
    expect(hidden('modulo-abbina')).toBe(true)
  })

  it('without a code shows linkIncompleto and no form', () => {
    const k = load()
    k.schermoAbbina(new URLSearchParams('f=AB:CD'))
    expect(hidden('modulo-abbina')).toBe(true)
    expect(text('impronta-qr')).toBe('AB:CD')
    expect(text('messaggio-abbina')).toBe('Link di collegamento incompleto: riaprilo dal QR in Bravon.')
    expect(document.getElementById('messaggio-abbina')!.className).toContain('rosso')
  })
})

describe('language', () => {
  it.each([
    ['it', 'it'],
    ['IT_ch', 'it'],
    ['it-IT', 'it'],
    ['de-DE', 'en'],
    ['item', 'en'],
    ['', 'en'],
  ])('%s gives %s', (tag, l) => {
    expect(load().linguaDi(tag)).toBe(l)
  })

  it('translates the page for an English browser and fills values', () => {
    const k = load('de-DE')
    k.traduci()
    expect(document.documentElement.lang).toBe('en')
    expect(text('schermo-scollegato')!.trim()).toBe("Device not connected: connect it from Bravon's Settings")
    expect(document.getElementById('nome-dispositivo')!.getAttribute('placeholder')).toBe('Main entrance')
    expect(document.querySelector('[data-tasto="C"]')!.getAttribute('aria-label')).toBe('Clear')
    expect(k.t('benvenuto', { nome: 'Anna' })).toBe('Welcome, Anna')
    expect(k.t('inAttesa', {})).toBe('Pending: ')
    expect(k.t('nessuna')).toBe('nessuna')
  })
})

describe('page', () => {
  it('has no inline script, style or event attribute', () => {
    const doc = new DOMParser().parseFromString(PAGE, 'text/html')
    for (const s of doc.querySelectorAll('script')) expect(s.getAttribute('src')).toBeTruthy()
    expect(doc.querySelectorAll('style, [style]')).toHaveLength(0)
    for (const e of doc.querySelectorAll('*'))
      for (const a of e.getAttributeNames()) expect(a.startsWith('on')).toBe(false)
    expect(SCRIPT).not.toMatch(/innerHTML|\.style\b|setAttribute\('on/)
  })
})
