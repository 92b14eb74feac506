// The live page of the built UI over real WebRTC: the coach page is "/a/<athlete>/live" served by
// build/qv-ipc-bridge (real core), "net_config" points both signalling settings, the map tiles and
// the elevation service at servers on 127.0.0.1 (no ICE servers). A second page is the phone, a
// scripted PeerJS client with a fake microphone, a third a stranger. Checked on the page: waiting
// for a room that is not open yet, then the athlete's nickname, "OUTDOOR", tiles asked at zoom 13, the elevation service asked for the
// route and the climb shown; the phone gets the coach's call with an audio track and its own call
// is answered, the stranger's is not; "roomPeerStop" ends the session with its text.
//
//   unshare -n sh -c 'ip link set lo up && node web/e2e/webrtc/live-page.mjs'
import assert from 'node:assert/strict'
import { coachSetup, launchBrowser, peerOptions, startMapServers, startPhonePages, startSignal, strangerCallState, watchPage, within } from '../webrtc-lib.mjs'

const VAULT = 'ath-live'
// 20 points about 33 m apart heading north: the 20th asks the elevation service at once.
const ROUTE = Array.from({ length: 20 }, (_, i) => [Number((46.07 + i * 0.0003).toFixed(6)), 11.12])
// Rises of 2 m between points: 19 rises of at least 1.5 m, a climb of 38 m.
const ALTITUDE = (i) => 200 + 2 * i

