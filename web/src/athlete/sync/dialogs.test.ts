import 'fake-indexeddb/auto'
import { createHash } from 'node:crypto'
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { getDb, listAthletes, upsertAthlete } from '@/db'
import { i18n } from '@/i18n'
import { useToast } from '@/services/toast'
import { replaceStores } from '@/vault'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import { referenceFile } from '@/vault/testing/reference'
import SyncQrLink from './SyncQrLink.vue'
import SyncReceiveModal from './SyncReceiveModal.vue'
import { fakePeers, type FakeConn } from './testing'

const { toasts } = useToast()
const sha = (b: Uint8Array) => createHash('sha256').update(b).digest('hex')
const vault = (o: Parameters<typeof referenceFile>[1] = {}) =>
  referenceFile(
    {
      entries: [1, 2, 3].map((i) => ({ kind: 'cardio', storageKey: `cardio-session-r${i}`, payload: { id: `r${i}`, startedAt: `2025-05-0${i}T07:00:00.000Z` } })),
    },
    { vaultId: 'v-phone', ...o },
  )

/** The phone's side of a transfer of `bytes` in chunks. */
function send(conn: FakeConn, bytes: Uint8Array, stopAfter = Infinity) {
  conn.emit('open')
  conn.deliver({ type: 'syncMode', mode: 'send' })
  conn.deliver({ type: 'syncMeta', totalBytes: bytes.length, sha256: sha(bytes), chunkCount: 1 })
  let seq = 0
  for (let at = 0; at < bytes.length && at < stopAfter; at += 262_144) conn.deliver({ type: 'syncChunk', seq: seq++, data: bytes.slice(at, at + 262_144) })
  if (stopAfter >= bytes.length) conn.deliver({ type: 'syncEnd' })
}
const settle = async () => {
  for (let i = 0; i < 10; i++) await flushPromises()
}
const until = (fn: () => unknown, want: unknown) => vi.waitFor(() => expect(fn()).toEqual(want), { timeout: 8000, interval: 20 })

