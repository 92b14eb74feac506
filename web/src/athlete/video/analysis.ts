// Reading the phone app's two video analyses stored in the vault: velocity-based training
// ("vbtAnalyses") and form checks ("formCheckSessions"). Pure functions over raw section elements.
import { arr, isNum, isObj } from '../models/num'

const num = (v: unknown): number | null => (isNum(v) ? v : null)

export interface VbtRep {
  mcv?: unknown
  peakVel?: unknown
}

export interface VbtAnalysis {
  id: string
  day: string
  exercise: string
  loadKg: number | null
  avgMcv: number | null
  peakVel: number | null
  velocityLossPct: number | null
  est1RM: { kg?: unknown; predictedPct?: unknown } | null
  confidence: number | null
  reps: unknown[]
  barTrajectory: unknown[]
}

export type VelocityZone =
  | 'starting-strength'
  | 'speed-strength'
  | 'strength-speed'
  | 'accelerative'
  | 'max-strength'
  | 'unknown'

const idOf = (raw: Record<string, unknown>): string | null => (typeof raw.id === 'string' && raw.id ? raw.id : null)
const exerciseOf = (raw: Record<string, unknown>): string =>
  typeof raw.exercise === 'string' && raw.exercise ? raw.exercise : 'unknown'

export function normalizeVbtAnalysis(raw: unknown): VbtAnalysis | null {
  if (!isObj(raw)) return null
  const id = idOf(raw)
  if (id === null) return null
  let peakVel: number | null = null
  for (const r of arr(raw.reps)) {
    if (isObj(r) && isNum(r.peakVel) && (peakVel === null || r.peakVel > peakVel)) peakVel = r.peakVel
  }
  const ts = raw.timestamp
  const date = isNum(ts) ? new Date(ts) : null
  return {
    id,
    day: date && Number.isFinite(date.getTime()) ? date.toISOString().slice(0, 10) : '',
    exercise: exerciseOf(raw),
    loadKg: num(raw.loadKg),
    avgMcv: num(raw.avgMcv),
    peakVel,
    velocityLossPct: num(raw.velocityLossPct),
    est1RM: isObj(raw.estimated1RM) ? (raw.estimated1RM as VbtAnalysis['est1RM']) : null,
    confidence: num(raw.confidence),
    reps: arr(raw.reps),
    barTrajectory: arr(raw.barTrajectory),
  }
}

export function repVelocities(raw: unknown): { rep: number; mcv: number | null; peakVel: number | null }[] {
  if (!isObj(raw)) return []
  return arr(raw.reps).map((r, i) => ({
    rep: i + 1,
    mcv: isObj(r) ? num(r.mcv) : null,
    peakVel: isObj(r) ? num(r.peakVel) : null,
  }))
}

const analysesOf = (raws: unknown, exercise: string) =>
  arr(raws)
    .map(normalizeVbtAnalysis)
    .filter((a): a is VbtAnalysis => a !== null && a.exercise === exercise)

export function loadVelocityPoints(raws: unknown, exercise: string): { loadKg: number; avgMcv: number }[] {
  const out: { loadKg: number; avgMcv: number }[] = []
  for (const a of analysesOf(raws, exercise)) {
    if (a.loadKg !== null && a.avgMcv !== null) out.push({ loadKg: a.loadKg, avgMcv: a.avgMcv })
  }
  return out
}

/** Least-squares line of mean velocity over load; none with fewer than 2 points or one load only. */
export function linearFit(points: unknown): { slope: number; intercept: number } | null {
  const list = arr(points).filter(
    (p): p is { loadKg: number; avgMcv: number } => isObj(p) && isNum(p.loadKg) && isNum(p.avgMcv),
  )
  const n = list.length
  if (n < 2) return null
  let sx = 0
  let sy = 0
  let sxx = 0
  let sxy = 0
  for (const { loadKg: x, avgMcv: y } of list) {
    sx += x
    sy += y
    sxx += x * x
    sxy += x * y
  }
  const d = n * sxx - sx * sx
  if (d === 0) return null
  const slope = (n * sxy - sx * sy) / d
  return { slope, intercept: (sy - slope * sx) / n }
}

export function velocityZone(v: unknown): VelocityZone {
  if (!isNum(v)) return 'unknown'
  if (v > 1.3) return 'starting-strength'
  if (v >= 1.0) return 'speed-strength'
  if (v >= 0.75) return 'strength-speed'
  if (v >= 0.5) return 'accelerative'
  return 'max-strength'
}