const signal = await startSignal()
const map = await startMapServers({ altitude: ALTITUDE })
const phonePages = await startPhonePages()
const browser = await launchBrowser()
const errors = []
let bridge = null
try {
  const setup = await coachSetup(browser, { signalPort: signal.port, map, vaultId: VAULT, displayName: 'Anna Bianchi' })
  bridge = setup.bridge
  const context = setup.context
  await context.grantPermissions(['microphone'])
  const [coach, phone, stranger] = [await context.newPage(), await context.newPage(), await context.newPage()]
  for (const [name, p] of [['coach', coach], ['phone', phone], ['stranger', stranger]]) watchPage(p, name, errors)
  await phone.goto(`${phonePages.url}/phone`)
  await stranger.goto(`${phonePages.url}/stranger`)
  await coach.goto(`${bridge.url}/#/a/${VAULT}/live`)
  await coach.waitForSelector('[data-testid="live-code"]', { timeout: 15_000 })

  await within(60_000, 'joining the room', (async () => {
    // The coach is there first: the room does not exist yet, the page waits and retries.
    await coach.fill('[data-testid="live-code"]', 'live-01')
    await coach.click('[data-testid="live-observe"]')
    await coach.waitForSelector('[data-testid="live-view"][data-phase="waiting"]', { timeout: 20_000 })
    assert.equal((await coach.innerText('[data-testid="live-note"]')).trim(), 'Waiting for the athlete to start the session…')
    // The phone opens the room; on the program's hello it says who it is, sends figures with the
    // route so far, and calls the coach with its own microphone.
    await phone.evaluate(
      ({ opts, route }) =>
        new Promise((ready, fail) => {
          window.got = []
          window.callIn = null
          window.callOut = null
          const peer = new other.Peer('qvroom-LIVE01', opts)
          peer.on('error', (e) => fail(String(e)))
          peer.on('open', ready)
          peer.on('connection', (conn) => {
            window.conn = conn
            conn.on('data', async (m) => {
              window.got.push(m)
              if (m.type !== 'roomHello') return
              conn.send({ type: 'roomHello', from: { actorId: 'phone-1', nickname: 'Giulia' } })
              const [lat, lng] = route.at(-1)
              conn.send({
                type: 'roomStats',
                payload: { kind: 'cardio', mode: 'live', elapsedSec: 600, hr: 150, speedKmh: 12, distanceM: 2000, gps: { lat, lng, newPoints: route } },
              })
              const media = await navigator.mediaDevices.getUserMedia({ audio: true })
              const out = peer.call(conn.peer, media)
              window.callOut = out
            })
          })
          peer.on('call', (call) => {
            // The coach's voice: answered without a stream of its own.
            window.callIn = { tracks: 0 }
            call.on('stream', (s) => (window.callIn.tracks = s.getAudioTracks().length))
            call.answer()
          })
        }),
      { opts: peerOptions(signal.port), route: ROUTE },
    )
    await coach.waitForSelector('[data-testid="live-view"][data-phase="live"]', { timeout: 20_000 })
    await coach.waitForFunction(() => document.querySelector('[data-testid="live-athlete"]')?.textContent.includes('Giulia'), null, {
      timeout: 15_000,
    })
    assert.equal((await coach.innerText('[data-testid="live-kind"]')).trim(), 'OUTDOOR')
    const hello = await phone.evaluate(() => window.got[0])
    assert.equal(hello.type, 'roomHello')
    assert.equal(hello.client, 'dashboard')
    assert.equal(hello.role, 'observer')
    assert.match(hello.from.actorId, /^coach-[a-z0-9]{8}$/)
  })())

  await within(30_000, 'map and elevation', (async () => {
    // The climb of the resolved route, shown as "D+ m".
    await coach.waitForFunction(() => document.querySelector('[data-testid="live-climb"]')?.textContent.trim() === '38', null, { timeout: 15_000 })
    assert.equal(map.elevation.length, 1)
    const asked = map.elevation[0]
    assert.equal(asked.path, '/v1/elevation')
    assert.equal(asked.latitude, ROUTE.map(([lat]) => lat.toFixed(6)).join(','))
    assert.equal(asked.longitude, ROUTE.map(([, lng]) => lng.toFixed(6)).join(','))
    // Tiles through the configured template, spread over its hosts, at the first zoom.
    await coach.waitForFunction(() => document.querySelectorAll('[data-testid="live-map"] img.leaflet-tile-loaded').length > 0, null, {
      timeout: 15_000,
    })
    assert.ok(map.tiles.length > 0)
    for (const t of map.tiles) assert.match(t, /^\/[abc]\/13\/\d+\/\d+\.png$/)
    // The tile under the first centre (46.07, 11.12), from the host (column + row) mod 3.
    const x = Math.floor(((11.12 + 180) / 360) * 2 ** 13)
    const phi = (46.07 * Math.PI) / 180
    const y = Math.floor(((1 - Math.asinh(Math.tan(phi)) / Math.PI) / 2) * 2 ** 13)
    assert.ok(map.tiles.includes(`/${'abc'[(x + y) % 3]}/13/${x}/${y}.png`), `tiles asked: ${map.tiles.join(' ')}`)
  })())

  await within(30_000, 'voice', (async () => {
    // The coach's microphone reaches the phone.
    await phone.waitForFunction(() => window.callIn?.tracks > 0, null, { timeout: 15_000 })
    // The phone's call is answered and its audio plays on the coach page.
    await phone.waitForFunction(() => window.callOut?.peerConnection?.signalingState === 'stable', null, { timeout: 15_000 })
    await coach.waitForFunction(() => document.querySelector('[data-testid="live-view"] audio')?.srcObject?.getAudioTracks().length > 0, null, {
      timeout: 15_000,
    })
    assert.equal((await coach.innerText('[data-testid="live-mic"]')).trim(), 'Mute')

    // A stranger knowing the coach's peer id calls in: the offer is never answered.
    const coachId = await phone.evaluate(() => window.conn.peer)
    const state = await strangerCallState(stranger, peerOptions(signal.port), coachId)
    assert.equal(state, 'have-local-offer')
    assert.equal((await coach.getAttribute('[data-testid="live-view"]', 'data-phase')), 'live')
  })())

  await within(20_000, 'end', (async () => {
    await phone.evaluate(() => window.conn.send({ type: 'roomPeerStop' }))
    await coach.waitForSelector('[data-testid="live-view"][data-phase="ended"]', { timeout: 10_000 })
    assert.equal(
      (await coach.innerText('[data-testid="live-note"]')).trim(),
      'Session ended. The full record will arrive with the next sync.',
    )
    // The coach sends nothing after the phone ended the room.
    const types = await phone.evaluate(() => window.got.map((m) => m.type))
    assert.deepEqual(types, ['roomHello'])
  })())

  assert.deepEqual(errors, [])
  console.log(
    'ok - live page over WebRTC on loopback: waiting for the room, nickname, OUTDOOR, tiles at zoom 13, elevation asked, climb 38 m; ' +
      'voice both ways, stranger unanswered; roomPeerStop ends the session',
  )
} finally {
  await browser.close()
  await bridge?.stop()
  phonePages.close()
  map.close()
  signal.close()
}
// The signalling server keeps sockets of its own open: end once the test has passed.
process.exit(0)
