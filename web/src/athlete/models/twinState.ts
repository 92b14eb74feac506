// The athlete's digital twin: a baseline state built from the recorded sessions, future schedules
// (current rhythm, levers, chosen plans, weekly scales of a load phase), their day-by-day projection
// of form, strength and VO2max, weekly risk flags and the advisor's load phase. Pure and synchronous:
// nothing is read from the store, nothing is kept between calls, and no input makes an operation throw.
import { isoDay } from '../format'
import { muscleGroupOf, normalizeExerciseName } from './muscleMap'
import { arr, isNum, isObj, round, round1, text } from './num'
import {
  acwrAt,
  dailyLoads,
  plannedLoadsByExercise,
  pmcSeries,
  strengthSessionLoad,
  type DailyLoad,
  type PlannedLoads,
  type PmcPoint,
} from './pmc'
import { effectiveSets, estimatedOneRm } from './strengthLoad'
import { cardioSessionLoad, type LoadProfile } from './trainingLoad'
import { vo2maxSeries } from './vo2max'
import { cardioPlanMinutes, strengthPlanMinutes } from './planModel'

type Obj = Record<string, unknown>

// ---------------------------------------------------------------------------------------------
// Tables

export interface TwinLevers {
  volumeDelta: number
  strengthPerWeek: number | null
  cardioPerWeek: number | null
  intensityDelta: number
  deloadAtWeek: number | null
  pauseDays: number
}

export const DEFAULT_LEVERS: Readonly<TwinLevers> = Object.freeze({
  volumeDelta: 0,
  strengthPerWeek: null,
  cardioPerWeek: null,
  intensityDelta: 0,
  deloadAtWeek: null,
  pauseDays: 0,
})

export const LEVER_LIMITS = Object.freeze({
  volumeDelta: Object.freeze({ min: -0.5, max: 0.5, step: 0.05 }),
  intensityDelta: Object.freeze({ min: -0.3, max: 0.3, step: 0.05 }),
  sessionsPerWeek: Object.freeze({ min: 0, max: 7 }),
  pauseDays: Object.freeze({ min: 0, max: 28 }),
  horizonWeeks: Object.freeze({ min: 2, max: 12, default: 4 }),
})

/** Minutes written on sessions that follow the cadence. */
const SESSION_MINUTES = Object.freeze({ strength: 55, cardio: 45 })
const LEVER_DELOAD_FACTOR = 0.5
/** Load of a plan-based session per planned minute. */
const PLAN_LOAD_PER_MINUTE = 1.1

const CONFIDENCE_RULES = Object.freeze({
  window: 28,
  highMinDays: 56,
  lowMaxDays: 28,
  highMinPerWeek: 2,
  lowMaxPerWeek: 1,
  highMaxGapDays: 10,
  lowMinGapDays: 21,
  highMinLoggedPct: 0.5,
})

const SIM_PARAMS = Object.freeze({
  ctlDays: 42,
  atlDays: 7,
  hardSessionRatio: 3.5,
  band: Object.freeze({ high: 0.04, medium: 0.08, low: 0.15 } as Record<string, number>),
  maxMonotony: 3,
  strength: Object.freeze({ refGain: 0.006, maxWeeklyGain: 0.012, decayPerWeek: 0.008, minVolumeRatio: 0.25 }),
  aerobic: Object.freeze({ tauDays: 21, gainPerLoad: 0.0009, decayPerWeek: 0.006 }),
})

export const RISK_THRESHOLDS = Object.freeze({
  acwrHigh: 1.3,
  acwrLow: 0.8,
  acwrLowWeeks: 2,
  weeklyRampPct: 0.1,
  monotony: 2,
  strainRatio: 2,
  imbalanceRatio: 1.5,
  hardSessionsPerWeek: 3,
  toleratedWeeks: 4,
  interruptionRatio: 0.25,
})

const IMBALANCE_PAIRS: readonly (readonly [string, string])[] = Object.freeze([
  ['petto', 'schiena'],
  ['bicipiti', 'tricipiti'],
  ['gambe', 'core'],
] as const)

const ADVISOR_LIMITS = Object.freeze({
  maxWeeklyRamp: 0.1,
  maxAcwr: 1.3,
  deloadEvery: 4,
  deloadEveryOlder: 3,
  olderThan: 50,
  deloadFactor: 0.5,
  confidenceFactors: Object.freeze({ high: 1, medium: 0.85, low: 0.7 } as Record<string, number>),
  returnGapDays: 21,
  startFraction: 0.5,
  deloadTsb: -25,
})

export const TWIN_PHASES = Object.freeze(['build', 'maintain', 'deload', 'return'] as const)
export type TwinPhase = (typeof TWIN_PHASES)[number]

const ADVISOR_CONTROL = Object.freeze({
  maxAttempts: 2,
  rampShrink: 0.6,
  controllable: Object.freeze(['acwr_high', 'density_hard']),
})

const SEVERITY: Record<string, number> = { ok: 0, watch: 1, alert: 2 }

/** Projections never run further than a year, whatever a hand-made schedule or horizon asks. */
const MAX_WEEKS = 52

// ---------------------------------------------------------------------------------------------
// Types

export interface TwinCadence {
  strengthPerWeek: number
  cardioPerWeek: number
  strengthLoadAvg: number
  cardioLoadAvg: number
  weekdayMix: number[]
  tonnageByGroupPerWeek: Record<string, number>
}

export interface TwinOneRm {
  exerciseName: string
  group: string
  oneRm: number
}

export type ConfidenceLevel = 'high' | 'medium' | 'low'

export interface TwinConfidence {
  level: ConfidenceLevel
  days: number
  sessions: number
  density: number
  gapDays: number
  loggedLoadPct: number
  reasons: string[]
}

export interface TwinState {
  todayIso: string
  daily: DailyLoad[]
  pmc: PmcPoint[]
  current: { ctl: number; atl: number; tsb: number; acwr: number | null }
  cadence: TwinCadence
  oneRm: Record<string, TwinOneRm>
  aerobic: { vo2max: number | null }
  confidence: TwinConfidence
  profile: unknown
  trainingProfile: unknown
}

export type SessionKind = 'strength' | 'cardio'

export interface ScheduledSession {
  day: string
  weekIndex: number
  kind: SessionKind
  load: number
  minutes: number
  groups: Record<string, number>
}

export interface FormPoint {
  day: string
  load: number
  ctl: number
  atl: number
  tsb: number
  acwr: number | null
  ctlLo: number
  ctlHi: number
  future: boolean
}

export interface WeekSummary {
  index: number
  startDay: string | null
  endDay: string | null
  loads: number[]
  load: number
  hardSessions: number
  monotony: number
  strain: number
  acwrEnd: number | null
  ctlEnd: number | null
}

