// An athlete's sessions arrive again and again (each vault holds the whole history): normalised
// entries with a content hash, a merge by identity in which the newer copy of each session wins,
// and the import that writes the athlete, the merged entries, the sections and one log record.
import {
  STORES,
  checkStorable,
  entryRecords,
  getAthlete,
  getEntry,
  importSections,
  putEntries,
  readEntries,
  sectionRecords,
  upsertAthlete,
  type AthleteFields,
  type AthleteRecord,
  type DbHandle,
  type Key,
} from '@/db'
import type { FileBytes } from './crypto'
import { canonicalJson, sha256Hex } from './hash'
import { isJsonObject, parseVaultFile, type Envelope, type JsonObject, type ReadOptions } from './parse'

/** The phone app's storage-key prefix of each entry kind. */
export const STORAGE_KEY_PREFIXES: Readonly<Record<string, string>> = Object.freeze({
  cardio: 'cardio-session-',
  strength: 'diary-',
})

/** A normalised entry (a type alias, so it is also an `EntryLike` for the store's writers). */
export type NormalizedEntry = {
  kind: string
  id: string
  storageKey: string
  startedAt: string | null
  endedAt: string | null
  updatedAt: string | null
  deletedAt: string | null
  /** "sha256:" + hex SHA-256 of the canonical JSON of `payload`. */
  hash: string
  payload: JsonObject
}

/** A non-empty text as it is; a finite number as milliseconds since 1970, in ISO form; else null. */
function readTimestamp(v: unknown): string | null {
  if (typeof v === 'string') return v === '' ? null : v
  if (typeof v === 'number' && Number.isFinite(v)) {
    const d = new Date(v)
    return Number.isNaN(d.getTime()) ? null : d.toISOString()
  }
  return null
}

function prefixOf(kind: string): string {
  return Object.prototype.hasOwnProperty.call(STORAGE_KEY_PREFIXES, kind) ? STORAGE_KEY_PREFIXES[kind] : ''
}

/**
 * The normalised entry of one phone-app record, or null when the payload is not an object or no
 * id can be found. The id is the payload's `id` when it is a non-empty text, else the storage key
 * without the kind's prefix (the whole key when it lacks the prefix). `hash`, when given, is the
 * payload's own hash as `payloadHash` makes it, worked out by the caller (the FIT import hashes a
 * long payload in turns).
 */
export async function normalizeEntry(kind: string, storageKey: string, payload: unknown, hash?: string): Promise<NormalizedEntry | null> {
  if (!isJsonObject(payload)) return null
  const key = typeof storageKey === 'string' ? storageKey : ''
  let id: string
  if (typeof payload.id === 'string' && payload.id !== '') id = payload.id
  else {
    const prefix = prefixOf(kind)
    id = key.startsWith(prefix) ? key.slice(prefix.length) : key
  }
  if (id === '') return null
  const startedAt = readTimestamp(payload.startedAt)
  const endedAt = readTimestamp(payload.endedAt)
  const deletedAt = readTimestamp(payload.deletedAt)
  const updatedAt = readTimestamp(payload.updatedAt) ?? endedAt ?? startedAt
  return {
    kind,
    id,
    storageKey,
    startedAt,
    endedAt,
    updatedAt,
    deletedAt,
    hash: hash ?? (await payloadHash(payload)),
    payload,
  }
}

interface Ordered {
  startedAt?: unknown
  id?: unknown
}

/** Entry order of vault files: `startedAt` as text (missing = empty), ties by `id` in locale order. */
export function compareEntries(a: Ordered, b: Ordered): number {
  const sa = typeof a.startedAt === 'string' ? a.startedAt : ''
  const sb = typeof b.startedAt === 'string' ? b.startedAt : ''
  if (sa !== sb) return sa < sb ? -1 : 1
  return String(a.id ?? '').localeCompare(String(b.id ?? ''))
}

