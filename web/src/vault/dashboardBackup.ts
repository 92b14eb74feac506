// Whole-database backup: the eight document stores and, on the desktop, the gym data, in one
// envelope of the vault kind under its own format tag. A restore replaces; it never merges.
import { DB_NAME, DB_VERSION, KEY_PATHS, STORES, checkStorable, type DbHandle, type StoreName } from '@/db'
import { redactForPlainBackup } from '@/athlete/net'
import { redactLlmForPlainBackup } from '@/athlete/llm'
import { backup as crmBackup } from '@/gym/api'
import { isDesktop } from '@/ipc'
import { inPostazione } from '@/postazioni'
import { gzipToBlob, readMaybeGzip, type FileBytes } from './crypto'
import { VAULT_ERRORS, VaultError } from './errors'
import { type BuiltFile, sealEnvelope } from './exportVault'
import { isJsonObject, readEnvelope, type EnvelopeRules, type JsonObject, type ParsedFile, type ReadOptions } from './parse'

export const DASHBOARD_FORMAT = 'quorvi.dashboardBackup'
export const DASHBOARD_SCHEMA_VERSION = 2

const DASHBOARD_RULES: EnvelopeRules = Object.freeze({
  format: DASHBOARD_FORMAT,
  versions: [1, 2],
  verifyPlainChecksum: true,
  checkCipherNames: false,
  gzipPlaintext: false,
})

const STORE_NAMES = Object.values(STORES) as StoreName[]

export type StoreDump = Record<StoreName, unknown[]>
export type StoreCounts = Record<StoreName, number>

export interface DashboardManifest {
  dbName: string
  dbVersion: number
  athleteCount: number
  counts: StoreCounts
  exportedAt: string
}

export interface DashboardInner extends JsonObject {
  manifest: DashboardManifest
  stores: StoreDump
  crm?: unknown
}

/** Every record of every store, store by store in `STORES` order. */
export async function dumpStores(db: DbHandle): Promise<StoreDump> {
  const stores = {} as StoreDump
  for (const name of STORE_NAMES) stores[name] = (await db.getAll(name)) ?? []
  return stores
}

export interface BackupOptions {
  passphrase?: string | null
  appVersion?: string | null
}

/** The backup file of the whole database (and, on the desktop, of the gym data), named after the UTC day. */
export async function buildDashboardBackup(db: DbHandle, options: BackupOptions = {}): Promise<BuiltFile> {
  const stores = await dumpStores(db)
  // Only an encrypted file may carry a relay credential the gym set, or the language-model
  // server's extra request headers.
  if (!options.passphrase) stores.meta = stores.meta.map(redactForPlainBackup).map(redactLlmForPlainBackup)
  const counts = {} as StoreCounts
  for (const name of STORE_NAMES) counts[name] = stores[name].length
  const exportedAt = new Date().toISOString()
  const inner: DashboardInner = {
    manifest: { dbName: DB_NAME, dbVersion: DB_VERSION, athleteCount: counts.athletes, counts, exportedAt },
    stores,
  }
  if (isDesktop()) inner.crm = await crmBackup.export()
  const header = {
    format: DASHBOARD_FORMAT,
    schemaVersion: DASHBOARD_SCHEMA_VERSION,
    appVersion: typeof options.appVersion === 'string' ? options.appVersion : '',
    exportedAt,
  }
  const envelope = await sealEnvelope(header, inner, options.passphrase)
  return {
    blob: await gzipToBlob(JSON.stringify(envelope)),
    fileName: `quorvi-dashboard-${exportedAt.slice(0, 10)}.qvbackup`,
  }
}

export interface BackupPeek {
  format: string
  encrypted: boolean
  schemaVersion: unknown
  exportedAt: unknown
}

/** What kind of file this is, read from its envelope; null when it is not a JSON object with a text `format`. Never fails. */
export async function peekBackup(bytes: FileBytes): Promise<BackupPeek | null> {
  try {
    const v: unknown = JSON.parse(await readMaybeGzip(bytes))
    if (!isJsonObject(v) || typeof v.format !== 'string') return null
    return { format: v.format, encrypted: Boolean(v.encrypted), schemaVersion: v.schemaVersion, exportedAt: v.exportedAt }
  } catch {
    return null
  }
}

/**
 * Reads a backup file (schema 1 or 2). Unlike a vault, a plain backup's checksum is verified; the
 * cipher names are not compared, and the decrypted text must be plain JSON.
 */
export function readDashboardBackup(bytes: FileBytes, options?: ReadOptions): Promise<ParsedFile<DashboardInner>> {
  return readEnvelope<DashboardInner>(bytes, options, DASHBOARD_RULES)
}

/** Compared by JSON text, so the number 3 and the text "3" are different keys. */
const keyText = (v: unknown) => JSON.stringify(v) ?? 'undefined'

