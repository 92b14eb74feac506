// The "Receive via sync" dialog of the built UI over real WebRTC: the coach page is the athlete
// settings page served by build/qv-ipc-bridge (real core, empty database), "net_config" points both
// signalling settings at a `peer` server on 127.0.0.1 with no ICE servers; a second page is the
// phone, a scripted PeerJS client. An encrypted vault of about 2 MiB lands (a wrong passphrase
// first, then the right one without a new transfer) and the phone gets "syncAck"; a code without a
// session is tried on both signalling settings and then named as such; a plain vault sent the
// same way is refused with "Import failed. Please try again." and writes nothing.
//
//   unshare -n sh -c 'ip link set lo up && node web/e2e/webrtc/sync-dialog.mjs'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { readFileSync } from 'node:fs'
import {
  coachSetup,
  invoke,
  launchBrowser,
  peerOptions,
  startMapServers,
  startPhonePages,
  startSignal,
  vaultFile,
  watchPage,
  within,
} from '../webrtc-lib.mjs'

/** The version the dashboard announces: the one the web package carries. */
const VERSION = JSON.parse(readFileSync(new URL('../../package.json', import.meta.url), 'utf8')).version

const VAULT = 'ath-sync'
const PASSPHRASE = 'horse battery staple'

/** Three cardio sessions with enough recorded samples to make a file of over 2 MiB. */
function sessions(prefix) {
  return {
    entries: [1, 2, 3].map((n) => ({
      kind: 'cardio',
      storageKey: `cardio-session-${prefix}${n}`,
      payload: {
        id: `${prefix}${n}`,
        startedAt: `2025-05-0${n}T07:00:00.000Z`,
        endedAt: `2025-05-0${n}T08:00:00.000Z`,
        // Incompressible, like a long recorded track.
        samples: randomBytes(560 * 1024).toString('base64'),
      },
    })),
  }
}

