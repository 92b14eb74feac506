// The gym screens' one road to the core: the `crm` command with a sub-command name and its argument
// object. Each method below builds exactly the keys its sub-command reads; `today` is the device's
// local day, read at the moment of the call so a screen left open past midnight sends the new day.
// The methods with a `day` parameter let a screen that keeps one day for its whole life (the gym
// home) send that day instead.
import { getInvoke } from '@/ipc'
import { crmErrorKey, datiOf } from '@/i18n/errors'

export { crmErrorKey }

type Args = Record<string, unknown>
type Id = number

/**
 * A failed `crm` call, or another command of the core. `code` is the core's error code
 * ("crm/member-not-found"), absent when the failure carried none; `dati` the fields the core's
 * error carries beside it, when it has any. The message is the core's Italian text: for logs,
 * never for the screen.
 */
export class CrmError extends Error {
  declare readonly code?: string
  declare readonly dati?: Record<string, unknown>

  constructor(code?: string | null, message?: string | null, dati?: Record<string, unknown> | null) {
    super(message || code || 'crm')
    this.name = 'CrmError'
    if (typeof code === 'string') this.code = code
    if (dati) this.dati = dati
  }
}

function pad2(n: number): string {
  return String(n).padStart(2, '0')
}

/** The local calendar day, YYYY-MM-DD. */
export function localToday(date: Date = new Date()): string {
  return `${String(date.getFullYear()).padStart(4, '0')}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`
}

/** The local wall-clock time, YYYY-MM-DDTHH:MM:SS, with no zone and no fraction. */
export function localNow(date: Date = new Date()): string {
  return `${localToday(date)}T${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`
}

/** Keys whose value is undefined are dropped: they reach the core as absent, as they would in JSON text. */
function present(args: Args): Args {
  const out: Args = {}
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v
  return out
}

function rejectionText(value: unknown): string {
  if (value === undefined || value === null) return ''
  if (typeof value === 'object') {
    try {
      return JSON.stringify(value)
    } catch {
      return String(value)
    }
  }
  return String(value)
}

/** A command's rejection (the core's {code, message, dati}, or anything else) as a CrmError. */
export function toCrmError(reason: unknown): CrmError {
  if (reason instanceof CrmError) return reason
  const obj = reason !== null && typeof reason === 'object' ? (reason as Record<string, unknown>) : null
  const code = obj && typeof obj.code === 'string' ? obj.code : undefined
  const message = obj && typeof obj.message === 'string' && obj.message !== '' ? obj.message : rejectionText(reason)
  return new CrmError(code, message, datiOf(reason))
}

/** Runs one sub-command; resolves with its JSON result, rejects with a CrmError. */
export async function crmCall<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  try {
    return await getInvoke()<T>('crm', { cmd, args: present(args) })
  } catch (reason) {
    throw toCrmError(reason)
  }
}

const today = () => localToday()

/** The member list's answer from a main that knows `columns`: one array per field, one entry per member. */
interface ListColumns {
  id: unknown[]
  firstName: unknown[]
  lastName: unknown[]
  phone: unknown[]
  status: unknown[]
  effectiveEnd: unknown[]
  entries: unknown[]
  expiresOn: unknown[]
  /** How many of the member's memberships have no period (their days cannot be read); an older
   *  main has no such column. */
  unreadable?: unknown[]
}

const LIST_COLUMNS = ['id', 'firstName', 'lastName', 'phone', 'status', 'effectiveEnd', 'entries', 'expiresOn'] as const

/**
 * The member list's answer as rows `{member, current, certificate}`. An older main answers the rows
 * themselves (whole or compact; kept as they are); a newer one answers columns, made here into the
 * compact rows: member id, names and phone, the current membership's status, end and entries or
 * null, the certificate's expiry or null, and how many memberships have no readable period (0 from a
 * main without the column). Any other answer is no rows.
 */
export function listRows(answer: unknown): unknown[] {
  if (Array.isArray(answer)) return answer
  if (answer === null || typeof answer !== 'object') return []
  const c = answer as ListColumns
  const n = Array.isArray(c.id) ? c.id.length : 0
  if (!LIST_COLUMNS.every((k) => Array.isArray(c[k]) && c[k].length === n)) return []
  const rows = new Array<unknown>(n)
  const unreadable = Array.isArray(c.unreadable) && c.unreadable.length === n ? c.unreadable : null
  for (let i = 0; i < n; i++) {
    const status = c.status[i]
    const expiresOn = c.expiresOn[i]
    rows[i] = {
      member: { id: c.id[i], firstName: c.firstName[i], lastName: c.lastName[i], phone: c.phone[i] },
      current: status === null ? null : { status, effectiveEnd: c.effectiveEnd[i], entries: c.entries[i] },
      certificate: expiresOn === null ? null : { expiresOn },
      unreadable: Number(unreadable?.[i] ?? 0) || 0,
    }
  }
  return rows
}

