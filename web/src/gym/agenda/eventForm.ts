// The event dialog's form: built from an empty slot or from a stored series and the clicked
// occurrence, filled from a course, and turned into the series input the core validates. Number
// fields hold what was typed; they are sent as Number(text), so a cleared field goes out as 0 and the
// core refuses it rather than the dialog guessing a value.
import { localToday } from '@/gym/api'
import { addDays, parseIsoDate } from '@/gym/format'
import { itemColor } from '@/gym/palette'
import { TEXT_MAX } from '@/gym/textLimits'
import { isKept, keptOf, type Kept } from '@/gym/kept'
import { WEEKDAY_CODES, weekdayCodeOf, type WeekdayCode } from './agendaGrid'
import type { AgendaItem, Course, EndMode, EventSlot, Freq, Scope, Series, SeriesInput, SeriesKind } from './types'

export const SERIES_KINDS: readonly SeriesKind[] = ['generic', 'lesson', 'appointment', 'gym_event', 'task']
export const CATEGORIES = ['pt', 'consultation', 'trial'] as const
export const FREQS: readonly Freq[] = ['none', 'daily', 'weekly', 'monthly', 'yearly']
export const SCOPES: readonly Scope[] = ['one', 'following', 'all']
export const END_MODES: readonly EndMode[] = ['never', 'until', 'count']

/** A number field: a number, or the text typed into it. */
export type NumberField = number | string

export interface EventForm {
  kind: SeriesKind
  category: string
  title: string
  notes: string
  color: string
  memberId: number | null
  memberName: string
  date: string
  allDay: boolean
  startTime: string
  durationMin: NumberField
  days: NumberField
  freq: Freq
  interval: NumberField
  /** Always in Monday-first order. */
  byWeekday: WeekdayCode[]
  ends: EndMode
  untilDate: string
  count: NumberField
  courseId: number | null
  roomId: number | null
  instructorId: number | null
  capacity: NumberField
}

/** The form of a new event on a slot of the grid (today, timed at 09:00, when there is none). */
export function newEventForm(slot?: EventSlot | null): EventForm {
  const date = slot?.date && parseIsoDate(slot.date) ? slot.date : localToday()
  return {
    kind: 'generic',
    category: 'pt',
    title: '',
    notes: '',
    color: '',
    memberId: null,
    memberName: '',
    date,
    allDay: slot?.allDay ?? false,
    startTime: slot?.startTime || '09:00',
    durationMin: 60,
    days: 1,
    freq: 'none',
    interval: 1,
    byWeekday: [weekdayCodeOf(date)],
    ends: 'never',
    untilDate: '',
    count: 10,
    courseId: null,
    roomId: null,
    instructorId: null,
    capacity: 12,
  }
}

function has(item: object, field: string): boolean {
  return Object.prototype.hasOwnProperty.call(item, field)
}

/** A text as the agenda's items carry it: its first TEXT_MAX characters. */
function listed(text: string): string {
  const chars = [...text]
  return chars.length > TEXT_MAX ? chars.slice(0, TEXT_MAX).join('') : text
}

/** The form's fields that may show a value stored without a meaning. */
const KEPT_FIELDS = ['date', 'startTime', 'durationMin', 'days', 'interval', 'untilDate', 'count', 'capacity'] as const

/**
 * What the form shows of values stored without a meaning, by the form's fields: the occurrence's
 * own (its moved day, time or duration) first, then the series'. The series form's `startDate` is
 * the form's `date`.
 */
export function keptOfForm(series: Series, item: AgendaItem): Kept {
  const own = keptOf(item)
  const whole = keptOf(series)
  const out: Kept = {}
  for (const f of KEPT_FIELDS) {
    const name = f === 'date' ? 'startDate' : f
    const text = own[name] ?? (f === 'date' ? undefined : whole[name])
    if (text !== undefined) out[f] = text
  }
  return out
}

/**
 * The fields an edit leaves as stored (`keep`): those still showing a value stored without a
 * meaning. "all" keeps the series' own; "one" the occurrence's own, and a series' time or duration
 * shown untouched leaves the occurrence's as it is; "following" starts a new series from what the
 * form holds, keeping nothing.
 */
