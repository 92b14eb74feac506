// Whole-database backup: the eight document stores and, on the desktop, the gym data, in one
// envelope of the vault kind under its own format tag. A restore replaces; it never merges.
// On the desktop the core writes and reads the file (coreBackup.ts): it reads the stores itself
// and restores them with the gym data, so neither passes through the page; a file the core does
// not find written as this program writes files is read here, as in the browser. The page's
// reader takes a compressed plaintext under a passphrase, as the core writes it.
import { DB_NAME, DB_VERSION, KEY_PATHS, STORES, checkStorable, type DbHandle, type DocMeasure, type StoreName } from '@/db'
import { redactForPlainBackup } from '@/athlete/net'
import { redactLlmForPlainBackup } from '@/athlete/llm'
import { backup as crmBackup } from '@/gym/api'
import { isDesktop } from '@/ipc'
import { inPostazione } from '@/postazioni'
import { CORE_ARGS_BYTES, CORE_PUT_OP, coreCost, parseBounded, parseFileText } from './boundedParse'
import { closeCoreFile, exportInCore, keepQuestionOpen, readInCore, restoreInCore, uploadToCore, type CoreReading, type RefusedValues } from './coreBackup'
import type { BackupProgress } from './backupJob'
import { gunzipHead, gzipToBlob, isGzip, asBytes, type FileBytes } from './crypto'
import { VAULT_ERRORS, VaultError, type VaultErrorCode } from './errors'
import { type BuiltFile, sealEnvelope } from './exportVault'
import { isJsonObject, readEnvelope, type EnvelopeRules, type JsonObject, type ParsedFile, type ReadOptions } from './parse'

export const DASHBOARD_FORMAT = 'quorvi.dashboardBackup'
/**
 * The schema a backup is written with: 2, and 3 for an encrypted file whose plaintext is compressed
 * (as the core writes it), which readers of 2 cannot read: they refuse 3 as a file of a newer
 * version rather than as a damaged one. Files of 1, 2 and 3 are read, with a compressed plaintext or
 * not under any of them (encrypted files of 2 with one were written before 3 was).
 */
export const DASHBOARD_SCHEMA_VERSION = 2
export const DASHBOARD_COMPRESSED_SCHEMA_VERSION = 3