/**
 * The normalised entries of a vault's inner payload, sorted. An element's kind is "strength" or else
 * "cardio"; a missing storage key is made from the kind's prefix and the element's `id`. Elements
 * that do not normalise, or fail to, are left out, and so are those whose id holds "::": stored
 * under "<vaultId>::<kind>::<id>", such an id would name another athlete's entry.
 */
export async function collectEntries(inner: unknown): Promise<NormalizedEntry[]> {
  const list = isJsonObject(inner) && Array.isArray(inner.entries) ? inner.entries : []
  const one = async (element: unknown): Promise<NormalizedEntry | null> => {
    if (typeof element !== 'object' || element === null) return null
    try {
      const el = element as JsonObject
      const kind = el.kind === 'strength' ? 'strength' : 'cardio'
      const storageKey =
        typeof el.storageKey === 'string' && el.storageKey !== ''
          ? el.storageKey
          : prefixOf(kind) + (el.id == null ? '' : String(el.id))
      const entry = await normalizeEntry(kind, storageKey, el.payload)
      return entry && !entry.id.includes('::') ? entry : null
    } catch {
      // An element that cannot be read is skipped; the rest of the vault still imports.
      return null
    }
  }
  // The hashes are computed side by side; the list keeps the vault's order until it is sorted.
  const entries = await Promise.all(list.map(one))
  return entries.filter((e): e is NormalizedEntry => e !== null).sort(compareEntries)
}

export type MergeAction = 'skip' | 'createLocal' | 'createRemote' | 'updateLocal' | 'updateRemote' | 'conflict'

export type MergeReason =
  | 'equal-updatedAt'
  | 'local-newer-updatedAt'
  | 'remote-newer-updatedAt'
  | 'local-has-updatedAt'
  | 'remote-has-updatedAt'
  | 'local-newer-legacy'
  | 'remote-newer-legacy'
  | 'no-tiebreaker'

export interface MergeDecision {
  /** The entry's identity, "<kind>::<id>". */
  id: string
  action: MergeAction
  /** On "updateLocal" and "updateRemote". */
  reason?: MergeReason
  /** On "conflict". */
  winnerSide?: 'local' | 'remote'
}

export type MergeSummary = Record<MergeAction, number>

export interface MergeResult<E extends MergeableEntry = NormalizedEntry> {
  decisions: MergeDecision[]
  merged: E[]
  summary: MergeSummary
}

/** What the merge reads of an entry. */
export interface MergeableEntry {
  kind: string
  id: string
  hash?: string | null
  startedAt?: string | null
  endedAt?: string | null
  updatedAt?: string | null
  payload?: unknown
}

export function emptySummary(): MergeSummary {
  return { skip: 0, createLocal: 0, createRemote: 0, updateLocal: 0, updateRemote: 0, conflict: 0 }
}

const identity = (e: MergeableEntry) => `${e.kind}::${e.id}`

function byIdentity<E extends MergeableEntry>(list: readonly E[]): Map<string, E> {
  const map = new Map<string, E>()
  // A later duplicate replaces the earlier one and keeps its place: Map.set keeps insertion order.
  for (const e of list) map.set(identity(e), e)
  return map
}

const present = (v: unknown): v is string => typeof v === 'string' && v !== ''

function winner(l: MergeableEntry, r: MergeableEntry): { side: 'local' | 'remote' | null; reason: MergeReason } {
  const lu = l.updatedAt
  const ru = r.updatedAt
  if (present(lu) && present(ru)) {
    if (lu === ru) return { side: null, reason: 'equal-updatedAt' }
    return lu > ru ? { side: 'local', reason: 'local-newer-updatedAt' } : { side: 'remote', reason: 'remote-newer-updatedAt' }
  }
  if (present(lu)) return { side: 'local', reason: 'local-has-updatedAt' }
  if (present(ru)) return { side: 'remote', reason: 'remote-has-updatedAt' }
  const legacy = (e: MergeableEntry) => (present(e.endedAt) ? e.endedAt : present(e.startedAt) ? e.startedAt : '')
  const le = legacy(l)
  const re = legacy(r)
  if (le !== '' && re !== '' && le !== re) {
    return le > re ? { side: 'local', reason: 'local-newer-legacy' } : { side: 'remote', reason: 'remote-newer-legacy' }
  }
  return { side: null, reason: 'no-tiebreaker' }
}

