import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { i18n } from '@/i18n'
import { localToday } from '@/gym/api'
import { addDays } from '@/gym/format'
import { italian, recordCrm, type Handler } from '@/gym/members/testing/record'
import { applyRegional, regionalDefaults } from '@/regional'
import LessonPanel from './LessonPanel.vue'

const today = localToday()
const DATE = addDays(today, 3)
const LESSON = {
  seriesId: 7,
  occurrenceDate: DATE,
  date: DATE,
  startTime: '18:00',
  durationMin: 60,
  title: 'Pilates',
  notes: '',
  color: null,
  courseName: 'Pilates',
  past: false,
  courseId: 2,
  roomId: null,
  roomName: null,
  instructorId: null,
  instructorName: null,
  capacity: 10,
  booked: 0,
  waiting: 0,
  toNotify: 0,
  bookings: [],
}
const row = (id: number, lastName: string) => ({ member: { id, firstName: 'A', lastName }, current: null, certificate: null })

/** A handler whose answers are released by hand, in any order. */
function deferred() {
  const pending: { args: Record<string, unknown>; release: (v: unknown) => void }[] = []
  const handler: Handler = (args) => new Promise((release) => pending.push({ args, release }))
  return { pending, handler }
}

async function open(over: Record<string, Handler> = {}) {
  const rec = recordCrm({ crm_lesson_get: () => LESSON, ...over })
  const wrapper = mount(LessonPanel, {
    props: { item: { seriesId: 7, occurrenceDate: DATE, kind: 'lesson' } },
    global: { plugins: [i18n] },
    attachTo: document.body,
  })
  await flushPromises()
  return { rec, wrapper }
}

beforeEach(italian)
afterEach(() => {
  applyRegional(regionalDefaults('it'))
  document.body.innerHTML = ''
  globalThis.__QV_INVOKE__ = undefined
})

