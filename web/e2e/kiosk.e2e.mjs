// The entrance tablet app and the entrance settings panel in Chromium against the real entrance
// server of build/qv-ipc-bridge (--ingressi-loopback: it listens on 127.0.0.1 only). Chromium
// trusts the server's certificate authority through an NSS database of its own (HOME of the
// browser), so certificate chains are really checked and the service worker registers; the
// untrusted case runs in a browser without that entry, in a context that accepts the warning.
// The tablet's cycles run on page.clock, installed at the real time: its time flows, and the
// tests jump it forward (fastForward: the timers due fire once, so a request's 10-s time-out
// armed after the jump is never jumped over while the request is in flight). These tests start
// their own bridge and browsers: the harness's bridge and browser are left unused.
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { pageBundle } from './bundle.mjs'
import { recordToasts, root, shellReplacement, test, toastShown } from './harness.mjs'
import * as k from './kiosk-lib.mjs'

const require = createRequire(join(root, 'web', 'package.json'))

/**
 * The cap on every wait for a page, the bridge or the server, also Playwright's own for the
 * tests' contexts (its default is 30 s). Generous: two loaded cores shared with the bridge,
 * Chromium and other tests can hold a page back for many seconds, and a cap is not a measure of
 * the machine.
 */
const CAP_MS = 60000

