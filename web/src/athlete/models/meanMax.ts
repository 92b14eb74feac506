// Best efforts (the fastest stretch of a given distance inside any session) and the longest
// sessions by distance and by time.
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
export const DEFAULT_EFFORT_DISTANCES: readonly number[] = Object.freeze([1000, 1609, 5000, 10000])

const cardioPayloads = (entries: unknown): { entry: Obj; payload: Obj }[] =>
  arr(entries)
    .filter((e): e is Obj => isObj(e) && e.kind === 'cardio')
    .map((entry) => ({ entry, payload: isObj(entry.payload) ? entry.payload : {} }))

/** The shortest time in which one session's samples cover `d` metres; null when they never do. */
function fastestWindow(samples: { t: number; dM: number }[], d: number): number | null {
  let best: number | null = null
  let j = 0
  for (let i = 0; i < samples.length; i++) {
    while (j < samples.length && samples[j].dM - samples[i].dM < d) j++
    if (j >= samples.length) break
    const time = samples[j].t - samples[i].t
    if (best === null || time < best) best = time
  }
  return best
}

export function bestEfforts(
  entries: unknown,
  distances: readonly number[] = DEFAULT_EFFORT_DISTANCES,
): Record<number, BestEffort | null> {
  const out: Record<number, BestEffort | null> = {}
  for (const d of distances) out[d] = null
  for (const { entry, payload } of cardioPayloads(entries)) {
    const samples = arr(payload.samples).filter(
      (s): s is { t: number; dM: number } => isObj(s) && isNum(s.dM) && isNum(s.t),
    )
    if (samples.length < 2) continue
    for (const d of distances) {
      const time = fastestWindow(samples, d)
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
