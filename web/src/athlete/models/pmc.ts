// Strength session load (recorded, estimated or simulated heart rate, else duration), daily loads,
// the performance-management series (CTL, ATL, TSB) and the acute:chronic workload ratio.
import { figureOf, validHeartRates } from '@/db/sampleFigures'
import { isoDay } from '../format'
import { arr, clamp, dayNumber, dayText, isNum, isObj, round } from './num'
import {
  banisterTrimp,
  cardioSessionLoad,
  durationLoad,
  hrTrimpOf,
  MIN_SESSION_SEC,
  profileHrMax,
  profileHrRest,
  STRENGTH_PROXY_LOAD_PER_HOUR,
  TRIMP_TO_TSS,
  type LoadProfile,
} from './trainingLoad'

export type ExerciseClass = 'cardio_blend' | 'compound_heavy' | 'compound_light' | 'core_iso' | 'isolation' | 'mid'

/** Exercise classes by name, tested in this order; the first match wins. */
export const EXERCISE_CLASSES: readonly (readonly [Exclude<ExerciseClass, 'mid'>, RegExp])[] = Object.freeze([
  [
    'cardio_blend',
    /burpee|jump|jack|mountain[\s-]?climber|skater|swing|kettlebell|kb(?=\s)|sprint|hiit|battle[\s-]?rope|sled|rower|airbike|assault/i,
  ],
  ['compound_heavy', /squat|deadlift|bench|pull[\s-]?up|chin[\s-]?up|dip|row|clean|snatch|jerk|thruster|wall[\s-]?ball/i],
  ['compound_light', /press|lunge|step[\s-]?up|push[\s-]?up|hip[\s-]?thrust|bridge|good[\s-]?morning/i],
  ['core_iso', /plank|hold|wall[\s-]?sit|hollow|bird[\s-]?dog|dead[\s-]?bug/i],
  [
    'isolation',
    /curl|fly|raise|extension|kickback|pull[\s-]?over|crunch|sit[\s-]?up|leg[\s-]?raise|calf|shrug|lateral|reverse[\s-]?fly/i,
  ],
] as const)

/** Fraction of the heart-rate reserve a working step of each class drives towards. */
export const CLASS_INTENSITY: Readonly<Record<ExerciseClass, number>> = Object.freeze({
  cardio_blend: 0.75,
  compound_heavy: 0.7,
  compound_light: 0.55,
  mid: 0.5,
  isolation: 0.45,
  core_iso: 0.35,
})

export const WORK_TAU_SEC = 30
export const RECOVERY_TAU_SEC = 75
export const RECOVERY_FLOOR_FRACTION = 0.2
export const LOAD_FACTOR_SENSITIVITY = 0.5
export const LOAD_FACTOR_MIN = 0.7
export const LOAD_FACTOR_MAX = 1.3
export const LOAD_FACTOR_MIN_SESSIONS = 2
export const CTL_DAYS = 42
export const ATL_DAYS = 7

export type StrengthLoadSource =
  | 'too-short'
  | 'strength-hr-real'
  | 'strength-hr-est'
  | 'strength-hr'
  | 'strength-proxy'

export interface StrengthLoad {
  tss: number
  source: StrengthLoadSource
  avgHr?: number
}

export interface PlannedLoad {
  avgLoad: number
  n: number
}
export type PlannedLoads = Record<string, PlannedLoad>

export interface DailyLoad {
  day: string
  load: number
}

export interface PmcPoint {
  day: string
  load: number
  ctl: number
  atl: number
  tsb: number
}

export function exerciseClass(name: unknown): ExerciseClass {
  if (typeof name !== 'string' || name === '') return 'mid'
  for (const [cls, re] of EXERCISE_CLASSES) if (re.test(name)) return cls
  return 'mid'
}

const sumFinite = (v: unknown[]) => v.reduce<number>((a, x) => (isNum(x) ? a + x : a), 0)

/** Length of a strength session in seconds, from the first field that has one. */
export function strengthDurationSec(payload: unknown): number {
  const p = isObj(payload) ? payload : {}
  if (isNum(p.workoutElapsedSec) && p.workoutElapsedSec > 0) return p.workoutElapsedSec
  if (isNum(p.activeDurationMs) && p.activeDurationMs > 0) return p.activeDurationMs / 1000
  if (isNum(p.durationMs) && p.durationMs > 0) return p.durationMs / 1000
  if (Array.isArray(p.secondsPerStep)) return sumFinite(p.secondsPerStep)
  if (Array.isArray(p.actualSeconds)) return sumFinite(p.actualSeconds)
  if (isNum(p.elapsedSec)) return p.elapsedSec
  return 0
}

function repsFactor(reps: unknown): number {
  if (!isNum(reps) || reps <= 0) return 1
  if (reps <= 5) return 0.95
  if (reps <= 10) return 1
  if (reps <= 15) return 1.05
  return 1.15
}

function setFactor(set: unknown): number {
  if (!isNum(set) || set <= 1) return 1
  if (set === 2) return 1.05
  if (set === 3) return 1.1
  return 1.12
}

