// Totals of a set of cardio sessions: count, distance, time, calories, per-sport buckets, average
// pace and heart rate.
import { arr, isNum, isObj, round } from './num'

type Obj = Record<string, unknown>

export interface SportBucket {
  count: number
  distanceM: number
  durationSec: number
}

export interface CardioSummary {
  count: number
  totalDistanceM: number
  totalDurationSec: number
  totalCalories: number
  bySport: Record<string, SportBucket>
  avgPaceSecPerKm: number | null
  hr: { avg: number | null; max: number | null }
}

export interface CardioRange {
  from?: string | null
  to?: string | null
}

/** Sessions shorter than this count in the distance total but not in the average pace. */
export const PACE_MIN_DISTANCE_M = 50

const payloadOf = (e: Obj): Obj => (isObj(e.payload) ? e.payload : {})

/** Whether an entry falls inside the range; with neither bound every entry does, also one without `startedAt`. */
function inRange(e: Obj, range: CardioRange | null | undefined): boolean {
  const from = typeof range?.from === 'string' ? range.from : null
  const to = typeof range?.to === 'string' ? range.to : null
  if (from === null && to === null) return true
  const started = e.startedAt
  if (typeof started !== 'string') return false
  if (from !== null && started < from) return false
  if (to !== null && started > to) return false
  return true
}

export function summarizeCardio(entries: unknown, range?: CardioRange | null): CardioSummary {
  const out: CardioSummary = {
    count: 0,
    totalDistanceM: 0,
    totalDurationSec: 0,
    totalCalories: 0,
    bySport: {},
    avgPaceSecPerKm: null,
    hr: { avg: null, max: null },
  }
  let paceDist = 0
  let paceTime = 0
  let hrSum = 0
  let hrVotes = 0
  for (const e of arr(entries)) {
    if (!isObj(e) || e.kind !== 'cardio' || !inRange(e, range)) continue
    const p = payloadOf(e)
    const sport = typeof p.sport === 'string' ? p.sport : 'other'
    const bucket = (out.bySport[sport] ??= { count: 0, distanceM: 0, durationSec: 0 })
    out.count += 1
    bucket.count += 1
    if (isNum(p.distanceM)) {
      out.totalDistanceM += p.distanceM
      bucket.distanceM += p.distanceM
    }
    if (isNum(p.elapsedSec)) {
      out.totalDurationSec += p.elapsedSec
      bucket.durationSec += p.elapsedSec
    }
    if (isNum(p.calories)) out.totalCalories += p.calories
    if (isNum(p.distanceM) && p.distanceM > PACE_MIN_DISTANCE_M && isNum(p.elapsedSec)) {
      paceDist += p.distanceM
      paceTime += p.elapsedSec
    }
    if (isNum(p.avgHr)) {
      hrSum += p.avgHr
      hrVotes += 1
    }
    if (isNum(p.maxHr) && (out.hr.max === null || p.maxHr > out.hr.max)) out.hr.max = p.maxHr
  }
  out.avgPaceSecPerKm = paceDist === 0 ? null : round((paceTime / paceDist) * 1000)
  out.hr.avg = hrVotes > 0 ? round(hrSum / hrVotes) : null
  return out
}

/**
 * A total time as "<h>h <mm>m" from one hour up, else "<m>m" (seconds rounded first); "–" for a
 * negative or non-numeric value.
 */
export function formatHoursMinutes(seconds: unknown): string {
  if (!isNum(seconds) || seconds < 0) return '–'
  const total = round(seconds)
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  return h >= 1 ? `${h}h ${String(m).padStart(2, '0')}m` : `${m}m`
}
