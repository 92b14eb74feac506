// Importing one FIT file into an athlete: decode, build the entry, merge it with the stored
// entries like a vault import (the same file twice adds nothing), then write and log.
import { getEntries, putEntries, type DbHandle, type Key } from '@/db'
import { mergeEntries, recordImport, type MergeSummary, type NormalizedEntry } from '@/vault/imports'
import { decodeFit, type FitActivity } from './decode'
import { fitToEntry } from './entry'

export { FIT_ERRORS, FitError, decodeFit, type FitActivity } from './decode'
export { fitToEntry } from './entry'

export interface FitPreview {
  vaultId: string
  decoded: FitActivity
  entry: NormalizedEntry
  merged: NormalizedEntry[]
  summary: MergeSummary
}

export async function previewFitImport(db: DbHandle, bytes: Uint8Array | ArrayBuffer, vaultId: string): Promise<FitPreview> {
  const decoded = decodeFit(bytes)
  const entry = await fitToEntry(decoded)
  const local = await getEntries<NormalizedEntry>(db, vaultId)
  const { merged, summary } = mergeEntries(local, [entry])
  return { vaultId, decoded, entry, merged, summary }
}

export interface FitApplyInput {
  vaultId: string
  entry: NormalizedEntry
  merged: NormalizedEntry[]
  fileName: string
  summary: MergeSummary
}

/** Writes the merged entries in one batch, then adds the import's log record. */
export async function applyFitImport(db: DbHandle, input: FitApplyInput): Promise<{ written: number; importId: Key }> {
  const written = await putEntries(db, input.vaultId, input.merged)
  const sport = input.entry.payload.sport
  const importId = await recordImport(db, {
    vaultId: input.vaultId,
    importedAt: new Date().toISOString(),
    fileName: input.fileName,
    source: 'fit',
    sport: typeof sport === 'string' ? sport : null,
    summary: input.summary,
  })
  return { written, importId }
}