/**
 * Merges the stored entries (local) with incoming ones (remote) by identity. The merged list holds
 * every local entry, in local order, as the winning copy, followed by the incoming entries new to
 * the store, in incoming order.
 */
export function mergeEntries<E extends MergeableEntry>(local: readonly E[], remote: readonly E[]): MergeResult<E> {
  const localMap = byIdentity(local ?? [])
  const remoteMap = byIdentity(remote ?? [])
  const decisions: MergeDecision[] = []
  const merged: E[] = []
  const summary = emptySummary()
  const decide = (d: MergeDecision, keep: E) => {
    decisions.push(d)
    merged.push(keep)
    summary[d.action]++
  }
  for (const [id, l] of localMap) {
    const r = remoteMap.get(id)
    if (!r) {
      decide({ id, action: 'createRemote' }, l)
      continue
    }
    if (l.hash === r.hash) {
      decide({ id, action: 'skip' }, l)
      continue
    }
    const w = winner(l, r)
    if (w.side === 'local') decide({ id, action: 'updateRemote', reason: w.reason }, l)
    else if (w.side === 'remote') decide({ id, action: 'updateLocal', reason: w.reason }, r)
    else {
      const remoteWins = canonicalJson(r.payload).length > canonicalJson(l.payload).length
      decide({ id, action: 'conflict', winnerSide: remoteWins ? 'remote' : 'local' }, remoteWins ? r : l)
    }
  }
  for (const [id, r] of remoteMap) {
    if (!localMap.has(id)) decide({ id, action: 'createLocal' }, r)
  }
  return { decisions, merged, summary }
}

/** One record of the import log (store `imports`; the store generates `id`). */
export interface ImportRecord {
  id?: number
  vaultId: string
  importedAt: string
  fileName: string
  encrypted?: boolean
  summary: MergeSummary
  [field: string]: unknown
}

/** Adds a record to the import log and answers its generated id. */
export async function recordImport(db: DbHandle, record: ImportRecord): Promise<Key> {
  return db.add(STORES.imports, record)
}

export interface AthleteImportPreview {
  envelope: Envelope
  inner: JsonObject
  vaultId: string
  athlete: AthleteRecord | null
  /** The normalised incoming entries; an activity stored under another id, under that one. */
  remoteEntries: NormalizedEntry[]
  /**
   * The merged list: every stored entry as it stays (read without its payload when it is not
   * replaced) or as replaced, then the new ones.
   */
  merged: MergeableEntry[]
  decisions: MergeDecision[]
  /** What the import writes: the incoming entries that are new or replace the stored copy. */
  write: NormalizedEntry[]
  summary: MergeSummary
  isNewAthlete: boolean
}

/** The incoming entries a merge keeps: new ones, and those that replace the stored copy. */
export function incomingKept(result: MergeResult<MergeableEntry>): NormalizedEntry[] {
  return result.decisions.flatMap((d, i) =>
    d.action === 'createLocal' || d.action === 'updateLocal' || (d.action === 'conflict' && d.winnerSide === 'remote')
      ? [result.merged[i] as NormalizedEntry]
      : [],
  )
}

/** The hash of a payload, as `normalizeEntry` makes it. */
async function payloadHash(payload: unknown): Promise<string> {
  return `sha256:${await sha256Hex(canonicalJson(payload))}`
}

/**
 * A stored copy read whole, its hash made again from its payload: an earlier canonical text wrote
 * members named "__proto__" into every object that lacked one, so an entry that holds such a member
 * was stored with a hash no copy made now has. The stored record keeps it (it is not written again
 * unless replaced).
 */
async function storedWhole(db: DbHandle, vaultId: string, head: MergeableEntry): Promise<MergeableEntry> {
  const whole = await getEntry<NormalizedEntry>(db, vaultId, head.kind, head.id)
  if (!whole) return head
  return isJsonObject(whole.payload) ? { ...whole, hash: await payloadHash(whole.payload) } : whole
}