export interface TwinSimulation {
  form: FormPoint[]
  weeks: WeekSummary[]
  strength: {
    oneRm: { day: string; byExercise: Record<string, number> }[]
    volumeByGroup: { weekIndex: number; totals: Record<string, number> }[]
  }
  aerobic: { day: string; vo2max: number; lo: number; hi: number }[]
}

export type RiskLevel = 'ok' | 'watch' | 'alert'

export interface RiskFlag {
  code: string
  severity: 'watch' | 'alert'
  messageKey: string
  values: Record<string, string>
}

export interface RiskRow {
  week: number
  startDay: string | null
  endDay: string | null
  level: RiskLevel
  flags: RiskFlag[]
}

export interface PhaseReason {
  code: string
  values: Record<string, unknown>
}

export interface PhaseLimits {
  maxWeeklyRamp: number
  maxAcwr: number
  deloadEvery: number
  deloadFactor: number
  startFraction: number
  reasons: PhaseReason[]
}

export interface PhaseWeek {
  index: number
  scale: number
  deload: boolean
}

export interface TwinProposal {
  phase: TwinPhase
  suggested: TwinPhase
  weeks: PhaseWeek[]
  weeklyScale: number[]
  limits: PhaseLimits
  attempts: { flags: string[]; rampFrom: number; rampTo: number; week: number }[]
  residual: { week: number; code: string }[]
}

export interface PlanChoice {
  model: unknown
  perWeek: unknown
}

// ---------------------------------------------------------------------------------------------
// Days

const DAY_MS = 86_400_000

function parseDay(day: string): number | null {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(day)) return null
  const ms = Date.parse(`${day}T00:00:00Z`)
  if (!Number.isFinite(ms) || new Date(ms).toISOString().slice(0, 10) !== day) return null
  return Math.round(ms / DAY_MS)
}

// Day texts repeat across every call on the same athlete: parsed once, within a bounded cache.
const dayCache = new Map<string, number | null>()

/** The UTC day number of a YYYY-MM-DD text (its UTC midnight in steps of a day); null when not a date. */
function dayNum(day: unknown): number | null {
  if (typeof day !== 'string') return null
  let n = dayCache.get(day)
  if (n === undefined) {
    if (dayCache.size >= 20_000) dayCache.clear()
    n = parseDay(day)
    dayCache.set(day, n)
  }
  return n
}

const dayStr = (n: number): string => new Date(n * DAY_MS).toISOString().slice(0, 10)

/** UTC weekday of a day number: 0 Sunday … 6 Saturday (day 0 was a Thursday). */
const weekdayOf = (n: number): number => (((n + 4) % 7) + 7) % 7

const num = (v: unknown, fallback = 0): number => (isNum(v) ? v : fallback)

/** Missing or 0 means 4 weeks; then whole weeks between 2 and 12. */
function clampHorizon(h: unknown): number {
  const n = isNum(h) ? Math.round(h) : 0
  if (n === 0) return LEVER_LIMITS.horizonWeeks.default
  return Math.min(LEVER_LIMITS.horizonWeeks.max, Math.max(LEVER_LIMITS.horizonWeeks.min, n))
}

function safeGroup(name: unknown, overrides: unknown): string {
  const g: unknown = muscleGroupOf(name, overrides)
  return typeof g === 'string' ? g : 'non-classificato'
}

/** Normalised names and muscle groups of exercise names, each text worked out once per build. */
function nameBook(overrides: unknown) {
  const norms = new Map<string, string>()
  const groups = new Map<string, string>()
  return {
    norm(name: unknown): string {
      if (typeof name !== 'string') return normalizeExerciseName(name)
      let n = norms.get(name)
      if (n === undefined) norms.set(name, (n = normalizeExerciseName(name)))
      return n
    },
    group(name: unknown): string {
      if (typeof name !== 'string') return safeGroup(name, overrides)
      let g = groups.get(name)
      if (g === undefined) groups.set(name, (g = safeGroup(name, overrides)))
      return g
    },
  }
}
type NameBook = ReturnType<typeof nameBook>

// ---------------------------------------------------------------------------------------------
// Reading a twin state, whole or hand-made, with every field defaulted

interface StateView {
  today: number | null
  todayIso: string
  daily: unknown[]
  pmc: Obj[]
  current: { ctl: number; atl: number; tsb: number; acwr: number | null }
  cadence: TwinCadence
  oneRm: [string, { group: string; oneRm: number }][]
  vo2max: number | null
  level: unknown
  gapDays: number
  profile: unknown
}

function view(state: unknown): StateView {
  const s = isObj(state) ? state : {}
  const cur = isObj(s.current) ? s.current : {}
  const cad = isObj(s.cadence) ? s.cadence : {}
  const mix = arr(cad.weekdayMix)
  const tonnage: Record<string, number> = {}
  if (isObj(cad.tonnageByGroupPerWeek)) {
    for (const [g, v] of Object.entries(cad.tonnageByGroupPerWeek)) if (isNum(v)) tonnage[g] = v
  }
  const oneRm: [string, { group: string; oneRm: number }][] = []
  if (isObj(s.oneRm)) {
    for (const [key, v] of Object.entries(s.oneRm)) {
      if (isObj(v) && isNum(v.oneRm)) oneRm.push([key, { group: typeof v.group === 'string' ? v.group : 'non-classificato', oneRm: v.oneRm }])
    }
  }
  const conf = isObj(s.confidence) ? s.confidence : {}
  const aerobic = isObj(s.aerobic) ? s.aerobic : {}
  const todayIso = typeof s.todayIso === 'string' ? s.todayIso : ''
  return {
    today: dayNum(todayIso),
    todayIso,
    daily: arr(s.daily),
    pmc: arr(s.pmc).filter(isObj),
    current: { ctl: num(cur.ctl), atl: num(cur.atl), tsb: num(cur.tsb), acwr: isNum(cur.acwr) ? cur.acwr : null },
    cadence: {
      strengthPerWeek: num(cad.strengthPerWeek),
      cardioPerWeek: num(cad.cardioPerWeek),
      strengthLoadAvg: num(cad.strengthLoadAvg),
      cardioLoadAvg: num(cad.cardioLoadAvg),
      weekdayMix: [0, 1, 2, 3, 4, 5, 6].map((i) => num(mix[i])),
      tonnageByGroupPerWeek: tonnage,
    },
    oneRm,
    vo2max: isNum(aerobic.vo2max) ? aerobic.vo2max : null,
    level: conf.level,
    gapDays: num(conf.gapDays),
    profile: s.profile,
  }
}

// ---------------------------------------------------------------------------------------------
// Baseline state

const DURATION_NUMBERS = ['workoutElapsedSec', 'activeDurationMs', 'durationMs', 'elapsedSec'] as const
const DURATION_ARRAYS = ['secondsPerStep', 'actualSeconds'] as const

/** A finite number, or a non-empty numeric text; else the fallback. */
function numLike(v: unknown, fallback: number): number {
  if (isNum(v)) return v
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v)
    if (Number.isFinite(n)) return n
  }
  return fallback
}

