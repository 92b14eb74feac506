// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import api, { CrmError, crmCall, crmErrorKey, localNow, localToday } from './api'

interface Sent {
  cmd: string
  args: Record<string, unknown>
}

let sent: Sent[] = []
let answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>

beforeEach(() => {
  sent = []
  answer = () => Promise.resolve(null)
  globalThis.__QV_INVOKE__ = (<T>(name: string, named?: Record<string, unknown>) => {
    expect(name).toBe('crm')
    const { cmd, args } = named as { cmd: string; args: Record<string, unknown> }
    sent.push({ cmd, args })
    return answer(cmd, args) as Promise<T>
  }) as typeof globalThis.__QV_INVOKE__
})

afterEach(() => {
  globalThis.__QV_INVOKE__ = undefined
  vi.useRealTimers()
})

const DAY = '2025-03-01'
const input = { firstName: 'Anna' }

// Every method of every group: the call, the sub-command and the exact argument object sent.
// `today` stands for the local day at the moment of the call (the clock is fixed below).
const T = DAY
const CASES: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ['members.create', () => api.members.create(input), 'crm_member_create', { input }],
  ['members.importCheck', () => api.members.importCheck([input]), 'crm_member_import_check', { rows: [input] }],
  ['members.importRows', () => api.members.importRows([input]), 'crm_member_import', { rows: [input] }],
  ['members.update', () => api.members.update(1, input), 'crm_member_update', { id: 1, input }],
  ['members.archive', () => api.members.archive(1), 'crm_member_archive', { id: 1, today: T }],
  ['members.restore', () => api.members.restore(1), 'crm_member_restore', { id: 1 }],
  ['members.get', () => api.members.get(1), 'crm_member_get', { id: 1 }],
  ['members.get listed', () => api.members.get(1, true), 'crm_member_get', { id: 1, listed: true }],
  ['members.apart', () => api.members.apart([3, 1]), 'crm_members_apart', { ids: [3, 1] }],
  ['members.search()', () => api.members.search(), 'crm_member_search', { text: '', includeArchived: false, today: T }],
  ['members.search', () => api.members.search('ro', true), 'crm_member_search', { text: 'ro', includeArchived: true, today: T }],
  ['members.search day', () => api.members.search('', false, '2025-02-15'), 'crm_member_search', { text: '', includeArchived: false, today: '2025-02-15' }],
  ['members.list', () => api.members.list('ro', true), 'crm_member_search', { text: 'ro', includeArchived: true, today: T, compact: true, columns: true }],
  ['members.linkCandidates', () => api.members.linkCandidates('ro', 20), 'crm_member_search', { text: 'ro', includeArchived: false, today: T, unlinked: true, limit: 20 }],
  ['members.linkAthlete()', () => api.members.linkAthlete(3), 'crm_member_link_athlete', { id: 3, athleteKey: null }],
  ['members.linkAthlete', () => api.members.linkAthlete(3, 'v1'), 'crm_member_link_athlete', { id: 3, athleteKey: 'v1' }],
  ['members.findByAthlete', () => api.members.findByAthlete('v1'), 'crm_member_find_by_athlete', { athleteKey: 'v1' }],
  ['members.overview', () => api.members.overview(1), 'crm_member_overview', { id: 1, today: T }],
  ['members.remove', () => api.members.remove(1), 'crm_member_delete', { id: 1, today: T }],

  ['certificates.add', () => api.certificates.add(2, input), 'crm_certificate_add', { memberId: 2, input }],
  ['certificates.expiring', () => api.certificates.expiring(30), 'crm_certificates_expiring', { today: T, days: 30, compact: true }],
  ['certificates.expiring day', () => api.certificates.expiring(30, '2025-02-15'), 'crm_certificates_expiring', { today: '2025-02-15', days: 30, compact: true }],
  ['certificates.remove', () => api.certificates.remove(4), 'crm_certificate_delete', { id: 4 }],
  ['certificates.update', () => api.certificates.update(4, input), 'crm_certificate_update', { id: 4, input }],

  ['plans.create', () => api.plans.create(input), 'crm_plan_create', { input }],
  ['plans.update', () => api.plans.update(5, input), 'crm_plan_update', { id: 5, input }],
  ['plans.list', () => api.plans.list(), 'crm_plan_list', {}],
  ['plans.get', () => api.plans.get(5), 'crm_plan_get', { id: 5 }],
  ['plans.remove', () => api.plans.remove(5), 'crm_plan_delete', { id: 5 }],
  ['plans.settingsGet', () => api.plans.settingsGet(), 'crm_settings_get', {}],
  ['plans.settingsSet', () => api.plans.settingsSet(input), 'crm_settings_set', { settings: input, today: T }],

  ['subscriptions.sell', () => api.subscriptions.sell(input), 'crm_subscription_sell', { input, today: T }],
  ['subscriptions.renew()', () => api.subscriptions.renew(6, 'fromEnd'), 'crm_subscription_renew', { id: 6, mode: 'fromEnd', planId: null, today: T }],
  ['subscriptions.renew', () => api.subscriptions.renew(6, 'fromToday', 9), 'crm_subscription_renew', { id: 6, mode: 'fromToday', planId: 9, today: T }],
  ['subscriptions.suspend()', () => api.subscriptions.suspend(6, '2025-03-02'), 'crm_subscription_suspend', { id: 6, fromDate: '2025-03-02', reason: '', today: T }],
  ['subscriptions.resume', () => api.subscriptions.resume(6, '2025-03-09'), 'crm_subscription_resume', { id: 6, toDate: '2025-03-09', today: T }],
  ['subscriptions.cancel()', () => api.subscriptions.cancel(6, { cancelledOn: DAY }), 'crm_subscription_cancel', { id: 6, cancelledOn: DAY, reason: '', refundCents: null, today: T }],
  ['subscriptions.cancel', () => api.subscriptions.cancel(6, { cancelledOn: DAY, reason: 'r', refundCents: 500 }), 'crm_subscription_cancel', { id: 6, cancelledOn: DAY, reason: 'r', refundCents: 500, today: T }],
  ['subscriptions.expiring', () => api.subscriptions.expiring(7), 'crm_subscriptions_expiring', { today: T, days: 7, compact: true }],
  ['subscriptions.expiring day', () => api.subscriptions.expiring(7, '2025-02-15'), 'crm_subscriptions_expiring', { today: '2025-02-15', days: 7, compact: true }],
  ['subscriptions.remove', () => api.subscriptions.remove(6), 'crm_subscription_delete', { id: 6 }],
  ['subscriptions.correct', () => api.subscriptions.correct(6, { startDate: DAY }), 'crm_subscription_correct', { id: 6, input: { startDate: DAY }, today: T }],

  ['backup.export', () => api.backup.export(), 'crm_export', {}],
  ['backup.import', () => api.backup.import({ version: 4 }), 'crm_import', { data: { version: 4 } }],
  ['backup.counts', () => api.backup.counts(), 'crm_gym_counts', {}],
  ['backup.unreadValues', () => api.backup.unreadValues(), 'crm_unread_values', {}],

  ['agenda.range', () => api.agenda.range('2025-03-01', '2025-03-31'), 'crm_agenda_range', { from: '2025-03-01', to: '2025-03-31', today: T }],
  ['agenda.range day', () => api.agenda.range('2025-03-01', '2025-03-01', '2025-02-15'), 'crm_agenda_range', { from: '2025-03-01', to: '2025-03-01', today: '2025-02-15' }],
  ['agenda.memberAppointments', () => api.agenda.memberAppointments(2), 'crm_member_appointments', { memberId: 2, today: T }],
  ['agenda.conflicts', () => api.agenda.conflicts('2025-03-01', '2025-03-07'), 'crm_agenda_conflicts', { from: '2025-03-01', to: '2025-03-07', today: T }],

  ['series.get', () => api.series.get(8), 'crm_series_get', { id: 8 }],
  ['series.create', () => api.series.create(input), 'crm_series_create', { input }],
  ['series.update()', () => api.series.update(8, input), 'crm_series_update', { id: 8, input, scope: 'all', occurrenceDate: null, today: T }],
  ['series.update', () => api.series.update(8, input, 'one', DAY), 'crm_series_update', { id: 8, input, scope: 'one', occurrenceDate: DAY, today: T }],
  ['series.update keeping', () => api.series.update(8, input, 'all', null, ['startTime']), 'crm_series_update', { id: 8, input, scope: 'all', occurrenceDate: null, today: T, keep: ['startTime'] }],
  ['series.remove()', () => api.series.remove(8), 'crm_series_delete', { id: 8, scope: 'all', occurrenceDate: null, today: T }],
  ['series.impact', () => api.series.impact(8, 'delete', null, 'following', DAY), 'crm_series_impact', { id: 8, action: 'delete', input: null, scope: 'following', occurrenceDate: DAY, today: T }],
  ['series.setDone', () => api.series.setDone(8, DAY, true), 'crm_occurrence_set_done', { seriesId: 8, occurrenceDate: DAY, done: true }],

  ['rooms.list()', () => api.rooms.list(), 'crm_room_list', { includeArchived: false }],
  ['rooms.get', () => api.rooms.get(1), 'crm_room_get', { id: 1 }],
  ['rooms.create', () => api.rooms.create(input), 'crm_room_create', { input }],
  ['rooms.update', () => api.rooms.update(1, input), 'crm_room_update', { id: 1, input }],
  ['rooms.remove', () => api.rooms.remove(1), 'crm_room_delete', { id: 1 }],
  ['instructors.list', () => api.instructors.list(true), 'crm_instructor_list', { includeArchived: true }],
  ['instructors.get', () => api.instructors.get(1), 'crm_instructor_get', { id: 1 }],
  ['instructors.create', () => api.instructors.create(input), 'crm_instructor_create', { input }],
  ['instructors.update', () => api.instructors.update(1, input), 'crm_instructor_update', { id: 1, input }],
  ['instructors.remove', () => api.instructors.remove(1), 'crm_instructor_delete', { id: 1 }],
  ['courses.list()', () => api.courses.list(), 'crm_course_list', { includeArchived: false, today: T }],
  ['courses.get', () => api.courses.get(1), 'crm_course_get', { id: 1 }],
  ['courses.create', () => api.courses.create(input), 'crm_course_create', { input }],
  ['courses.update', () => api.courses.update(1, input), 'crm_course_update', { id: 1, input }],
  ['courses.remove', () => api.courses.remove(1), 'crm_course_delete', { id: 1 }],

  ['lessons.get', () => api.lessons.get(8, DAY), 'crm_lesson_get', { seriesId: 8, occurrenceDate: DAY, today: T }],
  ['lessons.conflicts()', () => api.lessons.conflicts(input), 'crm_lesson_conflicts', { input, excludeSeriesId: null, today: T }],
  ['lessons.toNotify', () => api.lessons.toNotify(), 'crm_bookings_to_notify', { today: T }],
  ['lessons.toNotify day', () => api.lessons.toNotify('2025-02-15'), 'crm_bookings_to_notify', { today: '2025-02-15' }],

  ['bookings.check', () => api.bookings.check(8, DAY, 2), 'crm_booking_check', { seriesId: 8, occurrenceDate: DAY, memberId: 2, today: T }],
  ['bookings.create()', () => api.bookings.create(8, DAY, 2), 'crm_booking_create', { seriesId: 8, occurrenceDate: DAY, memberId: 2, force: false, today: T }],
  ['bookings.cancel', () => api.bookings.cancel(9), 'crm_booking_cancel', { id: 9, today: T }],
  ['bookings.setNoShow', () => api.bookings.setNoShow(9, true), 'crm_booking_set_no_show', { id: 9, noShow: true, today: T }],
  ['bookings.setNotified', () => api.bookings.setNotified(9), 'crm_booking_set_notified', { id: 9 }],
  ['bookings.ofMember', () => api.bookings.ofMember(2), 'crm_member_bookings', { memberId: 2, today: T }],
  ['bookings.remove', () => api.bookings.remove(9), 'crm_booking_delete', { id: 9, today: T }],
  ['bookings.copy', () => api.bookings.copy(8, DAY, 10, '2025-03-08', true), 'crm_booking_copy', { fromSeriesId: 8, fromDate: DAY, toSeriesId: 10, toDate: '2025-03-08', force: true, today: T }],

  ['reports.monthly()', () => api.reports.monthly('2025-01', '2025-03'), 'crm_report_monthly', { from: '2025-01', to: '2025-03', today: T }],
  ['reports.monthly', () => api.reports.monthly('2025-01', '2025-03', '2025-02-15'), 'crm_report_monthly', { from: '2025-01', to: '2025-03', today: '2025-02-15' }],
  ['reports.atRisk', () => api.reports.atRisk(), 'crm_report_at_risk', { today: T }],
  ['reports.atRisk day', () => api.reports.atRisk('2025-02-15'), 'crm_report_at_risk', { today: '2025-02-15' }],

  ['checkin.get', () => api.checkin.get(2), 'crm_member_checkin_get', { memberId: 2 }],
  ['checkin.codes', () => api.checkin.codes(2), 'crm_member_checkin_codes', { memberId: 2 }],
  ['checkin.setPin', () => api.checkin.setPin(2, '1234'), 'crm_member_set_pin', { memberId: 2, pin: '1234' }],
  ['checkin.regenerate', () => api.checkin.regenerate(2), 'crm_member_regenerate_code', { memberId: 2 }],

  ['visits.register', () => api.visits.register({ memberId: 7, source: 'reception' }), 'crm_visit_register', { memberId: 7, source: 'reception', at: '2025-03-01T09:05:00' }],
  ['visits.register pin', () => api.visits.register({ pin: '0042', source: 'qr' }), 'crm_visit_register', { pin: '0042', source: 'qr', at: '2025-03-01T09:05:00' }],
  ['visits.remove', () => api.visits.remove(11), 'crm_visit_delete', { id: 11 }],
  ['visits.day', () => api.visits.day(DAY), 'crm_visits_day', { date: DAY }],
  ['visits.ofMember', () => api.visits.ofMember(7), 'crm_member_visits', { memberId: 7 }],
]

