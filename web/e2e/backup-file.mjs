// Backup files as the phone writes them, made from the file format alone (Node's crypto and zlib),
// for the import tests.
import { createCipheriv, createHash, pbkdf2Sync, randomBytes } from 'node:crypto'
import { gzipSync } from 'node:zlib'

const sha256 = (data) => createHash('sha256').update(data).digest('hex')

/**
 * A backup file: the envelope gzipped, the payload sealed with AES-256-GCM (PBKDF2-SHA256, few
 * iterations to keep the tests quick) when a passphrase is given.
 */
export function backupFile(inner, { format, schemaVersion, passphrase, vaultId }) {
  const head = { format, schemaVersion, appVersion: 'phone-3.2', vaultId, exportedAt: '2025-05-02T08:00:00.000Z' }
  let envelope
  if (passphrase === undefined) {
    envelope = { ...head, encrypted: false, payload: inner, checksum: `sha256:${sha256(JSON.stringify(inner))}` }
  } else {
    const iterations = 1000
    const salt = randomBytes(16)
    const iv = randomBytes(12)
    const key = pbkdf2Sync(Buffer.from(passphrase, 'utf8'), salt, iterations, 32, 'sha256')
    const cipher = createCipheriv('aes-256-gcm', key, iv)
    const sealed = Buffer.concat([cipher.update(JSON.stringify(inner), 'utf8'), cipher.final(), cipher.getAuthTag()])
    const payload = sealed.toString('base64')
    envelope = {
      ...head,
      encrypted: true,
      crypto: { algorithm: 'AES-GCM', kdf: 'PBKDF2-SHA256', iterations, salt: salt.toString('base64'), iv: iv.toString('base64') },
      payload,
      checksum: `sha256:${sha256(payload)}`,
    }
  }
  return gzipSync(Buffer.from(JSON.stringify(envelope), 'utf8'))
}