/** A strength payload with a duration: when it has none, the sum over its exercises of sets × (work + rest). */
function withDuration(payload: unknown): Obj {
  const p = isObj(payload) ? payload : {}
  if (DURATION_NUMBERS.some((k) => isNum(p[k])) || DURATION_ARRAYS.some((k) => Array.isArray(p[k]))) return p
  let sec = 0
  for (const ex of arr(p.exercises)) {
    if (!isObj(ex)) continue
    sec += numLike(ex.sets, 1) * (numLike(ex.workTime, 0) + numLike(ex.restSec, 0))
  }
  return { ...p, workoutElapsedSec: Number.isFinite(sec) ? sec : 0 }
}

/** The load of one session for the cadence; 0 for any other kind or a missing load. */
function twinSessionLoad(entry: Obj, profile: LoadProfile, planned: PlannedLoads): number {
  if (entry.kind === 'cardio') return num(cardioSessionLoad(entry, profile).value)
  if (entry.kind === 'strength') return num(strengthSessionLoad(withDuration(entry.payload), profile, planned).tss)
  return 0
}

function logsOf(logsByEntryId: unknown, entry: Obj): unknown[] {
  if (!isObj(logsByEntryId) || entry.id === undefined || entry.id === null) return []
  const key = typeof entry.id === 'string' ? entry.id : isNum(entry.id) ? String(entry.id) : null
  return key !== null && Object.hasOwn(logsByEntryId, key) ? arr(logsByEntryId[key]) : []
}

interface Session {
  entry: Obj
  day: string
  dn: number
}

interface Collected {
  weekdays: number[]
  strengthCount: number
  strengthLoad: number
  cardioCount: number
  cardioLoad: number
  tonnage: Map<string, number>
}

function collect(list: Session[], load: (s: Session) => number, logs: unknown, book: NameBook): Collected {
  const c: Collected = { weekdays: [0, 0, 0, 0, 0, 0, 0], strengthCount: 0, strengthLoad: 0, cardioCount: 0, cardioLoad: 0, tonnage: new Map() }
  for (const s of list) {
    c.weekdays[weekdayOf(s.dn)] += 1
    if (s.entry.kind === 'strength') {
      c.strengthCount += 1
      c.strengthLoad += load(s)
      for (const r of effectiveSets(s.entry.payload, logsOf(logs, s.entry))) {
        if (!isObj(r) || !isNum(r.weightKg) || r.weightKg <= 0 || !isNum(r.reps) || r.reps <= 0) continue
        const g = book.group(r.exerciseName)
        c.tonnage.set(g, (c.tonnage.get(g) ?? 0) + r.weightKg * r.reps)
      }
    } else if (s.entry.kind === 'cardio') {
      c.cardioCount += 1
      c.cardioLoad += load(s)
    }
  }
  return c
}

/**
 * Share of loaded occurrences over the exercise names ever loaded: 1 when no name was ever loaded,
 * so an athlete who logs no weights is not marked down.
 */
function loggedLoadShare(strength: Session[], logs: unknown, book: NameBook): number {
  const occurrences = new Map<string, { all: number; loaded: number }>()
  const everLoaded = new Set<string>()
  for (const s of strength) {
    const loaded = new Set<string>()
    for (const r of effectiveSets(s.entry.payload, logsOf(logs, s.entry))) {
      if (isObj(r) && isNum(r.weightKg) && r.weightKg > 0) loaded.add(book.norm(r.exerciseName))
    }
    for (const n of loaded) everLoaded.add(n)
    const payload = isObj(s.entry.payload) ? s.entry.payload : {}
    for (const ex of arr(payload.exercises)) {
      if (!isObj(ex) || !ex.name) continue
      const n = book.norm(ex.name)
      const o = occurrences.get(n) ?? { all: 0, loaded: 0 }
      o.all += 1
      if (loaded.has(n)) o.loaded += 1
      occurrences.set(n, o)
    }
  }
  let all = 0
  let loaded = 0
  for (const [n, o] of occurrences) {
    if (!everLoaded.has(n)) continue
    all += o.all
    loaded += o.loaded
  }
  return all > 0 ? loaded / all : 1
}

function confidenceOf(sessions: Session[], today: number, loggedLoadPct: number): TwinConfidence {
  const R = CONFIDENCE_RULES
  const n = sessions.length
  const days = n > 0 ? round(sessions[n - 1].dn - sessions[0].dn) + 1 : 0
  const gapDays = n > 0 ? round(today - sessions[n - 1].dn) : 999
  const density = days > 0 ? n / (days / 7) : 0
  const reasons: string[] = []
  if (days < R.lowMaxDays) reasons.push('short_history')
  if (density < R.lowMaxPerWeek) reasons.push('sparse')
  if (gapDays >= R.lowMinGapDays) reasons.push('stale')
  if (loggedLoadPct < R.highMinLoggedPct) reasons.push('no_loads')
  let level: ConfidenceLevel = 'medium'
  if (reasons.some((r) => r !== 'no_loads')) level = 'low'
  else if (days >= R.highMinDays && density >= R.highMinPerWeek && gapDays <= R.highMaxGapDays && loggedLoadPct >= R.highMinLoggedPct) level = 'high'
  return { level, days, sessions: n, density, gapDays, loggedLoadPct, reasons }
}

const todayUtc = (): string => new Date().toISOString().slice(0, 10)