/**
 * Makes each store hold exactly the given rows: in one batch per store, the stored records whose
 * key is not among the rows are deleted, then every row is put. A store missing from `stores` ends
 * empty. Answers the number of rows per store.
 */
export async function replaceStores(db: DbHandle, stores: unknown): Promise<StoreCounts> {
  const given = isJsonObject(stores) ? stores : {}
  const counts = {} as StoreCounts
  for (const name of STORE_NAMES) {
    const list = given[name]
    const rows = (Array.isArray(list) ? list : []).filter((r) => r !== null && r !== undefined) as JsonObject[]
    const keyPath = KEY_PATHS[name]
    const keep = new Set(rows.map((r) => keyText(r[keyPath])))
    const stored = (await db.getAll(name)) ?? []
    const tx = db.transaction(name, 'readwrite')
    const ops: Promise<void>[] = []
    for (const record of stored) {
      const key = (record as JsonObject)[keyPath]
      if (!keep.has(keyText(key))) ops.push(tx.store.delete(key as string | number))
    }
    for (const row of rows) ops.push(tx.store.put(row))
    await Promise.all([...ops, tx.done])
    counts[name] = rows.length
  }
  return counts
}

export interface RestoreResult {
  counts: StoreCounts
  /** Members in the restored gym data; null when no gym data was restored. */
  crmMembers: number | null
  exportedAt: string | null
  athleteCount: number
}

/** What a restore would write: the file's athletes and, when its gym data is restored (on the
 *  desktop, from a file that carries some), its members; else `members` is null. */
export interface RestoreContents {
  athletes: number
  members: number | null
}

export interface RestoreOptions extends ReadOptions {
  /**
   * Asked once the file is read and checked, before anything is written; answering false stops
   * the restore with a `RestoreCancelled` error and leaves everything as it was.
   */
  confirm?: (contents: RestoreContents) => boolean | Promise<boolean>
}

export const RESTORE_CANCELLED = 'restore/cancelled'

/** The restore was not confirmed: nothing was written. */
export class RestoreCancelled extends Error {
  readonly code = RESTORE_CANCELLED

  constructor() {
    super(RESTORE_CANCELLED)
    this.name = 'RestoreCancelled'
  }
}

/** The error of an operation that only the main workstation may do. */
export class WorkstationError extends Error {
  readonly code: string

  constructor(code: string) {
    super(code)
    this.name = 'WorkstationError'
    this.code = code
  }
}

function memberCount(crm: unknown): number {
  const tables = isJsonObject(crm) ? crm.tables : undefined
  const members = isJsonObject(tables) ? tables.members : undefined
  return Array.isArray(members) ? members.length : 0
}

/**
 * Restores a backup over the whole database: the gym data first (desktop only, one `crm_import`
 * that replaces it all), then each document store. Refused on a secondary workstation before the
 * file is read. With `confirm`, nothing is written until it answers true.
 */
export async function restoreDashboardBackup(
  db: DbHandle,
  bytes: FileBytes,
  options: RestoreOptions = {},
): Promise<RestoreResult> {
  if (inPostazione.value) throw new WorkstationError('postazione/solo-principale')
  const { envelope, inner } = await readDashboardBackup(bytes, options)
  // An athlete's records are found by the "<vaultId>::" prefix of their keys: an identity holding
  // the separator would read and overwrite another athlete's records. Refused before any write.
  const athletes = isJsonObject(inner.stores) ? inner.stores.athletes : undefined
  if (Array.isArray(athletes) && athletes.some((a) => isJsonObject(a) && typeof a.vaultId === 'string' && a.vaultId.includes('::'))) {
    throw new VaultError(VAULT_ERRORS.MALFORMED)
  }
  // Rows the store would refuse fail the restore before the gym data or any store is replaced.
  if (isJsonObject(inner.stores)) {
    for (const name of STORE_NAMES) {
      const rows = inner.stores[name]
      if (Array.isArray(rows)) for (const row of rows) checkStorable(row, db.maxDocBytes)
    }
  }
  const gym = inner.crm !== undefined && inner.crm !== null && isDesktop()
  if (options.confirm) {
    const athleteRows = Array.isArray(athletes) ? athletes.filter((a) => a !== null && a !== undefined).length : 0
    const contents = { athletes: athleteRows, members: gym ? memberCount(inner.crm) : null }
    if (!(await options.confirm(contents))) throw new RestoreCancelled()
  }
  let crmMembers: number | null = null
  if (gym) {
    await crmBackup.import(inner.crm)
    crmMembers = memberCount(inner.crm)
  }
  const counts = await replaceStores(db, inner.stores)
  const manifestAt = isJsonObject(inner.manifest) ? inner.manifest.exportedAt : undefined
  const exportedAt = envelope.exportedAt ?? manifestAt ?? null
  return {
    counts,
    crmMembers,
    exportedAt: typeof exportedAt === 'string' ? exportedAt : null,
    athleteCount: counts.athletes,
  }
}
