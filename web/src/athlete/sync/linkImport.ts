// Importing the bytes of a phone transfer into the athlete whose page started it.
import { getAthlete, getDb } from '@/db'
import { APP_VERSION } from '@/services/version'
import { applyAthleteImport, previewAthleteImport, VAULT_ERRORS } from '@/vault'
import { SYNC_ERRORS } from './receiver'

/** The version sent in "syncHello". */
export const LINK_APP_VERSION = APP_VERSION

/** Catalogue key of a transfer failure. */
export function syncErrorKey(code: unknown): string {
  switch (code) {
    case SYNC_ERRORS.PEER_UNAVAILABLE:
      return 'athleteSync.err.peerUnavailable'
    case SYNC_ERRORS.CHECKSUM:
      return 'athleteSync.err.checksum'
    case SYNC_ERRORS.TOO_LARGE:
      return 'athleteSync.err.tooLarge'
    case SYNC_ERRORS.TIMEOUT:
      return 'athleteSync.err.timeout'
    case SYNC_ERRORS.PROTOCOL:
    case SYNC_ERRORS.BAD_PROTO:
      return 'athleteSync.err.protocol'
    case SYNC_ERRORS.NO_VAULT:
      return 'athleteSync.err.noVault'
    default:
      return 'athleteSync.err.disconnected'
  }
}

/** Catalogue key of an import failure. */
export function importErrorKey(e: unknown): string {
  const code = typeof e === 'object' && e !== null ? (e as { code?: unknown }).code : undefined
  return code === VAULT_ERRORS.BAD_PASSPHRASE ? 'athleteSync.err.badPassphrase' : 'athleteSync.err.importFailed'
}

/**
 * Previews and applies a received vault into `vaultId`. Only a vault the passphrase decrypted is
 * taken: the phone always encrypts, and the passphrase is what proves the bytes come from it.
 * Answers the number of entries written.
 */
export async function importLinkTransfer(
  bytes: Uint8Array,
  passphrase: string,
  vaultId: string,
  displayName: string | undefined,
  fileName: 'sync' | 'sync-qr',
): Promise<number> {
  const db = await getDb()
  const preview = await previewAthleteImport(db, bytes, { passphrase, targetVaultId: vaultId })
  if (preview.envelope.encrypted !== true) throw new Error('link transfer not encrypted')
  const stored = await getAthlete(db, vaultId)
  const name = stored?.displayName || displayName || undefined
  const res = await applyAthleteImport(db, { ...preview, displayName: name, fileName })
  return res.written
}