/** The twin's baseline state on a day from an athlete's entries. */
export function buildTwinState(
  entries: unknown,
  loadProfile: unknown,
  today: unknown,
  logsByEntryId: unknown = {},
  overrides: unknown = {},
  profile: unknown = null,
  trainingProfile: unknown = null,
): TwinState {
  const todayIso = dayNum(today) !== null ? (today as string) : todayUtc()
  const t = dayNum(todayIso) as number
  const lp = (isObj(loadProfile) ? loadProfile : null) as LoadProfile
  const all = arr(entries).filter(isObj)

  const sessions: Session[] = []
  for (const e of all) {
    if (typeof e.startedAt !== 'string' || e.startedAt === '') continue
    const day = isoDay(e.startedAt)
    const dn = dayNum(day)
    if (dn !== null) sessions.push({ entry: e, day, dn })
  }
  sessions.sort((a, b) => {
    const x = a.entry.startedAt as string
    const y = b.entry.startedAt as string
    return x < y ? -1 : x > y ? 1 : 0
  })

  const daily = dailyLoads(all, lp)
  const pmc = pmcSeries(daily, todayIso).filter((p) => p.day <= todayIso)
  const last = pmc[pmc.length - 1]
  const current = last ? { ctl: last.ctl, atl: last.atl, tsb: last.tsb, acwr: acwrAt(daily, todayIso) } : { ctl: 0, atl: 0, tsb: 0, acwr: null }

  const book = nameBook(overrides)
  const strength = sessions.filter((s) => s.entry.kind === 'strength')
  const planned = plannedLoadsByExercise(strength.map((s) => s.entry.payload))
  const loads = new Map<Session, number>()
  const loadOf = (s: Session): number => {
    let v = loads.get(s)
    if (v === undefined) {
      v = twinSessionLoad(s.entry, lp, planned)
      loads.set(s, v)
    }
    return v
  }

  const window = sessions.filter((s) => s.dn >= t - CONFIDENCE_RULES.window && s.dn <= t)
  const w = collect(window, loadOf, logsByEntryId, book)
  let m = w
  let weeks = 4
  if (w.strengthCount + w.cardioCount === 0 && sessions.length > 0) {
    // Nothing recent: the magnitudes come from the last 12 sessions, the rates stay 0.
    const tail = sessions.slice(-12)
    m = collect(tail, loadOf, logsByEntryId, book)
    weeks = Math.max(1, (round(tail[tail.length - 1].dn - tail[0].dn) + 1) / 7)
  }
  const cadence: TwinCadence = {
    strengthPerWeek: w.strengthCount / 4,
    cardioPerWeek: w.cardioCount / 4,
    strengthLoadAvg: m.strengthCount > 0 ? m.strengthLoad / m.strengthCount : 0,
    cardioLoadAvg: m.cardioCount > 0 ? m.cardioLoad / m.cardioCount : 0,
    weekdayMix: m.weekdays,
    tonnageByGroupPerWeek: Object.fromEntries([...m.tonnage].map(([g, v]) => [g, v / weeks])),
  }

  // Per session, the best estimated 1RM of each exercise (its rows matched by normalised name, as
  // bestOneRm does), named as the session first writes it; across sessions the highest is kept.
  const oneRm = new Map<string, TwinOneRm>()
  for (const s of strength) {
    const best = new Map<string, { name: string | null; value: number | null }>()
    for (const r of effectiveSets(s.entry.payload, logsOf(logsByEntryId, s.entry))) {
      if (!isObj(r)) continue
      const key = book.norm(r.exerciseName)
      const b = best.get(key) ?? { name: null, value: null }
      if (b.name === null && typeof r.exerciseName === 'string') b.name = r.exerciseName
      const v = estimatedOneRm(r.weightKg, r.reps)
      if (v !== null && (b.value === null || v > b.value)) b.value = v
      best.set(key, b)
    }
    for (const [key, b] of best) {
      if (b.name === null || b.value === null) continue
      const prev = oneRm.get(key)
      if (!prev || b.value > prev.oneRm) oneRm.set(key, { exerciseName: b.name, group: book.group(b.name), oneRm: b.value })
    }
  }

  const vo2 = vo2maxSeries(sessions.filter((s) => s.entry.kind === 'cardio').map((s) => s.entry))
  const lastVo2 = vo2.length > 0 ? vo2[vo2.length - 1] : null

  return {
    todayIso,
    daily,
    pmc,
    current,
    cadence,
    oneRm: Object.fromEntries(oneRm),
    aerobic: { vo2max: lastVo2 && isNum(lastVo2.vo2max) ? lastVo2.vo2max : null },
    confidence: confidenceOf(sessions, t, loggedLoadShare(strength, logsByEntryId, book)),
    profile,
    trainingProfile,
  }
}

// ---------------------------------------------------------------------------------------------
// Schedules

/** Weekdays by how often the athlete trains on them, ties by weekday number. */
function weekdayOrder(mix: number[]): number[] {
  return [0, 1, 2, 3, 4, 5, 6].sort((a, b) => mix[b] - mix[a] || a - b)
}

/** n weekdays of one week: free days in weekday order first, then repeats from the top (14 at most). */
function pickDays(order: number[], n: unknown, used: Set<number>): number[] {
  const want = isNum(n) ? Math.round(n) : 0
  const out: number[] = []
  for (const d of order) {
    if (out.length >= want) break
    if (used.has(d)) continue
    used.add(d)
    out.push(d)
  }
  for (let i = 0; i < 14 && out.length < want; i++) out.push(order[i % order.length])
  return out
}

/** The whole counts of a rate per week, carrying the fraction: 2.5 gives 2, 3, 2, 3 … */
function carry(rate: number, weeks: number): number[] {
  const out: number[] = []
  let acc = 0
  for (let w = 0; w < weeks; w++) {
    acc += rate
    const n = Math.floor(acc + 1e-9)
    acc -= n
    out.push(n)
  }
  return out
}

/** First occurrence of a weekday on or after a day. */
const onOrAfter = (start: number, weekday: number): number => start + ((weekday - weekdayOf(start) + 7) % 7)

const KIND_RANK: Record<SessionKind, number> = { strength: 0, cardio: 1 }

function sortSchedule(list: (ScheduledSession & { dn: number })[]): ScheduledSession[] {
  return list
    .map((s, i) => ({ s, i }))
    .sort((a, b) => a.s.dn - b.s.dn || KIND_RANK[a.s.kind] - KIND_RANK[b.s.kind] || a.i - b.i)
    .map(({ s: { dn: _dn, ...rest } }) => rest)
}

interface WeekPlan {
  strength: number
  cardio: number
}

/** Places the sessions of every week; `make` gives a session's load, minutes and groups. */
function placeWeeks(
  v: StateView,
  weeks: number,
  counts: (w: number) => WeekPlan,
  make: (kind: SessionKind, w: number, picked: number) => { load: number; minutes: number; groups: Record<string, number> },
  pauseDays: number,
): ScheduledSession[] {
  if (v.today === null) return []
  const tomorrow = v.today + 1
  const order = weekdayOrder(v.cadence.weekdayMix)
  const out: (ScheduledSession & { dn: number })[] = []
  for (let w = 1; w <= weeks; w++) {
    const start = tomorrow + 7 * (w - 1)
    const used = new Set<number>()
    const c = counts(w)
    const picks: [SessionKind, number[]][] = [
      ['strength', pickDays(order, c.strength, used)],
      ['cardio', pickDays(order, c.cardio, used)],
    ]
    for (const [kind, days] of picks) {
      for (const wd of days) {
        const dn = onOrAfter(start, wd)
        if (dn < tomorrow + pauseDays) continue
        out.push({ day: dayStr(dn), weekIndex: w, kind, ...make(kind, w, days.length), dn })
      }
    }
  }
  return sortSchedule(out)
}

/** Cadence-based sessions for weekly scales, rates and a pause. */
function buildSchedule(v: StateView, scales: unknown, rates: WeekPlan, pauseDays: number, weeks: number): ScheduledSession[] {
  if (rates.strength <= 0 && rates.cardio <= 0) return []
  const sc = arr(scales)
  const scaleOf = (w: number) => (isNum(sc[w - 1]) ? (sc[w - 1] as number) : 1)
  const strengthCounts = carry(rates.strength, weeks)
  const cardioCounts = carry(rates.cardio, weeks)
  const tonnage = Object.entries(v.cadence.tonnageByGroupPerWeek)
  return placeWeeks(
    v,
    weeks,
    (w) => ({ strength: strengthCounts[w - 1], cardio: cardioCounts[w - 1] }),
    (kind, w, picked) => {
      const scale = scaleOf(w)
      if (kind === 'cardio') return { load: v.cadence.cardioLoadAvg * scale, minutes: SESSION_MINUTES.cardio, groups: {} }
      const groups = Object.fromEntries(tonnage.map(([g, t]) => [g, (t / picked) * scale]))
      return { load: v.cadence.strengthLoadAvg * scale, minutes: SESSION_MINUTES.strength, groups }
    },
    pauseDays,
  )
}

