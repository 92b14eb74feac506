// The question before a whole restore: whether the database holds anything the file would replace,
// and the texts naming what is held now and what the file holds.
import { getDb, listAthletes } from '@/db'
import { backup as gymBackup } from '@/gym/api'
import { formatCount } from '@/gym/format'
import { GYM_KINDS, type GymCounts, type GymKind, type RestoreContents } from '@/vault'

type Translate = (key: string, named: Record<string, unknown>, plural: number) => string

/** What the database holds now; `gym` null when the gym data is not replaced or could not be counted. */
export interface HeldNow {
  athletes: number
  gym: GymCounts | null
  /** The gym's counts were asked for and could not be read: counts as holding something. */
  gymUnknown: boolean
}

function isCounts(v: unknown): v is GymCounts {
  return v !== null && typeof v === 'object' && GYM_KINDS.every((k) => Number.isInteger((v as Record<string, unknown>)[k]))
}

/**
 * The athletes stored and, when the file's gym data would replace the gym's, the gym's rows by
 * kind as the core counts them (`crm_gym_counts`, never the whole export).
 */
export async function heldNow(file: RestoreContents): Promise<HeldNow> {
  const athletes = (await listAthletes(await getDb())).length
  if (file.gym === null) return { athletes, gym: null, gymUnknown: false }
  const gym = await gymBackup.counts().then(
    (c) => (isCounts(c) ? c : null),
    () => null,
  )
  return { athletes, gym, gymUnknown: gym === null }
}

/** Whether the restore would replace anything: an athlete, or any gym row or changed setting. */
export function replacesSomething(now: HeldNow): boolean {
  return now.athletes > 0 || now.gymUnknown || (now.gym !== null && GYM_KINDS.some((k) => now.gym![k] > 0))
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
 * separator, joined as the language joins a list.
 */
export function countsText(t: Translate, locale: string, athletes: number, gym: Partial<GymCounts> | null): string {
  const part = (kind: GymKind | 'athletes', n: number) => t(COUNT_KEYS[kind], { n: formatCount(n) }, n)
  const parts: string[] = []
  if (gym !== null) parts.push(part('members', gym.members ?? 0))
  parts.push(part('athletes', athletes))
  if (gym !== null) {
    for (const kind of GYM_KINDS) {
      const n = gym[kind] ?? 0
      if (kind !== 'members' && n > 0) parts.push(part(kind, n))
    }
  }
  return new Intl.ListFormat(locale, { type: 'conjunction' }).format(parts)
}
