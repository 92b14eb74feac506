// Vault files as another writer would make them, from the file format alone, with Node's own
// crypto and zlib (nothing of this folder's code): what the phone app sends. And the reverse: a
// file of ours opened the same way.
import { createCipheriv, createDecipheriv, createHash, pbkdf2Sync, randomBytes } from 'node:crypto'
import { gunzipSync, gzipSync } from 'node:zlib'

export interface ReferenceOptions {
  passphrase?: string
  iterations?: number
  /** Gzip the whole file (default true). */
  gzip?: boolean
  /** Gzip the plaintext before encrypting it. */
  gzipPlaintext?: boolean
  format?: string
  schemaVersion?: unknown
  vaultId?: string
  /** Changes to the envelope, laid over it last (undefined values delete). */
  patch?: Record<string, unknown>
}

const sha256 = (data: string | Buffer) => createHash('sha256').update(data).digest('hex')

export function referenceEnvelope(inner: unknown, o: ReferenceOptions = {}): Record<string, unknown> {
  const head = {
    format: o.format ?? 'quorvi.trainingVault',
    schemaVersion: 'schemaVersion' in o ? o.schemaVersion : 1,
    appVersion: 'phone-3.2',
    vaultId: o.vaultId ?? 'vault-ref',
    exportedAt: '2025-05-02T08:00:00.000Z',
  }
  let env: Record<string, unknown>
  if (o.passphrase === undefined) {
    env = { ...head, encrypted: false, payload: inner, checksum: `sha256:${sha256(JSON.stringify(inner))}` }
  } else {
    const iterations = o.iterations ?? 1000
    const salt = randomBytes(16)
    const iv = randomBytes(12)
    const key = pbkdf2Sync(Buffer.from(o.passphrase, 'utf8'), salt, iterations, 32, 'sha256')
    let plain = Buffer.from(JSON.stringify(inner), 'utf8')
    if (o.gzipPlaintext) plain = gzipSync(plain)
    const cipher = createCipheriv('aes-256-gcm', key, iv)
    const sealed = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()])
    const payload = sealed.toString('base64')
    env = {
      ...head,
      encrypted: true,
      crypto: { algorithm: 'AES-GCM', kdf: 'PBKDF2-SHA256', iterations, salt: salt.toString('base64'), iv: iv.toString('base64') },
      payload,
      checksum: `sha256:${sha256(payload)}`,
    }
  }
  for (const [k, v] of Object.entries(o.patch ?? {})) {
    if (v === undefined) delete env[k]
    else env[k] = v
  }
  return env
}

export function fileOf(envelope: unknown, gzip = true): Uint8Array {
  const text = Buffer.from(typeof envelope === 'string' ? envelope : JSON.stringify(envelope), 'utf8')
  return new Uint8Array(gzip ? gzipSync(text) : text)
}

export function referenceFile(inner: unknown, o: ReferenceOptions = {}): Uint8Array {
  return fileOf(referenceEnvelope(inner, o), o.gzip ?? true)
}

/** The envelope text of a gzip file, and the envelope. */
export function envelopeOf(bytes: Uint8Array): { text: string; envelope: Record<string, unknown> } {
  const text = gunzipSync(bytes).toString('utf8')
  return { text, envelope: JSON.parse(text) }
}

/**
 * Decrypts one of our encrypted files with the writer's fixed parameters (PBKDF2-SHA256 with 600000
 * iterations, AES-256-GCM with the tag at the end), not with the count the file states, and
 * gunzips a compressed plaintext, as any reader of the format does.
 */
export function referenceDecrypt(envelope: Record<string, unknown>, passphrase: string): string {
  const c = envelope.crypto as { salt: string; iv: string }
  const key = pbkdf2Sync(Buffer.from(passphrase, 'utf8'), Buffer.from(c.salt, 'base64'), 600000, 32, 'sha256')
  const sealed = Buffer.from(envelope.payload as string, 'base64')
  const decipher = createDecipheriv('aes-256-gcm', key, Buffer.from(c.iv, 'base64'))
  decipher.setAuthTag(sealed.subarray(sealed.length - 16))
  const plain = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()])
  return (plain[0] === 0x1f && plain[1] === 0x8b ? gunzipSync(plain) : plain).toString('utf8')
}

export const referenceSha256 = sha256

/**
 * A file whose JSON text is exactly `textBytes` long: the envelope `make` returns for a filler text
 * of "x" characters sized to reach the length (the envelope must be plain ASCII around it).
 */
export function sizedFile(make: (filler: string) => unknown, textBytes: number, gzip = true): Uint8Array {
  const base = JSON.stringify(make('')).length
  return fileOf(JSON.stringify(make('x'.repeat(textBytes - base))), gzip)
}