/**
 * Merges incoming entries with an athlete's stored ones read without their payloads: the stored
 * copies a conflict compares by their payload (equal `updatedAt`, other content) are read whole.
 */
async function mergeWithStored(db: DbHandle, vaultId: string, heads: MergeableEntry[], remote: NormalizedEntry[]): Promise<MergeResult<MergeableEntry>> {
  const first = mergeEntries(heads, remote)
  const conflicts = new Set(first.decisions.filter((d) => d.action === 'conflict').map((d) => d.id))
  if (conflicts.size === 0) return first
  const local = await Promise.all(heads.map((h) => (conflicts.has(identity(h)) ? storedWhole(db, vaultId, h) : h)))
  return mergeEntries(local, remote)
}

/**
 * What makes two entries the same activity read from a FIT file whatever id each is under: the
 * importing app ("fit-import"), the device (maker and product), the start and the samples, all
 * carried by the entry. An activity recorded without the session message had its id from the
 * device's serial number alone in the first form of the import (which the entry does not carry, and
 * which every such activity of one device shared); it has another id now. Null for any other entry,
 * for one read without its payload, and for one without samples (nothing there tells two apart).
 */
export function fitActivityKey(entry: MergeableEntry): string | null {
  if (entry.kind !== 'cardio' || !entry.id.startsWith('fit-') || !present(entry.startedAt)) return null
  const p = entry.payload
  if (!isJsonObject(p) || !isJsonObject(p.source) || p.source.app !== 'fit-import') return null
  if (!Array.isArray(p.samples) || p.samples.length === 0) return null
  return canonicalJson([p.source.device ?? null, entry.startedAt, p.samples])
}

/** The incoming entry under a stored entry's id and storage key, its payload's `id` with it. */
async function underStoredId(r: NormalizedEntry, stored: MergeableEntry): Promise<NormalizedEntry> {
  const key = (stored as { storageKey?: unknown }).storageKey
  const storageKey = typeof key === 'string' && key !== '' ? key : prefixOf(r.kind) + stored.id
  return (await normalizeEntry(r.kind, storageKey, { ...r.payload, id: stored.id })) ?? r
}

/**
 * The incoming entries, each activity from a FIT file that the store holds under another id (the
 * same `fitActivityKey`) taken under the stored id, so that the merge meets the two as one entry
 * (the stored id stays, whichever version gave it). `heads` are the stored entries, read without
 * their payloads; only those with a FIT id and the start of such an incoming entry are read whole
 * (`readWhole`). An incoming entry whose identity is stored is left as it is.
 */
export async function asStoredActivities(
  heads: readonly MergeableEntry[],
  remote: NormalizedEntry[],
  readWhole: (head: MergeableEntry) => Promise<MergeableEntry | undefined>,
): Promise<NormalizedEntry[]> {
  const fitHead = (h: MergeableEntry) => h.kind === 'cardio' && h.id.startsWith('fit-') && present(h.startedAt)
  const fitStarts = new Set(heads.filter(fitHead).map((h) => h.startedAt))
  if (fitStarts.size === 0) return remote
  const stored = new Set(heads.map(identity))
  const keys = new Map<NormalizedEntry, string>()
  for (const r of remote) {
    const key = stored.has(identity(r)) || !fitStarts.has(r.startedAt) ? null : fitActivityKey(r)
    if (key !== null) keys.set(r, key)
  }
  if (keys.size === 0) return remote
  const starts = new Set([...keys.keys()].map((r) => r.startedAt))
  const byKey = new Map<string, MergeableEntry>()
  for (const h of heads) {
    if (!fitHead(h) || !starts.has(h.startedAt ?? null)) continue
    const whole = await readWhole(h)
    const key = whole ? fitActivityKey(whole) : null
    if (key !== null && !byKey.has(key)) byKey.set(key, h)
  }
  if (byKey.size === 0) return remote
  return Promise.all(
    remote.map((r) => {
      const key = keys.get(r)
      const same = key === undefined ? undefined : byKey.get(key)
      return same ? underStoredId(r, same) : r
    }),
  )
}