export function keepFor(form: EventForm, series: Series, item: AgendaItem, scope: Scope, weekdaysAtOpen: readonly string[]): string[] {
  const own = keptOf(item)
  const whole = keptOf(series)
  const shown = (f: (typeof KEPT_FIELDS)[number], text: string | undefined) => text !== undefined && isKept({ [f]: text }, f, form[f])
  const out: string[] = []
  if (scope === 'one') {
    if (shown('date', own.startDate)) out.push('startDate')
    for (const f of ['startTime', 'durationMin'] as const) if (shown(f, own[f] ?? whole[f])) out.push(f)
    return out
  }
  if (scope === 'following') return out
  for (const f of KEPT_FIELDS) if (f !== 'date' && shown(f, whole[f])) out.push(f)
  if (whole.byWeekday !== undefined && form.byWeekday.join(',') === weekdaysAtOpen.join(',')) out.push('byWeekday')
  return out
}

/** An input whose kept fields hold values its reader takes (the core keeps the stored ones). */
export function withKeptPlaceholders(input: SeriesInput, keep: readonly string[]): SeriesInput {
  const out = { ...input }
  if (keep.includes('interval')) out.interval = 1
  for (const f of ['durationMin', 'days', 'count', 'capacity'] as const) if (keep.includes(f)) out[f] = out[f] === null ? null : 1
  return out
}

/** The form of a stored series opened on one of its occurrences (the item carries that occurrence's values). */
export function formFromSeries(series: Series, item: AgendaItem): EventForm {
  const byWeekday = series.byWeekday?.length ? sortWeekdays(series.byWeekday) : [weekdayCodeOf(series.startDate)]
  const kept = keptOfForm(series, item)
  return withKeptTexts(kept, {
    kind: series.kind,
    category: series.category || 'pt',
    // The item carries the title cut as lists carry it: the series' own, whole, when it is that one
    // (a moved occurrence may have a title of its own).
    title: item.title === listed(series.title ?? '') ? (series.title ?? '') : item.title,
    // The range carries only a moved occurrence's own notes; the series' are the series'.
    notes: item.notes ?? series.notes ?? '',
    color: series.color || '',
    memberId: series.memberId ?? null,
    memberName: item.memberName ?? '',
    date: item.date,
    allDay: series.allDay,
    startTime: item.startTime || series.startTime || '09:00',
    durationMin: item.durationMin ?? series.durationMin ?? 60,
    days: series.days ?? 1,
    freq: series.freq,
    interval: series.interval,
    byWeekday,
    ends: series.untilDate ? 'until' : series.count != null ? 'count' : 'never',
    untilDate: series.untilDate ?? '',
    count: series.count ?? 10,
    courseId: series.courseId ?? null,
    roomId: (has(item, 'roomId') ? item.roomId : series.roomId) ?? null,
    instructorId: (has(item, 'instructorId') ? item.instructorId : series.instructorId) ?? null,
    capacity: item.capacity ?? series.capacity ?? 12,
  })
}

/** The form with each kept field showing its stored text (an end shown as a date to end on). */
function withKeptTexts(kept: Kept, form: EventForm): EventForm {
  const out = { ...form }
  for (const f of KEPT_FIELDS) if (kept[f] !== undefined) (out as Record<string, unknown>)[f] = kept[f]
  if (kept.untilDate !== undefined) out.ends = 'until'
  return out
}

/** Fills a lesson's form from its course; a title already typed stays. */
export function applyCourseDefaults(form: EventForm, course: Course): void {
  form.courseId = course.id
  if (!form.title.trim()) form.title = course.name
  form.durationMin = course.defaultDurationMin ?? form.durationMin
  form.capacity = course.defaultCapacity ?? form.capacity
  form.roomId = course.defaultRoomId ?? null
  form.instructorId = course.defaultInstructorId ?? null
  if (course.color) form.color = course.color
}

/**
 * The colour an item of the form is drawn in: its own; else, for a lesson, its course's; else its
 * kind's.
 */