/** Polls fn (Node side) until it answers a truthy value; fails after ms with `what`. */
async function until(fn, what, ms = CAP_MS) {
  const end = Date.now() + ms
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

/**
 * An init script: every outcome the page shows (the overlay visible with a text other than the
 * waiting one) is recorded in window.__qvEsiti when it appears. An outcome closes by itself after
 * 3 s of the page's clock, and a loaded machine can hold the test's polling back longer than that,
 * so outcome() reads the record, not only what shows when it looks.
 */
function recordOutcomes() {
  window.__qvEsiti = []
  let last = null
  const look = () => {
    const e = document.getElementById('esito')
    const t = document.getElementById('esito-testo')
    if (!e || !t) return
    const o = e.hidden || t.textContent === '' || t.textContent === 'Un momento…'
      ? null
      : {
          hidden: false,
          text: t.textContent,
          name: document.getElementById('esito-nome').textContent,
          colour: e.className.replace('esito', '').trim(),
          background: getComputedStyle(e).backgroundColor,
        }
    const key = o && JSON.stringify(o)
    if (o && key !== last) window.__qvEsiti.push(o)
    last = key
  }
  const start = () => new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
  if (document.body) start()
  else document.addEventListener('DOMContentLoaded', start)
}

/**
 * The latest outcome shown since the previous call (the record of recordOutcomes when the page
 * has it, otherwise the overlay once it shows an outcome).
 */
async function outcome(page, ms = CAP_MS) {
  try {
    return await waitOutcome(page, ms)
  } catch (e) {
    e.message += await pageState(page)
    throw e
  }
}

async function waitOutcome(page, ms) {
  return until(async () => {
    const o = await page.evaluate(() => {
      const log = window.__qvEsiti
      if (log) return log.length ? log.splice(0).pop() : null
      const e = document.getElementById('esito')
      return {
        hidden: e.hidden,
        text: document.getElementById('esito-testo').textContent,
        name: document.getElementById('esito-nome').textContent,
        colour: e.className.replace('esito', '').trim(),
        background: getComputedStyle(e).backgroundColor,
      }
    })
    return o && !o.hidden && o.text !== 'Un momento…' && o.text !== '' ? o : null
  }, 'an outcome', ms)
}

/**
 * What the page shows and what its context sent to the API, for a failure's message: a wait that
 * ran out says where the page stood (the overlay's text, the queue, the keypad).
 */
async function pageState(page) {
  const shown = await page
    .evaluate(() => ({
      overlay: document.getElementById('esito').hidden ? null : document.getElementById('esito-testo').textContent,
      queue: localStorage.getItem('qv-kiosk-coda'),
      seq: localStorage.getItem('qv-kiosk-seq'),
      keypad: document.getElementById('colonna-pin').hidden ? 'hidden' : 'shown',
    }))
    .catch((e) => `unreadable: ${e.message}`)
  const api = (seenOf.get(page.context())?.requests ?? [])
    .filter((r) => new URL(r.url).pathname.startsWith('/api/'))
    .map((r) => `${new URL(r.url).pathname} seq ${r.headers['x-qv-seq'] ?? '-'}: ${r.status ?? r.failure ?? (r.done ? 'done' : 'pending')}`)
  return `\n     page: ${JSON.stringify(shown)}\n     API requests: ${api.join('; ') || 'none'}`
}

/** Types a PIN on the keypad. */
async function typePin(page, pin) {
  for (const d of pin) await page.click(`#tastierino button[data-tasto="${d}"]`)
}

/** Closes the outcome shown (3 s on the page's clock). */
async function closeOutcome(page) {
  await page.clock.fastForward(3100)
  await until(() => page.evaluate(() => document.getElementById('esito').hidden), 'the outcome to close')
}

const visible = (page, id) => page.evaluate((x) => !document.getElementById(x).hidden, id)
const text = (page, id) => page.evaluate((x) => document.getElementById(x).textContent, id)

const seenOf = new WeakMap()

/**
 * Everything a tablet context shows and sends: console messages, page errors, requests (URL, all
 * headers, body), CSP violations reported to the pages.
 */
function watch(context) {
  const seen = { console: [], errors: [], requests: [], csp: [] }
  seenOf.set(context, seen)
  context.on('console', (m) => seen.console.push(`${m.type()}: ${m.text()}`))
  context.on('page', (p) => p.on('pageerror', (e) => seen.errors.push(String(e))))
  const entries = new Map()
  const done = (r) => {
    const entry = entries.get(r)
    if (entry) entry.done = true
  }
  context.on('requestfinished', done)
  context.on('response', (r) => {
    const entry = entries.get(r.request())
    if (entry) entry.status = r.status()
  })
  context.on('requestfailed', (r) => {
    done(r)
    const entry = entries.get(r)
    if (entry) entry.failure = r.failure()?.errorText
  })
  context.on('request', async (r) => {
    const entry = { url: r.url(), method: r.method(), body: r.postData() ?? '', headers: {}, done: false }
    entries.set(r, entry)
    seen.requests.push(entry)
    try {
      entry.headers = await r.allHeaders()
    } catch {
      entry.headers = r.headers()
    }
  })
  return seen
}

async function watchCsp(context) {
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`))
  })
}

/** Asserts that nothing seen holds the secret, and the token only in Authorization. */
async function assertNoSecret(seen, pages, token, secret) {
  assert.match(token, /^[0-9a-f]{64}$/)
  assert.match(secret, /^[0-9a-f]{64}$/)
  for (const line of seen.console) {
    assert.ok(!line.includes(secret) && !line.includes(token), `console holds a credential: ${line}`)
  }
  let signed = 0
  for (const r of seen.requests) {
    assert.ok(!r.url.includes(secret) && !r.url.includes(token), `URL holds a credential: ${r.url}`)
    assert.ok(!r.body.includes(secret) && !r.body.includes(token), `body of ${r.url} holds a credential`)
    for (const [name, value] of Object.entries(r.headers)) {
      assert.ok(!value.includes(secret), `header ${name} of ${r.url} holds the secret`)
      if (name.toLowerCase() === 'authorization') {
        assert.equal(value, `Bearer ${token}`)
        signed++
      } else {
        assert.ok(!value.includes(token), `header ${name} of ${r.url} holds the token`)
      }
    }
  }
  assert.ok(signed > 0, 'no signed request seen')
  for (const p of pages) {
    if (p.isClosed()) continue
    const html = await p.evaluate(() => document.documentElement.outerHTML + document.body.innerText)
    assert.ok(!html.includes(secret) && !html.includes(token), `the page ${p.url()} shows a credential`)
  }
}

function assertNoCsp(seen) {
  const bad = seen.console.filter((l) => /Content Security Policy|CSP violation/i.test(l))
  assert.deepEqual(bad, [], 'CSP violations')
  assert.deepEqual(seen.errors, [], 'page errors')
}

/**
 * A running entrance server with a browser trusting its authority (or, with trust false, a browser
 * trusting nothing and a context that accepts the warning). Answers the pieces and close().
 */
async function entrance({ trust = true, camera = null, b = null } = {}) {
  const own = !b
  b ??= await k.startEntrance()
  const made = []
  try {
    const { port, state } = await k.switchOnFree(b)
    const ca = await k.authority(b)
    const home = k.nssHome(trust ? ca.der : null)
    made.push(() => rmSync(home, { recursive: true, force: true }))
    const browser = await k.launch({ home, camera })
    made.push(() => browser.close())
    const context = await browser.newContext({ locale: 'it-IT', ignoreHTTPSErrors: !trust, viewport: { width: 1024, height: 700 } })
    context.setDefaultTimeout(CAP_MS)
    await watchCsp(context)
    await context.addInitScript(recordOutcomes)
    const seen = watch(context)
    return {
      b,
      port,
      state,
      ca,
      browser,
      context,
      seen,
      base: `https://127.0.0.1:${port}`,
      async close() {
        for (const f of made.reverse()) await f()
        if (own) await b.stop()
      },
    }
  } catch (e) {
    for (const f of made.reverse()) await f()
    if (own) await b.stop()
    throw e
  }
}

