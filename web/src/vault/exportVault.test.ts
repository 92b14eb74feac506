import { afterEach, describe, expect, it, vi } from 'vitest'
import { putEntries, putSection, type DbHandle } from '@/db'
import { buildEnvelope, buildVaultFile, triggerDownload, VAULT_SECTIONS } from './exportVault'
import { normalizeEntry } from './imports'
import { parseVaultFile } from './parse'
import { VAULT_TOO_LARGE } from './errors'
import { BACKENDS, blobBytes, resetBackendGlobals } from './testing/backends'
import { envelopeOf, referenceDecrypt, referenceSha256 } from './testing/reference'

/** Key derivation at 600000 iterations is slow on a loaded machine. */
const SLOW = { timeout: 30_000 }

afterEach(resetBackendGlobals)

const PASS = 'pass phrase è'

async function seed(db: DbHandle) {
  const e = async (kind: string, id: string, startedAt?: string) =>
    (await normalizeEntry(kind, '', startedAt ? { id, startedAt } : { id }))!
  await putEntries(db, 'v1', [
    await e('cardio', 'b', '2025-01-02T00:00:00.000Z'),
    await e('strength', 'B', '2025-01-02T00:00:00.000Z'),
    await e('cardio', 'a', '2025-01-02T00:00:00.000Z'),
    await e('strength', 'z', '2025-01-01T00:00:00.000Z'),
    await e('cardio', 'n'),
  ])
  await putEntries(db, 'v2', [await e('cardio', 'other', '2025-01-01T00:00:00.000Z')])
  await putSection(db, 'v1', 'settings', { hrMax: 190 })
  await putSection(db, 'v1', 'weightLog', [{ at: '2025-01-01', kg: 70 }])
  await putSection(db, 'v1', 'hrv', null)
  await putSection(db, 'v1', 'notAVaultSection', 1)
}

describe.each(BACKENDS)('buildVaultFile on $name', (backend) => {
  it('writes a plain vault: sorted entries, manifest, listed sections, checksum of the compact payload', async () => {
    const db = await backend.open()
    await seed(db)
    const { blob, fileName } = await buildVaultFile(db, 'v1')
    expect(fileName).toBe('quorvi-training-vault.qvbackup')
    const { text, envelope } = envelopeOf(await blobBytes(blob))
    expect(Object.keys(envelope)).toEqual(['format', 'schemaVersion', 'appVersion', 'vaultId', 'exportedAt', 'encrypted', 'payload', 'checksum'])
    expect(envelope).toMatchObject({ format: 'quorvi.trainingVault', schemaVersion: 1, appVersion: 'qv-bravon', vaultId: 'v1', encrypted: false })
    expect(envelope.exportedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/)
    const payload = envelope.payload as { manifest: unknown; entries: Array<{ id: string }> }
    // The compact payload text stands in the file as it was hashed.
    expect(text).toContain(JSON.stringify(payload))
    expect(envelope.checksum).toBe(`sha256:${referenceSha256(JSON.stringify(payload))}`)
    expect(Object.keys(payload)).toEqual(['manifest', 'entries', 'weightLog', 'settings'])
    // startedAt as text (missing first); ties in locale order, where "b" comes before "B".
    expect(payload.entries.map((e) => e.id)).toEqual(['n', 'z', 'a', 'b', 'B'])
    expect(payload.manifest).toEqual({
      entryCount: 5,
      cardioCount: 3,
      strengthCount: 2,
      startedAtMin: null,
      startedAtMax: '2025-01-02T00:00:00.000Z',
    })
  })

  it('writes an encrypted vault that a reference implementation opens with 600000 iterations', SLOW, async () => {
    const db = await backend.open()
    await seed(db)
    const first = envelopeOf(await blobBytes((await buildVaultFile(db, 'v1', { passphrase: PASS, appVersion: 'x-1' })).blob)).envelope
    const second = envelopeOf(await blobBytes((await buildVaultFile(db, 'v1', { passphrase: PASS })).blob)).envelope
    expect(Object.keys(first)).toEqual(['format', 'schemaVersion', 'appVersion', 'vaultId', 'exportedAt', 'encrypted', 'crypto', 'payload', 'checksum'])
    expect(first.appVersion).toBe('x-1')
    const c = first.crypto as Record<string, string>
    expect(Object.keys(c)).toEqual(['algorithm', 'kdf', 'iterations', 'salt', 'iv'])
    expect(c).toMatchObject({ algorithm: 'AES-GCM', kdf: 'PBKDF2-SHA256', iterations: 600000 })
    expect(Buffer.from(c.salt, 'base64').length).toBe(16)
    expect(Buffer.from(c.iv, 'base64').length).toBe(12)
    expect(first.checksum).toBe(`sha256:${referenceSha256(first.payload as string)}`)
    const plain = referenceDecrypt(first, PASS)
    expect(JSON.parse(plain).manifest.entryCount).toBe(5)

    const c2 = second.crypto as Record<string, string>
    expect(c2.salt).not.toBe(c.salt)
    expect(c2.iv).not.toBe(c.iv)
    expect(second.payload).not.toBe(first.payload)
    expect(referenceDecrypt(second, PASS)).toBe(plain)
    const reread = await Promise.all(
      [first, second].map(async (env) => (await parseVaultFile(Buffer.from(JSON.stringify(env)), { passphrase: PASS })).inner),
    )
    expect(reread[0]).toEqual(JSON.parse(plain))
    expect(reread[1]).toEqual(reread[0])
  })

  it('an athlete without entries has an empty manifest', async () => {
    const db = await backend.open()
    await seed(db)
    const { envelope } = envelopeOf(await blobBytes((await buildVaultFile(db, 'nobody')).blob))
    expect(envelope.payload).toEqual({
      manifest: { entryCount: 0, cardioCount: 0, strengthCount: 0, startedAtMin: null, startedAtMax: null },
      entries: [],
    })
  })
})

