// Readiness verdict of the day: from the HRV z-score when a baseline is ready, else from the form
// (TSB) of the combined or the cardio-only performance-management series.
import { hrvBaseline, hrvLevel, READINESS_LABELS, type ReadinessLevel } from './hrv'
import { arr, isNum, isObj } from './num'

export { READINESS_LABELS, type ReadinessLevel }

export const TSB_GREEN = -10
export const TSB_AMBER = -20

export type ReadinessMethod = 'hrv' | 'tsb_strength' | 'tsb_cardio'

/** How each method is written out in full. */
export const READINESS_METHOD_LABELS: Readonly<Record<ReadinessMethod, string>> = Object.freeze({
  hrv: 'HRV (baseline RMSSD)',
  tsb_strength: 'carico/forma TSB (cardio + forza, HRV non disponibile)',
  tsb_cardio: 'carico/forma TSB (solo cardio, senza HRV né forza)',
})

export interface Readiness {
  method: ReadinessMethod
  level: ReadinessLevel
  label: string
  hrvZ: number | null
  tsb: number | null
}

export function readinessFromTsb(tsb: unknown): { level: ReadinessLevel; label: string; tsb: number | null } {
  if (!isNum(tsb)) return { level: 'unknown', label: READINESS_LABELS.unknown, tsb: null }
  const level: ReadinessLevel = tsb >= TSB_GREEN ? 'green' : tsb >= TSB_AMBER ? 'amber' : 'red'
  return { level, label: READINESS_LABELS[level], tsb }
}

/** The tsb of the last point up to today (all points when today is not a text). */
function lastTsb(points: unknown, todayIso: unknown): number | undefined {
  const list = arr(points)
    .filter((p): p is { day: string; tsb: number } => isObj(p) && typeof p.day === 'string' && isNum(p.tsb))
    .filter((p) => typeof todayIso !== 'string' || p.day <= todayIso)
    .sort((a, b) => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0))
  return list.length ? list[list.length - 1].tsb : undefined
}

export function assessReadiness(input: unknown): Readiness {
  const { hrv, pmcCardio, pmcCombined, hasStrength, todayIso } = isObj(input) ? input : ({} as Record<string, unknown>)
  if (Array.isArray(hrv) && hrv.length > 0) {
    const b = hrvBaseline(hrv, todayIso)
    if (b.state === 'ready' && isNum(b.hrvZ)) {
      const { level, label } = hrvLevel(b.hrvZ, b.state)
      return { method: 'hrv', level, label, hrvZ: b.hrvZ, tsb: null }
    }
  }
  if (hasStrength) {
    const v = readinessFromTsb(lastTsb(pmcCombined, todayIso))
    if (v.level !== 'unknown') return { method: 'tsb_strength', level: v.level, label: v.label, hrvZ: null, tsb: v.tsb }
  }
  const v = readinessFromTsb(lastTsb(pmcCardio, todayIso))
  return { method: 'tsb_cardio', level: v.level, label: v.label, hrvZ: null, tsb: v.tsb }
}