/** A lever rate: a number when set, else the cadence's rate. */
const leverRate = (lever: unknown, cadence: number): number => (isNum(lever) ? lever : cadence)

/** The current rhythm reshaped by levers (volume, intensity, rates, a deload week, a pause). */
export function scenarioSchedule(state: unknown, levers: unknown, horizonWeeks: unknown): ScheduledSession[] {
  const v = view(state)
  const l = { ...DEFAULT_LEVERS, ...(isObj(levers) ? levers : {}) } as Record<string, unknown>
  const weeks = clampHorizon(horizonWeeks)
  const base = (1 + num(l.volumeDelta)) * (1 + num(l.intensityDelta)) ** 2
  const scales = Array.from({ length: weeks }, (_, i) => (l.deloadAtWeek === i + 1 ? base * LEVER_DELOAD_FACTOR : base))
  const rates = { strength: leverRate(l.strengthPerWeek, v.cadence.strengthPerWeek), cardio: leverRate(l.cardioPerWeek, v.cadence.cardioPerWeek) }
  return buildSchedule(v, scales, rates, num(l.pauseDays), weeks)
}

/** The current rhythm under weekly load scales (missing weeks 1), no pause. */
export function baselineSchedule(state: unknown, weeklyScale: unknown, horizonWeeks: unknown): ScheduledSession[] {
  const v = view(state)
  const rates = { strength: v.cadence.strengthPerWeek, cardio: v.cadence.cardioPerWeek }
  return buildSchedule(v, weeklyScale, rates, 0, clampHorizon(horizonWeeks))
}

/** The whole tonnage of a strength plan by muscle group: rounds × sets × reps × load per exercise. */
function planTonnage(model: unknown): Record<string, number> {
  const out = new Map<string, number>()
  for (const b of arr(isObj(model) ? model.blocks : undefined)) {
    if (!isObj(b)) continue
    const rounds = isNum(b.rounds) ? b.rounds : 1
    for (const ex of arr(b.exercises)) {
      if (!isObj(ex)) continue
      const sets = numLike(ex.sets, 0)
      const reps = typeof ex.reps === 'string' ? parseInt(ex.reps, 10) : isNum(ex.reps) ? Math.trunc(ex.reps) : NaN
      const load = typeof ex.load === 'string' ? parseFloat(ex.load) : isNum(ex.load) ? ex.load : NaN
      if (!(sets > 0) || !isNum(reps) || reps <= 0 || !isNum(load) || load <= 0) continue
      const g = safeGroup(ex.name, {})
      out.set(g, (out.get(g) ?? 0) + rounds * sets * reps * load)
    }
  }
  return Object.fromEntries(out)
}

/** Sessions of the chosen strength and cardio plans, each a fixed number of times per week. */
export function planSchedule(state: unknown, plans: unknown, horizonWeeks: unknown): ScheduledSession[] {
  const v = view(state)
  const p = isObj(plans) ? plans : {}
  const strength = isObj(p.strength) ? p.strength : null
  const cardio = isObj(p.cardio) ? p.cardio : null
  if (!strength && !cardio) return []
  const minutes = {
    strength: strength ? num(strengthPlanMinutes(strength.model)) : 0,
    cardio: cardio ? num(cardioPlanMinutes(cardio.model)) : 0,
  }
  const groups = strength ? planTonnage(strength.model) : {}
  const perWeek = { strength: strength ? num(strength.perWeek) : 0, cardio: cardio ? num(cardio.perWeek) : 0 }
  return placeWeeks(
    v,
    clampHorizon(horizonWeeks),
    () => perWeek,
    (kind) => ({
      load: minutes[kind] * PLAN_LOAD_PER_MINUTE,
      minutes: minutes[kind],
      groups: kind === 'strength' ? { ...groups } : {},
    }),
    0,
  )
}

// ---------------------------------------------------------------------------------------------
// Projection

interface PlannedDay {
  dn: number
  day: string
  weekIndex: number
  kind: unknown
  load: number
  groups: Obj
}

/** The schedule's sessions after today with a real day, sorted by day, within the projection limit. */
function scheduled(schedule: unknown, today: number | null): PlannedDay[] {
  if (today === null) return []
  const out: PlannedDay[] = []
  for (const s of arr(schedule)) {
    if (!isObj(s)) continue
    const dn = dayNum(s.day)
    if (dn === null || dn <= today || dn > today + 7 * MAX_WEEKS) continue
    const wk = isNum(s.weekIndex) && Number.isInteger(s.weekIndex) && s.weekIndex >= 1 && s.weekIndex <= MAX_WEEKS ? s.weekIndex : Math.ceil((dn - today) / 7)
    out.push({ dn, day: s.day as string, weekIndex: wk, kind: s.kind, load: num(s.load), groups: isObj(s.groups) ? s.groups : {} })
  }
  return out.map((s, i) => ({ s, i })).sort((a, b) => a.s.dn - b.s.dn || a.i - b.i).map((x) => x.s)
}

function fillHorizon(horizon: unknown): number {
  return isNum(horizon) && horizon > 0 ? Math.min(MAX_WEEKS, Math.floor(horizon)) : 0
}

/** Mean over the loads padded with zeros to a week; min(mean / sd, 3), 3 for sd 0, 0 for mean 0. */
function monotonyOf(loads: number[]): number {
  const padded = loads.length >= 7 ? loads : [...loads, ...new Array<number>(7 - loads.length).fill(0)]
  const mean = padded.reduce((a, x) => a + x, 0) / padded.length
  if (mean === 0) return 0
  const sd = Math.sqrt(padded.reduce((a, x) => a + (x - mean) ** 2, 0) / padded.length)
  if (sd === 0) return SIM_PARAMS.maxMonotony
  return Math.min(mean / sd, SIM_PARAMS.maxMonotony)
}

