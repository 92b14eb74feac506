// The one-line text of a course's time slot: its weekdays in the regional week order (or its date
// for a series that is not weekly), its start time in the regional clock and its room.
import { addDays, formatDate } from '@/gym/format'
import { WEEKDAY_CODES, formatDay, weekdayOrder } from '@/gym/agenda/agendaGrid'
import { formatTime } from '@/regional'
import type { Schedule } from './types'

/** A Monday: the short names are those of the seven days from it. */
const FIRST_MONDAY = '2026-10-05'

/** The short weekday name of a code in the locale, without its first "." ("lun", "Mon", "lun"). */
export function shortWeekday(code: string, locale: string): string {
  const i = WEEKDAY_CODES.indexOf(code as (typeof WEEKDAY_CODES)[number])
  if (i < 0) return ''
  return formatDay(addDays(FIRST_MONDAY, i), locale, { weekday: 'short' }).replace('.', '')
}

export function scheduleLine(
  s: Pick<Schedule, 'freq' | 'byWeekday' | 'startDate' | 'startTime' | 'roomName'>,
  locale: string,
  weekStart?: string,
): string {
  let when: string
  if (s.freq === 'weekly') {
    const days = new Set(s.byWeekday ?? [])
    when = weekdayOrder(weekStart)
      .filter((code) => days.has(code))
      .map((code) => shortWeekday(code, locale))
      .join(', ')
  } else {
    when = formatDate(s.startDate)
  }
  const time = formatTime(s.startTime)
  let line = time ? `${when} ${time}` : when
  if (s.roomName) line += ` · ${s.roomName}`
  return line
}
