// VO2max per run by the Daniels-Gilbert formula: the oxygen cost of the run's mean velocity over
// the fraction of VO2max that can be sustained for its duration.
import { isoDay } from '../format'
import { arr, isNum, isObj, round1 } from './num'

export interface Vo2maxPoint {
  day: string
  vo2max: number
}

/** VO2max of a run of `distanceM` metres in `elapsedSec` seconds, one decimal; null when it cannot be computed. */
export function danielsVo2max(distanceM: unknown, elapsedSec: unknown): number | null {
  if (!isNum(distanceM) || !isNum(elapsedSec) || distanceM <= 0 || elapsedSec <= 0) return null
  const t = elapsedSec / 60
  const v = distanceM / t
  const cost = -4.6 + 0.182258 * v + 0.000104 * v * v
  const fraction = 0.8 + 0.1894393 * Math.exp(-0.012778 * t) + 0.2989558 * Math.exp(-0.1932605 * t)
  if (!(fraction > 0)) return null
  const vo2 = round1(cost / fraction)
  return Number.isFinite(vo2) ? vo2 : null
}

/** One point per cardio entry whose sport is exactly "run", sorted by day (stable). */
export function vo2maxSeries(entries: unknown): Vo2maxPoint[] {
  const out: Vo2maxPoint[] = []
  for (const e of arr(entries)) {
    if (!isObj(e) || e.kind !== 'cardio' || !isObj(e.payload) || e.payload.sport !== 'run') continue
    const vo2max = danielsVo2max(e.payload.distanceM, e.payload.elapsedSec)
    if (vo2max !== null) out.push({ day: isoDay(e.startedAt), vo2max })
  }
  return out.sort((a, b) => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0))
}
