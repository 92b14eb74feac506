// Importing one FIT file into an athlete: decode, build the entry, merge it with the stored copy of
// the same activity like a vault import (the same file twice adds nothing), then write and log.
// Only that activity's stored copies are read, and only the entry that changes is written: the
// athlete's other entries are counted by their keys, never read.
import { DbError, MAX_DOC_BYTES, STORES, checkStorable, entryRecords, getEntry, measureTextInTurns, putEntries, type DbHandle, type Key } from '@/db'
import { incomingKept, mergeEntries, recordImport, type MergeDecision, type MergeSummary, type NormalizedEntry } from '@/vault/imports'
import { FIT_ERRORS, FitError, decodeFitInTurns, type FitActivity } from './decode'
import { fitToEntryInTurns, legacyFitEntryId } from './entry'
import { noTurns, phase, type Turn } from '@/services/turns'

export { FIT_ERRORS, FIT_LIMITS, FitError, decodeFit, decodeFitInTurns, type FitActivity, type FitLimitPassed } from './decode'
export { fitEntryId, fitToEntry, fitToEntryInTurns, legacyFitEntryId } from './entry'
export { noTurns, pageTurns, type Turn } from '@/services/turns'

/**
 * What confirming the import does to the athlete's entries: adds a new session, finds the same
 * session already stored (nothing changes), replaces a different stored copy with the file's data,
 * or keeps a stored copy that is newer than the file's (nothing changes).
 */
export type FitImportStatus = 'new' | 'present' | 'replaces' | 'kept'

export interface FitPreview {
  vaultId: string
  decoded: FitActivity
  entry: NormalizedEntry
  /** The entries the import writes: the file's session when it is new or replaces the stored copy. */
  merged: NormalizedEntry[]
  summary: MergeSummary
  status: FitImportStatus
}

function statusOf(d: MergeDecision | undefined): FitImportStatus {
  switch (d?.action) {
    case 'createLocal':
      return 'new'
    case 'skip':
      return 'present'
    case 'updateLocal':
      return 'replaces'
    case 'conflict':
      return d.winnerSide === 'remote' ? 'replaces' : 'kept'
    default:
      return 'kept'
  }
}

/**
 * Refuses, as too large, a session the store would not keep as one document (on the desktop, its
 * JSON text past the bound: a week at one record a second with positions takes about 105 MiB of
 * the 126, so only a file of unusually long values within the reader's bounds comes near it).
 */
async function checkSessionStorable(db: DbHandle, vaultId: string, entry: NormalizedEntry, turn: Turn): Promise<void> {
  const max = db.maxDocBytes ?? MAX_DOC_BYTES
  // The payload, nearly all of the document, measured in turns and remembered: the record's check
  // here and the batch's at the write count it at once.
  if (db.docMeasure === 'text') await measureTextInTurns(entry.payload, () => turn(0))
  try {
    for (const record of entryRecords(vaultId, [entry])) checkStorable(record, max, db.docMeasure)
  } catch (e) {
    if (!(e instanceof DbError)) throw e
    throw new FitError(FIT_ERRORS.TOO_LARGE, e.message, { what: 'session', max })
  }
}

/**
 * Reads the file and builds the session, finds the stored copies and says what confirming does.
 * `turn` is awaited now and then with the share done (`pageTurns`): a week-long file is read,
 * built, hashed and measured in many short tasks.
 */
export async function previewFitImport(db: DbHandle, bytes: Uint8Array | ArrayBuffer, vaultId: string, turn: Turn = noTurns): Promise<FitPreview> {
  const decoded = await decodeFitInTurns(bytes, phase(turn, 0, 0.35))
  let entry = await fitToEntryInTurns(decoded, phase(turn, 0.35, 0.85))
  await checkSessionStorable(db, vaultId, entry, phase(turn, 0.85, 0.95))
  let stored = await getEntry<NormalizedEntry>(db, vaultId, 'cardio', entry.id)
  // The same activity imported before under the id that ignored its start keeps that id: found when
  // it began at the same moment (the id already holds the device).
  const legacy = await legacyFitEntryId(decoded)
  if (!stored && legacy !== entry.id) {
    const old = await getEntry<NormalizedEntry>(db, vaultId, 'cardio', legacy)
    if (old && old.startedAt === entry.startedAt) {
      entry = await fitToEntryInTurns(decoded, phase(turn, 0.35, 0.85), legacy)
      await checkSessionStorable(db, vaultId, entry, phase(turn, 0.85, 0.95))
      stored = old
    }
  }
  const keys = await db.getAllKeysFromIndex(STORES.entries, 'byVault', vaultId)
  const result = mergeEntries(stored ? [stored] : [], [entry])
  const summary = result.summary
  // The athlete's other entries, which the file lacks.
  summary.createRemote += keys.length - (stored ? 1 : 0)
  return { vaultId, decoded, entry, merged: incomingKept(result), summary, status: statusOf(result.decisions[0]) }
}

export interface FitApplyInput {
  vaultId: string
  entry: NormalizedEntry
  merged: NormalizedEntry[]
  fileName: string
  summary: MergeSummary
}

/** Writes the previewed entries in one batch, then adds the import's log record. */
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
