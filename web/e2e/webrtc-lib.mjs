// Shared set-up of the WebRTC tests (web/e2e/webrtc/*.mjs) and of the sync transfer benchmark: the
// real core behind build/qv-ipc-bridge, a `peer` signalling server, loopback tile and elevation
// servers that record what reaches them, small page servers for the scripted phone (PeerJS alone)
// and for the sync receiver on its own, and backup files as the phone writes them.
// Everything listens on 127.0.0.1; the tests run in a network namespace with only loopback up.
import { createCipheriv, createHash, pbkdf2Sync, randomBytes } from 'node:crypto'
import { createServer } from 'node:http'
import { gzipSync } from 'node:zlib'
import { PeerServer } from 'peer'
import { chromium } from 'playwright-core'
import { pageBundle } from './bundle.mjs'
import { chromiumLaunch, shellReplacement, startBridge } from './harness.mjs'

export const HOST = '127.0.0.1'

const listen = (server) => new Promise((r) => server.listen(0, HOST, () => r(server.address().port)))

/**
 * Chromium with loopback candidates, real local addresses and a fake microphone. The whole browser
 * (`chromium --headless`), not the headless shell of the other browser tests: in the shell a data
 * channel's transfer between two of its pages never completes.
 */
export function launchBrowser() {
  return chromium.launch(
    chromiumLaunch({
      whole: true,
      args: [
        '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns',
        '--use-fake-device-for-media-stream',
        '--use-fake-ui-for-media-stream',
      ],
    }),
  )
}

/**
 * A PeerJS signalling server on 127.0.0.1 (the library's default is every address); `peers` lists
 * the id of every peer that connected, in order.
 */
export async function startSignal() {
  const peers = []
  const server = await new Promise((resolve) => {
    const s = PeerServer({ host: HOST, port: 0, path: '/' }, (srv) => resolve(srv))
    s.on('connection', (client) => peers.push(client.getId()))
  })
  return { port: server.address().port, peers, close: () => server.close() }
}

/** Serves "/phone" and "/stranger": blank pages that set `window.other.Peer` (PeerJS). */
export async function startPhonePages() {
  const script = await pageBundle(`export { Peer } from '@/../node_modules/peerjs/dist/bundler.mjs'`, 'other')
  const server = createServer((req, res) => {
    if (req.url === '/peer.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' })
      return res.end(script)
    }
    res.writeHead(200, { 'content-type': 'text/html' })
    res.end('<!doctype html><script src="/peer.js"></script>')
  })
  const port = await listen(server)
  return { url: `http://${HOST}:${port}`, close: () => server.close() }
}

/**
 * Serves "/coach", a blank page that sets `window.coach` to the web UI's sync receiver
 * (`createSyncReceiver`) and PeerJS (`Peer`), and "/phone", one that sets `window.phone.Peer`.
 */
export async function startSyncPages() {
  const coachScript = await pageBundle(
    `export { createSyncReceiver } from '@/athlete/sync/receiver'
   export { Peer } from '@/../node_modules/peerjs/dist/bundler.mjs'`,
    'coach',
  )
  const phoneScript = await pageBundle(`export { Peer } from '@/../node_modules/peerjs/dist/bundler.mjs'`, 'phone')
  const server = createServer((req, res) => {
    const script = req.url === '/coach.js' ? coachScript : req.url === '/phone.js' ? phoneScript : null
    if (script) {
      res.writeHead(200, { 'content-type': 'text/javascript' })
      res.end(script)
      return
    }
    res.writeHead(200, { 'content-type': 'text/html' })
    res.end(`<!doctype html><script src="/${req.url.includes('phone') ? 'phone' : 'coach'}.js"></script>`)
  })
  const port = await listen(server)
  return { url: `http://${HOST}:${port}`, close: () => server.close() }
}

/** A 1x1 transparent PNG: enough for a tile image to load. */
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
)

/**
 * The tile server ("/<host>/<z>/<x>/<y>.png") and the elevation service ("/v1/elevation"), each
 * recording the addresses asked. `altitude(i)` gives the height of the i-th point of a request.
 */
export async function startMapServers({ altitude = (i) => 100 + i } = {}) {
  const tiles = []
  const elevation = []
  const tileServer = createServer((req, res) => {
    tiles.push(req.url)
    res.writeHead(200, { 'content-type': 'image/png', 'cache-control': 'no-store' })
    res.end(PNG)
  })
  const elevationServer = createServer((req, res) => {
    const url = new URL(req.url, `http://${HOST}`)
    elevation.push({ path: url.pathname, latitude: url.searchParams.get('latitude'), longitude: url.searchParams.get('longitude') })
    const n = (url.searchParams.get('latitude') || '').split(',').filter(Boolean).length
    res.writeHead(url.pathname === '/v1/elevation' ? 200 : 404, {
      'content-type': 'application/json',
      'access-control-allow-origin': '*',
    })
    res.end(JSON.stringify({ elevation: Array.from({ length: n }, (_, i) => altitude(i)) }))
  })
  const tilePort = await listen(tileServer)
  const elevationPort = await listen(elevationServer)
  return {
    tiles,
    elevation,
    tileUrl: `http://${HOST}:${tilePort}/{s}/{z}/{x}/{y}.png`,
    elevationBase: `http://${HOST}:${elevationPort}`,
    close() {
      tileServer.closeAllConnections()
      elevationServer.closeAllConnections()
      tileServer.close()
      elevationServer.close()
    },
  }
}

