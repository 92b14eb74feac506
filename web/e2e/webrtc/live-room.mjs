// The live room over real WebRTC in headless Chromium (fake microphone): the coach page joins with
// the web UI's room, the phone page is a scripted PeerJS client. The coach's call reaches the
// phone with an audio track; a call from a third page gets no answer; "roomPeerStop" ends it.
//
//   unshare -n sh -c 'ip link set lo up && node web/e2e/webrtc/live-room.mjs'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { PeerServer } from 'peer'
import { pageBundle } from '../bundle.mjs'
import { launchBrowser, strangerCallState } from '../webrtc-lib.mjs'

const HOST = '127.0.0.1'
const PEERJS = '@/../node_modules/peerjs/dist/bundler.mjs'
const signal = await new Promise((resolve) => {
  const s = PeerServer({ host: HOST, port: 0, path: '/' }, (server) => resolve(server))
})
const coachScript = await pageBundle(`export { createLiveRoom } from '@/athlete/live/room'\nexport { Peer } from '${PEERJS}'`, 'coach')
const peerScript = await pageBundle(`export { Peer } from '${PEERJS}'`, 'other')
const web = createServer((req, res) => {
  if (req.url.endsWith('.js')) {
    res.writeHead(200, { 'content-type': 'text/javascript' })
    res.end(req.url === '/coach.js' ? coachScript : peerScript)
    return
  }
  res.writeHead(200, { 'content-type': 'text/html' })
  res.end(`<!doctype html><script src="/${req.url === '/coach' ? 'coach' : 'other'}.js"></script>`)
})
const webPort = await new Promise((r) => web.listen(0, HOST, () => r(web.address().port)))

const browser = await launchBrowser()
const errors = []
try {
  const context = await browser.newContext()
  await context.grantPermissions(['microphone'])
  const [coach, phone, stranger] = [await context.newPage(), await context.newPage(), await context.newPage()]
  for (const p of [coach, phone, stranger]) p.on('pageerror', (e) => errors.push(String(e)))
  await coach.goto(`http://${HOST}:${webPort}/coach`)
  await phone.goto(`http://${HOST}:${webPort}/phone`)
  await stranger.goto(`http://${HOST}:${webPort}/stranger`)
  const opts = { host: HOST, port: signal.address().port, path: '/', secure: false, key: 'peerjs', config: { iceServers: [] } }

  await phone.evaluate(
    (opts) =>
      new Promise((ready) => {
        window.got = []
        window.audioTracks = null
        const peer = new other.Peer('qvroom-LIVE01', opts)
        peer.on('open', ready)
        peer.on('connection', (conn) => {
          window.conn = conn
          conn.on('data', (m) => {
            window.got.push(m)
            if (m.type === 'roomHello') {
              conn.send({ type: 'roomHello', from: { actorId: 'phone-1', nickname: 'Giulia' } })
              conn.send({ type: 'roomStats', payload: { kind: 'cardio', mode: 'live', hr: 150, gps: { lat: 46.07, lng: 11.12, newPoints: [[46.07, 11.12]] } } })
            }
          })
        })
        peer.on('call', (call) => {
          window.audioTracks = 0
          // The phone answers with no stream of its own; the coach's stream arrives.
          call.on('stream', (s) => (window.audioTracks = s.getAudioTracks().length))
          call.answer()
        })
      }),
    opts,
  )

  await coach.evaluate((opts) => {
    window.events = []
    window.room = coach.createLiveRoom({
      createPeer: () => (window.peer = new coach.Peer(opts)),
      nickname: 'Coach',
      onPhase: (p) => window.events.push(['phase', p]),
      onHello: (f) => window.events.push(['hello', f.nickname]),
      onStats: (s) => window.events.push(['stats', s.hr]),
      onMic: (m) => window.events.push(['mic', m.active, m.error]),
      onRemoteAudio: () => window.events.push(['remote']),
    })
    return window.room.connect('live01')
  }, opts)
  await coach.waitForFunction(() => window.events.some((e) => e[0] === 'stats'), null, { timeout: 15_000 })
  await phone.waitForFunction(() => window.audioTracks > 0, null, { timeout: 15_000 })
  const ev = await coach.evaluate(() => window.events)
  assert.deepEqual(ev.filter((e) => e[0] !== 'remote').slice(0, 2), [['phase', 'connecting'], ['phase', 'live']])
  assert.ok(ev.some((e) => e[0] === 'hello' && e[1] === 'Giulia'))
  assert.ok(ev.some((e) => e[0] === 'mic' && e[1] === true))
  const hello = (await phone.evaluate(() => window.got))[0]
  assert.equal(hello.type, 'roomHello')
  assert.equal(hello.role, 'observer')

  // A third page calling the coach: the offer is never answered (an answered call would bring no
  // stream either, the coach answering without one).
  const coachId = await coach.evaluate(() => window.peer.id)
  assert.equal(await strangerCallState(stranger, opts, coachId), 'have-local-offer')

  await phone.evaluate(() => window.conn.send({ type: 'roomPeerStop' }))
  await coach.waitForFunction(() => window.events.some((e) => e[0] === 'phase' && e[1] === 'ended'), null, { timeout: 10_000 })
  assert.deepEqual(errors, [])
  console.log('ok - live room over WebRTC on loopback: hello, figures, coach audio at the phone, stranger unanswered, stop ends')
} finally {
  await browser.close()
  web.close()
  signal.close()
}
// The signalling server keeps sockets of its own open: end once the test has passed.
process.exit(0)
