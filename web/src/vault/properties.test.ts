// @vitest-environment node
// Properties of the vault and backup readers over generated files: whatever bytes or JSON a file
// holds, a reader answers a vault error or a valid result, never another kind of failure; and what
// the writer builds reads back as it was. Generated key-derivation counts stay small (the reader
// derives with the file's count as given), and most round trips are plain: each encrypted one
// derives 600000 times.
import { fc, test } from '@fast-check/vitest'
import { gunzipSync } from 'node:zlib'
import { describe, expect } from 'vitest'
import { gzipToBlob } from './crypto'
import { DASHBOARD_FORMAT, peekBackup, readDashboardBackup } from './dashboardBackup'
import { isVaultError } from './errors'
import { buildEnvelope, sealEnvelope } from './exportVault'
import { VAULT_FORMAT, parseVaultFile, type JsonObject } from './parse'
import { fileOf } from './testing/reference'

const blobBytes = async (b: Blob) => new Uint8Array(await b.arrayBuffer())

/** Whether `v` is text that the standard base64 decoder takes. */
function isBase64(v: unknown): boolean {
  if (typeof v !== 'string') return false
  try {
    atob(v)
    return true
  } catch {
    return false
  }
}

/** The envelope's salt, when the file is a JSON object (gzip-compressed or not) that has one. */
function saltOf(bytes: Uint8Array): unknown {
  try {
    const text = (bytes[0] === 0x1f && bytes[1] === 0x8b ? gunzipSync(bytes) : Buffer.from(bytes)).toString('utf8')
    return (JSON.parse(text) as { crypto?: { salt?: unknown } } | null)?.crypto?.salt
  } catch {
    return undefined
  }
}

/**
 * A read of `bytes` ends in a result or a vault error. The one failure without a vault code is the
 * documented one: a salt that is not base64 fails the key derivation.
 */
async function expectVaultOutcome(read: Promise<unknown>, bytes: Uint8Array) {
  try {
    const r = (await read) as { envelope: unknown; inner: unknown }
    expect(typeof r.inner === 'object' && r.inner !== null && !Array.isArray(r.inner)).toBe(true)
  } catch (e) {
    if (isVaultError(e)) return
    const salt = saltOf(bytes)
    expect({ error: String(e), saltIsBase64: isBase64(salt) }).toEqual({ error: 'Error: base64 non valido', saltIsBase64: false })
  }
}

async function expectPeek(bytes: Uint8Array) {
  const peek = await peekBackup(bytes)
  if (peek !== null) {
    expect(Object.keys(peek)).toEqual(['format', 'encrypted', 'schemaVersion', 'exportedAt'])
    expect(typeof peek.format).toBe('string')
    expect(typeof peek.encrypted).toBe('boolean')
  }
}

const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64')

/** Mostly the right value, sometimes a wrong kind or nothing (undefined members are not written). */
const likely = <T>(right: fc.Arbitrary<T>) =>
  fc.oneof({ arbitrary: right, weight: 12 }, { arbitrary: fc.jsonValue(), weight: 1 }, { arbitrary: fc.constant(undefined), weight: 1 })
const mostly = <T, U>(usual: fc.Arbitrary<T>, other: fc.Arbitrary<U>): fc.Arbitrary<T | U> =>
  fc.oneof({ arbitrary: usual, weight: 3 }, { arbitrary: other, weight: 1 })

/** Envelopes near the real ones, so that the deep checks are reached, not only the first. */
const envelopeArb = fc.record({
  format: likely(fc.constantFrom(VAULT_FORMAT, DASHBOARD_FORMAT)),
  schemaVersion: likely(fc.constantFrom(1, 2)),
  encrypted: likely(mostly(fc.constant(true), fc.constant(false))),
  crypto: likely(
    fc.record({
      algorithm: likely(fc.constant('AES-GCM')),
      kdf: likely(fc.constant('PBKDF2-SHA256')),
      iterations: likely(
        fc.oneof(
          fc.integer({ min: 1, max: 2000 }),
          fc.constantFrom(0, -1, 0.5, 1e7 + 1, 2 ** 32, 1e300, Number.MAX_SAFE_INTEGER),
        ),
      ),
      salt: likely(mostly(fc.uint8Array({ maxLength: 24 }).map(b64), fc.string())),
      iv: likely(mostly(fc.uint8Array({ maxLength: 16 }).map(b64), fc.string())),
    }),
  ),
  payload: likely(mostly(fc.uint8Array({ maxLength: 64 }).map(b64), fc.dictionary(fc.string(), fc.jsonValue()))),
  // A "sha256:" checksum that is not the payload's stops the read before the key is derived.
  checksum: likely(mostly(fc.constant('md5:0'), fc.constant('sha256:'))),
})

