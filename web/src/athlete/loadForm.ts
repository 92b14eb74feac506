// The values of the load and form page that are not drawn: longest sessions, ACWR colour, the
// readiness methods on offer and the HRV block of the latest reading.
import { arr, isNum, isObj, text } from './models/num'
import { hrvBaseline, hrvLevel, lnRmssdCv, timeDomainStats, type HrvBaseline } from './models/hrv'
import { readinessFromTsb, type ReadinessLevel, type ReadinessMethod } from './models/readiness'
import type { PmcPoint } from './models/pmc'

export interface Longest {
  value: number
  day: string
  sport: string
}

/** The cardio entry with the largest finite payload field; a later one replaces only when strictly larger. */
export function longestBy(entries: readonly unknown[], field: 'elapsedSec' | 'distanceM'): Longest | null {
  let best: Longest | null = null
  for (const e of entries) {
    if (!isObj(e) || e.kind !== 'cardio') continue
    const p = isObj(e.payload) ? e.payload : {}
    const v = p[field]
    if (!isNum(v) || (best && !(v > best.value))) continue
    best = { value: v, day: text(e.startedAt ?? '').slice(0, 10), sport: typeof p.sport === 'string' && p.sport ? p.sport : text(e.kind) }
  }
  return best
}

/** Green from 0.8 to 1.3 inclusive, amber outside, none without a ratio. */
export function acwrClass(ratio: number | null | undefined): string {
  if (!isNum(ratio)) return ''
  return ratio >= 0.8 && ratio <= 1.3 ? 'text-emerald-400' : 'text-amber-400'
}

export function enabledMethods(hrvCount: number, hasStrength: boolean, pmcCombined: readonly unknown[], pmcCardio: readonly unknown[]): Record<ReadinessMethod, boolean> {
  return { hrv: hrvCount > 0, tsb_strength: hasStrength && pmcCombined.length > 0, tsb_cardio: pmcCardio.length > 0 }
}

/** The TSB verdict: the last point up to today whose tsb is finite. */
export function tsbVerdict(points: readonly PmcPoint[], today: string) {
  let tsb: number | null = null
  for (const p of points) if (isNum(p.tsb) && p.day <= today) tsb = p.tsb
  return readinessFromTsb(tsb)
}

export type HrvWarning = 'lowMeasurementQuality' | 'limitedBaselineReliability' | null

export interface HrvBlock {
  latest: Record<string, unknown>
  baseline: HrvBaseline
  level: ReadinessLevel
  cv: number | null
  stats: { rmssd: number | null; sdnn: number | null; pnn50: number | null } | null
  warning: HrvWarning
}

/** The latest HRV reading with its baseline, verdict, variation, statistics and warning; null without readings. */
export function hrvBlock(records: readonly unknown[]): HrvBlock | null {
  const withId = arr(records).filter((r): r is Record<string, unknown> & { id: string } => isObj(r) && typeof r.id === 'string')
  if (withId.length === 0) return null
  const latest = [...withId].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))[withId.length - 1]
  const baseline = hrvBaseline(records, latest.id)
  const { level } = hrvLevel(baseline.hrvZ, baseline.state)
  let stats: HrvBlock['stats']
  if (Array.isArray(latest.ibis)) {
    const s = timeDomainStats(latest.ibis)
    stats = s ? { rmssd: s.rmssd, sdnn: s.sdnn, pnn50: s.pnn50 } : { rmssd: null, sdnn: null, pnn50: null }
  } else stats = { rmssd: isNum(latest.rmssd) ? latest.rmssd : null, sdnn: null, pnn50: null }
  let warning: HrvWarning = null
  if (baseline.state === 'ready') {
    if (isNum(latest.confidence) && latest.confidence < 0.5) warning = 'lowMeasurementQuality'
    else if (isNum(baseline.hrvZ) && !baseline.usableForModulation) warning = 'limitedBaselineReliability'
  }
  return { latest, baseline, level, cv: lnRmssdCv(records, latest.id), stats, warning }
}