/** Share of the heart-rate reserve a timeline step drives towards; 0 for anything but work. */
export function stepIntensity(step: unknown): number {
  if (!isObj(step) || step.type !== 'work') return 0
  const reps = step.totalReps !== undefined ? step.totalReps : step.reps
  return clamp(CLASS_INTENSITY[exerciseClass(step.exerciseName)] * repsFactor(reps) * setFactor(step.set), 0, 1)
}

/** Heart rate simulated second by second from a payload's planned timeline. */
export function simulatedHr(payload: unknown, profile: LoadProfile): { t: number; hr: number }[] {
  const p = isObj(payload) ? payload : {}
  const timeline = arr(p.plannedTimeline)
  const steps: { step: unknown; sec: number }[] = []
  const pos = (v: unknown) => (isNum(v) && v > 0 ? v : 0)
  if (Array.isArray(p.secondsPerStep)) {
    const n = Math.min(timeline.length, p.secondsPerStep.length)
    for (let i = 0; i < n; i++) steps.push({ step: timeline[i], sec: pos(p.secondsPerStep[i]) })
  } else {
    for (const s of timeline) steps.push({ step: s, sec: pos(isObj(s) ? s.duration : undefined) })
  }
  const rest = profileHrRest(profile)
  const reserve = Math.max(1, profileHrMax(profile) - rest)
  const floor = rest + RECOVERY_FLOOR_FRACTION * reserve
  const workK = 1 - Math.exp(-1 / WORK_TAU_SEC)
  const restK = Math.exp(-1 / RECOVERY_TAU_SEC)
  const out: { t: number; hr: number }[] = []
  let h = rest
  let clock = 0
  for (const { step, sec } of steps) {
    if (sec <= 0) continue
    const work = isObj(step) && step.type === 'work'
    const target = rest + stepIntensity(step) * reserve
    const n = Math.max(1, round(sec))
    for (let i = 0; i < n; i++) {
      if (work) h += (target - h) * workK
      else h = Math.max(floor, floor + (h - floor) * restK)
      clock += 1
      out.push({ t: clock, hr: round(h) })
    }
  }
  return out
}

function kineticsLoad(payload: unknown, profile: LoadProfile): { tss: number; avgHr: number; samples: number } | null {
  const samples = simulatedHr(payload, profile)
  if (samples.length === 0) return null
  const rest = profileHrRest(profile)
  const reserve = Math.max(1, profileHrMax(profile) - rest)
  const avg = samples.reduce((a, s) => a + s.hr, 0) / samples.length
  const ratio = clamp((avg - rest) / reserve, 0, 1)
  const sex = isObj(profile) ? profile.sex : undefined
  const tss = round(banisterTrimp(samples.length / 60, ratio, sex) * TRIMP_TO_TSS)
  return { tss, avgHr: round(avg), samples: samples.length }
}

/** First positive planned load of each exercise per payload, averaged across payloads. */
export function plannedLoadsByExercise(payloads: unknown): PlannedLoads {
  const acc = new Map<string, { sum: number; n: number }>()
  for (const p of arr(payloads)) {
    if (!isObj(p)) continue
    const seen = new Set<string>()
    for (const s of arr(p.plannedTimeline)) {
      if (!isObj(s) || s.type !== 'work' || typeof s.exerciseName !== 'string') continue
      if (!isNum(s.load) || s.load <= 0 || seen.has(s.exerciseName)) continue
      seen.add(s.exerciseName)
      const a = acc.get(s.exerciseName) ?? { sum: 0, n: 0 }
      a.sum += s.load
      a.n += 1
      acc.set(s.exerciseName, a)
    }
  }
  return Object.fromEntries([...acc].map(([name, a]) => [name, { avgLoad: a.sum / a.n, n: a.n }]))
}

function repsWeight(reps: unknown): number {
  const r = isNum(reps) && reps !== 0 ? reps : 1
  if (r <= 3) return 1
  if (r >= 12) return 0.3
  return 1 - (0.7 * (r - 3)) / 9
}

/** Factor 0.7..1.3 that raises or lowers a session's load by its planned loads against the usual ones. */
export function plannedLoadFactor(payload: unknown, planned?: unknown): number {
  const p = isObj(payload) ? payload : {}
  const known = isObj(planned) ? planned : {}
  let num = 0
  let den = 0
  for (const s of arr(p.plannedTimeline)) {
    if (!isObj(s) || s.type !== 'work' || !isNum(s.load) || s.load <= 0) continue
    let ratio = 1
    const name = s.exerciseName
    if (typeof name === 'string' && Object.hasOwn(known, name)) {
      const e = known[name]
      if (isObj(e) && isNum(e.n) && e.n >= LOAD_FACTOR_MIN_SESSIONS && isNum(e.avgLoad) && e.avgLoad > 0) {
        ratio = s.load / e.avgLoad
      }
    }
    const w = isNum(s.duration) && s.duration !== 0 ? s.duration : 1
    num += w * (1 + LOAD_FACTOR_SENSITIVITY * (ratio - 1) * repsWeight(s.totalReps))
    den += w
  }
  if (den === 0 || !isNum(num / den)) return 1
  return clamp(num / den, LOAD_FACTOR_MIN, LOAD_FACTOR_MAX)
}

