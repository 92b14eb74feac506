// Reading vault files: the gzip-compressed JSON envelope, its checks and, when encrypted, the
// decryption of its payload. The whole-database backup reads its files through the same envelope
// reader with rules of its own.
import { parseBounded, parseFileText } from './boundedParse'
import { MAX_FILE_TEXT_BYTES, asBytes, decryptBytes, deriveKey, encryptedEnvelopeMax, isGzip, type FileBytes } from './crypto'
import { VAULT_ERRORS, VaultError } from './errors'
import { base64ToBytes, sha256Hex } from './hash'

export const VAULT_FORMAT = 'quorvi.trainingVault'

export type JsonObject = Record<string, unknown>

/** The `crypto` member of an encrypted envelope. */
export interface EnvelopeCrypto {
  algorithm: string
  kdf: string
  iterations: number
  salt: string
  iv: string
}

/** The outer object of a vault or backup file, as read. */
export interface Envelope extends JsonObject {
  format: string
  schemaVersion: number
  appVersion?: string
  vaultId?: string
  exportedAt?: string
  encrypted?: boolean
  crypto?: EnvelopeCrypto
  payload: unknown
  checksum?: string
}

export interface ParsedFile<I extends JsonObject = JsonObject> {
  envelope: Envelope
  inner: I
}

export interface ReadOptions {
  passphrase?: string | null
  /**
   * The largest text the file may hold, compressed or not, and an encrypted file's decrypted text
   * (its envelope may then be as long as that text in base64): `MAX_FILE_TEXT_BYTES` when missing
   * (tests give less).
   */
  maxTextBytes?: number
}

/** What differs between the readers of vault files and of whole-database backups. */
export interface EnvelopeRules {
  format: string
  /** The accepted `schemaVersion` values. */
  versions: readonly number[]
  /** Whether a plain payload's "sha256:" checksum is verified (always verified when encrypted). */
  verifyPlainChecksum: boolean
  /** Whether `crypto` must name "AES-GCM" and "PBKDF2-SHA256". */
  checkCipherNames: boolean
  /** Whether a decrypted plaintext may itself be gzip-compressed. */
  gzipPlaintext: boolean
}

export const VAULT_RULES: EnvelopeRules = Object.freeze({
  format: VAULT_FORMAT,
  versions: [1],
  verifyPlainChecksum: false,
  checkCipherNames: true,
  gzipPlaintext: true,
})