function weeklySummaries(sessions: PlannedDay[], horizon: number): WeekSummary[] {
  const byWeek = new Map<number, PlannedDay[]>()
  for (const s of sessions) {
    const list = byWeek.get(s.weekIndex) ?? []
    list.push(s)
    byWeek.set(s.weekIndex, list)
  }
  const top = Math.max(horizon, ...byWeek.keys())
  for (let w = 1; w <= top; w++) if (!byWeek.has(w)) byWeek.set(w, [])
  return [...byWeek.keys()]
    .sort((a, b) => a - b)
    .map((index) => {
      const list = byWeek.get(index)!
      const loads = list.map((s) => s.load)
      const load = loads.reduce((a, x) => a + x, 0)
      const monotony = monotonyOf(loads)
      return {
        index,
        startDay: list.length > 0 ? list[0].day : null,
        endDay: list.length > 0 ? list[list.length - 1].day : null,
        loads,
        load,
        hardSessions: 0,
        monotony,
        strain: load * monotony,
        acwrEnd: null,
        ctlEnd: null,
      }
    })
}

function bandWidth(level: unknown): number {
  return typeof level === 'string' && Object.hasOwn(SIM_PARAMS.band, level) ? SIM_PARAMS.band[level] : SIM_PARAMS.band.medium
}

const halfWidth = (level: unknown, d: number): number => bandWidth(level) * Math.sqrt(Math.max(1, d) / 7)

function project(v: StateView, sessions: PlannedDay[], horizon: unknown): { form: FormPoint[]; weeks: WeekSummary[] } {
  const fill = fillHorizon(horizon)
  if (v.pmc.length === 0) return { form: [], weeks: weeklySummaries([], fill) }
  const weeks = weeklySummaries(sessions, fill)
  const form: FormPoint[] = v.pmc.map((p) => {
    const ctl = num(p.ctl)
    return { day: text(p.day), load: num(p.load), ctl, atl: num(p.atl), tsb: num(p.tsb), acwr: null, ctlLo: ctl, ctlHi: ctl, future: false }
  })
  const future = new Map<number, FormPoint>()
  if (sessions.length > 0 && v.today !== null) {
    const today = v.today
    const byDay = new Map<number, number>()
    for (const s of sessions) byDay.set(s.dn, (byDay.get(s.dn) ?? 0) + s.load)
    const lastDay = sessions[sessions.length - 1].dn
    // ACWR of a day as acwrAt has it: the loads of its last 7 days over a quarter of its last 28;
    // only history from the 28 days before tomorrow can reach a projected day.
    const loadOf = new Map<number, number>()
    for (const d of v.daily) {
      if (!isObj(d)) continue
      const n = dayNum(d.day)
      if (n === null || n <= today - 28) continue
      loadOf.set(n, (loadOf.get(n) ?? 0) + num(d.load))
    }
    const acwrOf = (e: number): number | null => {
      let acute = 0
      let chronic = 0
      for (let n = e - 27; n <= e; n++) {
        const x = loadOf.get(n)
        if (x === undefined) continue
        chronic += x
        if (n > e - 7) acute += x
      }
      return chronic / 4 > 0 ? acute / (chronic / 4) : null
    }
    let ctl = v.current.ctl
    let atl = v.current.atl
    for (let dn = today + 1; dn <= lastDay; dn++) {
      const d = dn - today
      const load = byDay.get(dn) ?? 0
      const day = dayStr(dn)
      loadOf.set(dn, (loadOf.get(dn) ?? 0) + load)
      const tsb = ctl - atl
      ctl += (load - ctl) / SIM_PARAMS.ctlDays
      atl += (load - atl) / SIM_PARAMS.atlDays
      const b = halfWidth(v.level, d)
      const point: FormPoint = { day, load, ctl, atl, tsb, acwr: acwrOf(dn), ctlLo: ctl * (1 - b), ctlHi: ctl * (1 + b), future: true }
      form.push(point)
      future.set(dn, point)
    }
  }
  for (const w of weeks) {
    const end = w.endDay !== null ? dayNum(w.endDay) : v.today !== null ? v.today + 7 * w.index : null
    const point = end !== null ? future.get(end) : undefined
    w.acwrEnd = point && isNum(point.acwr) ? point.acwr : null
    w.ctlEnd = point && isNum(point.ctl) ? point.ctl : null
    const ref = w.ctlEnd !== null && w.ctlEnd > 0 ? w.ctlEnd : v.current.ctl
    w.hardSessions = ref > 0 ? w.loads.filter((x) => x >= ref * SIM_PARAMS.hardSessionRatio).length : 0
  }
  return { form, weeks }
}

/** Form day by day with its band, and the week summaries, under a schedule. */
export function projectPmc(state: unknown, schedule: unknown, horizonWeeks: unknown): { form: FormPoint[]; weeks: WeekSummary[] } {
  const v = view(state)
  return project(v, scheduled(schedule, v.today), horizonWeeks)
}

/** Week factor of a muscle group's 1RM from its tonnage against the usual weekly tonnage. */
function strengthFactor(volume: number, usual: number): number {
  const S = SIM_PARAMS.strength
  if (volume <= 0) return 1 - S.decayPerWeek
  if (usual <= 0) return 1 + S.refGain
  const q = volume / usual
  if (q < S.minVolumeRatio) return 1 - S.decayPerWeek * (1 - q / S.minVolumeRatio)
  return 1 + Math.min(S.maxWeeklyGain, S.refGain * q)
}

function projectStrength(v: StateView, sessions: PlannedDay[], weeks: WeekSummary[]): TwinSimulation['strength'] {
  const volume = new Map<number, Map<string, number>>()
  for (const w of weeks) volume.set(w.index, new Map())
  for (const s of sessions) {
    const totals = volume.get(s.weekIndex) ?? new Map<string, number>()
    for (const [g, t] of Object.entries(s.groups)) if (isNum(t)) totals.set(g, (totals.get(g) ?? 0) + t)
    volume.set(s.weekIndex, totals)
  }
  const volumeByGroup = [...volume.keys()].sort((a, b) => a - b).map((weekIndex) => ({ weekIndex, totals: Object.fromEntries(volume.get(weekIndex)!) }))
  const oneRm: TwinSimulation['strength']['oneRm'] = []
  if (sessions.length === 0 || v.today === null || v.oneRm.length === 0) return { oneRm, volumeByGroup }
  const factors = new Map<string, number>()
  const factor = (week: number, group: string): number => {
    const key = `${week}|${group}`
    let f = factors.get(key)
    if (f === undefined) {
      const usual = Object.hasOwn(v.cadence.tonnageByGroupPerWeek, group) ? v.cadence.tonnageByGroupPerWeek[group] : 0
      f = strengthFactor(volume.get(week)?.get(group) ?? 0, usual) ** (1 / 7)
      factors.set(key, f)
    }
    return f
  }
  const values = v.oneRm.map(([key, e]) => ({ key, group: e.group, value: e.oneRm }))
  const lastDay = sessions[sessions.length - 1].dn
  for (let dn = v.today + 1; dn <= lastDay; dn++) {
    const week = Math.ceil((dn - v.today) / 7)
    const byExercise: Record<string, number> = {}
    for (const e of values) {
      e.value *= factor(week, e.group)
      byExercise[e.key] = e.value
    }
    oneRm.push({ day: dayStr(dn), byExercise })
  }
  return { oneRm, volumeByGroup }
}