export function strengthSessionLoad(payload: unknown, profile: LoadProfile, planned?: unknown): StrengthLoad {
  const p = isObj(payload) ? payload : {}
  const d = strengthDurationSec(p)
  const f = plannedLoadFactor(p, planned)
  if (d >= MIN_SESSION_SEC) {
    const hr = hrTrimpOf(figureOf(p, (f) => f.hr, validHeartRates), d / 60, profile)
    if (hr && hr.tss > 0) {
      return { tss: round(hr.tss * f), source: p.hrSource === 'estimated' ? 'strength-hr-est' : 'strength-hr-real', avgHr: hr.avgHr }
    }
  }
  const k = kineticsLoad(p, profile)
  if (k && k.tss > 0 && k.samples >= MIN_SESSION_SEC) return { tss: round(k.tss * f), source: 'strength-hr', avgHr: k.avgHr }
  if (!(d >= MIN_SESSION_SEC)) return { tss: 0, source: 'too-short' }
  return { tss: durationLoad(d, STRENGTH_PROXY_LOAD_PER_HOUR), source: 'strength-proxy' }
}

type EntryObj = Record<string, unknown>
const entryList = (entries: unknown): EntryObj[] => arr(entries).filter(isObj)

function sortedDays(byDay: Map<string, number>): DailyLoad[] {
  return [...byDay].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)).map(([day, load]) => ({ day, load }))
}

/** One load per day of the cardio sessions; a day whose sessions score 0 is kept with load 0. */
export function dailyCardioLoads(entries: unknown, profile: LoadProfile): DailyLoad[] {
  const byDay = new Map<string, number>()
  for (const e of entryList(entries)) {
    if (e.kind !== 'cardio' || !e.startedAt) continue
    const day = isoDay(e.startedAt)
    if (!day) continue
    const v = cardioSessionLoad(e, profile).value
    if (v === null) continue
    byDay.set(day, (byDay.get(day) ?? 0) + v)
  }
  return sortedDays(byDay)
}

/** One load per day of cardio and strength sessions; only loads above 0 make a day. */
export function dailyLoads(entries: unknown, profile: LoadProfile): DailyLoad[] {
  const list = entryList(entries)
  const planned = plannedLoadsByExercise(list.filter((e) => e.kind === 'strength').map((e) => e.payload))
  const byDay = new Map<string, number>()
  for (const e of list) {
    if (!e.startedAt) continue
    let v: number | null = null
    if (e.kind === 'cardio') v = cardioSessionLoad(e, profile).value
    else if (e.kind === 'strength') v = strengthSessionLoad(e.payload, profile, planned).tss
    if (v === null || !(v > 0)) continue
    const day = isoDay(e.startedAt)
    if (!day) continue
    byDay.set(day, (byDay.get(day) ?? 0) + v)
  }
  return sortedDays(byDay)
}

/** Daily loads keyed by UTC day number; elements with no real day are left out. */
function loadsByDayNumber(daily: unknown): Map<number, number> {
  const m = new Map<number, number>()
  for (const d of arr(daily)) {
    if (!isObj(d)) continue
    const n = dayNumber(d.day)
    if (n === null) continue
    m.set(n, (m.get(n) ?? 0) + (isNum(d.load) ? d.load : 0))
  }
  return m
}

/** Fitness (CTL), fatigue (ATL) and form (TSB) for every day from the first load to the last or today. */
export function pmcSeries(daily: unknown, todayIso?: unknown): PmcPoint[] {
  const loads = loadsByDayNumber(daily)
  if (loads.size === 0) return []
  const days = [...loads.keys()]
  const first = Math.min(...days)
  const last = Math.max(...days)
  let sum = 0
  for (const v of loads.values()) sum += v
  let ctl = sum / (last - first + 1)
  let atl = ctl
  const today = dayNumber(todayIso)
  const end = today !== null && today > last ? today : last
  const out: PmcPoint[] = []
  for (let n = first; n <= end; n++) {
    const load = loads.get(n) ?? 0
    const tsb = ctl - atl
    ctl += (load - ctl) / CTL_DAYS
    atl += (load - atl) / ATL_DAYS
    out.push({ day: dayText(n), load, ctl, atl, tsb })
  }
  return out
}

/** Acute (7 days) over chronic (28 days / 4) load up to a day; null without chronic load. */
export function acwrAt(daily: unknown, dayIso?: unknown): number | null {
  const loads = loadsByDayNumber(daily)
  if (loads.size === 0) return null
  const e = dayNumber(dayIso) ?? Math.max(...loads.keys())
  let acute = 0
  let chronic = 0
  for (const [n, v] of loads) {
    if (n > e) continue
    if (n > e - 7) acute += v
    if (n > e - 28) chronic += v
  }
  const base = chronic / 4
  return base > 0 ? acute / base : null
}