const passphraseArb = mostly(fc.string({ minLength: 1 }), fc.constantFrom(undefined, ''))

describe('vault and backup readers on any input', () => {
  test.prop([fc.uint8Array({ maxLength: 256 }), passphraseArb])('any bytes', async (bytes, passphrase) => {
    await expectVaultOutcome(parseVaultFile(bytes, { passphrase }), bytes)
    await expectVaultOutcome(readDashboardBackup(bytes, { passphrase }), bytes)
    await expectPeek(bytes)
  })

  test.prop([fc.jsonValue(), fc.boolean(), passphraseArb])('any JSON value', async (value, gzip, passphrase) => {
    const bytes = fileOf(value, gzip)
    await expectVaultOutcome(parseVaultFile(bytes, { passphrase }), bytes)
    await expectVaultOutcome(readDashboardBackup(bytes, { passphrase }), bytes)
    await expectPeek(bytes)
  })

  test.prop([envelopeArb, fc.boolean(), passphraseArb], { numRuns: 500 })(
    'envelopes near the real ones',
    async (envelope, gzip, passphrase) => {
      const bytes = fileOf(envelope, gzip)
      await expectVaultOutcome(parseVaultFile(bytes, { passphrase }), bytes)
      await expectVaultOutcome(readDashboardBackup(bytes, { passphrase }), bytes)
      await expectPeek(bytes)
    },
  )
})

/** Inner objects as JSON would carry them (what JSON text makes of them is what a reader sees). */
const innerArb = fc
  .dictionary(fc.string(), fc.jsonValue({ maxDepth: 4 }), { maxKeys: 6 })
  .map((o) => JSON.parse(JSON.stringify(o)) as JsonObject)

describe('what the writers build reads back as built', () => {
  test.prop([innerArb, fc.option(fc.string(), { nil: undefined })])('a plain vault', async (inner, vaultId) => {
    const bytes = await blobBytes(await gzipToBlob(JSON.stringify(await buildEnvelope(inner, { vaultId }))))
    const { envelope, inner: read } = await parseVaultFile(bytes)
    expect(read).toEqual(inner)
    expect(envelope.encrypted).toBe(false)
  })

  test.prop([innerArb])('a plain backup', async (inner) => {
    const header = { format: DASHBOARD_FORMAT, schemaVersion: 2, appVersion: '', exportedAt: '2025-01-31T23:30:00.000Z' }
    const bytes = await blobBytes(await gzipToBlob(JSON.stringify(await sealEnvelope(header, inner))))
    expect((await readDashboardBackup(bytes)).inner).toEqual(inner)
    expect(await peekBackup(bytes)).toEqual({ format: DASHBOARD_FORMAT, encrypted: false, schemaVersion: 2, exportedAt: header.exportedAt })
  })

  test.prop([innerArb, fc.string({ minLength: 1, maxLength: 12 })], { numRuns: 2 })(
    'an encrypted vault and backup',
    async (inner, passphrase) => {
      const vault = await blobBytes(await gzipToBlob(JSON.stringify(await buildEnvelope(inner, { passphrase }))))
      expect((await parseVaultFile(vault, { passphrase })).inner).toEqual(inner)
      const header = { format: DASHBOARD_FORMAT, schemaVersion: 2, appVersion: '', exportedAt: '2025-01-31T23:30:00.000Z' }
      const backup = await blobBytes(await gzipToBlob(JSON.stringify(await sealEnvelope(header, inner, passphrase))))
      expect((await readDashboardBackup(backup, { passphrase })).inner).toEqual(inner)
    },
    120_000,
  )
})