function projectAerobic(v: StateView, sessions: PlannedDay[]): TwinSimulation['aerobic'] {
  if (v.vo2max === null || sessions.length === 0 || v.today === null) return []
  const A = SIM_PARAMS.aerobic
  const cardio = new Map<number, number>()
  for (const s of sessions) if (s.kind === 'cardio') cardio.set(s.weekIndex, (cardio.get(s.weekIndex) ?? 0) + s.load)
  const base = v.vo2max
  let value = base
  const out: TwinSimulation['aerobic'] = []
  const lastDay = sessions[sessions.length - 1].dn
  for (let dn = v.today + 1; dn <= lastDay; dn++) {
    const d = dn - v.today
    const k = Math.ceil(d / 7)
    const load = cardio.get(k) ?? 0
    const target = load > 0 ? base * (1 + A.gainPerLoad * load) : base * (1 - A.decayPerWeek * k)
    value += (target - value) / A.tauDays
    const b = halfWidth(v.level, d)
    out.push({ day: dayStr(dn), vo2max: value, lo: value * (1 - b), hi: value * (1 + b) })
  }
  return out
}

/** Form, week summaries, 1RM and VO2max projected under a schedule. */
export function simulateTwin(state: unknown, schedule: unknown, horizonWeeks: unknown): TwinSimulation {
  const v = view(state)
  if (v.pmc.length === 0) {
    return { form: [], weeks: weeklySummaries([], fillHorizon(horizonWeeks)), strength: { oneRm: [], volumeByGroup: [] }, aerobic: [] }
  }
  const sessions = scheduled(schedule, v.today)
  const { form, weeks } = project(v, sessions, horizonWeeks)
  return { form, weeks, strength: projectStrength(v, sessions, weeks), aerobic: projectAerobic(v, sessions) }
}

// ---------------------------------------------------------------------------------------------
// Risks

/** Sums of the daily loads of the last n weeks (7-day blocks ending today), most recent first. */
export function recentWeeklyLoads(state: unknown, n: unknown): number[] {
  const v = view(state)
  const count = isNum(n) ? Math.min(1000, Math.max(0, Math.floor(n))) : 0
  if (v.today === null || v.daily.length === 0) return []
  const out = new Array<number>(count).fill(0)
  for (const d of v.daily) {
    if (!isObj(d) || !isNum(d.load)) continue
    const dn = dayNum(d.day)
    if (dn === null || dn > v.today) continue
    const s = Math.floor((v.today - dn) / 7)
    if (s < count) out[s] += d.load
  }
  return out
}

/**
 * The highest of the last 4 weekly loads (oldest first) going back from the newest until a week
 * below 25 % of their maximum: an interruption resets what counts as tolerated. Null when unknown.
 */
export function toleratedWeeklyLoad(weeklyLoads: unknown): number | null {
  const list = arr(weeklyLoads).map((x) => num(x)).slice(-RISK_THRESHOLDS.toleratedWeeks)
  if (list.length === 0) return null
  const max = Math.max(...list)
  if (!(max > 0)) return null
  let best = 0
  for (let i = list.length - 1; i >= 0; i--) {
    if (list[i] < RISK_THRESHOLDS.interruptionRatio * max) break
    best = Math.max(best, list[i])
  }
  return best > 0 ? best : null
}

const fixed2 = (x: unknown): string => (isNum(x) ? (Math.round(x * 100) / 100).toFixed(2) : '–')
const fixed1 = (x: number): string => round1(x).toFixed(1)

function flag(code: string, severity: 'watch' | 'alert', messageKey: string, values: Record<string, string>): RiskFlag {
  return { code, severity, messageKey, values }
}

/** Which group of a pair leads and by what ratio; null unless both are positive or one alone is. */
function lean(a: number, b: number): { strong: string; ratio: number } | null {
  if (a > 0 && b > 0) return a >= b ? { strong: 'a', ratio: a / b } : { strong: 'b', ratio: b / a }
  if (a > 0) return { strong: 'a', ratio: Infinity }
  if (b > 0) return { strong: 'b', ratio: Infinity }
  return null
}

/** Weekly risk flags of a simulation against the state's recent loads and usual tonnage. */
export function riskFlags(simulation: unknown, state: unknown): RiskRow[] {
  const v = view(state)
  const sim = isObj(simulation) ? simulation : {}
  const T = RISK_THRESHOLDS
  const history = recentWeeklyLoads(state, T.toleratedWeeks).reverse()
  const volumes = new Map<number, Obj>()
  const strength = isObj(sim.strength) ? sim.strength : {}
  for (const x of arr(strength.volumeByGroup)) {
    if (isObj(x) && isNum(x.weekIndex) && isObj(x.totals)) volumes.set(x.weekIndex, x.totals)
  }
  const usual = v.cadence.tonnageByGroupPerWeek
  const tonnage = (o: Obj, g: string): number => (Object.hasOwn(o, g) ? num(o[g]) : 0)
  let lowWeeks = 0
  const rows: RiskRow[] = []
  for (const w of arr(sim.weeks)) {
    if (!isObj(w)) continue
    const index = num(w.index)
    const load = num(w.load)
    const acwrEnd = isNum(w.acwrEnd) ? w.acwrEnd : null
    const ctlEnd = isNum(w.ctlEnd) ? w.ctlEnd : null
    const monotony = num(w.monotony)
    const strain = num(w.strain)
    const hard = num(w.hardSessions)
    const flags: RiskFlag[] = []

    const tolerated = toleratedWeeklyLoad(history)
    const newLoad = tolerated === null || load > tolerated
    if (newLoad && acwrEnd !== null && acwrEnd > T.acwrHigh) {
      flags.push(flag('acwr_high', 'alert', 'twin.risk.acwrHigh', { acwr: fixed2(acwrEnd) }))
    }
    lowWeeks = acwrEnd !== null && acwrEnd < T.acwrLow ? lowWeeks + 1 : 0
    if (lowWeeks >= T.acwrLowWeeks) {
      flags.push(flag('acwr_low', 'watch', 'twin.risk.acwrLow', { acwr: fixed2(acwrEnd), weeks: String(lowWeeks) }))
    }
    if (newLoad && tolerated !== null) {
      const ramp = (load - tolerated) / tolerated
      if (ramp > T.weeklyRampPct) {
        const severity = ramp > 3 * T.weeklyRampPct ? 'alert' : 'watch'
        flags.push(flag('weekly_spike', severity, 'twin.risk.weeklySpike', { pct: String(round(ramp * 100)) }))
      }
    }
    if (monotony > T.monotony) flags.push(flag('monotony', 'watch', 'twin.risk.monotony', { monotony: fixed1(monotony) }))
    const strainBase = ctlEnd !== null && ctlEnd > 0 ? ctlEnd : v.current.ctl > 0 ? v.current.ctl : null
    if (strainBase !== null && strain > strainBase * 7 * T.strainRatio) {
      flags.push(flag('strain', 'watch', 'twin.risk.strain', { strain: String(round(strain)) }))
    }
    if (hard >= T.hardSessionsPerWeek) flags.push(flag('density_hard', 'watch', 'twin.risk.hardDensity', { n: String(hard) }))
    const totals = volumes.get(index) ?? {}
    for (const [a, b] of IMBALANCE_PAIRS) {
      const ta = tonnage(totals, a)
      const tb = tonnage(totals, b)
      if (!(ta > 0 && tb > 0)) continue
      const now = lean(ta, tb)!
      if (now.ratio <= T.imbalanceRatio) continue
      const before = lean(tonnage(usual, a), tonnage(usual, b))
      if (before && before.strong === now.strong && before.ratio >= now.ratio) continue
      const [strong, weak] = now.strong === 'a' ? [a, b] : [b, a]
      flags.push(flag('muscle_imbalance', 'watch', 'twin.risk.muscleImbalance', { a: strong, b: weak, ratio: fixed1(now.ratio) }))
    }

    const top = flags.reduce((m, f) => Math.max(m, SEVERITY[f.severity]), 0)
    const level: RiskLevel = top === 2 ? 'alert' : top === 1 ? 'watch' : 'ok'
    rows.push({
      week: index,
      startDay: typeof w.startDay === 'string' ? w.startDay : null,
      endDay: typeof w.endDay === 'string' ? w.endDay : null,
      level,
      flags,
    })
    history.push(load)
  }
  return rows
}

