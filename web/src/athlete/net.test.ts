// @vitest-environment node
import 'fake-indexeddb/auto'
import { gunzipSync } from 'node:zlib'
import { afterEach, describe, expect, it } from 'vitest'
import { putMeta } from '@/db'
import { buildDashboardBackup, readDashboardBackup } from '@/vault'
import { BACKENDS, blobBytes, resetBackendGlobals } from '@/vault/testing/backends'
import {
  DEFAULT_NET_CONFIG,
  loadNetConfig,
  mergeNetConfig,
  NET_CONFIG_KEY,
  peerOptions,
  SHIPPED_TURN_CREDENTIAL,
  tileUrl,
} from './net'

afterEach(resetBackendGlobals)

describe('outside hosts', () => {
  it('without a stored record: our signalling server and the four ICE servers in order', async () => {
    const db = await BACKENDS[0].open()
    const opts = peerOptions(await loadNetConfig(db), false)
    expect(opts).toMatchObject({ host: 'signal.quorvi.app', port: 443, secure: true, path: '/peerjs/', key: 'peerjs' })
    const ice = opts.config.iceServers
    expect(ice.map((s) => s.urls)).toEqual([
      'stun:stun.l.google.com:19302',
      'stun:stun1.l.google.com:19302',
      'stun:stun.cloudflare.com:3478',
      [
        'turn:relay.quorvi.app:3478',
        'turn:relay.quorvi.app:3478?transport=tcp',
        'turns:relay.quorvi.app:5349',
        'turns:relay.quorvi.app:5349?transport=tcp',
      ],
    ])
    expect(ice[3]).toMatchObject({ username: 'relayusr', credential: SHIPPED_TURN_CREDENTIAL })
    expect(peerOptions(await loadNetConfig(db), true)).toMatchObject({ host: '0.peerjs.com', path: '/' })
  })

  it('a stored record is laid over the defaults by key; unusable values keep the default', () => {
    const c = mergeNetConfig({
      signal: { host: '127.0.0.1', port: 9000, secure: false },
      legacySignal: 'nonsense',
      iceServers: [],
      tileUrl: 'http://127.0.0.1:8080/{z}/{x}/{y}.png?h={s}',
      tileHosts: [1, 2],
      elevationBase: 'http://127.0.0.1:8081/',
    })
    expect(c.signal).toEqual({ host: '127.0.0.1', port: 9000, secure: false, path: '/peerjs/', key: 'peerjs' })
    expect(c.legacySignal).toEqual(DEFAULT_NET_CONFIG.legacySignal)
    expect(c.iceServers).toEqual([])
    expect(c.elevationBase).toBe('http://127.0.0.1:8081')
    expect(c.phoneAppUrl).toBe(DEFAULT_NET_CONFIG.phoneAppUrl)
    expect([tileUrl(c, 13, 4, 5), tileUrl(c, 13, 4, 6), tileUrl(c, 13, 4, 7)]).toEqual([
      'http://127.0.0.1:8080/13/4/5.png?h=a',
      'http://127.0.0.1:8080/13/4/6.png?h=b',
      'http://127.0.0.1:8080/13/4/7.png?h=c',
    ])
  })
})

describe('relay credential in whole backups', () => {
  const stored = {
    iceServers: [
      { urls: 'turn:relay.gym.example:3478', username: 'gym', credential: 'gym-secret' },
      { urls: 'turn:relay.quorvi.app:3478', username: 'relayusr', credential: SHIPPED_TURN_CREDENTIAL },
    ],
  }

  it('a plain backup drops a credential the gym set and keeps the shipped one; an encrypted one keeps both', async () => {
    const db = await BACKENDS[0].open()
    await putMeta(db, NET_CONFIG_KEY, stored)
    const plain = await blobBytes((await buildDashboardBackup(db)).blob)
    const text = gunzipSync(plain).toString('utf8')
    expect(text).not.toContain('gym-secret')
    expect(text).toContain(SHIPPED_TURN_CREDENTIAL)
    const metaOf = (inner: { stores: { meta: unknown[] } }) =>
      (inner.stores.meta as Array<{ key: string; value: typeof stored }>).find((r) => r.key === NET_CONFIG_KEY)!.value
    const plainInner = (await readDashboardBackup(plain)).inner
    expect(metaOf(plainInner).iceServers.map((s) => s.credential)).toEqual(['', SHIPPED_TURN_CREDENTIAL])
    // The stored record itself is untouched.
    expect((await loadNetConfig(db)).iceServers[0].credential).toBe('gym-secret')

    const sealed = await blobBytes((await buildDashboardBackup(db, { passphrase: 'pw' })).blob)
    const sealedInner = (await readDashboardBackup(sealed, { passphrase: 'pw' })).inner
    expect(metaOf(sealedInner).iceServers.map((s) => s.credential)).toEqual(['gym-secret', SHIPPED_TURN_CREDENTIAL])
  }, 60_000)
})