export const members = Object.freeze({
  create: <T = unknown>(input: unknown) => crmCall<T>('crm_member_create', { input }),
  importCheck: <T = unknown>(rows: unknown[]) => crmCall<T>('crm_member_import_check', { rows }),
  importRows: <T = unknown>(rows: unknown[]) => crmCall<T>('crm_member_import', { rows }),
  /** `keep`: the fields showing a value stored without a meaning, left as stored. */
  update: <T = unknown>(id: Id, input: unknown, keep: string[] = []) =>
    crmCall<T>('crm_member_update', keep.length ? { id, input, keep } : { id, input }),
  archive: <T = unknown>(id: Id) => crmCall<T>('crm_member_archive', { id, today: today() }),
  restore: <T = unknown>(id: Id) => crmCall<T>('crm_member_restore', { id }),
  /** `listed`: texts as a list carries them (cut, no notes), for a line beside a name. */
  get: <T = unknown>(id: Id, listed = false) =>
    crmCall<T>('crm_member_get', listed ? { id, listed: true } : { id }),
  /** What tells each of the members `ids` apart from namesakes (birth date, phone, tax code, e-mail;
   *  texts cut), in one read: `Apart` rows by id, none for an id of nobody. */
  apart: <T = unknown>(ids: readonly Id[]) => crmCall<T>('crm_members_apart', { ids: [...ids] }),
  search: <T = unknown>(text = '', includeArchived = false, day: string = localToday()) =>
    crmCall<T>('crm_member_search', { text, includeArchived, today: day }),
  /** The same search with only the fields a list draws (`listRows`): member id, names and phone; the
   *  current membership's status, end and entries; the certificate's expiry. */
  list: async <T = unknown>(text = '', includeArchived = false, day: string = localToday()): Promise<T> =>
    listRows(await crmCall('crm_member_search', { text, includeArchived, today: day, compact: true, columns: true })) as T,
  /** Members to link an athlete to: the first `limit` the text finds among those no athlete is
   *  linked to, not archived, whole (the search's rows) but only so many. */
  linkCandidates: <T = unknown>(text: string, limit: number, day: string = localToday()) =>
    crmCall<T>('crm_member_search', { text, includeArchived: false, today: day, unlinked: true, limit }),
  /** Without a key the link is removed. */
  linkAthlete: <T = unknown>(id: Id, athleteKey?: string | null) =>
    crmCall<T>('crm_member_link_athlete', { id, athleteKey: athleteKey ?? null }),
  findByAthlete: <T = unknown>(athleteKey: string) => crmCall<T>('crm_member_find_by_athlete', { athleteKey }),
  overview: <T = unknown>(id: Id) => crmCall<T>('crm_member_overview', { id, today: today() }),
  remove: <T = unknown>(id: Id) => crmCall<T>('crm_member_delete', { id, today: today() }),
})

export const certificates = Object.freeze({
  add: <T = unknown>(memberId: Id, input: unknown) => crmCall<T>('crm_certificate_add', { memberId, input }),
  /** Only what the home draws (`compact`): the member's summary and the certificate's expiry. An
   *  older main answers the whole report, read alike. */
  expiring: <T = unknown>(days: number, day: string = localToday()) =>
    crmCall<T>('crm_certificates_expiring', { today: day, days, compact: true }),
  remove: <T = unknown>(id: Id) => crmCall<T>('crm_certificate_delete', { id }),
  /** Corrects a certificate: its kind and expiry; a field named in `keep` stays as stored. */
  update: <T = unknown>(id: Id, input: unknown, keep: string[] = []) =>
    crmCall<T>('crm_certificate_update', keep.length ? { id, input, keep } : { id, input }),
})

export const plans = Object.freeze({
  /** One plan as stored, its name whole (the list carries its first 200 characters). */
  get: <T = unknown>(id: Id) => crmCall<T>('crm_plan_get', { id }),
  create: <T = unknown>(input: unknown) => crmCall<T>('crm_plan_create', { input }),
  update: <T = unknown>(id: Id, input: unknown, keep: string[] = []) =>
    crmCall<T>('crm_plan_update', keep.length ? { id, input, keep } : { id, input }),
  list: <T = unknown>() => crmCall<T>('crm_plan_list', {}),
  remove: <T = unknown>(id: Id) => crmCall<T>('crm_plan_delete', { id }),
  settingsGet: <T = unknown>() => crmCall<T>('crm_settings_get', {}),
  settingsSet: <T = unknown>(settings: unknown) => crmCall<T>('crm_settings_set', { settings, today: today() }),
})