const DASHBOARD_RULES: EnvelopeRules = Object.freeze({
  format: DASHBOARD_FORMAT,
  versions: [1, 2, DASHBOARD_COMPRESSED_SCHEMA_VERSION],
  verifyPlainChecksum: true,
  checkCipherNames: false,
  gzipPlaintext: true,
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

/**
 * Every record of every store, in `STORES` order; `done` told the share read. The stores are read
 * together (on the desktop each read runs on a read connection of its own, side by side).
 */
export async function dumpStores(db: DbHandle, done?: (share: number) => void): Promise<StoreDump> {
  let read = 0
  const lists = await Promise.all(
    STORE_NAMES.map(async (name) => {
      const rows = (await db.getAll(name)) ?? []
      done?.(++read / STORE_NAMES.length)
      return rows
    }),
  )
  const stores = {} as StoreDump
  STORE_NAMES.forEach((name, i) => (stores[name] = lists[i]))
  return stores
}

export interface BackupOptions {
  passphrase?: string | null
  appVersion?: string | null
  /** Told each step and how far it has come. */
  progress?: BackupProgress
}

/** The file's name, after the UTC day of `exportedAt`. */
function backupFileName(exportedAt: string): string {
  return `quorvi-dashboard-${exportedAt.slice(0, 10)}.qvbackup`
}

/** The backup file of the whole database (and, on the desktop, of the gym data), named after the UTC day. */
/** A whole backup written: the file, and on the desktop the values of its gym data that a restore of it refuses. */
export interface BuiltBackup extends BuiltFile {
  refused?: RefusedValues
}

export async function buildDashboardBackup(db: DbHandle, options: BackupOptions = {}): Promise<BuiltBackup> {
  const progress = options.progress
  // Only an encrypted file may carry a relay credential the gym set, or the language-model
  // server's extra request headers.
  const redacted = (meta: unknown[]) => (options.passphrase ? meta : meta.map(redactForPlainBackup).map(redactLlmForPlainBackup))
  const appVersion = typeof options.appVersion === 'string' ? options.appVersion : ''
  if (isDesktop()) {
    // The core reads the stores on the snapshot it writes the gym data from, all but `meta`,
    // which the page redacts first; it fills in the manifest's counts.
    progress?.('stores', 0)
    const meta = redacted(((await db.getAll('meta')) ?? []) as unknown[])
    progress?.('stores', 1)
    const exportedAt = new Date().toISOString()
    const manifest: DashboardManifest = { dbName: DB_NAME, dbVersion: DB_VERSION, athleteCount: 0, counts: {} as StoreCounts, exportedAt }
    const { blob, refused } = await exportInCore({
      appVersion,
      exportedAt,
      manifest: JSON.stringify(manifest),
      stores: { negozi: [...STORE_NAMES], dati: { meta: JSON.stringify(meta) } },
      passphrase: options.passphrase,
      progress,
    })
    return { blob, fileName: backupFileName(exportedAt), refused }
  }
  progress?.('stores', 0)
  const stores = await dumpStores(db, (share) => progress?.('stores', share))
  stores.meta = redacted(stores.meta) as StoreDump['meta']
  const counts = {} as StoreCounts
  for (const name of STORE_NAMES) counts[name] = stores[name].length
  const exportedAt = new Date().toISOString()
  const manifest: DashboardManifest = { dbName: DB_NAME, dbVersion: DB_VERSION, athleteCount: counts.athletes, counts, exportedAt }
  const fileName = backupFileName(exportedAt)
  const inner: DashboardInner = { manifest, stores }
  progress?.('writing', null)
  const header = { format: DASHBOARD_FORMAT, schemaVersion: DASHBOARD_SCHEMA_VERSION, appVersion, exportedAt }
  const envelope = await sealEnvelope(header, inner, options.passphrase)
  return { blob: await gzipToBlob(JSON.stringify(envelope)), fileName }
}

export interface BackupPeek {
  format: string
  encrypted: boolean
  schemaVersion: unknown
  exportedAt: unknown
}

/** Text inflated to look at a large envelope's first members (a smaller one is read whole). */
const PEEK_TEXT = 64 * 1024

const PEEK_MEMBERS = ['format', 'schemaVersion', 'exportedAt', 'encrypted'] as const

/**
 * The members of `PEEK_MEMBERS` an envelope writes before its payload, read from the start of its
 * text; null when the start does not show them all (or shows one twice) before "payload".
 */
function headMembers(text: string): Record<string, unknown> | null {
  const ws = /[ \t\n\r]*/y
  const scalar = /"(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"|-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null/y
  let at = text.charCodeAt(0) === 0xfeff ? 1 : 0
  const skip = () => {
    ws.lastIndex = at
    ws.exec(text)
    at = ws.lastIndex
  }
  const token = (re: RegExp): string | null => {
    re.lastIndex = at
    const m = re.exec(text)
    if (!m) return null
    at = re.lastIndex
    return m[0]
  }
  const found: Record<string, unknown> = {}
  skip()
  if (text[at++] !== '{') return null
  for (;;) {
    skip()
    const name = token(scalar)
    if (name === null || name[0] !== '"') return null
    const key = JSON.parse(name) as string
    skip()
    if (text[at++] !== ':') return null
    skip()
    if (key === 'payload') return PEEK_MEMBERS.every((k) => k in found) ? found : null
    const value = token(scalar)
    if (value === null) {
      // An object or array member other than those looked for: skipped, strings and all.
      if (PEEK_MEMBERS.includes(key as never) || (text[at] !== '{' && text[at] !== '[')) return null
      let depth = 0
      do {
        const c = text[at]
        if (c === undefined) return null
        if (c === '"') {
          if (token(scalar) === null) return null
          continue
        }
        if (c === '{' || c === '[') depth++
        else if (c === '}' || c === ']') depth--
        at++
      } while (depth > 0)
    } else if ((PEEK_MEMBERS as readonly string[]).includes(key)) {
      if (key in found) return null
      found[key] = JSON.parse(value)
    }
    skip()
    if (text[at++] !== ',') return null
  }
}

/** What kind of file this is, read from its envelope; null when it is not a JSON object with a text `format`. Never fails. */
export async function peekBackup(bytes: FileBytes): Promise<BackupPeek | null> {
  try {
    // A large envelope as this program and the phone app write it shows its kind in its first
    // bytes; anything else is read whole.
    const input = asBytes(bytes)
    const head = isGzip(input) ? await gunzipHead(input, PEEK_TEXT + 1).catch(() => null) : input.subarray(0, PEEK_TEXT + 1)
    const v = head && head.length > PEEK_TEXT ? headMembers(new TextDecoder().decode(head)) : null
    const whole = v ?? (await parseFileText(bytes))
    if (!isJsonObject(whole) || typeof whole.format !== 'string') return null
    return { format: whole.format, encrypted: Boolean(whole.encrypted), schemaVersion: whole.schemaVersion, exportedAt: whole.exportedAt }
  } catch {
    return null
  }
}

/**
 * Reads a backup file (schema 1, 2 or 3). Unlike a vault, a plain backup's checksum is verified; the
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
 * empty. Answers the number of rows per store; `done` is told the share of the stores replaced.
 */
export async function replaceStores(db: DbHandle, stores: unknown, done?: (share: number) => void): Promise<StoreCounts> {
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
    done?.(Object.keys(counts).length / STORE_NAMES.length)
  }
  return counts
}

export interface RestoreResult {
  counts: StoreCounts
  /** Members in the restored gym data; null when no gym data was restored. */
  crmMembers: number | null
  exportedAt: string | null
  athleteCount: number
  /** Settings keys of another version, skipped (the first few; empty when none or not known). */
  skippedSettings: string[]
  /** Gym tables of another version holding rows, skipped (the first few; empty when none or not known). */
  skippedTables: string[]
}

/** The kinds of gym data a whole restore replaces, as the question before it names them. */
export const GYM_KINDS = ['members', 'plans', 'courses', 'rooms', 'instructors', 'events', 'passes', 'devices', 'settings'] as const
export type GymKind = (typeof GYM_KINDS)[number]
export type GymCounts = Record<GymKind, number>

/** The gym table each kind's rows are in; settings are not counted in a file. */
const KIND_TABLES: Record<Exclude<GymKind, 'settings'>, string> = {
  members: 'members',
  plans: 'plans',
  courses: 'crm_courses',
  rooms: 'crm_rooms',
  instructors: 'crm_instructors',
  events: 'agenda_series',
  passes: 'crm_visits',
  devices: 'crm_devices',
}

/** A file's gym part by kind, from its rows per table (a table it lacks: 0). */
export function gymCountsOfTables(rows: (table: string) => number): Partial<GymCounts> {
  const out: Partial<GymCounts> = {}
  for (const [kind, table] of Object.entries(KIND_TABLES)) out[kind as GymKind] = rows(table)
  return out
}

/** A gym document's rows per table, as the page's reader counts them. */
function documentRows(crm: unknown): (table: string) => number {
  const tables = isJsonObject(crm) ? crm.tables : undefined
  return (table) => {
    const list = isJsonObject(tables) ? tables[table] : undefined
    return Array.isArray(list) ? list.length : 0
  }
}

/** What a restore would write: the file's athletes and, when its gym data is restored (on the
 *  desktop, from a file that carries some), its members and the rest of its gym data by kind;
 *  else `members` and `gym` are null. */
export interface RestoreContents {
  athletes: number
  members: number | null
  gym: Partial<GymCounts> | null
  /** What was written while the core read the file (replaced by the restore): every write, and of them the check-ins and new members. */
  during?: { writes: number; passes: number; members: number }
  /** Seconds the question stays open: then the core lets it go and the restore is refused. */
  expiresIn?: number
  /** Settles if the core lets the question go sooner (it stopped hearing that the page shows it). */
  lapsed?: Promise<void>
  /** Gym tables of another version holding rows, which the restore skips (the first few). */
  skippedTables?: string[]
}

export interface RestoreOptions extends ReadOptions {
  /**
   * Asked once the file is read and checked, before anything is written; answering false stops
   * the restore with a `RestoreCancelled` error and leaves everything as it was.
   */
  confirm?: (contents: RestoreContents) => boolean | Promise<boolean>
  /** Told each step and how far it has come; the question waits in its own step. */
  progress?: BackupProgress
  /** The core's bound on one call's arguments: `CORE_ARGS_BYTES` when missing (tests give less). */
  maxCoreArgsBytes?: number
}

export const RESTORE_CANCELLED = 'restore/cancelled'

/** The core refuses: another restore is replacing the gym data right now. */
export const RESTORE_RUNNING = 'db/restore-running'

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
  return documentRows(crm)('members')
}