/** The X-QV-Seq of every signed request seen, in order. */
const seqs = (seen) => seen.requests.filter((r) => r.headers['x-qv-seq']).map((r) => Number(r.headers['x-qv-seq']))

test('tablet: pairing, PIN check-ins live and queued, PIN switch, spent code, revocation', async ({ bridge: _unused }) => {
  const e = await entrance()
  try {
    const { b, context, seen } = e
    const anna = await k.member(b, 'Anna', 'Bianchi', { sub: 30, cert: true, pin: '482915' })
    const carla = await k.member(b, 'Carla', 'Verdi', { sub: 30, cert: true, pin: '537204' })
    const col = await b.invoke('ingressi_collega')
    assert.match(col.url, new RegExp(`^https://127\\.0\\.0\\.1:${e.port}/abbina\\?t=\\w+&f=`))

    const page = await context.newPage()
    await page.clock.install({ time: new Date() })
    assert.equal(await k.pair(page, col.url), 'Tablet collegato.')
    const impronta = (await b.invoke('ingressi_stato')).impronta
    assert.equal(await text(page, 'impronta-ricevuta'), impronta)
    assert.equal(await text(page, 'impronta-qr'), impronta)
    // The worker registers over the trusted chain; the certificate note stays hidden.
    assert.equal(await page.evaluate(() => navigator.serviceWorker.ready.then((r) => r.active.scriptURL)), `${e.base}/sw.js`)
    assert.equal(await visible(page, 'nota-certificato'), false)
    const token = await page.evaluate(() => localStorage.getItem('qv-kiosk-token'))
    const secret = await page.evaluate(() => localStorage.getItem('qv-kiosk-secret'))
    assert.equal(await page.evaluate(() => localStorage.getItem('qv-kiosk-seq')), '0')

    // The same link again: its code is spent.
    const again = await context.newPage()
    assert.equal(await k.pair(again, col.url, 'Altro'), 'Codice di collegamento non valido o scaduto: generane uno nuovo da Bravon.')
    await again.close()

    await page.click('#bottone-continua')
    assert.equal(new URL(page.url()).pathname, '/')
    assert.ok(await visible(page, 'schermo-ingresso'))
    await typePin(page, anna.pin)
    let o = await outcome(page)
    assert.deepEqual([o.text, o.colour, o.background], ['Benvenuto, Anna', 'verde', 'rgb(10, 122, 50)'])
    assert.deepEqual(seqs(seen), [1])
    let day = await b.crm('crm_visits_day', { date: k.day() })
    assert.deepEqual(
      day.visits.map((l) => [l.visit.memberId, l.visit.source, l.visit.direction]),
      [[anna.member.id, 'pin', 'in']],
    )

    // After a reload the next request carries 2; an unknown PIN.
    await page.reload({ waitUntil: 'load' })
    const known = new Set([anna.pin, carla.pin])
    const unknown = ['111111', '222222', '333333'].find((p) => !known.has(p))
    await typePin(page, unknown)
    o = await outcome(page)
    assert.deepEqual([o.text, o.colour], ['PIN non riconosciuto', 'rosso'])
    assert.deepEqual(seqs(seen), [1, 2])
    await closeOutcome(page)

    // Server stopped: the passage is queued; restarted: the next cycle uploads it.
    assert.equal((await b.invoke('ingressi_imposta', { attivo: false })).attivo, false)
    await typePin(page, carla.pin)
    o = await outcome(page)
    assert.deepEqual([o.text, o.colour], ['Passaggio registrato', 'neutro'])
    assert.equal(await text(page, 'in-attesa'), 'In attesa: 1')
    const queued = await page.evaluate(() => JSON.parse(localStorage.getItem('qv-kiosk-coda')))
    assert.equal(queued.length, 1)
    assert.equal((await b.invoke('ingressi_imposta', { attivo: true })).attivo, true)
    await page.clock.fastForward(15000)
    await until(async () => !(await visible(page, 'in-attesa')), 'the queue to empty')
    assert.equal(await page.evaluate(() => localStorage.getItem('qv-kiosk-coda')), '[]')
    const row = b.sql(`SELECT source, client_id, device_at FROM crm_visits WHERE member_id = ${carla.member.id};`).trim()
    assert.equal(row, `pin|${queued[0].id}|${queued[0].deviceAt}`)

    // PIN switch off: the keypad hides; back on after five minutes.
    const s = await b.crm('crm_settings_get')
    await b.crm('crm_settings_set', { settings: { ...s, checkinPinEnabled: false }, today: k.day() })
    await typePin(page, anna.pin)
    o = await outcome(page)
    assert.deepEqual([o.text, o.colour], ['PIN non attivo: usa il QR', 'rosso'])
    await closeOutcome(page)
    assert.equal(await visible(page, 'colonna-pin'), false)
    await b.crm('crm_settings_set', { settings: { ...s, checkinPinEnabled: true }, today: k.day() })
    await page.clock.fastForward(300000)
    assert.equal(await visible(page, 'colonna-pin'), true)

    // Revoked: the next passage is refused and the not-paired screen follows.
    const [device] = await b.invoke('ingressi_dispositivi')
    assert.equal(device.ip, '127.0.0.1')
    await b.invoke('ingressi_scollega', { id: device.id })
    await typePin(page, anna.pin)
    o = await outcome(page)
    assert.deepEqual([o.text, o.colour], ['Dispositivo non collegato: collegalo dalle Impostazioni di Bravon', 'rosso'])
    await page.clock.fastForward(3100)
    assert.ok(await visible(page, 'schermo-scollegato'))
    assert.equal(await visible(page, 'schermo-ingresso'), false)

    await assertNoSecret(seen, context.pages(), token, secret)
    assertNoCsp(seen)
  } finally {
    await e.close()
  }
})

