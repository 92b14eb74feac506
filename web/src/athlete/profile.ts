// The athlete's body data and load parameters, read from the vault section "settings" (records
// {key, value} mirrored from the phone app).

export interface SettingsRecord {
  key?: unknown
  value?: unknown
}

export interface AthleteProfile {
  nickname: string | null
  weightKg: number | null
  heightCm: number | null
  age: number | null
  sex: string | null
}

export interface CardioProfile {
  hrMaxOverride: number | null
  hrRestOverride: number | null
  age: number | null
  level: string | null
  thresholdPaceSec: number | null
  sex: string | null
}

type Obj = Record<string, unknown>

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)

/**
 * A finite number stays; null, absent, '' and objects (arrays too) give null; anything else is
 * converted and kept when finite. An object read from a file may carry its own `toString` that is
 * not a function, and Number() throws on it.
 */
export function toNum(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null
  if (v === null || v === undefined || v === '' || typeof v === 'object') return null
  const n = Number(v)
  return Number.isFinite(n) ? n : null
}

function records(settings: unknown): SettingsRecord[] {
  return Array.isArray(settings) ? settings.filter(isObj) : []
}

function valueOf(list: SettingsRecord[], key: string): Obj | null {
  const rec = list.find((r) => r.key === key)
  return rec && isObj(rec.value) ? rec.value : null
}

const PROFILE_KEYS = ['misc:app_settings', 'strength', 'cardio'] as const

export function athleteProfile(settings: unknown): AthleteProfile {
  const list = records(settings)
  let base: Obj | null = null
  for (const key of PROFILE_KEYS) {
    base = valueOf(list, key)
    if (base) break
  }
  if (!base) {
    const rec = list.find((r) => isObj(r.value) && ('weight' in r.value || 'height' in r.value || 'age' in r.value))
    base = rec ? (rec.value as Obj) : {}
  }
  let nickname: string | null = null
  for (const r of list) {
    const community = isObj(r.value) ? r.value.community : undefined
    if (isObj(community) && community.optedIn === true && typeof community.nickname === 'string') {
      const nick = community.nickname.trim()
      if (nick) {
        nickname = nick
        break
      }
    }
  }
  const sex = typeof base.sex === 'string' && base.sex.trim() ? base.sex.trim().toUpperCase() : null
  return { nickname, weightKg: toNum(base.weight), heightCm: toNum(base.height), age: toNum(base.age), sex }
}

export function hasProfile(p: AthleteProfile): boolean {
  return p.weightKg !== null || p.heightCm !== null || p.age !== null || (typeof p.sex === 'string' && p.sex !== '')
}

export function cardioProfile(settings: unknown): CardioProfile {
  const list = records(settings)
  const cardio = valueOf(list, 'cardio') ?? {}
  let sex: string | null = typeof cardio.sex === 'string' && cardio.sex !== '' ? cardio.sex : null
  if (sex === null) {
    for (const key of PROFILE_KEYS) {
      const v = valueOf(list, key)
      if (v && typeof v.sex === 'string') {
        sex = v.sex
        break
      }
    }
  }
  return {
    hrMaxOverride: toNum(cardio.hrMaxOverride),
    hrRestOverride: toNum(cardio.hrRestOverride),
    age: toNum(cardio.age),
    level: typeof cardio.level === 'string' ? cardio.level : null,
    thresholdPaceSec: toNum(cardio.thresholdPaceSec),
    sex,
  }
}