beforeEach(async () => {
  i18n.global.locale.value = 'en'
  toasts.value = []
  await BACKENDS[0].open()
  await replaceStores(await getDb(), {})
  await upsertAthlete(await getDb(), 'a1', { displayName: 'Anna' })
})
afterEach(() => {
  resetBackendGlobals()
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('SyncReceiveModal', { timeout: 20_000 }, () => {
  it('without WebRTC keeps a visible close button, takes focus and closes on Escape', async () => {
    const opener = document.body.appendChild(document.createElement('button'))
    opener.focus()
    const w = mount(SyncReceiveModal, { props: { open: false, vaultId: 'a1' }, global: { plugins: [i18n] }, attachTo: document.body })
    await w.setProps({ open: true })
    await flushPromises()
    expect(w.find('[data-testid=no-webrtc]').exists()).toBe(true)
    const close = w.get('[data-testid=sync-close]')
    expect([close.text(), close.attributes('aria-label'), close.attributes('disabled')]).toEqual(['✕', 'Close', undefined])
    expect(document.activeElement).toBe(close.element)
    await close.trigger('click')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toEqual([[], []])
    await w.setProps({ open: false })
    expect(document.activeElement).toBe(opener)
    w.unmount()
  })

  async function open() {
    const f = fakePeers()
    const w = mount(SyncReceiveModal, { props: { open: false, vaultId: 'a1', displayName: 'Anna', createPeer: f.create }, global: { plugins: [i18n] } })
    await w.setProps({ open: true })
    await w.get('[data-testid=sync-code]').setValue('ab-3k 7q')
    await w.get('form').trigger('submit')
    await settle()
    f.peers[0].emit('open')
    return { w, f, conn: f.peers[0].lastConn }
  }

  it('shows progress in MB; Cancel aborts and returns to the code without a message', async () => {
    const { w, f, conn } = await open()
    expect(conn.peerId).toBe('qvsync-AB3K7Q')
    conn.emit('open')
    conn.deliver({ type: 'syncMode', mode: 'send' })
    conn.deliver({ type: 'syncMeta', totalBytes: 10 * 1048576, sha256: 'x' })
    for (let i = 0; i < 20; i++) conn.deliver({ type: 'syncChunk', seq: i, data: new Uint8Array(262_144) })
    await settle()
    expect(w.get('[data-testid=sync-sizes]').text()).toBe('5.0 / 10.0 MB (50%)')
    expect(w.get('[data-testid=sync-caption]').text()).toBe('Transferring…')
    w.get('[data-testid=sync-cancel]').trigger('click')
    await settle()
    expect(w.attributes('data-step')).toBe('code')
    expect(w.find('[data-testid=sync-message]').exists()).toBe(false)

    await w.get('[data-testid=sync-code]').setValue('AB3K7Q')
    await w.get('form').trigger('submit')
    await settle()
    expect(conn.sent.at(-1)).toEqual({ type: 'syncError', code: 'ABORTED' })
    expect(f.peers).toHaveLength(2)
  })

  it('wrong passphrase keeps the bytes; the right one imports into this athlete', async () => {
    const { w, conn } = await open()
    send(conn, vault({ passphrase: 'right' }))
    await until(() => w.attributes('data-step'), 'passphrase')
    await w.get('[data-testid=sync-passphrase]').setValue('wrong')
    await w.get('form').trigger('submit')
    await until(() => w.find('[data-testid=sync-message]').exists() && w.get('[data-testid=sync-message]').text(), 'Wrong passphrase. Try again.')
    expect(w.attributes('data-step')).toBe('passphrase')
    await w.get('[data-testid=sync-passphrase]').setValue('right')
    await w.get('form').trigger('submit')
    await until(() => toasts.value.at(-1)?.message, '3 sessions saved.')
    expect(w.emitted('imported')).toEqual([[3]])
    expect(w.emitted('close')).toHaveLength(1)
    expect((await listAthletes(await getDb())).map((a) => [a.vaultId, a.displayName])).toEqual([['a1', 'Anna']])
  })

  it('a plain vault over the link is refused before any write', async () => {
    const { w, conn } = await open()
    send(conn, vault())
    await until(() => w.attributes('data-step'), 'passphrase')
    await w.get('[data-testid=sync-passphrase]').setValue('anything')
    await w.get('form').trigger('submit')
    await until(() => w.find('[data-testid=sync-message]').exists() && w.get('[data-testid=sync-message]').text(), 'Import failed. Please try again.')
    const db = await getDb()
    expect(await db.getAll('entries')).toEqual([])
    expect(await db.getAll('imports')).toEqual([])
  })

  it('a phone asking to receive shows the noVault text', async () => {
    const { w, conn } = await open()
    conn.emit('open')
    conn.deliver({ type: 'syncMode', mode: 'receive' })
    await settle()
    expect(w.attributes('data-step')).toBe('code')
    expect(w.get('[data-testid=sync-message]').text()).toBe('The session is asking to receive data: the dashboard can only receive, not send.')
    expect(conn.sent.at(-1)).toEqual({ type: 'syncError', code: 'NO_VAULT' })
  })
})

describe('SyncQrLink', () => {
  it('shows five codes, one a minute, then gives up; a phone saying hello stops the refresh', async () => {
    vi.useFakeTimers()
    const f = fakePeers()
    const w = mount(SyncQrLink, { props: { vaultId: 'a1', createPeer: f.create }, global: { plugins: [i18n] } })
    await vi.advanceTimersByTimeAsync(10)
    const codes = () => f.peers.flatMap((p) => p.conns.map((c) => c.peerId))
    for (const p of f.peers) p.emit('open')
    for (let minute = 1; minute <= 4; minute++) {
      await vi.advanceTimersByTimeAsync(60_000)
      f.peers.at(-1)!.emit('open')
    }
    expect(codes()).toHaveLength(5)
    expect(new Set(codes()).size).toBe(5)
    for (const c of codes()) expect(c).toMatch(/^qvsync-[A-Z2-9]{6}$/)
    expect(f.peers.slice(0, 4).every((p) => p.destroyed)).toBe(true)
    await vi.advanceTimersByTimeAsync(60_000)
    expect(w.get('[data-testid=sync-qr-expired]').text()).toBe('No link in time. Regenerate the QR.')
    expect(f.peers.every((p) => p.destroyed)).toBe(true)

    await w.get('[data-testid=sync-qr-regenerate]').trigger('click')
    await vi.advanceTimersByTimeAsync(10)
    const peer = f.peers.at(-1)!
    peer.emit('open')
    peer.lastConn.emit('open')
    await vi.advanceTimersByTimeAsync(0)
    expect(w.attributes('data-state')).toBe('connected')
    const before = f.peers.length
    await vi.advanceTimersByTimeAsync(240_000)
    expect(f.peers.length).toBe(before)
    w.unmount()
  })
})
