// Compression and encryption of vault and backup files: gzip through the platform's compression
// streams, PBKDF2-SHA256 key derivation and AES-GCM through Web Crypto.
import { VAULT_ERRORS, VaultError } from './errors'
import { bytesToBase64, utf8 } from './hash'

export const CRYPTO_PARAMS = Object.freeze({
  algorithm: 'AES-GCM',
  kdf: 'PBKDF2-SHA256',
  iterations: 600000,
  saltLength: 16,
  ivLength: 12,
  keyLength: 256,
} as const)

export const FILE_MEDIA_TYPE = 'application/octet-stream'

/** What file readers take: the bytes of a file, as a view or as a buffer. */
export type FileBytes = Uint8Array | ArrayBuffer

export function asBytes(bytes: FileBytes): Uint8Array {
  return ArrayBuffer.isView(bytes)
    ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength)
    : new Uint8Array(bytes)
}

/**
 * The largest text a vault or backup file may hold, after decompression: far above any real
 * athlete's history, and low enough that reading, parsing and storing it keep the page alive.
 * For an encrypted file it bounds the decrypted text (`encryptedEnvelopeMax` bounds the file's).
 */
export const MAX_FILE_TEXT_BYTES = 128 * 1024 * 1024

/** Room for an encrypted envelope's members beside its payload. */
const ENVELOPE_ROOM = 64 * 1024

/**
 * The largest text of an encrypted file whose decrypted text may hold `maxText` bytes: the base64
 * of that much ciphertext with its 16-byte tag, and the envelope's other members.
 */
export function encryptedEnvelopeMax(maxText = MAX_FILE_TEXT_BYTES): number {
  return 4 * Math.ceil((maxText + 16) / 3) + ENVELOPE_ROOM
}

/** Input is fed in slices this large, so one write never inflates more than about 16 MiB at once. */
const SLICE = 16 * 1024

/**
 * What `stream` gives for `bytes`, piece by piece as it comes. Leaving the loop early cancels the
 * stream; a broken stream fails at the reading.
 */
export async function* streamPieces(bytes: Uint8Array, stream: CompressionStream | DecompressionStream): AsyncGenerator<Uint8Array> {
  const writer = stream.writable.getWriter()
  const feed = async () => {
    for (let at = 0; at < bytes.length; at += SLICE) {
      await writer.ready
      await writer.write(bytes.subarray(at, at + SLICE) as BufferSource)
    }
    await writer.close()
  }
  // A broken stream fails the writes as well; the reader reports it.
  feed().catch(() => undefined)
  const reader = stream.readable.getReader()
  let whole = false
  try {
    for (;;) {
      const { done, value } = await reader.read()
      if (done) {
        whole = true
        return
      }
      yield value
    }
  } finally {
    if (!whole) await reader.cancel().catch(() => undefined)
  }
}

/** Bytes in one array. */
function joined(chunks: Uint8Array[], size: number): Uint8Array {
  const out = new Uint8Array(size)
  let at = 0
  for (const chunk of chunks) {
    out.set(chunk, at)
    at += chunk.length
  }
  return out
}

/**
 * The output of a compression stream over `bytes`. The input goes in slice by slice, each written
 * when the output side has been read, so a stream whose output passes `maxOut` bytes is cancelled
 * within one slice's output of the bound and fails with "vault/malformed".
 */
async function through(bytes: Uint8Array, stream: CompressionStream | DecompressionStream, maxOut = Infinity): Promise<Uint8Array> {
  const chunks: Uint8Array[] = []
  let size = 0
  for await (const value of streamPieces(bytes, stream)) {
    size += value.length
    if (size > maxOut) throw new VaultError(VAULT_ERRORS.MALFORMED)
    chunks.push(value)
  }
  return joined(chunks, size)
}

export function gzipBytes(bytes: Uint8Array): Promise<Uint8Array> {
  return through(bytes, new CompressionStream('gzip'))
}

/** The inflated bytes; more than `maxOut` of them fail with "vault/malformed". */
export function gunzipBytes(bytes: Uint8Array, maxOut = MAX_FILE_TEXT_BYTES): Promise<Uint8Array> {
  return through(bytes, new DecompressionStream('gzip'), maxOut)
}