export interface CancelArgs {
  cancelledOn: string
  reason?: string
  refundCents?: number | null
}

export const subscriptions = Object.freeze({
  sell: <T = unknown>(input: unknown) => crmCall<T>('crm_subscription_sell', { input, today: today() }),
  renew: <T = unknown>(id: Id, mode: string, planId: Id | null = null) =>
    crmCall<T>('crm_subscription_renew', { id, mode, planId, today: today() }),
  suspend: <T = unknown>(id: Id, fromDate: string, reason = '') =>
    crmCall<T>('crm_subscription_suspend', { id, fromDate, reason, today: today() }),
  resume: <T = unknown>(id: Id, toDate: string) => crmCall<T>('crm_subscription_resume', { id, toDate, today: today() }),
  cancel: <T = unknown>(id: Id, { cancelledOn, reason = '', refundCents = null }: CancelArgs) =>
    crmCall<T>('crm_subscription_cancel', { id, cancelledOn, reason, refundCents, today: today() }),
  /** Only what the home draws (`compact`): the member's summary and the membership's id, status,
   *  effective end and entries. An older main answers the whole report, read alike. */
  expiring: <T = unknown>(days: number, day: string = localToday()) =>
    crmCall<T>('crm_subscriptions_expiring', { today: day, days, compact: true }),
  remove: <T = unknown>(id: Id) => crmCall<T>('crm_subscription_delete', { id }),
  /** Corrects the first and last day of a membership; a day left out stays as stored. */
  correct: <T = unknown>(id: Id, input: { startDate?: string; endDate?: string }) =>
    crmCall<T>('crm_subscription_correct', { id, input, today: today() }),
})

export const backup = Object.freeze({
  export: <T = unknown>() => crmCall<T>('crm_export', {}),
  import: <T = unknown>(data: unknown) => crmCall<T>('crm_import', { data }),
  /** What a restore would replace, counted row by row (`GymCounts`). */
  counts: <T = unknown>() => crmCall<T>('crm_gym_counts', {}),
  /** The values an earlier version stored that the opening kept with no meaning: {n, valori}. */
  unreadValues: <T = unknown>() => crmCall<T>('crm_unread_values', {}),
})

export const agenda = Object.freeze({
  range: <T = unknown>(from: string, to: string, day: string = localToday()) =>
    crmCall<T>('crm_agenda_range', { from, to, today: day }),
  memberAppointments: <T = unknown>(memberId: Id) => crmCall<T>('crm_member_appointments', { memberId, today: today() }),
  conflicts: <T = unknown>(from: string, to: string) => crmCall<T>('crm_agenda_conflicts', { from, to, today: today() }),
})

export type SeriesScope = 'one' | 'following' | 'all'

export const series = Object.freeze({
  get: <T = unknown>(id: Id) => crmCall<T>('crm_series_get', { id }),
  create: <T = unknown>(input: unknown) => crmCall<T>('crm_series_create', { input }),
  /** `keep`: the fields showing a value stored without a meaning, left as stored. */
  update: <T = unknown>(id: Id, input: unknown, scope: SeriesScope = 'all', occurrenceDate: string | null = null, keep: string[] = []) =>
    crmCall<T>('crm_series_update', keep.length ? { id, input, scope, occurrenceDate, today: today(), keep } : { id, input, scope, occurrenceDate, today: today() }),
  remove: <T = unknown>(id: Id, scope: SeriesScope = 'all', occurrenceDate: string | null = null) =>
    crmCall<T>('crm_series_delete', { id, scope, occurrenceDate, today: today() }),
  impact: <T = unknown>(
    id: Id,
    action: string,
    input: unknown,
    scope: SeriesScope = 'all',
    occurrenceDate: string | null = null,
  ) => crmCall<T>('crm_series_impact', { id, action, input, scope, occurrenceDate, today: today() }),
  setDone: <T = unknown>(seriesId: Id, occurrenceDate: string, done: boolean) =>
    crmCall<T>('crm_occurrence_set_done', { seriesId, occurrenceDate, done }),
})

/**
 * List, read, create, update and delete of a catalogue table; `withToday` adds the day to the list
 * call. `get` answers one record with its texts whole, as its form edits them (the list carries
 * their first 200 characters, a description's first 10,000).
 */