// The first mount of a file compiles its components: on a busy machine that alone can pass 5 s.
describe('LessonPanel', { timeout: 20_000 }, () => {
  it('drops the answer of a search superseded by a newer text', async () => {
    const search = deferred()
    const { rec, wrapper } = await open({ crm_member_search: search.handler })
    const input = wrapper.get('[data-testid="booking-search"]')
    await input.setValue('ro')
    await input.setValue('ros')
    await flushPromises()
    expect(rec.of('crm_member_search')).toEqual([
      { text: 'ro', includeArchived: false, today },
      { text: 'ros', includeArchived: false, today },
    ])
    search.pending[1].release([row(1, 'Rossi')])
    await flushPromises()
    search.pending[0].release([row(1, 'Rossi'), row(2, 'Romano')])
    await flushPromises()
    expect(wrapper.findAll('[data-testid="search-result"]').map((b) => b.text())).toEqual(['Rossi A'])
    // An emptied field empties the list, also against an answer still on its way.
    await input.setValue('r')
    await input.setValue('')
    search.pending[2].release([row(2, 'Romano')])
    await flushPromises()
    expect(wrapper.find('[data-testid="search-result"]').exists()).toBe(false)
  })

  it('↓ and ↑ mark a result from the search field, Enter books the marked one', async () => {
    const { rec, wrapper } = await open({
      crm_member_search: () => [row(1, 'Rossi'), row(2, 'Romano'), row(3, 'Russo')],
      crm_booking_check: () => ({ reasons: ['noSubscription'] }),
    })
    const input = wrapper.get('[data-testid="booking-search"]')
    await input.setValue('r')
    await flushPromises()
    const marked = () => wrapper.findAll('[data-testid="search-result"]').findIndex((b) => b.attributes('aria-selected') === 'true')
    for (const [keys, want] of [[[], 0], [['ArrowUp'], 0], [['ArrowDown', 'ArrowDown', 'ArrowDown'], 2], [['ArrowUp'], 1]] as const) {
      for (const k of keys) await input.trigger('keydown', { key: k })
      expect(marked(), keys.join(' ')).toBe(want)
    }
    expect(input.attributes('aria-activedescendant')).toBe('lesson-result-2')
    await input.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(rec.of('crm_booking_check').map((a) => a.memberId)).toEqual([2])
  })

  it('offers as copy sources the same course with bookings, newest first, never itself', async () => {
    const lesson = (seriesId: number, date: string, startTime: string, more: Record<string, unknown> = {}) => ({
      key: `${seriesId}:${date}`,
      kind: 'lesson',
      seriesId,
      occurrenceDate: date,
      date,
      startTime,
      courseId: 2,
      booked: 3,
      capacity: 10,
      roomName: 'Sala A',
      ...more,
    })
    const { rec, wrapper } = await open({
      crm_agenda_range: () => [
        lesson(7, addDays(DATE, -7), '18:00'),
        lesson(7, DATE, '18:00'),
        lesson(8, addDays(DATE, -7), '09:00'),
        lesson(9, addDays(DATE, -1), '18:00', { courseId: 3 }),
        lesson(10, addDays(DATE, -2), '18:00', { booked: 0 }),
        { ...lesson(11, addDays(DATE, 1), '18:00'), kind: 'appointment' },
        lesson(12, addDays(DATE, 2), '07:00'),
      ],
    })
    await wrapper.get('[data-testid="copy-open"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_agenda_range')).toEqual([{ from: addDays(DATE, -56), to: addDays(DATE, 14), today }])
    expect(wrapper.findAll('[data-testid="copy-source"]').map((b) => b.attributes('data-date') + ' ' + b.text().slice(11, 16))).toEqual([
      `${addDays(DATE, 2)} 07:00`,
      `${addDays(DATE, -7)} 18:00`,
      `${addDays(DATE, -7)} 09:00`,
    ])
  })

  it('drops sources that arrive after the section was closed', async () => {
    const range = deferred()
    const { wrapper } = await open({ crm_agenda_range: range.handler })
    await wrapper.get('[data-testid="copy-open"]').trigger('click')
    expect(wrapper.find('[data-testid="copy-sources"]').exists()).toBe(true)
    await wrapper.get('[data-testid="copy-back"]').trigger('click')
    range.pending[0].release([])
    await flushPromises()
    expect(wrapper.find('[data-testid="copy-sources"]').exists()).toBe(false)
  })

  it('marks presence with its time, forced seats, and offers cancel on booked and waiting rows only', async () => {
    applyRegional({ ...regionalDefaults('it'), timeFormat: '12h' })
    const booking = (id: number, status: string, more: Record<string, unknown> = {}) => ({
      id,
      memberName: `M${id}`,
      status,
      forced: [],
      toNotify: false,
      attendedAt: null,
      ...more,
    })
    const { wrapper } = await open({
      crm_lesson_get: () => ({
        ...LESSON,
        date: today,
        occurrenceDate: today,
        booked: 3,
        capacity: 3,
        bookings: [
          booking(1, 'booked', { attendedAt: `${today}T17:52:10`, forced: ['subscription'] }),
          booking(2, 'no_show', { attendedAt: `${today}T17:50:00` }),
          booking(3, 'booked', { toNotify: true }),
          booking(4, 'waiting'),
        ],
      }),
    })
    const rows = wrapper.findAll('[data-testid="booked-row"]')
    expect(rows.map((r) => r.find('[data-testid="badge-attended"]').exists())).toEqual([true, false, false])
    expect(rows[0].get('[data-testid="badge-attended"]').attributes('data-tip')).toBe('Entrato alle 5:52 PM')
    expect(rows.map((r) => r.find('[data-testid="badge-forced"]').exists())).toEqual([true, false, false])
    expect(rows.map((r) => r.find('[data-testid="booking-cancel"]').exists())).toEqual([true, false, true])
    expect(rows.map((r) => r.get('[data-testid="booking-no-show"]').text())).toEqual(['Assente', 'Presente', 'Assente'])
    expect(rows.map((r) => r.find('[data-testid="booking-notified"]').exists())).toEqual([false, false, true])
    expect(rows[1].get('[data-testid="booking-name"]').classes()).toContain('line-through')
    expect(wrapper.find('[data-testid="waiting-row"] [data-testid="booking-cancel"]').exists()).toBe(true)
    expect(wrapper.get('[data-testid="lesson-occupancy"]').attributes('style')).toContain('color')
  })

  it('tells namesakes apart in the booked and the waiting list, reading only them, once', async () => {
    const booking = (id: number, memberId: number, memberName: string, status = 'booked') => ({
      id, memberId, memberName, status, forced: [], toNotify: false, attendedAt: null,
    })
    const members: Record<number, Record<string, unknown>> = {
      11: { id: 11, firstName: 'Mario', lastName: 'Rossi', birthDate: '1980-05-02', phone: '333 1111111' },
      12: { id: 12, firstName: 'Mario', lastName: 'Rossi', birthDate: '1990-11-23', phone: null },
      13: { id: 13, firstName: 'MARIO', lastName: 'rossi', birthDate: null, phone: null, taxCode: 'RSSMRA70A01H501U' },
    }
    const { rec, wrapper } = await open({
      crm_lesson_get: () => ({
        ...LESSON,
        booked: 3,
        bookings: [booking(1, 11, 'Rossi Mario'), booking(2, 14, 'Romano Giulia'), booking(3, 12, 'Rossi  Mario'), booking(4, 13, 'rossi MARIO', 'waiting')],
      }),
      crm_members_apart: (args) => (args.ids as number[]).map((id) => members[id]).filter(Boolean),
    })
    await flushPromises()
    const detail = (sel: string) =>
      wrapper.findAll(sel).map((r) => [r.get('[data-testid="booking-name"]').text(), r.find('[data-testid="booking-detail"]').exists() ? r.get('[data-testid="booking-detail"]').text() : null])
    expect(detail('[data-testid="booked-row"]')).toEqual([
      ['Rossi Mario', '02/05/1980 · 333 1111111'],
      ['Romano Giulia', null],
      ['Rossi  Mario', '23/11/1990'],
    ])
    expect(detail('[data-testid="waiting-row"]')).toEqual([['rossi MARIO', 'RSSMRA70A01H501U']])
    // All in one read, as a list carries them: a name of megabytes costs no more than another.
    expect(rec.of('crm_members_apart').map((a) => [...(a.ids as number[])].sort())).toEqual([[11, 12, 13]])
    expect(rec.of('crm_member_get')).toHaveLength(0)

    // After an action the lesson is read again; the members are not.
    await wrapper.findAll('[data-testid="booked-row"]')[1].get('[data-testid="booking-cancel"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_members_apart')).toHaveLength(1)
    expect(detail('[data-testid="booked-row"]')[0]).toEqual(['Rossi Mario', '02/05/1980 · 333 1111111'])
  })

  it('gives namesakes a copy left out their second line, in one read', async () => {
    const source = { key: `7:${addDays(DATE, -7)}`, kind: 'lesson', seriesId: 7, occurrenceDate: addDays(DATE, -7), date: addDays(DATE, -7), startTime: '18:00', courseId: 2, booked: 4, capacity: 10 }
    const members: Record<number, Record<string, unknown>> = {
      21: { id: 21, birthDate: '1980-05-02', phone: null },
      22: { id: 22, birthDate: '1991-03-04', phone: null },
      23: { id: 23, birthDate: null, phone: '333 2222222' },
      24: { id: 24, birthDate: null, phone: '333 4444444' },
    }
    const { rec, wrapper } = await open({
      crm_agenda_range: () => [source],
      crm_booking_copy: () => ({
        booked: 0,
        waiting: 0,
        skipped: [
          { memberId: 21, memberName: 'Rossi Mario', reason: 'needsForce', reasons: ['noSubscription'] },
          { memberId: 22, memberName: 'Rossi Mario', reason: 'needsForce', reasons: ['noSubscription'] },
          { memberId: 23, memberName: 'Bianchi Anna', reason: 'already' },
          { memberId: 24, memberName: 'Bianchi Anna', reason: 'archived' },
          { memberId: 25, memberName: 'Verdi Luca', reason: 'already' },
        ],
      }),
      crm_members_apart: (args) => (args.ids as number[]).map((id) => members[id]).filter(Boolean),
    })
    await wrapper.get('[data-testid="copy-open"]').trigger('click')
    await flushPromises()
    await wrapper.get('[data-testid="copy-source"]').trigger('click')
    await flushPromises()
    expect(wrapper.findAll('[data-testid="copy-needs-force"]').map((p) => p.get('[data-testid="copy-skipped-detail"]').text())).toEqual([
      '02/05/1980',
      '04/03/1991',
    ])
    expect(wrapper.get('[data-testid="copy-already"]').text()).toBe('Già prenotati: Bianchi Anna (333 2222222), Verdi Luca.')
    expect(wrapper.get('[data-testid="copy-archived"]').text()).toBe('Archiviati, non copiati: Bianchi Anna (333 4444444).')
    expect(rec.of('crm_members_apart').map((a) => [...(a.ids as number[])].sort())).toEqual([[21, 22, 23, 24]])
  })
})