export function drawnColor(form: EventForm, courses: readonly Course[]): string {
  const course = form.kind === 'lesson' ? courses.find((c) => c.id === form.courseId) : undefined
  return itemColor({ color: form.color || course?.color || null, kind: form.kind })
}

/**
 * Leaving the scope step of a lesson for "following" or "all": the clicked occurrence may carry a
 * room, instructor or places set on it alone, so the form goes back to the series' own.
 */
export function resetToSeries(form: EventForm, series: Series): void {
  form.roomId = series.roomId ?? null
  form.instructorId = series.instructorId ?? null
  form.capacity = series.capacity ?? 12
}

export function sortWeekdays(codes: readonly string[]): WeekdayCode[] {
  return WEEKDAY_CODES.filter((c) => codes.includes(c))
}

/** Adds or removes one weekday; the list stays Monday-first whatever order the buttons are shown in. */
export function toggleWeekday(codes: readonly WeekdayCode[], code: WeekdayCode): WeekdayCode[] {
  return codes.includes(code) ? codes.filter((c) => c !== code) : sortWeekdays([...codes, code])
}

/** The weekday `from` replaced by `to`, Monday-first. */
export function remapWeekday(codes: readonly WeekdayCode[], from: WeekdayCode, to: WeekdayCode): WeekdayCode[] {
  if (from === to) return [...codes]
  return sortWeekdays(codes.map((c) => (c === from ? to : c)))
}

/** Days from `a` to `b` (negative when `b` comes first). */
export function daysBetween(a: string, b: string): number {
  const pa = parseIsoDate(a)
  const pb = parseIsoDate(b)
  if (!pa || !pb) return 0
  return Math.round((Date.UTC(pb.y, pb.m - 1, pb.d) - Date.UTC(pa.y, pa.m - 1, pa.d)) / 86_400_000)
}

/** The series input of the form (a new series, or a change before its scope is applied). */
export function seriesInputFromForm(form: EventForm): SeriesInput {
  const kind = form.kind
  const allDay = kind === 'task' ? true : kind === 'lesson' ? false : form.allDay
  const repeats = form.freq !== 'none'
  const lesson = kind === 'lesson'
  return {
    kind,
    category: kind === 'appointment' ? form.category : null,
    title: form.title,
    notes: form.notes || '',
    color: form.color || null,
    memberId: kind === 'appointment' ? form.memberId : null,
    startDate: form.date,
    allDay,
    startTime: allDay ? null : form.startTime,
    durationMin: allDay ? null : Number(form.durationMin),
    days: allDay ? (kind === 'task' ? 1 : Number(form.days)) : null,
    freq: form.freq,
    interval: repeats ? Number(form.interval) : 1,
    byWeekday: form.freq === 'weekly' ? [...form.byWeekday] : [],
    untilDate: repeats && form.ends === 'until' ? form.untilDate : null,
    count: repeats && form.ends === 'count' ? Number(form.count) : null,
    courseId: lesson ? form.courseId : null,
    roomId: lesson ? form.roomId : null,
    instructorId: lesson ? form.instructorId : null,
    capacity: lesson ? Number(form.capacity) : null,
  }
}

/**
 * The input of an edit for a scope. A move of the occurrence by n days moves the series' start
 * ("all") or the new part's start (the occurrence's rule date, "following") by n days too, and a
 * weekly rule trades the old weekday for the new one; "one" keeps the occurrence's new day.
 */
export function inputForScope(form: EventForm, series: Series, item: AgendaItem, scope: Scope): SeriesInput {
  const input = seriesInputFromForm(form)
  if (scope === 'one') return input
  const shift = daysBetween(item.date, form.date)
  const from = scope === 'all' ? series.startDate : item.occurrenceDate || item.date
  input.startDate = addDays(from, shift) || form.date
  if (input.freq === 'weekly' && form.date !== item.date) {
    input.byWeekday = remapWeekday(input.byWeekday, weekdayCodeOf(item.date), weekdayCodeOf(form.date))
  }
  return input
}