test('tablet: a QR code shown to the fake camera', async ({ bridge: _unused }) => {
  const b = await k.startEntrance()
  const dir = mkdtempSync(join(tmpdir(), 'qv-kiosk-cam-'))
  let e = null
  try {
    await b.crm('crm_settings_get')
    const bruno = await k.member(b, 'Bruno', 'Neri', { cert: true })
    const video = join(dir, 'qr.y4m')
    k.y4mQr(`qvb1:${bruno.code}`, video)
    e = await entrance({ camera: video, b })
    const page = await e.context.newPage()
    const col = await b.invoke('ingressi_collega')
    assert.equal(await k.pair(page, col.url), 'Tablet collegato.')
    await page.click('#bottone-continua')
    // Real time here: the camera reads a frame every 250 ms.
    const o = await outcome(page)
    assert.deepEqual([o.text, o.name, o.colour], ['Passa dalla reception', 'Bruno', 'rosso'])
    const day = await b.crm('crm_visits_day', { date: k.day() })
    assert.deepEqual(
      day.visits.map((l) => [l.visit.memberId, l.visit.source]),
      [[bruno.member.id, 'qr']],
    )
    // The card stays in view: no second passage.
    await new Promise((r) => setTimeout(r, 4000))
    assert.equal((await b.crm('crm_visits_day', { date: k.day() })).visits.length, 1)
    assert.equal(e.seen.requests.filter((r) => r.url.endsWith('/api/visit')).length, 1)
    assertNoCsp(e.seen)
  } finally {
    await e?.close()
    await b.stop()
    rmSync(dir, { recursive: true, force: true })
  }
})