describe('command groups', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2025, 2, 1, 9, 5, 0))
  })

  it.each(CASES)('%s', async (_, call, cmd, args) => {
    await call()
    expect(sent).toHaveLength(1)
    expect(sent[0].cmd).toBe(cmd)
    // Exact keys: toEqual alone would accept a key whose value is undefined.
    expect(Object.keys(sent[0].args).sort()).toEqual(Object.keys(args).sort())
    expect(sent[0].args).toEqual(args)
  })

  it('covers all 83 methods of the fifteen groups', () => {
    const groups = Object.entries(api).filter(([, v]) => typeof v === 'object')
    expect(groups).toHaveLength(15)
    const methods = groups.flatMap(([g, m]) => Object.keys(m as object).map((k) => `${g}.${k}`))
    expect(methods).toHaveLength(83)
    const tested = new Set(CASES.map(([name]) => name.replace(/\(\)$| .*$/, '')))
    expect(methods.filter((m) => !tested.has(m))).toEqual([])
  })

  it('reads the day at each call, so a screen open past midnight sends the new day', async () => {
    vi.setSystemTime(new Date(2025, 2, 1, 23, 59, 59))
    await api.members.overview(1)
    vi.setSystemTime(new Date(2025, 2, 2, 0, 0, 1))
    await api.members.overview(1)
    expect(sent.map((s) => s.args.today)).toEqual(['2025-03-01', '2025-03-02'])
  })
})

