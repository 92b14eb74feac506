// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { readDashboardBackup } from './dashboardBackup'
import { parseVaultFile } from './parse'
import { fileOf, referenceEnvelope, referenceFile, referenceSha256, sizedFile } from './testing/reference'

const inner = {
  manifest: { entryCount: 1 },
  entries: [{ kind: 'cardio', storageKey: 'cardio-session-r1', payload: { id: 'r1', startedAt: '2025-05-01T07:00:00.000Z' } }],
  settings: { hrMax: 188 },
}
const PASS = 'correct horse'

/** The error a read fails with, as {code, message, ...}; 'ok' when it succeeds with `inner`. */
async function outcome(bytes: Uint8Array, passphrase?: string): Promise<unknown> {
  try {
    const { inner: read } = await parseVaultFile(bytes, { passphrase })
    expect(read).toEqual(inner)
    return 'ok'
  } catch (e) {
    const err = e as Record<string, unknown>
    return err.code === undefined ? { noCode: true } : { code: err.code, message: (e as Error).message }
  }
}

const encrypted = (o: Parameters<typeof referenceEnvelope>[1] = {}) =>
  referenceEnvelope(inner, { passphrase: PASS, ...o })

const rightHashUpper = (() => {
  const env = encrypted()
  return { ...env, checksum: `sha256:${referenceSha256(env.payload as string).toUpperCase()}` }
})()

describe('parseVaultFile', () => {
  const cases: Array<[string, Uint8Array, string | undefined, unknown]> = [
    ['plain, gzip', referenceFile(inner), undefined, 'ok'],
    ['plain, uncompressed JSON', referenceFile(inner, { gzip: false }), undefined, 'ok'],
    ['plain with a wrong checksum', referenceFile(inner, { patch: { checksum: `sha256:${'0'.repeat(64)}` } }), undefined, 'ok'],
    ['plain with the right hash in upper case', fileOf({ ...referenceEnvelope(inner), checksum: `sha256:${referenceSha256(JSON.stringify(inner)).toUpperCase()}` }), undefined, 'ok'],
    ['encrypted with 1000 iterations (the file’s count)', referenceFile(inner, { passphrase: PASS, iterations: 1000 }), PASS, 'ok'],
    ['encrypted, gzip-compressed plaintext', referenceFile(inner, { passphrase: PASS, gzipPlaintext: true }), PASS, 'ok'],
    ['encrypted, uncompressed file', referenceFile(inner, { passphrase: PASS, gzip: false }), PASS, 'ok'],
    ['encrypted, checksum of another form is not verified', fileOf(encrypted({ patch: { checksum: 'md5:abc' } })), PASS, 'ok'],
    ['encrypted, no checksum', fileOf(encrypted({ patch: { checksum: undefined } })), PASS, 'ok'],
    ['not JSON', fileOf('{"format":'), undefined, 'vault/malformed'],
    ['broken gzip', new Uint8Array([0x1f, 0x8b, 8, 0, 1, 2, 3, 4]), undefined, 'vault/malformed'],
    ['a JSON array', fileOf([1, 2]), undefined, 'vault/bad-schema'],
    ['format "x"', referenceFile(inner, { format: 'x' }), undefined, 'vault/bad-schema'],
    ['a backup, not a vault', referenceFile(inner, { format: 'quorvi.dashboardBackup' }), undefined, 'vault/bad-schema'],
    ['schemaVersion 2', referenceFile(inner, { schemaVersion: 2 }), undefined, 'vault/unsupported-version'],
    ['schemaVersion "1"', referenceFile(inner, { schemaVersion: '1' }), undefined, 'vault/unsupported-version'],
    ['schemaVersion missing', referenceFile(inner, { schemaVersion: undefined }), undefined, 'vault/unsupported-version'],
    ['encrypted without passphrase and without crypto', fileOf(encrypted({ patch: { crypto: undefined } })), undefined, 'vault/bad-passphrase'],
    ['encrypted with an empty passphrase', referenceFile(inner, { passphrase: PASS }), '', 'vault/bad-passphrase'],
    ['encrypted with a wrong passphrase', referenceFile(inner, { passphrase: PASS }), 'wrong', 'vault/bad-passphrase'],
    ['encrypted without crypto', fileOf(encrypted({ patch: { crypto: undefined } })), PASS, 'vault/bad-schema'],
    ['crypto names another algorithm', fileOf({ ...encrypted(), crypto: { ...(encrypted().crypto as object), algorithm: 'AES-CBC' } }), PASS, 'vault/bad-schema'],
    ['crypto names another KDF', fileOf({ ...encrypted(), crypto: { ...(encrypted().crypto as object), kdf: 'scrypt' } }), PASS, 'vault/bad-schema'],
    ['crypto iterations as text', fileOf({ ...encrypted(), crypto: { ...(encrypted().crypto as object), iterations: '1000' } }), PASS, 'vault/bad-schema'],
    ['encrypted with 1 iteration (the smallest count)', referenceFile(inner, { passphrase: PASS, iterations: 1 }), PASS, 'ok'],
    // Counts outside 1..10,000,000 are refused before any derivation (3e9 would take hours).
    ...[0, -1000, 1000.5, 10_000_001, 3_000_000_000].map(
      (n): [string, Uint8Array, string, string] => [
        `crypto iterations ${n}`,
        fileOf({ ...encrypted(), crypto: { ...(encrypted().crypto as object), iterations: n } }),
        PASS,
        'vault/bad-passphrase',
      ],
    ),
    ['crypto without iv', fileOf({ ...encrypted(), crypto: { ...(encrypted().crypto as object), iv: undefined } }), PASS, 'vault/bad-schema'],
    ['encrypted payload that is an object', fileOf(encrypted({ patch: { payload: inner } })), PASS, 'vault/malformed'],
    ['encrypted, right hash in upper-case hex', fileOf(rightHashUpper), PASS, 'vault/bad-checksum'],
    ['encrypted, checksum of other data', fileOf(encrypted({ patch: { checksum: `sha256:${referenceSha256('x')}` } })), PASS, 'vault/bad-checksum'],
    ['payload that is not base64', fileOf(encrypted({ patch: { payload: '%%%%', checksum: undefined } })), PASS, 'vault/bad-passphrase'],
    ['IV that is not base64', fileOf({ ...encrypted(), crypto: { ...(encrypted().crypto as object), iv: '%%%%' } }), PASS, 'vault/bad-passphrase'],
    ['salt that is not base64', fileOf({ ...encrypted(), crypto: { ...(encrypted().crypto as object), salt: '%%%%' } }), PASS, { noCode: true }],
    ['plain payload null', referenceFile(inner, { patch: { payload: null } }), undefined, 'vault/malformed'],
    ['plain payload text', referenceFile(inner, { patch: { payload: 'abc' } }), undefined, 'vault/malformed'],
    ['decrypted text that is not an object', referenceFile([1, 2], { passphrase: PASS }), PASS, 'vault/malformed'],
  ]
  it.each(cases)('%s', async (_name, bytes, passphrase, expected) => {
    const got = await outcome(bytes, passphrase)
    if (typeof expected === 'string' && expected !== 'ok') expect(got).toEqual({ code: expected, message: expected })
    else expect(got).toEqual(expected)
  })

  it('reports the schema version it refused', async () => {
    await expect(parseVaultFile(referenceFile(inner, { schemaVersion: 2 }))).rejects.toMatchObject({
      code: 'vault/unsupported-version',
      observedSchemaVersion: 2,
    })
  })

  it('answers the envelope as read', async () => {
    const { envelope } = await parseVaultFile(referenceFile(inner, { passphrase: PASS, vaultId: 'abc' }), { passphrase: PASS })
    expect(envelope).toMatchObject({ format: 'quorvi.trainingVault', vaultId: 'abc', encrypted: true, appVersion: 'phone-3.2' })
  })
})