/** The "net_config" record that points both signalling settings, tiles and elevation at loopback. */
export function loopbackNetConfig(signalPort, map) {
  const signal = { host: HOST, port: signalPort, secure: false, path: '/', key: 'peerjs' }
  return {
    signal,
    legacySignal: signal,
    iceServers: [],
    tileUrl: map.tileUrl,
    tileHosts: ['a', 'b', 'c'],
    elevationBase: map.elevationBase,
  }
}

/** The PeerJS options of the scripted pages: the same server, no ICE servers. */
export const peerOptions = (signalPort) => ({ host: HOST, port: signalPort, path: '/', secure: false, key: 'peerjs', config: { iceServers: [] } })

/**
 * A call from `page` (one that sets `window.other.Peer`, as the phone pages do) to `coachId` with the
 * page's microphone: its connection's signalling state 3 s later, "have-local-offer" while the call
 * is unanswered.
 */
export function strangerCallState(page, opts, coachId) {
  return page.evaluate(
    ({ opts, coachId }) =>
      new Promise((done, fail) => {
        const peer = new other.Peer(opts)
        peer.on('error', (e) => fail(String(e)))
        peer.on('open', async () => {
          const media = await navigator.mediaDevices.getUserMedia({ audio: true })
          const call = peer.call(coachId, media)
          setTimeout(() => done(call.peerConnection?.signalingState ?? 'none'), 3000)
        })
      }),
    { opts, coachId },
  )
}

/** Runs a command on the bridge from Node; throws on a command error. */
export async function invoke(bridge, cmd, args) {
  const envelope = await bridge.invoke(cmd, args)
  if (envelope.error) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`)
  return envelope.ok
}

/**
 * A bridge with an empty database, one athlete and "net_config" pointing at loopback, and a browser
 * context whose pages see the bridge as the shell (English texts). The policy of the served pages
 * admits none of the loopback servers, so only here the context bypasses it.
 */
export async function coachSetup(browser, { signalPort, map, vaultId, displayName }) {
  const bridge = await startBridge()
  await invoke(bridge, 'db_put', { store: 'athletes', doc: { vaultId, displayName, color: '#22d3ee', anchors: {} } })
  await invoke(bridge, 'db_put', { store: 'meta', doc: { key: 'net_config', value: loopbackNetConfig(signalPort, map) } })
  const context = await browser.newContext({ bypassCSP: true })
  await context.addInitScript(shellReplacement)
  await context.addInitScript(() => {
    try {
      localStorage.setItem('qv-locale', 'en')
    } catch {
      /* no storage on about:blank */
    }
  })
  return { bridge, context }
}

/** Collects page errors and console errors of a page under its name. */
export function watchPage(page, name, into) {
  page.on('pageerror', (e) => into.push(`${name}: ${e}`))
  page.on('console', (m) => m.type() === 'error' && into.push(`${name} console: ${m.text()}`))
}

/** Rejects after ms; for the whole test, so that a hang fails instead of waiting for the outer timeout. */
export function within(ms, what, promise) {
  let timer
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: not done in ${ms} ms`)), ms)
    }),
  ]).finally(() => clearTimeout(timer))
}

/**
 * A backup file as the phone writes it, from the file format alone (Node's crypto and zlib): the
 * envelope gzipped, the payload sealed with AES-256-GCM (PBKDF2-SHA256, few iterations to keep the
 * test quick) when a passphrase is given.
 */
export function backupFile(inner, { format, schemaVersion, vaultId, passphrase }) {
  const sha256 = (data) => createHash('sha256').update(data).digest('hex')
  const head = { format, schemaVersion, appVersion: 'phone-3.2', vaultId, exportedAt: '2025-05-02T08:00:00.000Z' }
  let envelope
  if (passphrase === undefined) {
    envelope = { ...head, encrypted: false, payload: inner, checksum: `sha256:${sha256(JSON.stringify(inner))}` }
  } else {
    const iterations = 1000
    const salt = randomBytes(16)
    const iv = randomBytes(12)
    const key = pbkdf2Sync(Buffer.from(passphrase, 'utf8'), salt, iterations, 32, 'sha256')
    const cipher = createCipheriv('aes-256-gcm', key, iv)
    const sealed = Buffer.concat([cipher.update(JSON.stringify(inner), 'utf8'), cipher.final(), cipher.getAuthTag()])
    const payload = sealed.toString('base64')
    envelope = {
      ...head,
      encrypted: true,
      crypto: { algorithm: 'AES-GCM', kdf: 'PBKDF2-SHA256', iterations, salt: salt.toString('base64'), iv: iv.toString('base64') },
      payload,
      checksum: `sha256:${sha256(payload)}`,
    }
  }
  return gzipSync(Buffer.from(JSON.stringify(envelope), 'utf8'))
}

/** A training vault file (see backupFile), sealed when a passphrase is given. */
export const vaultFile = (inner, { vaultId, passphrase }) =>
  backupFile(inner, { format: 'quorvi.trainingVault', schemaVersion: 1, vaultId, passphrase })
