// The question before a whole restore: whether the database holds anything the file would replace,
// and the texts naming what is held now and what the file holds.
import { LLM_CONFIG_KEY, mergeLlmConfig } from '@/athlete/llm'
import { NET_CONFIG_KEY, mergeNetConfig } from '@/athlete/net'
import { getDb, listAthletes, STORES } from '@/db'
import { backup as gymBackup } from '@/gym/api'
import { formatCount } from '@/gym/format'
import { REGIONAL_META_KEY, normalizeRegional, regionalDefaults } from '@/regional'
import { THEME_META_KEY, normalizeTheme } from '@/theme'
import { GYM_KINDS, type GymCounts, type GymKind, type RestoreContents } from '@/vault'

type Translate = (key: string, named: Record<string, unknown>, plural: number) => string

/** What the database holds now; `gym` null when the gym data is not replaced or could not be counted. */
export interface HeldNow {
  athletes: number
  gym: GymCounts | null
  /** The gym's counts were asked for and could not be read: counts as holding something. */
  gymUnknown: boolean
  /** The page's settings (records of the `meta` store) that a restore replaces and that differ from a fresh program's. */
  settings: number
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b)

/** Per record of the `meta` store: whether its value is what the program does without it. */
const AS_WITHOUT: Record<string, (value: unknown, locale: string) => boolean> = {
  [THEME_META_KEY]: (v) => normalizeTheme(v) === normalizeTheme(undefined),
  [REGIONAL_META_KEY]: (v, locale) => same(normalizeRegional(v, locale), regionalDefaults(locale)),
  [LLM_CONFIG_KEY]: (v) => same(mergeLlmConfig(v), mergeLlmConfig(undefined)),
  [NET_CONFIG_KEY]: (v) => same(mergeNetConfig(v), mergeNetConfig(undefined)),
}

/**
 * The records of the `meta` store (theme, regional formats, language-model and network settings,
 * and any other) that a fresh program would not have: a known one whose value differs from what
 * the program does without it, and every record it does not know. In `locale` (the regional
 * formats follow the language while none are stored).
 */
export function changedSettings(records: readonly unknown[], locale: string): number {
  return records.filter((r) => {
    const { key, value } = (r ?? {}) as { key?: unknown; value?: unknown }
    const asWithout = typeof key === 'string' ? AS_WITHOUT[key] : undefined
    return !asWithout || !asWithout(value, locale)
  }).length
}

function isCounts(v: unknown): v is GymCounts {
  return v !== null && typeof v === 'object' && GYM_KINDS.every((k) => Number.isInteger((v as Record<string, unknown>)[k]))
}

/**
 * The athletes and the page's changed settings stored and, when the file's gym data would replace
 * the gym's, the gym's rows by kind as the core counts them (`crm_gym_counts`, never the whole
 * export). `locale`: the interface language.
 */
export async function heldNow(file: RestoreContents, locale: string): Promise<HeldNow> {
  const db = await getDb()
  const athletes = (await listAthletes(db)).length
  const settings = changedSettings((await db.getAll(STORES.meta)) ?? [], locale)
  if (file.gym === null) return { athletes, gym: null, gymUnknown: false, settings }
  const gym = await gymBackup.counts().then(
    (c) => (isCounts(c) ? c : null),
    () => null,
  )
  return { athletes, gym, gymUnknown: gym === null, settings }
}

/** Whether the restore would replace anything: an athlete, a changed setting, or any gym row. */
export function replacesSomething(now: HeldNow): boolean {
  return now.athletes > 0 || now.settings > 0 || now.gymUnknown || (now.gym !== null && GYM_KINDS.some((k) => now.gym![k] > 0))
}

const COUNT_KEYS: Record<GymKind | 'athletes', string> = {
  members: 'import.countMembers',
  athletes: 'import.countAthletes',
  plans: 'import.countPlans',
  courses: 'import.countCourses',
  rooms: 'import.countRooms',
  instructors: 'import.countInstructors',
  events: 'import.countEvents',
  passes: 'import.countPasses',
  devices: 'import.countDevices',
  settings: 'import.countSettings',
}

/**
 * "36 members, 2 athletes, 2 plans and 1 room": the members (with gym data) and the athletes
 * always, every other kind when there is some, with their plural forms and the regional thousands
 * separator, joined as the language joins a list. The page's changed settings count with the gym's.
 */
export function countsText(t: Translate, locale: string, athletes: number, gym: Partial<GymCounts> | null, pageSettings = 0): string {
  const part = (kind: GymKind | 'athletes', n: number) => t(COUNT_KEYS[kind], { n: formatCount(n) }, n)
  const parts: string[] = []
  if (gym !== null) parts.push(part('members', gym.members ?? 0))
  parts.push(part('athletes', athletes))
  for (const kind of GYM_KINDS) {
    const n = (gym?.[kind] ?? 0) + (kind === 'settings' ? pageSettings : 0)
    if (kind !== 'members' && n > 0) parts.push(part(kind, n))
  }
  return new Intl.ListFormat(locale, { type: 'conjunction' }).format(parts)
}