// ---------------------------------------------------------------------------------------------
// Advisor

/** Limits of a load phase from the athlete's age and the reliability of the data. */
export function phaseLimits(profile: unknown, confidence: unknown): PhaseLimits {
  const A = ADVISOR_LIMITS
  const reasons: PhaseReason[] = []
  let deloadEvery: number = A.deloadEvery
  const age = isObj(profile) ? profile.age : undefined
  if (!isNum(age)) reasons.push({ code: 'age_unknown', values: {} })
  else if (age >= A.olderThan) {
    deloadEvery = A.deloadEveryOlder
    reasons.push({ code: 'age', values: { age, weeks: A.deloadEveryOlder } })
  }
  const c = isObj(confidence) ? confidence : {}
  // A level the table does not know changes nothing (factor 1).
  const level = c.level
  const factor = typeof level === 'string' && Object.hasOwn(A.confidenceFactors, level) ? A.confidenceFactors[level] : 1
  if (factor !== 1) reasons.push({ code: 'confidence', values: { level } })
  if (isNum(c.gapDays) && c.gapDays >= A.returnGapDays) reasons.push({ code: 'stale', values: { days: c.gapDays } })
  return {
    maxWeeklyRamp: A.maxWeeklyRamp * factor,
    maxAcwr: A.maxAcwr,
    deloadEvery,
    deloadFactor: A.deloadFactor,
    startFraction: A.startFraction,
    reasons,
  }
}

/** The phase the advisor suggests: return after a gap, deload when tired, maintain on weak data, else build. */
export function suggestedPhase(state: unknown): TwinPhase {
  const v = view(state)
  if (v.gapDays >= ADVISOR_LIMITS.returnGapDays) return 'return'
  if (v.current.tsb < ADVISOR_LIMITS.deloadTsb || (v.current.acwr !== null && v.current.acwr > ADVISOR_LIMITS.maxAcwr)) return 'deload'
  if (v.level === 'low') return 'maintain'
  return 'build'
}

/** Weekly load scales of a phase over the (clamped) horizon. */
export function phaseWeeks(phase: unknown, limits: unknown, horizonWeeks: unknown): PhaseWeek[] {
  const weeks = clampHorizon(horizonWeeks)
  const l = isObj(limits) ? limits : {}
  const ramp = phase === 'maintain' ? 0 : num(l.maxWeeklyRamp)
  const every = num(l.deloadEvery)
  const factor = isNum(l.deloadFactor) ? l.deloadFactor : ADVISOR_LIMITS.deloadFactor
  const start = isNum(l.startFraction) ? l.startFraction : ADVISOR_LIMITS.startFraction
  const out: PhaseWeek[] = []
  let s = 1
  if (phase === 'deload') {
    out.push({ index: 1, scale: factor, deload: true })
    s = (factor + 1) / 2
    out.push({ index: 2, scale: s, deload: false })
  } else if (phase === 'return') {
    s = start
    out.push({ index: 1, scale: s, deload: false })
  }
  out.length = Math.min(out.length, weeks)
  let counter = 0
  let afterDeload = false
  while (out.length < weeks) {
    counter += 1
    if (every > 0 && counter >= every) {
      out.push({ index: out.length + 1, scale: s * factor, deload: true })
      counter = 0
      afterDeload = true
      continue
    }
    if (!afterDeload) s *= 1 + ramp
    afterDeload = false
    out.push({ index: out.length + 1, scale: s, deload: false })
  }
  return out
}

const isPhase = (p: unknown): p is TwinPhase => typeof p === 'string' && (TWIN_PHASES as readonly string[]).includes(p)

/**
 * A load phase as weekly scales of the current rhythm: the ramp shrinks (at most twice) while the
 * projection raises controllable risks; what still remains is reported as residual.
 */
export function proposePhasePlan(state: unknown, phase: unknown, horizonWeeks: unknown): TwinProposal {
  const s = isObj(state) ? state : {}
  const weeksN = clampHorizon(horizonWeeks)
  const limits = phaseLimits(s.profile, s.confidence)
  const suggested = suggestedPhase(state)
  const chosen = isPhase(phase) ? phase : suggested
  let ramp = limits.maxWeeklyRamp
  let weeks = phaseWeeks(chosen, limits, weeksN)
  const attempts: TwinProposal['attempts'] = []
  let residual: TwinProposal['residual'] = []
  for (let attempt = 0; attempt <= ADVISOR_CONTROL.maxAttempts; attempt++) {
    const scales = weeks.map((w) => w.scale)
    const sim = simulateTwin(state, baselineSchedule(state, scales, weeksN), weeksN)
    const found: TwinProposal['residual'] = []
    for (const row of riskFlags(sim, state)) {
      for (const f of row.flags) if (ADVISOR_CONTROL.controllable.includes(f.code)) found.push({ week: row.week, code: f.code })
    }
    residual = found
    if (found.length === 0 || attempt === ADVISOR_CONTROL.maxAttempts) break
    const rampTo = ramp * ADVISOR_CONTROL.rampShrink
    attempts.push({ flags: [...new Set(found.map((f) => f.code))], rampFrom: ramp, rampTo, week: found[0].week })
    ramp = rampTo
    weeks = phaseWeeks(chosen, { ...limits, maxWeeklyRamp: ramp }, weeksN)
  }
  return {
    phase: chosen,
    suggested,
    weeks,
    weeklyScale: weeks.map((w) => w.scale),
    limits,
    attempts,
    residual,
  }
}