export interface PreviewOptions extends ReadOptions {
  /** The athlete to import into; the envelope's `vaultId` when not given. */
  targetVaultId?: string | null
}

/** Reads a vault file and merges its entries with the target athlete's stored ones; writes nothing. */
export async function previewAthleteImport(
  db: DbHandle,
  bytes: FileBytes,
  options: PreviewOptions = {},
): Promise<AthleteImportPreview> {
  const { envelope, inner } = await parseVaultFile(bytes, { passphrase: options.passphrase, maxTextBytes: options.maxTextBytes })
  // Stored keys are "<vaultId>::<name>" and an athlete's records are found by the "<vaultId>::"
  // prefix: an identity holding the separator would reach another athlete's keys.
  if (typeof envelope.vaultId === 'string' && envelope.vaultId.includes('::')) {
    throw new Error('vault con vaultId non valido')
  }
  const target = options.targetVaultId
  const vaultId = typeof target === 'string' && target !== '' ? target : envelope.vaultId
  // Without an athlete to import into there is nothing to look up: an invalid file for the screens.
  if (typeof vaultId !== 'string' || vaultId === '') throw new Error('vault senza vaultId')
  const athlete = (await getAthlete(db, vaultId)) ?? null
  const heads = athlete ? await readEntries<MergeableEntry>(db, vaultId, 'heads') : []
  const remoteEntries = await asStoredActivities(heads, await collectEntries(inner), (h) => getEntry<MergeableEntry>(db, vaultId, h.kind, h.id))
  const result = await mergeWithStored(db, vaultId, heads, remoteEntries)
  const write = incomingKept(result)
  checkImportStorable(db, vaultId, write, inner)
  const { merged, decisions, summary } = result
  return { envelope, inner, vaultId, athlete, remoteEntries, merged, decisions, write, summary, isNewAthlete: !athlete }
}

/**
 * Refuses, with the store's "db/invalid-argument", an import whose entries or sections the store
 * would refuse: checked on the records themselves before anything is written.
 */
function checkImportStorable(db: DbHandle, vaultId: string, merged: readonly NormalizedEntry[], inner: JsonObject): void {
  for (const record of entryRecords(vaultId, merged)) checkStorable(record, db.maxDocBytes, db.docMeasure)
  for (const record of sectionRecords(vaultId, inner)) checkStorable(record, db.maxDocBytes, db.docMeasure)
}

export interface ApplyInput extends AthleteImportPreview {
  /** A new name for the athlete; the stored name stays when missing or empty. */
  displayName?: string | null
  fileName?: string | null
}

export interface AthleteImportResult {
  athlete: AthleteRecord
  /** The entries the import wrote: the incoming ones that are new or replace the stored copy. */
  written: number
  sections: string[]
  importId: Key
}

/**
 * Writes a previewed import: the athlete record (with `lastImportAt`, and the new name when given),
 * the incoming entries that are new or replace the stored copy in one batch (the stored entries the
 * merge keeps are not written again: they are stored as they are), the sections and the log record.
 * Each step is its own write; a failure leaves the earlier steps in place, and importing the same
 * file again completes the work.
 */
export async function applyAthleteImport(db: DbHandle, input: ApplyInput): Promise<AthleteImportResult> {
  const { vaultId } = input
  checkImportStorable(db, vaultId, input.write, input.inner)
  const fields: AthleteFields = { lastImportAt: new Date().toISOString() }
  if (typeof input.displayName === 'string' && input.displayName !== '') fields.displayName = input.displayName
  const athlete = await upsertAthlete(db, vaultId, fields)
  const written = await putEntries(db, vaultId, input.write)
  const sections = await importSections(db, vaultId, input.inner)
  const importId = await recordImport(db, {
    vaultId,
    importedAt: new Date().toISOString(),
    fileName: typeof input.fileName === 'string' ? input.fileName : '',
    encrypted: Boolean(input.envelope.encrypted),
    summary: input.summary,
  })
  return { athlete, written, sections, importId }
}
