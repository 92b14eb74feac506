// What the agenda screen derives from its loaded items and clashes: the screen's view and day from
// the route, the chip labels, the lessons the filters let through and the keys marked as clashing.
import { isoDate, parseIsoDate } from '@/gym/format'
import { isAgendaView, type AgendaView } from './agendaGrid'
import type { AgendaItem, Clash, ClashItem } from './types'

type Translate = (key: string) => string

export function viewOfQuery(value: unknown): AgendaView {
  return isAgendaView(value) ? value : 'day'
}

/** The query's day when it is a real YYYY-MM-DD day, else `fallback`. */
export function dateOfQuery(value: unknown, fallback: string): string {
  const p = parseIsoDate(value)
  if (!p) return fallback
  const t = new Date(0)
  t.setUTCFullYear(p.y, p.m - 1, p.d)
  const real = isoDate(t.getUTCFullYear(), t.getUTCMonth() + 1, t.getUTCDate())
  return real === value ? real : fallback
}

/** The text of a chip (also its tooltip). */
export function itemLabel(item: AgendaItem, t: Translate): string {
  switch (item.kind) {
    case 'subscription_expiry':
      return `${t('crm.agenda.kind.subscription_expiry')}: ${item.title}, ${item.detail ?? ''}`
    case 'certificate_expiry':
      return `${t('crm.agenda.kind.certificate_expiry')}: ${item.title}`
    case 'lesson':
      return item.roomName ? `${item.title}, ${item.roomName}` : item.title
    case 'appointment':
      return item.memberName ? `${item.title}, ${item.memberName}` : item.title
    default:
      return item.title
  }
}

/** Characters of a course name a one-line chip keeps before it gives up the places taken. */
export const NAME_HEAD = 4

/**
 * A course name as the part a one-line chip keeps longest and the rest, which gives way before the
 * places taken; a name of fewer than NAME_HEAD + 2 characters is not split (the rest would be
 * narrower than its ellipsis).
 */
export function nameParts(title: string): [string, string] {
  const chars = [...title]
  return chars.length >= NAME_HEAD + 2 ? [chars.slice(0, NAME_HEAD).join(''), chars.slice(NAME_HEAD).join('')] : [title, '']
}

/** Every item that is not a lesson, and the lessons in the chosen room and with the chosen instructor. */
export function filterItems(items: readonly AgendaItem[], roomId: number | null, instructorId: number | null): AgendaItem[] {
  if (roomId === null && instructorId === null) return items.slice()
  return items.filter(
    (it) =>
      it.kind !== 'lesson' ||
      ((roomId === null || it.roomId === roomId) && (instructorId === null || it.instructorId === instructorId)),
  )
}

export function conflictKeys(clashes: readonly Clash[]): Set<string> {
  const keys = new Set<string>()
  for (const c of clashes) {
    keys.add(c.a.key)
    keys.add(c.b.key)
  }
  return keys
}

/**
 * A lesson side of a clash that is not among the loaded items, as an item the lesson panel can open:
 * the clash's day stands for the lesson's day, so an edit started from the panel knows it.
 */
export function clashSideItem(side: ClashItem, date: string): AgendaItem {
  return {
    key: side.key,
    source: 'series',
    seriesId: side.seriesId,
    occurrenceDate: side.occurrenceDate,
    kind: side.kind,
    category: null,
    title: side.title,
    color: null,
    date,
    endDate: date,
    allDay: false,
    startTime: side.startTime,
    durationMin: side.durationMin,
    memberId: null,
    memberName: null,
    detail: null,
    recurring: false,
    done: false,
  }
}
