import { ATHLETE_COLORS, STORES } from './schema'
import type { DbHandle, Key } from './schema'

export interface Anchor {
  value: number | null
  source: string
}

export interface AthleteRecord {
  vaultId: string
  displayName: string
  color: string
  avatarSeed: number
  createdAt: string
  lastImportAt: string | null
  notes: string
  archived: boolean
  anchors: Record<string, Anchor>
  [field: string]: unknown
}

export type AthleteFields = Partial<AthleteRecord>

export async function getAthlete(db: DbHandle, vaultId: string): Promise<AthleteRecord | undefined> {
  return db.get<AthleteRecord>(STORES.athletes, vaultId)
}

/** Every athlete, in key order. */
export async function listAthletes(db: DbHandle): Promise<AthleteRecord[]> {
  return db.getAll<AthleteRecord>(STORES.athletes)
}

function avatarSeedOf(vaultId: string): number {
  let seed = 7
  for (const ch of vaultId) seed = (seed * 31 + ch.charCodeAt(0)) % 2 ** 32
  return seed
}

/** The name an athlete is shown by: the stored text, or empty when it is not a text. */
export function athleteName(a: { displayName?: unknown } | null | undefined): string {
  return typeof a?.displayName === 'string' ? a.displayName : ''
}

/**
 * The colour an athlete is drawn in: the stored text, or the colour a new record would get when the
 * stored one is not a text (an object read from a file may make the style binding throw).
 */
export function athleteColor(a: { vaultId?: unknown; color?: unknown }): string {
  if (typeof a.color === 'string' && a.color !== '') return a.color
  return ATHLETE_COLORS[avatarSeedOf(typeof a.vaultId === 'string' ? a.vaultId : '') % ATHLETE_COLORS.length]
}

/** A new athlete record (not stored): name and colour from `fields` when given, else derived. */
export function newAthleteRecord(vaultId: string, fields: AthleteFields = {}): AthleteRecord {
  const avatarSeed = avatarSeedOf(vaultId)
  return {
    vaultId,
    displayName: fields.displayName ? fields.displayName : vaultId.slice(0, 12),
    color: fields.color ? fields.color : ATHLETE_COLORS[avatarSeed % ATHLETE_COLORS.length],
    avatarSeed,
    createdAt: new Date().toISOString(),
    lastImportAt: null,
    notes: '',
    archived: false,
    anchors: {},
  }
}

/** Lays `fields` over the stored athlete, or over a new record when there is none; stores and answers it. */
export async function upsertAthlete(db: DbHandle, vaultId: string, fields: AthleteFields = {}): Promise<AthleteRecord> {
  const base = (await getAthlete(db, vaultId)) ?? newAthleteRecord(vaultId, fields)
  const record: AthleteRecord = { ...base, ...fields, vaultId }
  await db.put(STORES.athletes, record)
  return record
}

/** Lays `fields` over the stored athlete; a missing athlete fails with "athlete/not-found". */
export async function updateAthlete(db: DbHandle, vaultId: string, fields: AthleteFields): Promise<AthleteRecord> {
  const existing = await getAthlete(db, vaultId)
  if (!existing) throw new Error('athlete/not-found')
  const record: AthleteRecord = { ...existing, ...fields, vaultId }
  await db.put(STORES.athletes, record)
  return record
}

const BY_KEY_PREFIX = [STORES.sections, STORES.analyses, STORES.setLogs, STORES.exerciseMap] as const

/**
 * Removes the athlete and everything of theirs, one delete at a time: entries and imports through
 * the `byVault` index, then the records of sections, analyses, set logs and exercise map that name
 * the athlete or whose key starts with "<vaultId>::", and last the athlete record. A failure stops
 * the removal where it happened.
 */
export async function deleteAthlete(db: DbHandle, vaultId: string): Promise<void> {
  for (const store of [STORES.entries, STORES.imports] as const) {
    const keys = await db.getAllKeysFromIndex(store, 'byVault', vaultId)
    for (const key of keys) await db.delete(store, key)
  }
  const prefix = `${vaultId}::`
  for (const store of BY_KEY_PREFIX) {
    const records = await db.getAll<{ key: Key; vaultId?: unknown }>(store)
    for (const record of records) {
      const key = record.key
      if (record.vaultId === vaultId || (typeof key === 'string' && key.startsWith(prefix))) {
        await db.delete(store, key)
      }
    }
  }
  await db.delete(STORES.athletes, vaultId)
}
