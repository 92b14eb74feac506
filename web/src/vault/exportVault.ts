// Writing vault files: one athlete's entries and sections in the envelope that the phone app reads,
// plain or encrypted under a passphrase, gzip-compressed.
import { getEntries, getSection, type DbHandle } from '@/db'
import { CRYPTO_PARAMS, FILE_MEDIA_TYPE, MAX_FILE_TEXT_BYTES, deriveKey, encryptBytes, encryptedEnvelopeMax, gzipBytes, randomBytes } from './crypto'
import { VaultTooLarge } from './errors'
import { savedDownload, windowSavesDownloads } from '@/services/downloadNotices'
import { bytesToBase64, sha256Hex, utf8 } from './hash'
import { compareEntries, type NormalizedEntry } from './imports'
import { VAULT_FORMAT, type EnvelopeCrypto, type JsonObject } from './parse'

/** The sections an export writes, in this order. */
export const VAULT_SECTIONS: readonly string[] = Object.freeze([
  'gamificationState',
  'trainingProfile',
  'activePlanStrength',
  'activePlanCardio',
  'treadmillStride',
  'weightLog',
  'formCheckSessions',
  'hrv',
  'vbtAnalyses',
  'settings',
  'workouts',
  'plannedRoutes',
  'radios',
  'schedules',
  'cardioProgramsCustom',
  'coachChatThread',
  'coachSettings',
  'circumferencesLog',
  'recoveryTestLog',
])

export const VAULT_FILE_NAME = 'quorvi-training-vault.qvbackup'
export const VAULT_APP_VERSION = 'qv-bravon'

/** The tail of every envelope this program writes, after its header. */
export interface SealedPayload {
  encrypted: boolean
  crypto?: EnvelopeCrypto
  payload: unknown
  checksum: string
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '')

export interface SealOptions {
  /** Gzip the plaintext before encrypting it, for a reader that takes a compressed plaintext. */
  compressPlaintext?: boolean
  /** The largest decrypted text a reader takes: a larger one is refused with `VaultTooLarge`. */
  maxTextBytes?: number
}

/** The compact JSON of `value`; a text too long to build at all is `VaultTooLarge`. */
function compactJson(value: unknown, maxTextBytes: number): string {
  try {
    return JSON.stringify(value)
  } catch (e) {
    if (e instanceof RangeError) throw new VaultTooLarge(null, maxTextBytes)
    throw e
  }
}

/**
 * Lays the payload after `header`: plain, with the checksum of its compact JSON, or, with a non-empty
 * passphrase, encrypted under a fresh salt and IV with the checksum of the base64 ciphertext.
 */
export async function sealEnvelope<H extends JsonObject>(
  header: H,
  inner: JsonObject,
  passphrase?: string | null,
  seal: SealOptions = {},
): Promise<H & SealedPayload> {
  const max = seal.maxTextBytes ?? Infinity
  const json = compactJson(inner, max)
  if (typeof passphrase !== 'string' || passphrase === '') {
    return { ...header, encrypted: false, payload: inner, checksum: `sha256:${await sha256Hex(json)}` }
  }
  const plain = utf8(json)
  if (plain.length > max) throw new VaultTooLarge(plain.length, max)
  const salt = randomBytes(CRYPTO_PARAMS.saltLength)
  const iv = randomBytes(CRYPTO_PARAMS.ivLength)
  const key = await deriveKey(passphrase, salt, CRYPTO_PARAMS.iterations)
  const payload = bytesToBase64(await encryptBytes(key, seal.compressPlaintext ? await gzipBytes(plain) : plain, iv))
  return {
    ...header,
    encrypted: true,
    crypto: {
      algorithm: CRYPTO_PARAMS.algorithm,
      kdf: CRYPTO_PARAMS.kdf,
      iterations: CRYPTO_PARAMS.iterations,
      salt: bytesToBase64(salt),
      iv: bytesToBase64(iv),
    },
    payload,
    checksum: `sha256:${await sha256Hex(payload)}`,
  }
}

