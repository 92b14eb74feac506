import { STORES } from './schema'
import type { DbHandle } from './schema'

export interface SectionRecord<V = unknown> {
  key: string
  vaultId: string
  name: string
  value: V
}

export function sectionKey(vaultId: string, name: string): string {
  return `${vaultId}::${name}`
}

export async function getSection<V = unknown>(db: DbHandle, vaultId: string, name: string): Promise<V | undefined> {
  const record = await db.get<SectionRecord<V>>(STORES.sections, sectionKey(vaultId, name))
  return record?.value
}

export async function putSection(db: DbHandle, vaultId: string, name: string, value: unknown): Promise<void> {
  const record: SectionRecord = { key: sectionKey(vaultId, name), vaultId, name, value }
  await db.put(STORES.sections, record)
}

const NOT_SECTIONS = new Set(['manifest', 'entries', 'reports'])

/**
 * Stores every property of a vault's inner payload as a section, except the manifest, the entries
 * and the reports, properties without a value and names holding "::" (the key "<vaultId>::<name>"
 * would then name another athlete's section); answers the names written, in property order.
 */
export async function importSections(
  db: DbHandle,
  vaultId: string,
  inner: Record<string, unknown> | null | undefined,
): Promise<string[]> {
  const names: string[] = []
  for (const record of sectionRecords(vaultId, inner)) {
    await db.put(STORES.sections, record)
    names.push(record.name)
  }
  return names
}

/** The records `importSections` writes for a vault's inner payload, in property order. */
export function sectionRecords(vaultId: string, inner: Record<string, unknown> | null | undefined): SectionRecord[] {
  const records: SectionRecord[] = []
  if (!inner) return records
  for (const name of Object.keys(inner)) {
    const value = inner[name]
    if (NOT_SECTIONS.has(name) || name.includes('::') || value === null || value === undefined) continue
    records.push({ key: sectionKey(vaultId, name), vaultId, name, value })
  }
  return records
}
