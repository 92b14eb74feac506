import { STORES } from './schema'
import type { DbHandle, EntryView } from './schema'

/** A normalised entry as the importers produce it; stored whole under "<vaultId>::<kind>::<id>". */
export interface EntryLike {
  kind: string
  id: string
  startedAt?: string | null
  [field: string]: unknown
}

export interface EntryRecord<E = EntryLike> {
  key: string
  vaultId: string
  startedAt: string
  entry: E
}

export function entryKey(vaultId: string, kind: string, id: string): string {
  return `${vaultId}::${kind}::${id}`
}

/** The athlete's entries, in key order. */
export async function getEntries<E = EntryLike>(db: DbHandle, vaultId: string): Promise<E[]> {
  const records = await db.getAllFromIndex<EntryRecord<E>>(STORES.entries, 'byVault', vaultId)
  return records.map((r) => r.entry)
}

/**
 * The athlete's entries as the pages read them: of one kind (of every kind when `kind` is left
 * out), in key order, seen through `view` ('figures' for the pages that draw them, 'heads' for the
 * merge of an import). Records without an entry are left out. The workout page reads its own entry
 * whole (`getEntry`), the vault export every entry whole (`getEntries`).
 */
export async function readEntries<E = EntryLike>(db: DbHandle, vaultId: string, view: EntryView, kind = ''): Promise<E[]> {
  const list = await db.entries(vaultId, kind, view)
  return list.filter((e) => typeof e === 'object' && e !== null && !Array.isArray(e)) as E[]
}

export async function getEntry<E = EntryLike>(
  db: DbHandle,
  vaultId: string,
  kind: string,
  id: string,
): Promise<E | undefined> {
  const record = await db.get<EntryRecord<E>>(STORES.entries, entryKey(vaultId, kind, id))
  return record?.entry
}

/**
 * Writes the entries in one batch and answers how many were written; items that are null or lack
 * an `id` are skipped. An empty list still commits an (empty) batch.
 */
export async function putEntries(
  db: DbHandle,
  vaultId: string,
  entries: ReadonlyArray<EntryLike | null | undefined> | null | undefined,
): Promise<number> {
  const tx = db.transaction(STORES.entries, 'readwrite')
  const writes = entryRecords(vaultId, entries).map((record) => tx.store.put(record))
  await Promise.all([...writes, tx.done])
  return writes.length
}

/** The records `putEntries` writes for these entries. */
export function entryRecords(
  vaultId: string,
  entries: ReadonlyArray<EntryLike | null | undefined> | null | undefined,
): EntryRecord[] {
  const records: EntryRecord[] = []
  for (const entry of entries ?? []) {
    if (!entry || entry.id == null || entry.id === '') continue
    records.push({ key: entryKey(vaultId, entry.kind, entry.id), vaultId, startedAt: entry.startedAt ?? '', entry })
  }
  return records
}
