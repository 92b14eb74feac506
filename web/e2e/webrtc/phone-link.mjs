// The phone link over real WebRTC in headless Chromium: two pages from 127.0.0.1, a `peer`
// signalling server on 127.0.0.1, no ICE servers. The coach page runs the receiver of the web UI;
// the phone page is a scripted PeerJS client that sends a 2 MiB vault in chunks.
//
// Run it in a network namespace with only loopback up, so no candidate or packet leaves the host:
//   unshare -n sh -c 'ip link set lo up && node web/e2e/webrtc/phone-link.mjs'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { launchBrowser, peerOptions, startSignal, startSyncPages } from '../webrtc-lib.mjs'

const signal = await startSignal()
const pages = await startSyncPages()
const browser = await launchBrowser()
const failures = []
try {
  const context = await browser.newContext()
  const coach = await context.newPage()
  const phone = await context.newPage()
  for (const p of [coach, phone]) p.on('pageerror', (e) => failures.push(String(e)))
  await coach.goto(`${pages.url}/coach`)
  await phone.goto(`${pages.url}/phone`)
  const peerOpts = peerOptions(signal.port)

  async function transfer(bytes, code) {
    const hash = createHash('sha256').update(bytes).digest('hex')
    // The phone opens its session and answers the program's hello.
    await phone.evaluate(
      ({ opts, code, data, hash }) =>
        new Promise((ready) => {
          const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0))
          window.acks = []
          const peer = new phone.Peer('qvsync-' + code, opts)
          peer.on('open', ready)
          peer.on('connection', (conn) => {
            conn.on('data', (m) => {
              if (m.type === 'syncHello') {
                conn.send({ type: 'syncMode', mode: 'send' })
                conn.send({ type: 'syncMeta', totalBytes: bytes.length, sha256: hash, chunkCount: Math.ceil(bytes.length / 262144) })
                let seq = 0
                for (let at = 0; at < bytes.length; at += 262144) conn.send({ type: 'syncChunk', seq: seq++, data: bytes.slice(at, at + 262144) })
                conn.send({ type: 'syncEnd' })
              } else window.acks.push(m)
            })
          })
        }),
      { opts: peerOpts, code, data: bytes.toString('base64'), hash },
    )
    return coach.evaluate(
      async ({ opts, code }) => {
        const r = coach.createSyncReceiver({
          appVersion: '1.0.3',
          createPeer: () => new coach.Peer(opts),
        })
        const got = await r.connect(code)
        const digest = await crypto.subtle.digest('SHA-256', got.bytes)
        return { length: got.bytes.length, hash: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') }
      },
      { opts: peerOpts, code },
    )
  }

  const vault = randomBytes(2 * 1024 * 1024)
  const got = await transfer(vault, 'AB3K7Q')
  assert.deepEqual(got, { length: vault.length, hash: createHash('sha256').update(vault).digest('hex') })
  await phone.waitForFunction(() => window.acks.length > 0, null, { timeout: 10_000 })
  assert.deepEqual(await phone.evaluate(() => window.acks), [{ type: 'syncAck', ok: true }])

  // A code nobody opened: both settings tried (here the same server), then PEER_UNAVAILABLE.
  const missing = await coach.evaluate(async (opts) => {
    const r = coach.createSyncReceiver({ createPeer: () => new coach.Peer(opts), legacyFallback: true })
    return r.connect('NOSUCH1').then(
      () => 'resolved',
      (e) => e.code,
    )
  }, peerOpts)
  assert.equal(missing, 'PEER_UNAVAILABLE')
  assert.deepEqual(failures, [])
  console.log('ok - phone link over WebRTC on loopback: 2 MiB received, acknowledged; unknown code PEER_UNAVAILABLE')
} finally {
  await browser.close()
  pages.close()
  signal.close()
}
// The signalling server keeps sockets of its own open: end once the test has passed.
process.exit(0)