/**
 * Refuses, before anything is written, stores that name an athlete whose identity holds "::" (an
 * athlete's records are found by the "<vaultId>::" prefix of their keys: such an identity would
 * read and overwrite another athlete's records) or hold a row the store would refuse.
 */
function checkRestorable(stores: unknown, maxDocBytes: number, how: DocMeasure): void {
  const athletes = isJsonObject(stores) ? stores.athletes : undefined
  if (Array.isArray(athletes) && athletes.some((a) => isJsonObject(a) && typeof a.vaultId === 'string' && a.vaultId.includes('::'))) {
    throw new VaultError(VAULT_ERRORS.MALFORMED)
  }
  if (isJsonObject(stores)) {
    for (const name of STORE_NAMES) {
      const rows = stores[name]
      if (Array.isArray(rows)) for (const row of rows) checkStorable(row, maxDocBytes, how)
    }
  }
}

/**
 * The gym part and each store go to the core as the arguments of one call (`crm_import`, `db_tx`),
 * which it refuses past its bound while it reads them: such a file is refused here, before anything
 * is asked or replaced. Files the program writes stay far below it.
 */
function checkCoreBound(gym: unknown, stores: unknown, limit: number): void {
  const parts = [coreCost(gym, limit)]
  if (isJsonObject(stores)) for (const name of STORE_NAMES) parts.push(coreCost(stores[name], limit, CORE_PUT_OP))
  if (parts.some((cost) => cost > limit)) throw new VaultError(VAULT_ERRORS.MALFORMED)
}

