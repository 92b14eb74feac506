// The computations of the athlete overview that do not draw: weekly loads, the heatmap grid and
// its colours, the month grid of the calendar, the initials of the header.
import type { ActivityCalendar, CalendarDay } from '../calendar'
import { loadBand } from '../models/trainingLoad'
import { dayNumber, dayText, isNum, text } from '../models/num'
import type { DailyLoad } from '../models/pmc'

export const HEATMAP_WEEKS = 8
export const WEEKLY_WEEKS = 12
export const RECENT_SESSIONS = 8
export const DAY_DOTS = 4
export const CHART_HEIGHT = '240px'
export const EMPTY_CELL = 'rgb(var(--c-white) / .05)'

/** Monday (UTC) of the week of a day number; 1970-01-01 was a Thursday. */
export const mondayOf = (n: number) => n - ((((n + 3) % 7) + 7) % 7)

/** The daily loads summed per Monday-first week; only the last 12 weeks that have a load. */
export function weeklyLoads(daily: readonly DailyLoad[]): { week: string; label: string; load: number }[] {
  const byWeek = new Map<number, number>()
  for (const d of daily) {
    const n = dayNumber(d.day)
    if (n === null || !isNum(d.load)) continue
    const m = mondayOf(n)
    byWeek.set(m, (byWeek.get(m) ?? 0) + d.load)
  }
  return [...byWeek]
    .sort((a, b) => a[0] - b[0])
    .slice(-WEEKLY_WEEKS)
    .map(([m, load]) => ({ week: dayText(m), label: dayText(m).slice(5), load }))
}

/** Opacity of a load band 1 to 4, to four decimals: 0.22, 0.4267, 0.6333, 0.84. */
export const bandAlpha = (band: number) => Math.round((0.22 + (0.62 * (band - 1)) / 3) * 10_000) / 10_000

export interface HeatCell {
  day: string
  entry: CalendarDay | null
  band: number
  color: string
}

const ctlOf = (ctl: ReadonlyMap<string, number> | Readonly<Record<string, number>> | null | undefined, day: string): number | null => {
  if (!ctl) return null
  const v = ctl instanceof Map ? ctl.get(day) : (ctl as Record<string, number>)[day]
  return isNum(v) ? v : null
}

/** Eight columns (weeks) of seven days, the last one the week of the calendar's last day. */
export function heatmapGrid(calendar: ActivityCalendar, ctlByDay?: ReadonlyMap<string, number> | Readonly<Record<string, number>> | null): HeatCell[][] {
  const last = calendar.days.at(-1)
  const lastN = last ? dayNumber(last.day) : null
  if (lastN === null) return []
  const byDay = new Map(calendar.days.map((d) => [d.day, d]))
  const first = mondayOf(lastN) - (HEATMAP_WEEKS - 1) * 7
  const columns: HeatCell[][] = []
  for (let w = 0; w < HEATMAP_WEEKS; w++) {
    const col: HeatCell[] = []
    for (let d = 0; d < 7; d++) {
      const day = dayText(first + w * 7 + d)
      const entry = byDay.get(day) ?? null
      const band = entry ? loadBand(entry.load, ctlOf(ctlByDay, day)) : 0
      col.push({ day, entry, band, color: band > 0 ? `rgb(var(--c-accent) / ${bandAlpha(band)})` : EMPTY_CELL })
    }
    columns.push(col)
  }
  return columns
}

/** The first letter of each blank-separated word, at most two, upper case. */
export function initials(name: unknown): string {
  return text(name ?? '')
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((w) => w[0])
    .join('')
    .toUpperCase()
}

/** The cells of a month, Monday first: null for the blanks before the 1st, else the day's key. */
export function monthCells(year: number, month: number): (string | null)[] {
  const first = new Date(Date.UTC(year, month, 1))
  const blanks = (first.getUTCDay() + 6) % 7
  const days = new Date(Date.UTC(year, month + 1, 0)).getUTCDate()
  const pad = (n: number) => String(n).padStart(2, '0')
  const cells: (string | null)[] = new Array(blanks).fill(null)
  for (let d = 1; d <= days; d++) cells.push(`${String(year).padStart(4, '0')}-${pad(month + 1)}-${pad(d)}`)
  return cells
}

/** One month back or forth, wrapping the year. */
export function stepMonth(year: number, month: number, delta: number): { year: number; month: number } {
  const m = year * 12 + month + delta
  return { year: Math.floor(m / 12), month: ((m % 12) + 12) % 12 }
}
