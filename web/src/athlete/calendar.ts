// The activity calendar of one athlete: sessions grouped by UTC day, with the day's load and the
// streaks of consecutive active days.
import { isoDay } from './format'
import { dayNumber, isNum, isObj, round, text } from './models/num'

export interface CalendarDay {
  day: string
  count: number
  durationSec: number
  distanceM: number
  /** Distinct entry kinds of the day, in first-seen order. */
  kinds: string[]
  /** The day's load, rounded; 0 when no load is known. */
  load: number
}

export interface ActivityCalendar {
  days: CalendarDay[]
  maxCount: number
  maxLoad: number
  totalDays: number
  /** Consecutive days ending at the last active day (not at today). */
  currentStreak: number
  bestStreak: number
}

export type DayLoads = ReadonlyMap<string, number> | Readonly<Record<string, number>> | null | undefined

function loadOf(loads: DayLoads, day: string): number {
  if (!loads) return 0
  const v = loads instanceof Map ? loads.get(day) : Object.prototype.hasOwnProperty.call(loads, day) ? (loads as Record<string, unknown>)[day] : undefined
  return isNum(v) ? v : 0
}

/** Groups the entries by the day of their `startedAt`; `loads` gives each day's load (map or object). */
export function buildActivityCalendar(entries: unknown, loads?: DayLoads): ActivityCalendar {
  const byDay = new Map<string, CalendarDay>()
  for (const e of Array.isArray(entries) ? entries : []) {
    if (!isObj(e)) continue
    const day = isoDay(e.startedAt)
    if (day === '') continue
    let d = byDay.get(day)
    if (!d) {
      d = { day, count: 0, durationSec: 0, distanceM: 0, kinds: [], load: 0 }
      byDay.set(day, d)
    }
    d.count += 1
    const p = isObj(e.payload) ? e.payload : {}
    if (isNum(p.elapsedSec)) d.durationSec += p.elapsedSec
    if (isNum(p.activeDurationMs)) d.durationSec += p.activeDurationMs / 1000
    if (isNum(p.distanceM)) d.distanceM += p.distanceM
    const kind = typeof e.kind === 'string' ? e.kind : text(e.kind)
    if (!d.kinds.includes(kind)) d.kinds.push(kind)
  }
  const days = [...byDay.values()].sort((a, b) => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0))
  let maxCount = 0
  let maxLoad = 0
  for (const d of days) {
    d.load = round(loadOf(loads, d.day))
    maxCount = Math.max(maxCount, d.count)
    maxLoad = Math.max(maxLoad, d.load)
  }
  let best = 0
  let run = 0
  let prev: number | null = null
  for (const d of days) {
    // A day text that is no real date still counts as a day of its own, never as a neighbour.
    const n = dayNumber(d.day)
    run = n !== null && prev !== null && n - prev === 1 ? run + 1 : 1
    prev = n
    best = Math.max(best, run)
  }
  return { days, maxCount, maxLoad, totalDays: days.length, currentStreak: days.length > 0 ? run : 0, bestStreak: best }
}
