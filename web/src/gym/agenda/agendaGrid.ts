// Calendar arithmetic of the gym screens: the three agenda views, weekday codes in the regional week
// order, the days a view shows, moving a period and naming it. Days are YYYY-MM-DD texts and every
// step is done on UTC midnights, so neither the device's zone nor a daylight change moves a day.
import { regionalSettings } from '@/regional'
import { addDays, isoDate, parseIsoDate } from '@/gym/format'

export const AGENDA_VIEWS = ['day', 'week', 'month'] as const
export type AgendaView = (typeof AGENDA_VIEWS)[number]

export const WEEKDAY_CODES = ['MO', 'TU', 'WE', 'TH', 'FR', 'SA', 'SU'] as const
export type WeekdayCode = (typeof WEEKDAY_CODES)[number]

export function isAgendaView(v: unknown): v is AgendaView {
  return typeof v === 'string' && (AGENDA_VIEWS as readonly string[]).includes(v)
}

function utcMillis(day: string): number {
  const p = parseIsoDate(day)
  if (!p) return NaN
  const t = new Date(0)
  t.setUTCFullYear(p.y, p.m - 1, p.d)
  return t.getTime()
}

/** 1 for Monday to 7 for Sunday; NaN for a text that is not YYYY-MM-DD. */
export function isoWeekday(day: string): number {
  const ms = utcMillis(day)
  if (Number.isNaN(ms)) return NaN
  const w = new Date(ms).getUTCDay()
  return w === 0 ? 7 : w
}

/** The weekday code of a day ("MO" … "SU"). */
export function weekdayCodeOf(day: string): WeekdayCode {
  return WEEKDAY_CODES[(isoWeekday(day) - 1 + 7) % 7] ?? 'MO'
}

/** ISO number of the first weekday: 7 for "SU", 6 for "SA", Monday for anything else. */
function startNumber(start: string): number {
  return start === 'SU' ? 7 : start === 'SA' ? 6 : 1
}

/** The first day of the week holding `day`, for the week start `start` (the regional one by default). */
export function weekStartOf(day: string, start: string = regionalSettings.weekStart): string {
  const back = (isoWeekday(day) - startNumber(start) + 7) % 7
  return addDays(day, -back)
}

/** The seven weekday codes beginning at the week start. */
export function weekdayOrder(start: string = regionalSettings.weekStart): WeekdayCode[] {
  const s = startNumber(start) - 1
  return [...WEEKDAY_CODES.slice(s), ...WEEKDAY_CODES.slice(0, s)]
}

/** The first day of the month k months after the month of `day`. */
export function monthStart(day: string, k: number): string {
  const p = parseIsoDate(day)
  if (!p) return ''
  const n = p.y * 12 + (p.m - 1) + k
  const y = Math.floor(n / 12)
  return isoDate(y, n - y * 12 + 1, 1)
}

/** The days a view of `day` shows: the day; 7 days from its week start; 42 days from the week start of its month. */
export function visibleDays(view: AgendaView, day: string, start: string = regionalSettings.weekStart): string[] {
  if (view === 'day') return [day]
  const first = view === 'week' ? weekStartOf(day, start) : weekStartOf(monthStart(day, 0), start)
  const count = view === 'week' ? 7 : 42
  return Array.from({ length: count }, (_, i) => addDays(first, i))
}

export interface DayRange {
  from: string
  to: string
}

export function visibleRange(view: AgendaView, day: string, start: string = regionalSettings.weekStart): DayRange {
  const days = visibleDays(view, day, start)
  return { from: days[0]!, to: days[days.length - 1]! }
}

/** Moves the reference day n periods: n days, n weeks, or to the first day of the month n months away. */
export function shiftPeriod(view: AgendaView, day: string, n: number): string {
  if (view === 'month') return monthStart(day, n)
  return addDays(day, view === 'week' ? 7 * n : n)
}

/** The items covering `day` (first day ≤ day ≤ last day), in their order. */
export function itemsOnDay<T extends { date: string; endDate?: string | null }>(items: readonly T[], day: string): T[] {
  return items.filter((it) => it.date <= day && day <= (it.endDate || it.date))
}

/**
 * `itemsOnDay` for each of `days` (consecutive, in order) in one pass over the items: a month is 42
 * days of hundreds of items.
 */
export function itemsByDay<T extends { date: string; endDate?: string | null }>(items: readonly T[], days: readonly string[]): T[][] {
  const lists = days.map((): T[] => [])
  const first = days[0]
  const last = days[days.length - 1]
  if (first === undefined || last === undefined) return lists
  const index = new Map(days.map((d, i) => [d, i]))
  for (const it of items) {
    const end = it.endDate || it.date
    if (end < first || it.date > last) continue
    for (let i = it.date <= first ? 0 : (index.get(it.date) ?? days.length); i < days.length && days[i]! <= end; i++) lists[i]!.push(it)
  }
  return lists
}

// Building a date formatter costs far more than using one: one per locale and set of options.
const formatters = new Map<string, Intl.DateTimeFormat>()

function utcFormat(day: string, locale: string, options: Intl.DateTimeFormatOptions): string {
  const ms = utcMillis(day)
  if (Number.isNaN(ms)) return ''
  const key = `${locale}|${JSON.stringify(options)}`
  let f = formatters.get(key)
  if (!f) {
    f = new Intl.DateTimeFormat(locale, { ...options, timeZone: 'UTC' })
    formatters.set(key, f)
  }
  return f.format(new Date(ms))
}

/** A day in the given locale's words, read in UTC (the day never moves). */
export function formatDay(day: string, locale: string, options: Intl.DateTimeFormatOptions): string {
  return utcFormat(day, locale, options)
}

/**
 * The name of a period in the UI language: "mercoledì 15 maggio 2024" for a day, "maggio 2024" for a
 * month, "13 mag 2024 – 19 mag 2024" for a week (its first and last visible day).
 */
export function periodLabel(view: AgendaView, day: string, locale: string = 'it'): string {
  if (view === 'day') return utcFormat(day, locale, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' })
  if (view === 'month') return utcFormat(day, locale, { month: 'long', year: 'numeric' })
  const { from, to } = visibleRange('week', day)
  const short: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short', year: 'numeric' }
  return `${utcFormat(from, locale, short)} – ${utcFormat(to, locale, short)}`
}

/** The weekday name of a code in the locale ("narrow", "short" or "long"). */
export function weekdayName(code: WeekdayCode, locale: string, width: 'narrow' | 'short' | 'long' = 'short'): string {
  // 2024-01-01 was a Monday.
  const day = addDays('2024-01-01', WEEKDAY_CODES.indexOf(code))
  return utcFormat(day, locale, { weekday: width })
}

/** The text with its first letter in upper case. */
export function upperFirst(text: string): string {
  return text ? text.charAt(0).toLocaleUpperCase() + text.slice(1) : text
}