test('tablet: the worker answers the page from its cache, never the API; an untrusted authority', async ({ bridge: _unused }) => {
  const e = await entrance()
  let holder = null
  let untrusted = null
  try {
    const { b, context, seen } = e
    const anna = await k.member(b, 'Anna', 'Bianchi', { sub: 30, cert: true, pin: '482915' })
    const page = await context.newPage()
    const col = await b.invoke('ingressi_collega')
    assert.equal(await k.pair(page, col.url), 'Tablet collegato.')
    await page.evaluate(() => navigator.serviceWorker.ready)
    await page.click('#bottone-continua')
    await page.reload({ waitUntil: 'load' })
    assert.ok(await page.evaluate(() => navigator.serviceWorker.controller !== null))

    // A live passage: its answer comes from the server, not from the worker.
    const visit = page.waitForResponse((r) => r.url().endsWith('/api/visit'))
    visit.catch(() => {}) // awaited below, after the outcome
    await typePin(page, anna.pin)
    assert.equal((await outcome(page)).text, 'Benvenuto, Anna')
    assert.equal((await visit).fromServiceWorker(), false)

    // The server stops and a listener that never answers holds its port.
    await b.invoke('ingressi_imposta', { attivo: false })
    holder = await k.holdPort(e.port)
    const script = page.waitForResponse((r) => r.url() === `${e.base}/kiosk.js`)
    script.catch(() => {}) // awaited below; a reload that fails first must not leave it unhandled
    const started = Date.now()
    await page.reload({ waitUntil: 'load' })
    const waited = Date.now() - started
    const kiosk = await script
    assert.equal(kiosk.fromServiceWorker(), true)
    // Without the cache the page would never load; with it, after the worker's 3 s.
    assert.ok(waited >= 2900, `page loaded in ${waited} ms`)
    assert.ok(await visible(page, 'schermo-ingresso'))
    // The API is never answered from the cache: the passage waits for its 4 s and is queued.
    await typePin(page, anna.pin)
    const o = await outcome(page)
    assert.deepEqual([o.text, o.colour], ['Passaggio registrato', 'neutro'])
    const keys = await page.evaluate(async () => (await (await caches.open('qv-kiosk-v1')).keys()).map((r) => new URL(r.url).pathname).sort())
    assert.deepEqual(keys, ['/', '/jsqr.js', '/kiosk.css', '/kiosk.js', '/manifest.webmanifest'])
    assert.deepEqual(await page.evaluate(() => caches.keys()), ['qv-kiosk-v1'])
    await holder.close()
    holder = null
    assertNoCsp(seen)

    // An authority the browser does not trust: the page opens past the warning, the worker is refused.
    await b.invoke('ingressi_imposta', { attivo: true })
    untrusted = await entrance({ trust: false, b })
    const p2 = await untrusted.context.newPage()
    await p2.goto(`${untrusted.base}/`, { waitUntil: 'load' })
    // The note comes once the browser has refused the worker's script, which a loaded machine can
    // take well past the usual wait for.
    await until(() => visible(p2, 'nota-certificato'), 'the certificate note').catch(async (e) => {
      // Where the page stood: the worker's registration, and each request with its outcome.
      const registrations = await p2.evaluate(() => navigator.serviceWorker.getRegistrations().then((r) => r.length)).catch(String)
      const requests = untrusted.seen.requests.map((r) => `${r.method} ${r.url} ${r.status ?? r.failure ?? (r.done ? 'done' : 'pending')}`)
      throw new Error(`${e.message}; registrations: ${registrations}; requests:\n${requests.join('\n')}\nconsole:\n${untrusted.seen.console.join('\n')}`)
    })
    assert.equal(await p2.getAttribute('#nota-certificato a', 'href'), '/certificato')
    assert.equal(
      await text(p2, 'nota-certificato'),
      'Installa il certificato di Bravon per usare il tablet anche con Bravon spento',
    )
    assert.deepEqual(await p2.evaluate(() => navigator.serviceWorker.getRegistrations().then((r) => r.length)), 0)
    assert.ok(await visible(p2, 'schermo-scollegato'))
    assertNoCsp(untrusted.seen)
  } finally {
    await holder?.close()
    await untrusted?.close()
    await e.close()
  }
})

let panelScript = null