describe('the largest text a file may hold', () => {
  // A vault of the largest text with its whole size in one section, and the same one byte longer;
  // the bound given to the reader in place of the page's, as the sizes cost the same at any bound.
  const maxTextBytes = 256 * 1024
  const vault = (filler: string) => referenceEnvelope({ ...inner, notes: filler })
  it.each([
    ['gzip, the largest text', maxTextBytes, true, 'ok'],
    ['gzip, one byte more', maxTextBytes + 1, true, 'vault/malformed'],
    ['uncompressed, the largest text', maxTextBytes, false, 'ok'],
    ['uncompressed, one byte more', maxTextBytes + 1, false, 'vault/malformed'],
  ])('%s', async (_name, size, gzip, want) => {
    const bytes = sizedFile(vault, size, gzip)
    const got = await parseVaultFile(bytes, { maxTextBytes }).then(
      ({ inner: read }) => (read.notes as string).length,
      (e) => e.code,
    )
    expect(got).toBe(want === 'ok' ? size - JSON.stringify(vault('')).length : want)
  })

  // An encrypted file's bound is on its decrypted text, compressed or not: the file's own text, the
  // base64 of the ciphertext, may be a third longer (files written before the plaintext was
  // compressed, and whole backups, whose plaintext is never compressed).
  it.each([
    ['a vault, compressed plaintext', true, parseVaultFile, {}],
    ['a vault, plaintext as it is', false, parseVaultFile, {}],
    ['a whole backup', false, readDashboardBackup, { format: 'quorvi.dashboardBackup', schemaVersion: 2 }],
  ] as const)('holds the decrypted text of %s to the same bound', async (_name, gzipPlaintext, reader, kind) => {
    const plain = JSON.stringify({ ...inner, notes: '' })
    const sized = (size: number) => referenceFile({ ...inner, notes: 'x'.repeat(size - plain.length) }, { passphrase: PASS, gzipPlaintext, ...kind })
    const read = (size: number) =>
      reader(sized(size), { passphrase: PASS, maxTextBytes }).then(
        ({ inner: got }) => (got.notes as string).length,
        (e) => e.code,
      )
    expect(await read(maxTextBytes)).toBe(maxTextBytes - plain.length)
    expect(await read(maxTextBytes + 1)).toBe('vault/malformed')
  })

  it('refuses a plain file whose text passes the bound even where an encrypted one’s could', async () => {
    const bytes = sizedFile(vault, Math.floor(maxTextBytes * 1.2), true)
    await expect(parseVaultFile(bytes, { maxTextBytes })).rejects.toMatchObject({ code: 'vault/malformed' })
  })
})