describe('clock texts', () => {
  it('writes the local day and time with two-digit fields', () => {
    const d = new Date(2025, 0, 5, 7, 3, 9, 999)
    expect(localToday(d)).toBe('2025-01-05')
    expect(localNow(d)).toBe('2025-01-05T07:03:09')
    expect(localNow()).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$/)
  })
})

describe('crmCall', () => {
  it('resolves with the result unchanged and leaves undefined keys out', async () => {
    answer = () => Promise.resolve({ id: 1, list: [null] })
    await expect(crmCall('crm_member_get', { id: 1, extra: undefined })).resolves.toEqual({ id: 1, list: [null] })
    expect(Object.keys(sent[0].args)).toEqual(['id'])
    await crmCall('crm_plan_list')
    expect(sent[1].args).toEqual({})
  })

  it.each([
    [{ code: 'crm/member-not-found', message: 'iscritto non trovato' }, 'crm/member-not-found', 'iscritto non trovato'],
    [{ code: 'db/locked', message: '' }, 'db/locked', '{"code":"db/locked","message":""}'],
    ['unknown command: crm', undefined, 'unknown command: crm'],
    [{ code: 7, message: 'm' }, undefined, 'm'],
  ])('rejection %j becomes a CrmError', async (reason, code, message) => {
    answer = () => Promise.reject(reason)
    const err = await crmCall('crm_member_get', { id: 1 }).catch((e: unknown) => e)
    expect(err).toBeInstanceOf(CrmError)
    expect(err).toBeInstanceOf(Error)
    expect((err as CrmError).code).toBe(code)
    expect((err as CrmError).message).toBe(message)
  })

  it('a plain-text rejection has no code and so the generic key', async () => {
    answer = () => Promise.reject('bad argument')
    const err = await api.members.get(1).catch((e: unknown) => e)
    expect(err).toBeInstanceOf(CrmError)
    expect('code' in (err as object)).toBe(false)
    expect(crmErrorKey(err)).toBe('crm.errors.generic')
  })
})