/** CheckinSettings with the toast and confirmation hosts, mounted on its own: window.__qvCheckin.mount(). */
async function panelBundle() {
  panelScript ??= pageBundle(
    `import { createApp, h } from 'vue'
import { i18n } from '@/i18n'
import CheckinSettings from '@/ingressi/CheckinSettings.vue'
import ToastHost from '@/components/ToastHost.vue'
import ConfirmHost from '@/components/ConfirmHost.vue'

export function mount() {
  i18n.global.locale.value = 'it'
  const el = document.createElement('div')
  el.id = 'qv-checkin-test'
  document.body.appendChild(el)
  const app = createApp({ render: () => [h(CheckinSettings), h(ToastHost), h(ConfirmHost)] })
  app.use(i18n)
  app.mount(el)
}
`,
    '__qvCheckin',
  )
  return panelScript
}

test('panel: switch, pairing by its QR code, certificate download, revocation, new authority, held port', async ({ bridge: _unused }) => {
  const b = await k.startEntrance()
  let tablet = null
  let held = null
  const home = k.nssHome(null)
  const browser = await k.launch({ home })
  try {
    let port = await k.freePort()
    const s = await b.crm('crm_settings_get')
    await b.crm('crm_settings_set', { settings: { ...s, checkinPort: port }, today: k.day() })
    const context = await browser.newContext({ locale: 'it-IT', viewport: { width: 1200, height: 900 } })
    context.setDefaultTimeout(CAP_MS)
    await context.addInitScript(shellReplacement)
    await context.addInitScript(recordToasts)
    const page = await context.newPage()
    await page.goto(`${b.url}/`, { waitUntil: 'load' })
    await page.evaluate(await panelBundle())
    await page.evaluate(() => window.__qvCheckin.mount())
    const panel = page.locator('#qv-checkin-test')
    // The switch is drawn by the settings screen's style sheet, absent here: clicked without a box.
    await panel.locator('[data-testid="checkinTabletEnabled"]:not([disabled])').dispatchEvent('click')
    // Another process may take the picked port before the server binds it: the panel then says so
    // and a new port is saved in it, as its message asks (at most five ports in all).
    for (let attempt = 1; ; attempt++) {
      const addresses = panel.locator('[data-testid="checkin-addresses"]').getByText(`https://127.0.0.1:${port}`)
      const failed = panel.locator('[data-testid="checkin-server-error"]', { hasText: `sulla porta ${port}:` })
      await addresses.or(failed).waitFor()
      if (await addresses.isVisible()) break
      const st = await b.invoke('ingressi_stato')
      if (st.tipoErrore !== 'portBusy' || attempt >= 5) throw new Error(`entrance server not started: ${st.errore}`)
      port = await k.freePort()
      await panel.locator('[data-testid="checkin-port"]').fill(String(port))
      await panel.locator('[data-testid="checkin-port-save"]').click()
      await page.locator('[data-testid="confirm-accept"]').click()
    }
    assert.equal((await b.invoke('ingressi_stato')).attivo, true)

    // The QR code of the dialog decodes to its link, the link of `ingressi_collega`'s form.
    await panel.locator('[data-testid="checkin-connect"]').click()
    const dialog = panel.locator('[data-testid="pair-dialog"]')
    await dialog.locator('[data-testid="pair-qr"]').waitFor()
    const link = (await dialog.locator('[data-testid="pair-link"]').textContent()).trim()
    assert.match(link, new RegExp(`^https://127\\.0\\.0\\.1:${port}/abbina\\?t=\\w+&f=[0-9A-F:]{95}$`))
    const { PNG } = require('pngjs')
    const jsQR = require('jsqr')
    const src = await dialog.locator('[data-testid="pair-qr"]').getAttribute('src')
    const png = PNG.sync.read(Buffer.from(src.split(',')[1], 'base64'))
    assert.equal(jsQR(new Uint8ClampedArray(png.data), png.width, png.height)?.data, link)

    // A tablet pairs from that link: the dialog closes and the device is listed with its address.
    const ca = await k.authority(b)
    tablet = { home: k.nssHome(ca.der) }
    tablet.browser = await k.launch({ home: tablet.home })
    const tabletContext = await tablet.browser.newContext({ locale: 'it-IT' })
    tabletContext.setDefaultTimeout(CAP_MS)
    const tabletPage = await tabletContext.newPage()
    assert.equal(await k.pair(tabletPage, link, 'Ingresso'), 'Tablet collegato.')
    await dialog.waitFor({ state: 'detached' })
    await toastShown(page, 'Nuovo dispositivo collegato: Ingresso')
    const device = panel.locator('[data-testid="checkin-device"]')
    await device.getByText('da 127.0.0.1').waitFor()
    assert.equal((await b.invoke('ingressi_stato')).finestraAperta, false)

    // The certificate download is GET /certificato byte for byte.
    const download = page.waitForEvent('download')
    await panel.locator('[data-testid="bravon-cert-download"]').click()
    const file = await download
    assert.equal(file.suggestedFilename(), 'quorvi-bravon.crt')
    const served = await k.httpsGet(port, '/certificato', ca.pem)
    assert.equal(served.status, 200)
    assert.ok(readFileSync(await file.path()).equals(served.body))
    assert.ok(served.body.equals(ca.der))

    // Revocation.
    const [listed] = await b.invoke('ingressi_dispositivi')
    await panel.locator(`[data-testid="disconnect-${listed.id}"]`).click()
    await page.locator('[data-testid="confirm-accept"]').click()
    await panel.getByText('Nessun dispositivo collegato.').waitFor()
    assert.ok((await b.invoke('ingressi_dispositivi'))[0].revokedAt)

    // A new authority: a new fingerprint, shown.
    await panel.locator('[data-testid="regenerate-root"]').click()
    await page.locator('[data-testid="confirm-accept"]').click()
    const fresh = await until(async () => {
      const st = await b.invoke('ingressi_stato')
      return st.attivo && st.impronta !== ca.impronta ? st.impronta : null
    }, 'a new authority')
    await panel.locator('[data-testid="bravon-cert-fingerprint"]').getByText(fresh).waitFor()
    assert.equal((await k.authority(b)).impronta, fresh)

    // A port held by another program: the start error in the panel's words.
    const { port: busy, result: holder } = await k.onFreePort((p) => k.holdPort(p, { silent: false }))
    held = holder
    await panel.locator('[data-testid="checkin-port"]').fill(String(busy))
    await panel.locator('[data-testid="checkin-port-save"]').click()
    await page.locator('[data-testid="confirm-accept"]').click()
    const alert = panel.locator('[data-testid="checkin-server-error"]')
    await alert.waitFor()
    assert.equal(
      (await alert.textContent()).trim(),
      `Il server non è partito sulla porta ${busy}: la porta è già usata da un altro programma. Scegline un'altra qui sotto.`,
    )
    const st = await b.invoke('ingressi_stato')
    assert.deepEqual([st.attivo, st.tipoErrore, st.porta], [false, 'portBusy', busy])

    // Switch off.
    await panel.locator('[data-testid="checkinTabletEnabled"]:not([disabled])').dispatchEvent('click')
    await until(async () => (await b.crm('crm_settings_get')).checkinTabletEnabled === false, 'the switch off')
    assert.equal((await b.invoke('ingressi_stato')).attivo, false)
    await context.close()
  } finally {
    await held?.close()
    await tablet?.browser?.close()
    if (tablet) rmSync(tablet.home, { recursive: true, force: true })
    await browser.close()
    rmSync(home, { recursive: true, force: true })
    await b.stop()
  }
})