export function oneRmTrend(raws: unknown, exercise: string): { day: string; value: number }[] {
  const out: { day: string; value: number }[] = []
  for (const a of analysesOf(raws, exercise)) {
    const kg = a.est1RM?.kg
    if (isNum(kg)) out.push({ day: a.day, value: kg })
  }
  return out.sort((a, b) => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0))
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v))
const oneDecimal = (v: number) => Math.round(v * 10) / 10

/** The trajectory in a 100 × 100 square: elements 1 and 2 of each point, clamped to 0 … 1. */
export function barPathPoints(trajectory: unknown): { x: number; y: number }[] {
  const out: { x: number; y: number }[] = []
  for (const p of arr(trajectory)) {
    if (!Array.isArray(p) || !isNum(p[1]) || !isNum(p[2])) continue
    out.push({ x: oneDecimal(clamp01(p[1]) * 100), y: oneDecimal(clamp01(p[2]) * 100) })
  }
  return out
}

export interface HoldSummary {
  goodFormPct?: unknown
  brokenCount?: unknown
  maxBodyLineDev?: unknown
  avgBodyLineDev?: unknown
}

export interface FormSession {
  id: string
  day: string
  exercise: string
  variant: string | null
  durationSec: number
  repCount: number
  formScore: number | null
  isHold: boolean
  holdSummary: HoldSummary | null
  reps: unknown[]
}

export interface FormSummary {
  exercise: string
  sessions: number
  avgFormScore: number | null
  bestFormScore: number | null
  totalReps: number
  lastDay: string
}

export function normalizeFormSession(raw: unknown): FormSession | null {
  if (!isObj(raw)) return null
  const id = idOf(raw)
  if (id === null) return null
  const hold = isObj(raw.holdSummary) ? (raw.holdSummary as HoldSummary) : null
  return {
    id,
    day: typeof raw.endedAt === 'string' ? raw.endedAt.slice(0, 10) : '',
    exercise: exerciseOf(raw),
    variant: typeof raw.variant === 'string' && raw.variant ? raw.variant : null,
    durationSec: num(raw.durationSec) ?? 0,
    repCount: num(raw.repCount) ?? 0,
    formScore: num(raw.formScore),
    isHold: hold !== null,
    holdSummary: hold,
    reps: arr(raw.reps),
  }
}

/** How often each error name appears over the reps of one session. */
export function formErrorCounts(raw: unknown): Record<string, number> {
  const counts: Record<string, number> = {}
  if (!isObj(raw)) return counts
  for (const r of arr(raw.reps)) {
    if (!isObj(r)) continue
    for (const e of arr(r.errors)) {
      if (typeof e === 'string' && e) counts[e] = Object.prototype.hasOwnProperty.call(counts, e) ? counts[e] + 1 : 1
    }
  }
  return counts
}

export function formSummaries(raws: unknown): FormSummary[] {
  const acc = new Map<string, { s: FormSummary; sum: number; n: number }>()
  for (const raw of arr(raws)) {
    const f = normalizeFormSession(raw)
    if (!f) continue
    let a = acc.get(f.exercise)
    if (!a) {
      a = { s: { exercise: f.exercise, sessions: 0, avgFormScore: null, bestFormScore: null, totalReps: 0, lastDay: '' }, sum: 0, n: 0 }
      acc.set(f.exercise, a)
    }
    a.s.sessions += 1
    if (f.formScore !== null) {
      a.sum += f.formScore
      a.n += 1
      if (a.s.bestFormScore === null || f.formScore > a.s.bestFormScore) a.s.bestFormScore = f.formScore
    }
    a.s.totalReps += f.repCount
    if (f.day > a.s.lastDay) a.s.lastDay = f.day
  }
  const list = [...acc.values()].map(({ s, sum, n }) => ({ ...s, avgFormScore: n > 0 ? sum / n : null }))
  return list.sort((a, b) => b.sessions - a.sessions || a.exercise.localeCompare(b.exercise))
}

export function formProgression(
  raws: unknown,
  exercise: string,
): { day: string; formScore: number | null; repCount: number; durationSec: number }[] {
  return arr(raws)
    .map(normalizeFormSession)
    .filter((f): f is FormSession => f !== null && f.exercise === exercise)
    .map((f) => ({ day: f.day, formScore: f.formScore, repCount: f.repCount, durationSec: f.durationSec }))
    .sort((a, b) => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0))
}
