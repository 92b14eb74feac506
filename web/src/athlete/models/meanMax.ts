// Best efforts (the fastest stretch of a given distance inside any session) and the longest
// sessions by distance and by time.
import { EFFORT_DISTANCES, fastestEfforts, keptFigures } from '@/db/sampleFigures'
import { isoDay } from '../format'
import { arr, isNum, isObj, round } from './num'

type Obj = Record<string, unknown>

export interface BestEffort {
  distanceM: number
  timeSec: number
  paceSecPerKm: number
  day: string
}

/** 1 km, 1 mile, 5 km and 10 km. */
export const DEFAULT_EFFORT_DISTANCES: readonly number[] = EFFORT_DISTANCES

const cardioPayloads = (entries: unknown): { entry: Obj; payload: Obj }[] =>
  arr(entries)
    .filter((e): e is Obj => isObj(e) && e.kind === 'cardio')
    .map((entry) => ({ entry, payload: isObj(entry.payload) ? entry.payload : {} }))

export function bestEfforts(
  entries: unknown,
  distances: readonly number[] = DEFAULT_EFFORT_DISTANCES,
): Record<number, BestEffort | null> {
  const out: Record<number, BestEffort | null> = {}
  for (const d of distances) out[d] = null
  for (const { entry, payload } of cardioPayloads(entries)) {
    // The figures of a session read without its samples keep its efforts over the usual distances
    // (over no other).
    const kept = keptFigures(payload)
    const times = kept ? distances.map((d) => kept.efforts[EFFORT_DISTANCES.indexOf(d)] ?? null) : fastestEfforts(payload.samples, distances)
    for (const [k, d] of distances.entries()) {
      const time = times[k]
      if (time === null) continue
      const current = out[d]
      // Strictly faster only: on a tie the entry earlier in the input keeps the record.
      if (current === null || time < current.timeSec) {
        out[d] = { distanceM: d, timeSec: time, paceSecPerKm: round((time / d) * 1000), day: isoDay(entry.startedAt) }
      }
    }
  }
  return out
}

export function longestEfforts(entries: unknown): { longestM: number; longestSec: number } {
  let longestM = 0
  let longestSec = 0
  for (const { payload } of cardioPayloads(entries)) {
    if (isNum(payload.distanceM) && payload.distanceM > longestM) longestM = payload.distanceM
    if (isNum(payload.elapsedSec) && payload.elapsedSec > longestSec) longestSec = payload.elapsedSec
  }
  return { longestM, longestSec }
}