/** A small seeded generator (xorshift), so a failing run can be repeated with KIOSK_SEED. */
function generator(seed) {
  let x = seed >>> 0 || 1
  return () => {
    x ^= x << 13
    x ^= x >>> 17
    x ^= x << 5
    return (x >>> 0) / 4294967296
  }
}

test('tablet: the bridge killed at random while 1200 queued passages upload; damaged storage', async ({ bridge: _unused }) => {
  const seed = Number(process.env.KIOSK_SEED) || Date.now() % 1000003
  const random = generator(seed)
  let b = await k.startEntrance()
  const dir = b.dir
  let home = null
  let browser = null
  try {
    const { port } = await k.switchOnFree(b)
    const ca = await k.authority(b)
    const codes = k.bulkMembers(b, 1200)
    const queue = k.queueOf(codes)
    home = k.nssHome(ca.der)
    browser = await k.launch({ home })
    const context = await browser.newContext({ locale: 'it-IT' })
    context.setDefaultTimeout(CAP_MS)
    await context.addInitScript(recordOutcomes)
    const seen = watch(context)
    const page = await context.newPage()
    await page.clock.install({ time: new Date() })
    assert.equal(await k.pair(page, (await b.invoke('ingressi_collega')).url), 'Tablet collegato.')
    await page.click('#bottone-continua')
    await page.evaluate((q) => localStorage.setItem('qv-kiosk-coda', JSON.stringify(q)), queue)
    const left = () => page.evaluate(() => JSON.parse(localStorage.getItem('qv-kiosk-coda')).length)

    // Up to three crashes, each a random moment after a batch of the tablet's cycle has left (none
    // once the queue has emptied: the upload is over). A batch of 500 is written in tens of
    // milliseconds, so the moment is taken from the request itself, not from a poll of it.
    const kills = []
    for (let round = 0; round < 6 && kills.length < 3 && (await left()) > 0; round++) {
      let sent
      const leaving = new Promise((resolve) => (sent = resolve))
      const onRequest = (r) => {
        if (r.url().endsWith('/api/visits/batch')) sent()
      }
      context.on('request', onRequest)
      try {
        await page.clock.fastForward(15000)
        await Promise.race([leaving, new Promise((_, reject) => setTimeout(() => reject(new Error('no batch left')), 15000))])
      } finally {
        context.off('request', onRequest)
      }
      const delay = Math.floor(random() * 40)
      await new Promise((r) => setTimeout(r, delay))
      kills.push({ delay })
      await b.kill()
      b = await k.startEntrance({ dir })
      await k.waitServer(b)
    }
    // Cycles until the queue is empty (bounded).
    const batchesDone = () => seen.requests.filter((r) => r.url.endsWith('/api/visits/batch')).every((r) => r.done)
    for (let i = 0; i < 20 && (await left()) > 0; i++) {
      await page.clock.fastForward(15000)
      await until(batchesDone, 'the batches of a cycle')
      await new Promise((r) => setTimeout(r, 200))
      await until(batchesDone, 'the batches of a cycle')
    }
    console.log(`     (seed ${seed}; killed ${kills.map((x) => `${x.delay} ms after a batch left`).join('; ')})`)
    const batchStatuses = seen.requests.filter((r) => r.url.endsWith('/api/visits/batch')).map((r) => `${r.headers['x-qv-seq']}:${r.status ?? r.failure}`)
    assert.equal(await left(), 0, `queue not emptied (seed ${seed}, kills ${JSON.stringify(kills)}, batches ${batchStatuses.join(' ')})`)
    const rows = b
      .sql(`SELECT client_id || '|' || member_id FROM crm_visits WHERE client_id IS NOT NULL ORDER BY client_id;`)
      .trim()
      .split('\n')
    assert.deepEqual(
      rows,
      queue.map((q, i) => `${q.id}|${100000 + i}`),
      `one visit per passage (seed ${seed}, kills ${JSON.stringify(kills)})`,
    )

    // Damaged stored values: the page starts, counts what is readable, and a passage ends in an outcome.
    const damaged = [
      ['{', 'abc'],
      ['null', '-7'],
      ['[1, null, "x", {"id": 5, "pin": "1", "deviceAt": "2026-01-01T00:00:00"}, {"id": "a", "pin": "1", "code": "2", "deviceAt": "x"}]', '1e400'],
      ['{"id": "a", "pin": "123456", "deviceAt": "x"}', '9007199254740993'],
      [`[{"id": "rotto", "pin": "123456", "deviceAt": "non una data"}]`, ''],
    ]
    for (const [coda, seq] of damaged) {
      await page.evaluate(([c, s]) => {
        localStorage.setItem('qv-kiosk-coda', c)
        localStorage.setItem('qv-kiosk-seq', s)
      }, [coda, seq])
      await page.reload({ waitUntil: 'load' })
      assert.ok(await visible(page, 'schermo-ingresso'))
      await page.clock.fastForward(15000)
      await typePin(page, '000000')
      await outcome(page)
      await page.clock.fastForward(3100)
    }
    assert.deepEqual(seen.errors, [], 'page errors')
  } finally {
    await browser?.close()
    if (home) rmSync(home, { recursive: true, force: true })
    await b.stop()
    rmSync(dir, { recursive: true, force: true })
  }
})
