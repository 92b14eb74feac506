// The body-weight log of the phone app ("weightLog" section) as a day series.
import { arr, isNum, isObj } from './num'

export interface WeightPoint {
  day: string
  weightKg: number
}

/** A finite number, or a non-empty text that converts to one; null otherwise. */
export function numeric(v: unknown): number | null {
  if (isNum(v)) return v
  if (typeof v !== 'string' || v.trim() === '') return null
  const n = Number(v)
  return Number.isFinite(n) ? n : null
}

export const byDay = <T extends { day: string }>(a: T, b: T): number => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0)

/** Entries with a text `dateIso` and a usable `weightKg`, sorted by day. */
export function weightSeries(weightLog: unknown): WeightPoint[] {
  const out: WeightPoint[] = []
  for (const e of arr(isObj(weightLog) ? weightLog.entries : undefined)) {
    if (!isObj(e) || typeof e.dateIso !== 'string') continue
    const weightKg = numeric(e.weightKg)
    if (weightKg !== null) out.push({ day: e.dateIso.slice(0, 10), weightKg })
  }
  return out.sort(byDay)
}
