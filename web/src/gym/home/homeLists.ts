// The lists of the gym home, as pure functions of what the core answered and of the page's day: the
// to-do entries grouped by urgency, the day's filter by kind, and the cutting of a list into pages.
import { pageInfo as basePageInfo, type PageInfo } from '@/components/paging'
import { addDays } from '@/gym/format'
import { statusColor } from '@/gym/palette'
import type { AgendaItem, Certificate, SubscriptionView } from '@/gym/members/types'

/** What one of the home's calls has given so far: nothing yet, its answer, or a failure. */
export type Answer<T> = { status: 'loading' } | { status: 'done'; value: T } | { status: 'error' }
export const LOADING: Answer<never> = Object.freeze({ status: 'loading' })
export const FAILED: Answer<never> = Object.freeze({ status: 'error' })
export const done = <T>(value: T): Answer<T> => ({ status: 'done', value })

/** The count of upcoming deadlines of a report, once it is known. */
export function upcoming(report: Answer<{ upcoming?: readonly unknown[] } | null>): Answer<number> {
  return report.status === 'done' ? done(report.value?.upcoming?.length ?? 0) : report
}

export const PAGE_SIZE = 10
export const EXPIRY_DAYS = 30
/** The last day of "this week" is today + 6. */
export const WEEK_DAYS = 6

export interface MemberSummary {
  id: number
  firstName: string
  lastName: string
  phone: string | null
}

export interface ExpiringSubs {
  upcoming: { member: MemberSummary; subscription: SubscriptionView }[]
  expired: { member: MemberSummary; subscription: SubscriptionView }[]
}

export interface ExpiringCerts {
  upcoming: { member: MemberSummary; certificate: Certificate | null }[]
  missing: { member: MemberSummary; certificate: Certificate | null }[]
}

export type Reason = 'subExpires' | 'subExpired' | 'certExpires' | 'certMissing'
export type Bucket = 'overdue' | 'today' | 'week' | 'month'
export const BUCKETS: readonly Bucket[] = ['overdue', 'today', 'week', 'month']
export const BUCKET_COLORS: Readonly<Record<Bucket, string>> = Object.freeze({
  overdue: '#fb7185',
  today: '#fbbf24',
  week: '#fcd34d',
  month: '#94a3b8',
})

export interface TodoEntry {
  key: string
  member: MemberSummary
  reason: Reason
  date: string | null
  color: string
  bucket: Bucket
}

export interface TodoGroup {
  bucket: Bucket
  entries: TodoEntry[]
}

/** A used-up pass is due on the day it ran out, anything else at the end of its period. */
function subscriptionDate(sub: SubscriptionView): string | null {
  return sub.entries?.exhaustedOn || sub.effectiveEnd || null
}

/** `weekEnd`: today + 6 days, worked out once by callers that place many dates. */
export function bucketOf(date: string | null, today: string, weekEnd = addDays(today, WEEK_DAYS)): Bucket {
  if (!date || date < today) return 'overdue'
  if (date === today) return 'today'
  if (date <= weekEnd) return 'week'
  return 'month'
}

/** Every to-do entry, in bucket order, then by date (undated first), then by last name. */
export function todoEntries(subs: ExpiringSubs | null, certs: ExpiringCerts | null, today: string): TodoEntry[] {
  const amber = statusColor('suspended')
  const red = statusColor('expired')
  const out: TodoEntry[] = []
  const weekEnd = addDays(today, WEEK_DAYS)
  const add = (e: Omit<TodoEntry, 'bucket'>, fixed?: Bucket) => out.push({ ...e, bucket: fixed ?? bucketOf(e.date, today, weekEnd) })
  for (const { member, subscription } of subs?.upcoming ?? []) {
    add({ key: `s${subscription.id}`, member, reason: 'subExpires', date: subscriptionDate(subscription), color: amber })
  }
  for (const { member, subscription } of subs?.expired ?? []) {
    add({ key: `s${subscription.id}`, member, reason: 'subExpired', date: subscriptionDate(subscription), color: red })
  }
  for (const { member, certificate } of certs?.upcoming ?? []) {
    add({ key: `c${member.id}`, member, reason: 'certExpires', date: certificate?.expiresOn ?? null, color: amber })
  }
  for (const { member, certificate } of certs?.missing ?? []) {
    add({ key: `m${member.id}`, member, reason: 'certMissing', date: certificate?.expiresOn ?? null, color: red }, 'overdue')
  }
  const rank = (b: Bucket) => BUCKETS.indexOf(b)
  const byName = new Intl.Collator().compare
  return out
    .map((e, i) => ({ e, i }))
    .sort((x, y) => {
      const a = x.e
      const b = y.e
      if (a.bucket !== b.bucket) return rank(a.bucket) - rank(b.bucket)
      const da = a.date ?? ''
      const db = b.date ?? ''
      if (da !== db) return da < db ? -1 : 1
      return byName(a.member.lastName, b.member.lastName) || x.i - y.i
    })
    .map(({ e }) => e)
}

/** Consecutive entries of one bucket under one heading. */
export function groupEntries(entries: readonly TodoEntry[]): TodoGroup[] {
  const groups: TodoGroup[] = []
  for (const e of entries) {
    const last = groups[groups.length - 1]
    if (last && last.bucket === e.bucket) last.entries.push(e)
    else groups.push({ bucket: e.bucket, entries: [e] })
  }
  return groups
}

export { pageSlice, type PageInfo } from '@/components/paging'

/** A page of a home list, PAGE_SIZE entries long (`pageInfo` of the shared paging). */
export function pageInfo(total: number, requested: number, size = PAGE_SIZE): PageInfo {
  return basePageInfo(total, requested, size)
}

export const DAY_FILTERS = ['all', 'lesson', 'appointment', 'gym_event', 'generic', 'task', 'deadline'] as const
export type DayFilter = (typeof DAY_FILTERS)[number]

export function isDeadline(kind: unknown): boolean {
  return kind === 'subscription_expiry' || kind === 'certificate_expiry'
}

export function passesDayFilter(item: Pick<AgendaItem, 'kind'>, filter: DayFilter): boolean {
  if (filter === 'all') return true
  if (filter === 'deadline') return isDeadline(item.kind)
  return item.kind === filter
}

/** The filters to offer with their counts: "all" always, the others only when some item has them. */
export function dayFilterCounts(items: readonly Pick<AgendaItem, 'kind'>[]): { filter: DayFilter; count: number }[] {
  return DAY_FILTERS.map((filter) => ({ filter, count: items.filter((i) => passesDayFilter(i, filter)).length })).filter(
    (f) => f.filter === 'all' || f.count > 0,
  )
}

export function dayFilterLabel(filter: DayFilter): string {
  if (filter === 'all') return 'crm.home.filterAll'
  if (filter === 'deadline') return 'crm.home.deadlines'
  return `crm.agenda.kind.${filter}`
}

/** The text of a day item: a deadline names its kind, anything else its member after the title. */
export function itemLine(item: AgendaItem, t: (key: string) => string): string {
  if (isDeadline(item.kind)) return `${t(`crm.agenda.kind.${item.kind}`)}: ${item.title}`
  const member = typeof item.memberName === 'string' ? item.memberName : ''
  return member ? `${item.title}, ${member}` : item.title
}