describe('CrmError and crmErrorKey', () => {
  it('message falls back to the code, then to "crm"', () => {
    expect(new CrmError('crm/x', 'm').message).toBe('m')
    expect(new CrmError('crm/x').message).toBe('crm/x')
    expect(new CrmError().message).toBe('crm')
  })

  it.each([
    [new CrmError('crm/subscription-already-renewed'), 'crm.errors.subscriptionAlreadyRenewed'],
    [{ code: 'crm/invalid-input' }, 'crm.errors.invalidInput'],
    [{ code: 'crm/word' }, 'crm.errors.word'],
    [{ code: 'postazione/solo-principale' }, 'postazioni.errori.soloPrincipale'],
    [{ code: 42 }, 'crm.errors.generic'],
    [{ code: null }, 'crm.errors.generic'],
    [{}, 'crm.errors.generic'],
    [null, 'crm.errors.generic'],
    [new CrmError(), 'crm.errors.generic'],
    [{ code: 'db/locked' }, 'crm.errors.generic'],
  ])('%j -> %s', (err, key) => {
    expect(crmErrorKey(err)).toBe(key)
  })
})

describe('module object', () => {
  it('is frozen, groups included', () => {
    expect(Object.isFrozen(api)).toBe(true)
    expect(Object.isFrozen(api.members)).toBe(true)
    expect(Object.isFrozen(api.rooms)).toBe(true)
  })
})