describe('files at the bound of the reader', () => {
  // The bound given to writer and reader in place of the page's 128 MiB, as the sizes cost the
  // same at any bound.
  const maxTextBytes = 256 * 1024
  const FILLED = 'coachChatThread'
  /** The athlete "v1" with a section sized so that `measure` of its export is `bytes` long. */
  async function sized(bytes: number, measure: (text: string, payload: string) => number) {
    const db = await BACKENDS[0].open()
    await seed(db)
    await putSection(db, 'v1', FILLED, '')
    const { text, envelope } = envelopeOf(await blobBytes((await buildVaultFile(db, 'v1')).blob))
    await putSection(db, 'v1', FILLED, 'x'.repeat(bytes - measure(text, JSON.stringify(envelope.payload))))
    return db
  }
  const innerText = (_text: string, payload: string) => payload.length
  const fileText = (text: string) => text.length
  it.each([
    // An encrypted file's bound is on its decrypted text: the base64 of the ciphertext of that much
    // text (a third longer) stood in the file and was refused on reading.
    ['encrypted, the largest decrypted text', PASS, innerText, maxTextBytes, 'ok'],
    ['encrypted, one byte more', PASS, innerText, maxTextBytes + 1, VAULT_TOO_LARGE],
    ['plain, the largest file text', undefined, fileText, maxTextBytes, 'ok'],
    ['plain, one byte more', undefined, fileText, maxTextBytes + 1, VAULT_TOO_LARGE],
  ])('%s', SLOW, async (_name, passphrase, measure, bytes, want) => {
    const db = await sized(bytes, measure)
    const built = await buildVaultFile(db, 'v1', { passphrase, maxTextBytes }).catch((e) => e)
    if (want !== 'ok') {
      expect(built).toMatchObject({ code: want, textBytes: bytes, maxTextBytes })
      return
    }
    const file = await blobBytes(built.blob)
    const { text, envelope } = envelopeOf(file)
    if (passphrase) {
      // Compressed before encryption: the file's text is a fraction of what it carries.
      expect(text.length).toBeLessThan(maxTextBytes / 10)
      expect(JSON.stringify(JSON.parse(referenceDecrypt(envelope, passphrase))).length).toBe(bytes)
    } else expect(text.length).toBe(bytes)
    const { inner } = await parseVaultFile(file, { passphrase, maxTextBytes })
    expect(JSON.stringify(inner).length).toBe(passphrase ? bytes : JSON.stringify(envelope.payload).length)
    expect((inner[FILLED] as string).length).toBeGreaterThan(maxTextBytes * 0.9)
  })
})

describe('buildEnvelope', () => {
  it('writes the given version or the empty text, and no crypto when the passphrase is empty', async () => {
    const env = await buildEnvelope({ a: 1 }, { passphrase: '', vaultId: 'v' })
    expect(env).toMatchObject({ appVersion: '', vaultId: 'v', encrypted: false, payload: { a: 1 } })
    expect('crypto' in env).toBe(false)
    expect(VAULT_SECTIONS).toHaveLength(19)
  })
})

describe('triggerDownload', () => {
  it('clicks a temporary link named after the file and releases the address afterwards', () => {
    vi.useFakeTimers()
    try {
      const create = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:qv/1')
      const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
      const clicked: Array<{ href: string; download: string; inPage: boolean }> = []
      const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
        clicked.push({ href: this.href, download: this.download, inPage: document.body.contains(this) })
      })
      const blob = new Blob(['x'])
      triggerDownload(blob, 'quorvi-dashboard-2025-01-31.qvbackup')
      expect(create).toHaveBeenCalledWith(blob)
      expect(clicked).toEqual([{ href: 'blob:qv/1', download: 'quorvi-dashboard-2025-01-31.qvbackup', inPage: true }])
      expect(document.querySelectorAll('a')).toHaveLength(0)
      vi.runAllTimers()
      expect(revoke).toHaveBeenCalledWith('blob:qv/1')
      click.mockRestore()
    } finally {
      vi.useRealTimers()
      vi.restoreAllMocks()
    }
  })
})