function catalogue(name: string, withToday: boolean) {
  return Object.freeze({
    list: <T = unknown>(includeArchived = false) =>
      crmCall<T>(`crm_${name}_list`, withToday ? { includeArchived, today: today() } : { includeArchived }),
    get: <T = unknown>(id: Id) => crmCall<T>(`crm_${name}_get`, { id }),
    create: <T = unknown>(input: unknown) => crmCall<T>(`crm_${name}_create`, { input }),
    /** `keep` (rooms, courses): the fields showing a value stored without a meaning, left as stored. */
    update: <T = unknown>(id: Id, input: unknown, keep: string[] = []) =>
      crmCall<T>(`crm_${name}_update`, keep.length ? { id, input, keep } : { id, input }),
    remove: <T = unknown>(id: Id) => crmCall<T>(`crm_${name}_delete`, { id }),
  })
}

export const rooms = catalogue('room', false)
export const instructors = catalogue('instructor', false)
export const courses = catalogue('course', true)

export const lessons = Object.freeze({
  get: <T = unknown>(seriesId: Id, occurrenceDate: string) =>
    crmCall<T>('crm_lesson_get', { seriesId, occurrenceDate, today: today() }),
  conflicts: <T = unknown>(input: unknown, excludeSeriesId: Id | null = null) =>
    crmCall<T>('crm_lesson_conflicts', { input, excludeSeriesId, today: today() }),
  toNotify: <T = unknown>(day: string = localToday()) => crmCall<T>('crm_bookings_to_notify', { today: day }),
})

export const bookings = Object.freeze({
  check: <T = unknown>(seriesId: Id, occurrenceDate: string, memberId: Id) =>
    crmCall<T>('crm_booking_check', { seriesId, occurrenceDate, memberId, today: today() }),
  create: <T = unknown>(seriesId: Id, occurrenceDate: string, memberId: Id, force = false) =>
    crmCall<T>('crm_booking_create', { seriesId, occurrenceDate, memberId, force, today: today() }),
  cancel: <T = unknown>(id: Id) => crmCall<T>('crm_booking_cancel', { id, today: today() }),
  setNoShow: <T = unknown>(id: Id, noShow: boolean) => crmCall<T>('crm_booking_set_no_show', { id, noShow, today: today() }),
  setNotified: <T = unknown>(id: Id) => crmCall<T>('crm_booking_set_notified', { id }),
  ofMember: <T = unknown>(memberId: Id) => crmCall<T>('crm_member_bookings', { memberId, today: today() }),
  remove: <T = unknown>(id: Id) => crmCall<T>('crm_booking_delete', { id, today: today() }),
  copy: <T = unknown>(fromSeriesId: Id, fromDate: string, toSeriesId: Id, toDate: string, force = false) =>
    crmCall<T>('crm_booking_copy', { fromSeriesId, fromDate, toSeriesId, toDate, force, today: today() }),
})

export const reports = Object.freeze({
  monthly: <T = unknown>(from: string, to: string, day: string = localToday()) =>
    crmCall<T>('crm_report_monthly', { from, to, today: day }),
  atRisk: <T = unknown>(day: string = localToday()) => crmCall<T>('crm_report_at_risk', { today: day }),
})

export const checkin = Object.freeze({
  get: <T = unknown>(memberId: Id) => crmCall<T>('crm_member_checkin_get', { memberId }),
  codes: <T = unknown>(memberId: Id) => crmCall<T>('crm_member_checkin_codes', { memberId }),
  setPin: <T = unknown>(memberId: Id, pin: string) => crmCall<T>('crm_member_set_pin', { memberId, pin }),
  regenerate: <T = unknown>(memberId: Id) => crmCall<T>('crm_member_regenerate_code', { memberId }),
})

/** One of `memberId`, `code` and `pin` identifies the member; the others stay absent. */
export interface VisitInput {
  memberId?: Id | null
  code?: string | null
  pin?: string | null
  source: string
}

export const visits = Object.freeze({
  register: <T = unknown>({ memberId, code, pin, source }: VisitInput) =>
    crmCall<T>('crm_visit_register', { memberId, code, pin, source, at: localNow() }),
  remove: <T = unknown>(id: Id) => crmCall<T>('crm_visit_delete', { id }),
  day: <T = unknown>(date: string) => crmCall<T>('crm_visits_day', { date }),
  ofMember: <T = unknown>(memberId: Id) => crmCall<T>('crm_member_visits', { memberId }),
})

/** The whole module as one frozen object. */
export const api = Object.freeze({
  crmCall,
  CrmError,
  crmErrorKey,
  localToday,
  localNow,
  members,
  certificates,
  plans,
  subscriptions,
  backup,
  agenda,
  series,
  rooms,
  instructors,
  courses,
  lessons,
  bookings,
  reports,
  checkin,
  visits,
})

export default api
