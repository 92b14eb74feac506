// Writing vault files: one athlete's entries and sections in the envelope that the phone app reads,
// plain or encrypted under a passphrase, gzip-compressed.
import { getEntries, getSection, type DbHandle } from '@/db'
import { CRYPTO_PARAMS, deriveKey, encryptBytes, gzipToBlob, randomBytes } from './crypto'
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

/**
 * Lays the payload after `header`: plain, with the checksum of its compact JSON, or, with a non-empty
 * passphrase, encrypted under a fresh salt and IV with the checksum of the base64 ciphertext.
 */
export async function sealEnvelope<H extends JsonObject>(
  header: H,
  inner: JsonObject,
  passphrase?: string | null,
): Promise<H & SealedPayload> {
  const json = JSON.stringify(inner)
  if (typeof passphrase !== 'string' || passphrase === '') {
    return { ...header, encrypted: false, payload: inner, checksum: `sha256:${await sha256Hex(json)}` }
  }
  const salt = randomBytes(CRYPTO_PARAMS.saltLength)
  const iv = randomBytes(CRYPTO_PARAMS.ivLength)
  const key = await deriveKey(passphrase, salt, CRYPTO_PARAMS.iterations)
  const payload = bytesToBase64(await encryptBytes(key, utf8(json), iv))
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
}

/** The vault envelope of an inner payload, stamped now. */
export function buildEnvelope(inner: JsonObject, options: EnvelopeOptions = {}) {
  const header = {
    format: VAULT_FORMAT,
    schemaVersion: 1,
    appVersion: text(options.appVersion),
    vaultId: options.vaultId,
    exportedAt: new Date().toISOString(),
  }
  return sealEnvelope(header, inner, options.passphrase)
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
}

/** The vault file of one athlete: every entry, sorted, and the stored sections that vaults carry. */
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
  const envelope = await buildEnvelope(
    { manifest, entries, ...sections },
    {
      passphrase: options.passphrase,
      appVersion: text(options.appVersion) || VAULT_APP_VERSION,
      vaultId,
    },
  )
  return { blob: await gzipToBlob(JSON.stringify(envelope)), fileName: VAULT_FILE_NAME }
}

/** How long the object address of a download stays valid after the click. */
export const DOWNLOAD_URL_LIFETIME_MS = 10_000

/**
 * Saves a file through the web view's download: a temporary link to an object address of the blob,
 * clicked and removed. The address is released a little later, once the download has taken it.
 */
export function triggerDownload(blob: Blob, fileName: string): void {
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
}