describe('members.list answer', () => {
  const entries = { total: 10, used: 3, remaining: 7, exhaustedOn: null }
  const rows = [
    { member: { id: 1, firstName: 'Anna', lastName: 'Rossi', phone: '333' }, current: { status: 'active', effectiveEnd: '2025-03-31', entries }, certificate: { expiresOn: '2025-06-30' }, unreadable: 0 },
    { member: { id: 2, firstName: 'Bruno', lastName: 'Verdi', phone: null }, current: null, certificate: null, unreadable: 2 },
    { member: { id: 3, firstName: 'Carla', lastName: 'Bianchi', phone: null }, current: { status: 'future', effectiveEnd: '2025-04-30', entries: null }, certificate: null, unreadable: 0 },
  ]
  const columns = {
    id: [1, 2, 3],
    firstName: ['Anna', 'Bruno', 'Carla'],
    lastName: ['Rossi', 'Verdi', 'Bianchi'],
    phone: ['333', null, null],
    status: ['active', null, 'future'],
    effectiveEnd: ['2025-03-31', null, '2025-04-30'],
    entries: [entries, null, null],
    expiresOn: ['2025-06-30', null, null],
    unreadable: [0, 2, 0],
  }

  it.each([
    ['columns become the compact rows', columns, rows],
    ['rows of a main without columns stay as they are', rows, rows],
    ['a main without the unreadable column: none counted', { ...columns, unreadable: undefined }, rows.map((r) => ({ ...r, unreadable: 0 }))],
    ['no members', Object.fromEntries(Object.keys(columns).map((k) => [k, []])), []],
    ['a column of another length', { ...columns, status: ['active'] }, []],
    ['a missing column', { ...columns, expiresOn: undefined }, []],
    ['no answer', null, []],
  ])('%s', async (_, got, want) => {
    answer = () => Promise.resolve(got)
    expect(await api.members.list('')).toEqual(want)
  })
})