export interface EnvelopeOptions {
  passphrase?: string | null
  appVersion?: string | null
  vaultId?: string
  /** The largest decrypted text the reader takes (`MAX_FILE_TEXT_BYTES` unless a test gives less). */
  maxTextBytes?: number
}

/**
 * The vault envelope of an inner payload, stamped now. An encrypted one holds the gzip of the inner
 * JSON (the vault reader takes a compressed plaintext), so its base64 is not a third larger than
 * the text the reader has to read back, but a fraction of it.
 */
export function buildEnvelope(inner: JsonObject, options: EnvelopeOptions = {}) {
  const header = {
    format: VAULT_FORMAT,
    schemaVersion: 1,
    appVersion: text(options.appVersion),
    vaultId: options.vaultId,
    exportedAt: new Date().toISOString(),
  }
  return sealEnvelope(header, inner, options.passphrase, {
    compressPlaintext: true,
    maxTextBytes: options.maxTextBytes ?? MAX_FILE_TEXT_BYTES,
  })
}

export interface VaultManifest {
  entryCount: number
  cardioCount: number
  strengthCount: number
  startedAtMin: string | null
  startedAtMax: string | null
}

export interface BuiltFile {
  blob: Blob
  fileName: string
}

export interface VaultFileOptions {
  passphrase?: string | null
  appVersion?: string | null
  /** The largest text the reader takes (`MAX_FILE_TEXT_BYTES` unless a test gives less). */
  maxTextBytes?: number
}

/**
 * The vault file of one athlete: every entry, sorted, and the stored sections that vaults carry.
 * A file the page could not read back (its text, or an encrypted file's decrypted text, above
 * `maxTextBytes`) is refused with `VaultTooLarge` before anything is written.
 */
export async function buildVaultFile(db: DbHandle, vaultId: string, options: VaultFileOptions = {}): Promise<BuiltFile> {
  const entries = (await getEntries<NormalizedEntry>(db, vaultId)).sort(compareEntries)
  const sections: JsonObject = {}
  for (const name of VAULT_SECTIONS) {
    const value = await getSection(db, vaultId, name)
    if (value !== null && value !== undefined) sections[name] = value
  }
  const strengthCount = entries.filter((e) => e.kind === 'strength').length
  const manifest: VaultManifest = {
    entryCount: entries.length,
    cardioCount: entries.length - strengthCount,
    strengthCount,
    startedAtMin: entries.length ? (entries[0].startedAt ?? null) : null,
    startedAtMax: entries.length ? (entries[entries.length - 1].startedAt ?? null) : null,
  }
  const max = options.maxTextBytes ?? MAX_FILE_TEXT_BYTES
  const envelope = await buildEnvelope(
    { manifest, entries, ...sections },
    {
      passphrase: options.passphrase,
      appVersion: text(options.appVersion) || VAULT_APP_VERSION,
      vaultId,
      maxTextBytes: max,
    },
  )
  const bytes = utf8(compactJson(envelope, max))
  if (bytes.length > (envelope.encrypted ? encryptedEnvelopeMax(max) : max)) throw new VaultTooLarge(bytes.length, max)
  return { blob: new Blob([(await gzipBytes(bytes)) as BlobPart], { type: FILE_MEDIA_TYPE }), fileName: VAULT_FILE_NAME }
}

/** How long the object address of a download stays valid after the click. */
export const DOWNLOAD_URL_LIFETIME_MS = 10_000

/**
 * Saves a file through the web view's download: a temporary link to an object address of the blob,
 * clicked and removed. The address is released a little later, once the download has taken it.
 * In the desktop window the promise resolves once the window has saved the file and rejects with a
 * DownloadError saying why it did not; in any other host (a browser, which shows its own
 * downloads, or a test driver) at once, as nothing there answers.
 */
export function triggerDownload(blob: Blob, fileName: string): Promise<void> {
  const url = URL.createObjectURL(blob)
  const link = document.createElement('a')
  link.href = url
  link.download = fileName
  link.rel = 'noopener'
  link.style.display = 'none'
  document.body.appendChild(link)
  try {
    link.click()
  } finally {
    link.remove()
    setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME_MS)
  }
  return windowSavesDownloads() ? savedDownload(fileName) : Promise.resolve()
}