function restoredAt(envelopeAt: unknown, manifest: unknown): string | null {
  const manifestAt = isJsonObject(manifest) ? manifest.exportedAt : undefined
  const at = envelopeAt ?? manifestAt ?? null
  return typeof at === 'string' ? at : null
}

function athleteRows(stores: unknown): number {
  const athletes = isJsonObject(stores) ? stores.athletes : undefined
  return Array.isArray(athletes) ? athletes.filter((a) => a !== null && a !== undefined).length : 0
}

/** Asks `confirm`, when given, with what the restore would write; stops the restore on a no. */
async function confirmRestore(options: RestoreOptions, contents: RestoreContents): Promise<void> {
  if (!options.confirm) return
  options.progress?.('question')
  if (!(await options.confirm(contents))) throw new RestoreCancelled()
}

/** Replaces the stores, telling `progress` how far. */
function storesBack(db: DbHandle, stores: unknown, options: RestoreOptions): Promise<StoreCounts> {
  options.progress?.('stores', 0)
  return replaceStores(db, stores, (share) => options.progress?.('stores', share))
}

/**
 * The whole restore in the page: the file read here, the gym part (desktop only) through
 * `crm_import`. `asked`: the restore was already confirmed for this file.
 */
async function restoreInPage(db: DbHandle, bytes: FileBytes, options: RestoreOptions, asked = false): Promise<RestoreResult> {
  options.progress?.('reading')
  const { envelope, inner } = await readDashboardBackup(bytes, options)
  checkRestorable(inner.stores, db.maxDocBytes, db.docMeasure)
  const gym = inner.crm !== undefined && inner.crm !== null && isDesktop()
  if (isDesktop()) checkCoreBound(gym ? inner.crm : undefined, inner.stores, options.maxCoreArgsBytes ?? CORE_ARGS_BYTES)
  if (!asked) {
    const fileGym = gym ? gymCountsOfTables(documentRows(inner.crm)) : null
    await confirmRestore(options, { athletes: athleteRows(inner.stores), members: fileGym ? (fileGym.members ?? 0) : null, gym: fileGym })
  }
  let crmMembers: number | null = null
  if (gym) {
    options.progress?.('replacing')
    await crmBackup.import(inner.crm)
    crmMembers = memberCount(inner.crm)
  }
  const counts = await storesBack(db, inner.stores, options)
  return { counts, crmMembers, exportedAt: restoredAt(envelope.exportedAt, inner.manifest), athleteCount: counts.athletes, skippedSettings: [], skippedTables: [] }
}