/**
 * The first `n` inflated bytes of a gzip member (all of them when it holds fewer); the rest is not
 * inflated. Bad data met before then fails.
 */
export async function gunzipHead(bytes: Uint8Array, n: number): Promise<Uint8Array> {
  const chunks: Uint8Array[] = []
  let size = 0
  for await (const value of streamPieces(bytes, new DecompressionStream('gzip'))) {
    chunks.push(value)
    size += value.length
    if (size >= n) break
  }
  return joined(chunks, size).subarray(0, Math.min(n, size))
}

export function isGzip(bytes: Uint8Array): boolean {
  return bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b
}

/**
 * The text of a file: gunzipped first when it starts with the gzip magic, then decoded as UTF-8.
 * A text of more than `maxText` bytes (`MAX_FILE_TEXT_BYTES` unless a test gives less), compressed
 * or not, fails with "vault/malformed".
 */
export async function readMaybeGzip(input: FileBytes, maxText = MAX_FILE_TEXT_BYTES): Promise<string> {
  const bytes = asBytes(input)
  const plain = isGzip(bytes) ? await gunzipBytes(bytes, maxText) : bytes
  if (plain.length > maxText) throw new VaultError(VAULT_ERRORS.MALFORMED)
  return new TextDecoder().decode(plain)
}

/** A file holding the gzip of the UTF-8 text. */
export async function gzipToBlob(text: string): Promise<Blob> {
  return new Blob([(await gzipBytes(utf8(text))) as BlobPart], { type: FILE_MEDIA_TYPE })
}

const keys = new Map<string, Promise<CryptoKey>>()

/**
 * The AES-256-GCM key of a passphrase, derived by PBKDF2-SHA256 over its UTF-8 bytes. An iteration
 * count that is not a finite number means 600000. Keys are not extractable and are kept for the life
 * of the page per (iterations, salt, passphrase), so a retried import derives once.
 */
export function deriveKey(passphrase: string, salt: Uint8Array, iterations?: number): Promise<CryptoKey> {
  const count = typeof iterations === 'number' && Number.isFinite(iterations) ? iterations : CRYPTO_PARAMS.iterations
  const cacheKey = `${count}:${bytesToBase64(salt)}:${passphrase}`
  const cached = keys.get(cacheKey)
  if (cached) return cached
  const subtle = globalThis.crypto.subtle
  const derived = subtle
    .importKey('raw', utf8(passphrase) as BufferSource, 'PBKDF2', false, ['deriveKey'])
    .then((material) =>
      subtle.deriveKey(
        { name: 'PBKDF2', hash: 'SHA-256', salt: salt as BufferSource, iterations: count },
        material,
        { name: 'AES-GCM', length: CRYPTO_PARAMS.keyLength },
        false,
        ['encrypt', 'decrypt'],
      ),
    )
  keys.set(cacheKey, derived)
  // A failed derivation is not kept: the next call tries again.
  derived.catch(() => {
    if (keys.get(cacheKey) === derived) keys.delete(cacheKey)
  })
  return derived
}

/** AES-GCM ciphertext with the 128-bit tag appended; no additional data. */
export async function encryptBytes(key: CryptoKey, bytes: Uint8Array, iv: Uint8Array): Promise<Uint8Array> {
  const out = await globalThis.crypto.subtle.encrypt(
    { name: 'AES-GCM', iv: iv as BufferSource, tagLength: 128 },
    key,
    bytes as BufferSource,
  )
  return new Uint8Array(out)
}

/** The plaintext of AES-GCM ciphertext; rejects on a wrong key or altered data. */
export async function decryptBytes(key: CryptoKey, bytes: Uint8Array, iv: Uint8Array): Promise<Uint8Array> {
  const out = await globalThis.crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: iv as BufferSource, tagLength: 128 },
    key,
    bytes as BufferSource,
  )
  return new Uint8Array(out)
}

/** Bytes from the platform's cryptographic generator. */
export function randomBytes(length: number): Uint8Array {
  return globalThis.crypto.getRandomValues(new Uint8Array(length))
}
