// Heart-rate variability: time-domain statistics of one measurement, the 7-day RMSSD baseline with
// the day's z-score, the variation of ln RMSSD and the day series of the measurement screens.
import { arr, dayNumber, dayText, isNum, isObj } from './num'

export interface HrvRecord {
  id: string
  rmssd: number
  meanHr?: number
  confidence?: number
  ibis?: number[]
}

export const BASELINE_DAYS = 7
export const LOW_CONFIDENCE = 0.7
export const LOW_CONFIDENCE_WEIGHT = 0.3
export const SIGMA_FLOOR_FRACTION = 0.05
export const MIN_TODAY_CONFIDENCE = 0.5
export const MIN_BASELINE_VARIATION = 0.02
export const PNN50_THRESHOLD_MS = 50
export const HRV_GREEN_Z = -0.5
export const HRV_AMBER_Z = -1

export type ReadinessLevel = 'green' | 'amber' | 'red' | 'building' | 'unknown'

/** The fixed Italian word of each readiness level. */
export const READINESS_LABELS: Readonly<Record<ReadinessLevel, string>> = Object.freeze({
  green: 'Pronto',
  amber: 'Cautela',
  red: 'Affaticato',
  building: 'Baseline in costruzione',
  unknown: '–',
})

export interface TimeDomainStats {
  meanRR: number
  meanHr: number
  rmssd: number
  sdnn: number
  pnn50: number
  lnRmssd: number | null
}

export interface HrvBaseline {
  n: number
  mean: number
  sigma: number
  sigmaEff: number
  state: 'ready' | 'building'
  todayEntry: HrvRecord | undefined
  hrvZ?: number
  confidence?: number | null
  usableForModulation: boolean
}

export function timeDomainStats(rrMs: unknown): TimeDomainStats | null {
  const rr = arr(rrMs).filter((x): x is number => isNum(x) && x > 0)
  const n = rr.length
  if (n < 2) return null
  const meanRR = rr.reduce((a, b) => a + b, 0) / n
  let sq = 0
  let over = 0
  for (let i = 1; i < n; i++) {
    const d = rr[i] - rr[i - 1]
    sq += d * d
    if (Math.abs(d) > PNN50_THRESHOLD_MS) over++
  }
  const rmssd = Math.sqrt(sq / (n - 1))
  const sdnn = Math.sqrt(rr.reduce((a, x) => a + (x - meanRR) ** 2, 0) / n)
  return {
    meanRR,
    meanHr: 60000 / meanRR,
    rmssd,
    sdnn,
    pnn50: (over / (n - 1)) * 100,
    lnRmssd: rmssd > 0 ? Math.log(rmssd) : null,
  }
}

/** The records that count: a text `id` and a finite `rmssd`. */
const counting = (records: unknown): HrvRecord[] =>
  arr(records).filter((r): r is HrvRecord => isObj(r) && typeof r.id === 'string' && isNum(r.rmssd))

/** The day `days` before a YYYY-MM-DD text, or null when it is not a date. */
/** Longer than any history; a wider window reaches no further back and would leave the dates' range. */
const MAX_WINDOW_DAYS = 100_000

function daysBefore(dayIso: unknown, days: number): string | null {
  const n = dayNumber(dayIso)
  return n === null ? null : dayText(n - Math.min(days, MAX_WINDOW_DAYS))
}

export function hrvBaseline(records: unknown, dayIso: unknown): HrvBaseline {
  const list = counting(records)
  const from = daysBefore(dayIso, BASELINE_DAYS)
  const day = dayIso as string
  const window = from === null ? [] : list.filter((r) => r.id >= from && r.id < day)
  const today = from === null ? undefined : list.find((r) => r.id === day)
  const n = window.length
  const state = n >= BASELINE_DAYS ? 'ready' : 'building'
  if (n === 0) return { n: 0, mean: 0, sigma: 0, sigmaEff: 0, state, todayEntry: today, usableForModulation: false }
  let sw = 0
  let swx = 0
  for (const r of window) {
    const w = isNum(r.confidence) && r.confidence < LOW_CONFIDENCE ? LOW_CONFIDENCE_WEIGHT : 1
    sw += w
    swx += w * r.rmssd
  }
  const mean = swx / sw
  const plain = window.reduce((a, r) => a + r.rmssd, 0) / n
  const sigma = Math.sqrt(window.reduce((a, r) => a + (r.rmssd - plain) ** 2, 0) / n)
  const sigmaEff = Math.max(sigma, SIGMA_FLOOR_FRACTION * mean)
  const out: HrvBaseline = { n, mean, sigma, sigmaEff, state, todayEntry: today, usableForModulation: false }
  if (today && state === 'ready') {
    const confidence = isNum(today.confidence) ? today.confidence : null
    out.confidence = confidence
    out.hrvZ = (today.rmssd - mean) / sigmaEff
    out.usableForModulation =
      confidence !== null &&
      confidence >= MIN_TODAY_CONFIDENCE &&
      sigmaEff > 0 &&
      sigma / Math.max(0.000001, mean) >= MIN_BASELINE_VARIATION
  }
  return out
}

export function hrvLevel(z: unknown, state: unknown): { level: ReadinessLevel; label: string } {
  let level: ReadinessLevel
  if (state !== 'ready' || !isNum(z)) level = 'building'
  else if (z >= HRV_GREEN_Z) level = 'green'
  else if (z >= HRV_AMBER_Z) level = 'amber'
  else level = 'red'
  return { level, label: READINESS_LABELS[level] }
}

/** Coefficient of variation (percent) of ln RMSSD over the day and the `windowDays` before it. */
export function lnRmssdCv(records: unknown, dayIso: unknown, windowDays: unknown = BASELINE_DAYS): number | null {
  const w = isNum(windowDays) && windowDays >= 0 ? windowDays : BASELINE_DAYS
  const from = daysBefore(dayIso, Math.floor(w))
  if (from === null) return null
  const day = dayIso as string
  const logs = counting(records)
    .filter((r) => r.id >= from && r.id <= day && r.rmssd > 0)
    .map((r) => Math.log(r.rmssd))
  if (logs.length < 2) return null
  const m = logs.reduce((a, b) => a + b, 0) / logs.length
  const s = Math.sqrt(logs.reduce((a, x) => a + (x - m) ** 2, 0) / logs.length)
  return m === 0 ? 0 : (s / m) * 100
}

const byDay = <T extends { day: string }>(a: T, b: T) => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0)

export function hrvSeries(records: unknown): { day: string; rmssd: number; lnRmssd: number | null; meanHr: number | null }[] {
  return counting(records)
    .map((r) => ({
      day: r.id,
      rmssd: r.rmssd,
      lnRmssd: r.rmssd > 0 ? Math.log(r.rmssd) : null,
      meanHr: isNum(r.meanHr) ? r.meanHr : null,
    }))
    .sort(byDay)
}

export function restingHrSeries(records: unknown): { day: string; meanHr: number }[] {
  return arr(records)
    .filter((r): r is { id: string; meanHr: number } => isObj(r) && typeof r.id === 'string' && isNum(r.meanHr))
    .map((r) => ({ day: r.id, meanHr: r.meanHr }))
    .sort(byDay)
}