/** The reader's failure the core reports, as the page's reader would have thrown it. */
function readingError(r: CoreReading): Error {
  if (r.codice === 'base64') return new Error('base64 non valido')
  const code = (r.codice ?? VAULT_ERRORS.MALFORMED) as VaultErrorCode
  return new VaultError(code, r.versione === undefined ? undefined : JSON.parse(r.versione))
}

const parsed = (text: string | undefined): unknown => (text === undefined ? undefined : parseBounded(text))

/** A store's records as the core counts them (a store it does not name: 0). */
function storeCounts(negozi: Record<string, number> | undefined): StoreCounts {
  const counts = {} as StoreCounts
  for (const name of STORE_NAMES) counts[name] = negozi?.[name] ?? 0
  return counts
}

/**
 * The restore on the desktop: the file goes to the core, which reads it and prepares its restore
 * with every check (a file it would refuse is refused before the question); once the question is
 * answered the core replaces the gym data and every store in one transaction, refusing every write
 * from then until it is done. A file the core sends back is restored in the page.
 */
async function restoreThroughCore(db: DbHandle, bytes: FileBytes, options: RestoreOptions): Promise<RestoreResult> {
  const progress = options.progress
  progress?.('sending', 0)
  const file = await uploadToCore(bytes, (share) => progress?.('sending', share))
  try {
    progress?.('reading', 0)
    const read = await readInCore(file, options.passphrase)
    if (read.esito === 'altrove') return await restoreInPage(db, bytes, options)
    if (read.esito === 'errore') throw readingError(read)
    const manifest = parsed(read.manifest)
    const fileGym = read.gym ? gymCountsOfTables((table) => read.counts?.[table] ?? (table === 'members' ? read.soci : 0)) : null
    const during = read.durante ? { writes: read.durante.scritture, passes: read.durante.passaggi, members: read.durante.iscritti } : undefined
    const skippedTables = read.tabelleIgnorate?.length ? read.tabelleIgnorate : undefined
    // While the question shows, the core hears so; a page that goes away lets the desk write again.
    const question = read.scadenza === undefined ? null : keepQuestionOpen(file)
    try {
      await confirmRestore(options, {
        athletes: storeCounts(read.negozi).athletes,
        members: read.gym ? read.soci : null,
        gym: fileGym,
        during,
        expiresIn: read.scadenza,
        lapsed: question?.lapsed,
        skippedTables,
      })
    } finally {
      question?.stop()
    }
    progress?.('replacing', 0)
    const restored = await restoreInCore(file, options.passphrase)
    if (restored.esito === 'altrove') return await restoreInPage(db, bytes, options, true)
    if (restored.esito === 'errore') throw readingError(restored)
    const counts = storeCounts(restored.negozi)
    return {
      counts,
      crmMembers: read.gym ? restored.soci : null,
      exportedAt: restoredAt(parsed(read.exportedAt), manifest),
      athleteCount: counts.athletes,
      skippedSettings: restored.ignorate ?? [],
      skippedTables: restored.tabelleIgnorate ?? skippedTables ?? [],
    }
  } finally {
    closeCoreFile(file)
  }
}

/**
 * Restores a backup over the whole database: the gym data first (desktop only, one import that
 * replaces it all), then each document store. Refused on a secondary workstation before the file
 * is read. With `confirm`, nothing is written until it answers true.
 */
export async function restoreDashboardBackup(
  db: DbHandle,
  bytes: FileBytes,
  options: RestoreOptions = {},
): Promise<RestoreResult> {
  if (inPostazione.value) throw new WorkstationError('postazione/solo-principale')
  return isDesktop() ? restoreThroughCore(db, bytes, options) : restoreInPage(db, bytes, options)
}