const signal = await startSignal()
const map = await startMapServers()
const phonePages = await startPhonePages()
const browser = await launchBrowser()
const errors = []
let bridge = null
try {
  const setup = await coachSetup(browser, { signalPort: signal.port, map, vaultId: VAULT, displayName: 'Anna Bianchi' })
  bridge = setup.bridge
  const coach = await setup.context.newPage()
  const phone = await setup.context.newPage()
  watchPage(coach, 'coach', errors)
  watchPage(phone, 'phone', errors)
  await phone.goto(`${phonePages.url}/phone`)
  await coach.goto(`${bridge.url}/#/a/${VAULT}/settings`)
  await coach.waitForSelector('[data-testid="sync-open"]', { timeout: 15_000 })

  /** The phone opens its session under `code` and sends `file` once the program says hello. */
  const phoneSession = (code, file) =>
    phone.evaluate(
      ({ opts, code, data }) =>
        new Promise((ready, fail) => {
          const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0))
          crypto.subtle.digest('SHA-256', bytes).then((d) => {
            const hash = [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, '0')).join('')
            window.got = []
            window.peer?.destroy()
            const peer = new other.Peer('qvsync-' + code, opts)
            window.peer = peer
            peer.on('error', (e) => fail(String(e)))
            peer.on('open', ready)
            peer.on('connection', (conn) => {
              conn.on('data', (m) => {
                window.got.push(m)
                if (m.type !== 'syncHello') return
                conn.send({ type: 'syncMode', mode: 'send' })
                conn.send({ type: 'syncMeta', totalBytes: bytes.length, sha256: hash, chunkCount: Math.ceil(bytes.length / 262144), entryCount: 3 })
                let seq = 0
                for (let at = 0; at < bytes.length; at += 262144) conn.send({ type: 'syncChunk', seq: seq++, data: bytes.slice(at, at + 262144) })
                conn.send({ type: 'syncEnd' })
              })
            })
          }, fail)
        }),
      { opts: peerOptions(signal.port), code, data: file.toString('base64') },
    )

  /** Opens the dialog, types the code as a person might, and waits for the passphrase step. */
  async function receive(typed) {
    await coach.click('[data-testid="sync-open"]')
    await coach.waitForSelector('[data-testid="sync-modal"][data-step="code"]', { timeout: 60_000 })
    await coach.fill('[data-testid="sync-code"]', typed)
    await coach.click('[data-testid="sync-connect"]')
    await coach.waitForSelector('[data-testid="sync-modal"][data-step="passphrase"]', { timeout: 30_000 })
  }
  const phoneGot = () => phone.evaluate(() => window.got.map((m) => m.type + (m.type === 'syncAck' ? ':' + m.ok : '')))
  const entriesOf = async () =>
    (await invoke(bridge, 'db_get_all', { store: 'entries' })).map((e) => e.key).filter((k) => k.startsWith(`${VAULT}::`)).sort()

  await within(90_000, 'encrypted vault', (async () => {
    const sent = sessions('e')
    const file = vaultFile(sent, { vaultId: 'phone-vault', passphrase: PASSPHRASE })
    assert.ok(file.length > 2 * 1024 * 1024, `the vault is ${file.length} bytes`)
    await phoneSession('AB3K7Q', file)
    await receive('ab-3k 7q')
    // Acknowledged once the bytes were whole and intact, before any passphrase.
    await phone.waitForFunction(() => window.got.some((m) => m.type === 'syncAck'), null, { timeout: 10_000 })
    assert.deepEqual(await phoneGot(), ['syncHello', 'syncAck:true'])
    const hello = await phone.evaluate(() => window.got[0])
    assert.deepEqual(hello, { type: 'syncHello', proto: 1, client: 'dashboard', appVersion: VERSION })

    await coach.fill('[data-testid="sync-passphrase"]', 'wrong horse')
    await coach.click('[data-testid="sync-decrypt"]')
    await coach.waitForSelector('[data-testid="sync-message"]:has-text("Wrong passphrase. Try again.")', { timeout: 15_000 })
    assert.equal(await coach.getAttribute('[data-testid="sync-modal"]', 'data-step'), 'passphrase')
    assert.deepEqual(await entriesOf(), [])

    await coach.fill('[data-testid="sync-passphrase"]', PASSPHRASE)
    await coach.click('[data-testid="sync-decrypt"]')
    await coach.waitForSelector('text=3 sessions saved.', { timeout: 20_000 })
    await coach.waitForSelector('[data-testid="sync-modal"]', { state: 'detached' })
    assert.deepEqual(await entriesOf(), [`${VAULT}::cardio::e1`, `${VAULT}::cardio::e2`, `${VAULT}::cardio::e3`])
    // Nothing more went to the phone than hello and the acknowledgement.
    assert.deepEqual(await phoneGot(), ['syncHello', 'syncAck:true'])
    const stored = await invoke(bridge, 'db_get', { store: 'entries', key: `${VAULT}::cardio::e2` })
    // The session's recorded samples arrived whole through the chunks.
    assert.equal(stored.entry.payload.samples, sent.entries[1].payload.samples)
  })())

  await within(30_000, 'unknown code', (async () => {
    // No session behind the code: our signalling setting, then the other one (both on loopback
    // here), then the dialog says so.
    const before = signal.peers.length
    await coach.click('[data-testid="sync-open"]')
    await coach.fill('[data-testid="sync-code"]', 'NOSUCH')
    await coach.click('[data-testid="sync-connect"]')
    await coach.waitForSelector('[data-testid="sync-message"]:has-text("No session found with this code.")', { timeout: 20_000 })
    assert.equal(await coach.getAttribute('[data-testid="sync-modal"]', 'data-step'), 'code')
    assert.equal(signal.peers.length - before, 2, `peers: ${signal.peers.slice(before).join(' ')}`)
    await coach.keyboard.press('Escape')
    await coach.waitForSelector('[data-testid="sync-modal"]', { state: 'detached' })
  })())

  await within(60_000, 'plain vault', (async () => {
    const importsBefore = await invoke(bridge, 'db_get_all', { store: 'imports' })
    const entriesBefore = await entriesOf()
    await phoneSession('PLAIN2', vaultFile(sessions('p'), { vaultId: 'phone-vault' }))
    await receive('plain2')
    await coach.fill('[data-testid="sync-passphrase"]', PASSPHRASE)
    await coach.click('[data-testid="sync-decrypt"]')
    await coach.waitForSelector('[data-testid="sync-message"]:has-text("Import failed. Please try again.")', { timeout: 15_000 })
    assert.equal(await coach.getAttribute('[data-testid="sync-modal"]', 'data-step'), 'passphrase')
    assert.deepEqual(await entriesOf(), entriesBefore)
    assert.deepEqual(await invoke(bridge, 'db_get_all', { store: 'imports' }), importsBefore)
    await coach.keyboard.press('Escape')
    await coach.waitForSelector('[data-testid="sync-modal"]', { state: 'detached' })
  })())

  // Nothing went to the tile or elevation servers from this page.
  assert.deepEqual([map.tiles, map.elevation], [[], []])
  assert.deepEqual(errors, [])
  console.log('ok - sync dialog over WebRTC on loopback: encrypted 2 MiB vault imported after a wrong passphrase, phone acknowledged; unknown code on both settings; plain vault refused, nothing written')
} finally {
  await browser.close()
  await bridge?.stop()
  phonePages.close()
  map.close()
  signal.close()
}
// The signalling server keeps sockets of its own open: end once the test has passed.
process.exit(0)