export function isJsonObject(v: unknown): v is JsonObject {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

const CHECKSUM_PREFIX = 'sha256:'

/** The largest key-derivation count a file may ask for (about 17 times what this program writes). */
export const MAX_ITERATIONS = 10_000_000

/** A "sha256:" checksum must match the hash of `text` exactly (lower-case hex); other forms pass. */
async function verifyChecksum(checksum: unknown, text: string): Promise<void> {
  if (typeof checksum !== 'string' || !checksum.startsWith(CHECKSUM_PREFIX)) return
  if (checksum.slice(CHECKSUM_PREFIX.length) !== (await sha256Hex(text))) {
    throw new VaultError(VAULT_ERRORS.BAD_CHECKSUM)
  }
}

async function decryptPayload(envelope: Envelope, passphrase: unknown, rules: EnvelopeRules, maxTextBytes: number): Promise<unknown> {
  if (typeof passphrase !== 'string' || passphrase === '') throw new VaultError(VAULT_ERRORS.BAD_PASSPHRASE)
  const c: Record<string, unknown> = isJsonObject(envelope.crypto) ? envelope.crypto : {}
  const iterations = c.iterations
  if (
    typeof c.salt !== 'string' ||
    typeof c.iv !== 'string' ||
    typeof iterations !== 'number' ||
    !Number.isFinite(iterations) ||
    (rules.checkCipherNames && (c.algorithm !== 'AES-GCM' || c.kdf !== 'PBKDF2-SHA256'))
  ) {
    throw new VaultError(VAULT_ERRORS.BAD_SCHEMA)
  }
  const payload = envelope.payload
  if (typeof payload !== 'string') throw new VaultError(VAULT_ERRORS.MALFORMED)
  await verifyChecksum(envelope.checksum, payload)
  // The file's count is used as given, so a crafted one would hold the page for hours (or make the
  // derivation itself throw): outside 1..MAX_ITERATIONS the file cannot be decrypted.
  if (!Number.isInteger(iterations) || iterations < 1 || iterations > MAX_ITERATIONS) {
    throw new VaultError(VAULT_ERRORS.BAD_PASSPHRASE)
  }
  // A salt that is not base64 fails here, with an error of its own (no vault code).
  const key = await deriveKey(passphrase, base64ToBytes(c.salt), iterations)
  let plain: Uint8Array
  try {
    plain = await decryptBytes(key, base64ToBytes(payload), base64ToBytes(c.iv))
  } catch {
    throw new VaultError(VAULT_ERRORS.BAD_PASSPHRASE)
  }
  try {
    if (rules.gzipPlaintext) return await parseFileText(plain, maxTextBytes)
    if (plain.length > maxTextBytes) throw new VaultError(VAULT_ERRORS.MALFORMED)
    return parseBounded(new TextDecoder().decode(plain))
  } catch {
    throw new VaultError(VAULT_ERRORS.MALFORMED)
  }
}

/**
 * Reads an envelope by the given rules and answers it with its inner payload, or fails with a
 * `VaultError`. The checks run in a fixed order: JSON, format, schema version, then either the
 * encrypted road (passphrase, `crypto`, payload text, checksum, key, decryption, inner JSON) or the
 * plain one (payload object, and the checksum when the rules verify it).
 */
export async function readEnvelope<I extends JsonObject = JsonObject>(
  bytes: FileBytes,
  options: ReadOptions | undefined,
  rules: EnvelopeRules,
): Promise<ParsedFile<I>> {
  const maxTextBytes = options?.maxTextBytes ?? MAX_FILE_TEXT_BYTES
  // The bound is on the text the payload holds: an encrypted file's is its decrypted text, whose
  // base64 makes the file's text longer than the bound (by a third when it is not compressed).
  const input = asBytes(bytes)
  let textBytes = isGzip(input) ? 0 : input.length
  let parsed: unknown
  try {
    parsed = await parseFileText(input, encryptedEnvelopeMax(maxTextBytes), undefined, (n) => (textBytes = n))
  } catch {
    throw new VaultError(VAULT_ERRORS.MALFORMED)
  }
  if (textBytes > maxTextBytes && !(isJsonObject(parsed) && parsed.encrypted)) throw new VaultError(VAULT_ERRORS.MALFORMED)
  if (!isJsonObject(parsed) || parsed.format !== rules.format) throw new VaultError(VAULT_ERRORS.BAD_SCHEMA)
  const envelope = parsed as Envelope
  if (!rules.versions.includes(envelope.schemaVersion)) {
    throw new VaultError(VAULT_ERRORS.UNSUPPORTED_VERSION, envelope.schemaVersion)
  }
  let inner: unknown
  if (envelope.encrypted) {
    inner = await decryptPayload(envelope, options?.passphrase, rules, maxTextBytes)
  } else {
    inner = envelope.payload
    if (!isJsonObject(inner)) throw new VaultError(VAULT_ERRORS.MALFORMED)
    if (rules.verifyPlainChecksum) await verifyChecksum(envelope.checksum, JSON.stringify(inner))
  }
  if (!isJsonObject(inner)) throw new VaultError(VAULT_ERRORS.MALFORMED)
  return { envelope, inner: inner as I }
}

/** Reads a vault file: its envelope and inner payload, or a `VaultError`. */
export function parseVaultFile<I extends JsonObject = JsonObject>(
  bytes: FileBytes,
  options?: ReadOptions,
): Promise<ParsedFile<I>> {
  return readEnvelope<I>(bytes, options, VAULT_RULES)
}
