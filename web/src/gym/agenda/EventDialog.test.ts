import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { i18n } from '@/i18n'
import { applyRegional } from '@/regional'
import { crmFailure, italian, recordCrm, type Handler } from '@/gym/members/testing/record'
import EventDialog from './EventDialog.vue'
import type { AgendaItem, Series } from './types'

const ROOMS = [
  { id: 1, name: 'Sala A', capacity: 20, color: null, archivedAt: null },
  { id: 2, name: 'Sala B', capacity: null, color: null, archivedAt: null },
]
const INSTRUCTORS = [{ id: 5, name: 'Bianchi', color: null, archivedAt: null }]
const PILATES = {
  id: 3,
  name: 'Pilates',
  color: '#a78bfa',
  defaultCapacity: 14,
  defaultDurationMin: 45,
  defaultRoomId: 2,
  defaultInstructorId: null,
  archivedAt: null,
}

const NULLS = {
  category: null,
  color: null,
  memberId: null,
  days: null,
  untilDate: null,
  count: null,
  courseId: null,
  roomId: null,
  instructorId: null,
  capacity: null,
}

function lists(extra: Record<string, Handler> = {}) {
  return recordCrm({
    crm_course_list: () => [PILATES],
    crm_room_list: () => ROOMS,
    crm_instructor_list: () => INSTRUCTORS,
    crm_series_create: () => ({ id: 99 }),
    crm_series_update: () => ({ id: 99 }),
    crm_series_delete: () => null,
    crm_lesson_conflicts: () => [],
    crm_series_impact: () => ({ cancelledBookings: 0, lessons: 0 }),
    ...extra,
  })
}

function series(over: Partial<Series> = {}): Series {
  return {
    id: 10,
    kind: 'generic',
    category: null,
    title: 'Corso',
    notes: '',
    color: null,
    memberId: null,
    startDate: '2024-05-06',
    allDay: false,
    startTime: '18:00',
    durationMin: 60,
    days: null,
    freq: 'weekly',
    interval: 1,
    byWeekday: ['MO'],
    untilDate: null,
    count: null,
    createdAt: '2024-05-01T10:00:00Z',
    courseId: null,
    roomId: null,
    instructorId: null,
    capacity: null,
    ...over,
  }
}

function item(over: Partial<AgendaItem> = {}): AgendaItem {
  return {
    key: 'series:10:2024-05-13',
    source: 'series',
    seriesId: 10,
    occurrenceDate: '2024-05-13',
    kind: 'generic',
    category: null,
    title: 'Corso',
    notes: '',
    color: null,
    date: '2024-05-13',
    endDate: '2024-05-13',
    allDay: false,
    startTime: '18:00',
    durationMin: 60,
    memberId: null,
    memberName: null,
    detail: null,
    recurring: true,
    done: false,
    ...over,
  }
}

async function open(props: Record<string, unknown>): Promise<VueWrapper> {
  const w = mount(EventDialog, { props, global: { plugins: [i18n] }, attachTo: document.body })
  await flushPromises()
  return w
}

const text = (w: VueWrapper, id: string) => w.get(`[data-testid="${id}"]`).text()
const click = async (w: VueWrapper, id: string) => {
  await w.get(`[data-testid="${id}"]`).trigger('click')
  await flushPromises()
}

beforeEach(() => {
  italian()
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(new Date(2024, 4, 15, 10, 30))
})
afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
  globalThis.__QV_INVOKE__ = undefined
})

// The first mount of a file compiles its components: on a busy machine that alone can pass 5 s.
describe('EventDialog: new events', { timeout: 20_000 }, () => {
  it('creates a timed generic event on a Thursday 14:00 slot with every other field null', async () => {
    const rec = lists()
    const w = await open({ slot: { date: '2024-05-16', startTime: '14:00', allDay: false } })
    expect(text(w, 'event-dialog')).toContain('Nuovo evento')
    await w.get('[data-testid="event-title"]').setValue('Riunione')
    await w.get('[data-testid="event-freq"]').setValue('weekly')
    // Thursday is the preselected weekday should the user pick "weekly".
    expect(w.get('[data-testid="event-weekday-TH"]').attributes('aria-pressed')).toBe('true')
    await w.get('[data-testid="event-freq"]').setValue('none')
    await click(w, 'event-save')
    expect(rec.of('crm_series_create')).toEqual([
      {
        input: {
          kind: 'generic',
          title: 'Riunione',
          notes: '',
          startDate: '2024-05-16',
          allDay: false,
          startTime: '14:00',
          durationMin: 60,
          freq: 'none',
          interval: 1,
          byWeekday: [],
          ...NULLS,
        },
      },
    ])
    expect(rec.of('crm_lesson_conflicts')).toEqual([])
    expect(w.emitted('done')).toEqual([['save']])
  })

  it('sends a reminder all-day for one day and a lesson timed whatever the slot said', async () => {
    const rec = lists()
    const w = await open({ slot: { date: '2024-05-16', allDay: true } })
    await w.get('[data-testid="event-title"]').setValue('Chiamare')
    await w.get('[data-testid="event-days"]').setValue('3')
    await w.get('[data-testid="event-kind"]').setValue('task')
    expect(w.find('[data-testid="event-days"]').exists()).toBe(false)
    await click(w, 'event-save')
    expect(rec.of('crm_series_create')[0]!.input).toMatchObject({ kind: 'task', allDay: true, days: 1, startTime: null, durationMin: null })

    const w2 = await open({ slot: { date: '2024-05-16', allDay: true } })
    await w2.get('[data-testid="event-kind"]').setValue('lesson')
    await w2.get('[data-testid="event-title"]').setValue('Yoga')
    await click(w2, 'event-save')
    expect(rec.of('crm_series_create')[1]!.input).toMatchObject({
      kind: 'lesson',
      allDay: false,
      startTime: '09:00',
      durationMin: 60,
      days: null,
      capacity: 12,
    })
  })

  it('sends an emptied duration as 0 and shows the core refusal in the red line, keeping the form', async () => {
    const rec = lists({ crm_series_create: () => crmFailure('crm/invalid-input') })
    const w = await open({ slot: { date: '2024-05-16', startTime: '14:00', allDay: false } })
    await w.get('[data-testid="event-title"]').setValue('Riunione')
    await w.get('[data-testid="event-duration"]').setValue('')
    await click(w, 'event-save')
    expect(rec.of('crm_series_create')[0]!.input).toMatchObject({ durationMin: 0 })
    expect(text(w, 'event-error')).toBe('Alcuni dati non sono validi.')
    expect((w.get('[data-testid="event-title"]').element as HTMLInputElement).value).toBe('Riunione')
    expect(w.emitted('done')).toBeUndefined()
  })

  it('warns a lesson of room clashes and places, saves on "Salva comunque", checks again after a change', async () => {
    const rec = lists({
      crm_lesson_conflicts: () => [{ date: '2024-05-20', startTime: '18:00', title: 'Yoga', kind: 'room' }],
    })
    const w = await open({ slot: { date: '2024-05-20', startTime: '18:00', allDay: false } })
    await w.get('[data-testid="event-kind"]').setValue('lesson')
    await w.get('[data-testid="event-title"]').setValue('Spinning')
    await w.get('[data-testid="event-room"]').setValue('1')
    await w.get('[data-testid="event-capacity"]').setValue('30')
    await click(w, 'event-save')
    expect(rec.of('crm_lesson_conflicts')).toHaveLength(1)
    expect(rec.of('crm_lesson_conflicts')[0]).toMatchObject({ excludeSeriesId: null, today: '2024-05-15' })
    expect(w.findAll('[data-testid="event-warnings"] li').map((l) => l.text())).toEqual([
      'Sala già occupata: Yoga, 20/05/2024 18:00',
      'I posti superano la capienza della sala (20).',
    ])
    expect(text(w, 'event-save')).toBe('Salva comunque')
    expect(rec.of('crm_series_create')).toEqual([])

    // A change clears the warnings; the next press checks again.
    await w.get('[data-testid="event-notes"]').setValue('porta l’acqua')
    expect(w.find('[data-testid="event-warnings"]').exists()).toBe(false)
    expect(text(w, 'event-save')).toBe('Salva')
    await click(w, 'event-save')
    expect(rec.of('crm_lesson_conflicts')).toHaveLength(2)
    expect(rec.of('crm_series_create')).toEqual([])

    await click(w, 'event-save')
    expect(rec.of('crm_lesson_conflicts')).toHaveLength(2)
    expect(rec.of('crm_series_create')[0]!.input).toMatchObject({ kind: 'lesson', roomId: 1, capacity: 30 })
    expect(w.emitted('done')).toEqual([['save']])
  })

  it('drops warnings of a check when the form changed while it ran', async () => {
    let answer: (v: unknown) => void = () => {}
    const rec = lists({ crm_lesson_conflicts: () => new Promise((r) => (answer = r)) })
    const w = await open({ slot: { date: '2024-05-20', startTime: '18:00', allDay: false } })
    await w.get('[data-testid="event-kind"]').setValue('lesson')
    await w.get('[data-testid="event-title"]').setValue('Spinning')
    await w.get('[data-testid="event-save"]').trigger('click')
    await flushPromises()
    await w.get('[data-testid="event-title"]').setValue('Spinning 2')
    answer([{ date: '2024-05-20', startTime: '18:00', title: 'Yoga', kind: 'room' }])
    await flushPromises()
    expect(w.find('[data-testid="event-warnings"]').exists()).toBe(false)
    expect(text(w, 'event-save')).toBe('Salva')
    expect(rec.of('crm_series_create')).toEqual([])
  })

  it('opens the courses screen slot and preset as a weekly lesson filled from the course', async () => {
    const rec = lists()
    const w = await open({
      slot: { date: '2024-05-15', startTime: '18:00', allDay: false },
      preset: { kind: 'lesson', courseId: 3, freq: 'weekly' },
    })
    await click(w, 'event-save')
    expect(rec.of('crm_series_create')[0]!.input).toEqual({
      ...NULLS,
      kind: 'lesson',
      title: 'Pilates',
      notes: '',
      color: '#a78bfa',
      startDate: '2024-05-15',
      allDay: false,
      startTime: '18:00',
      durationMin: 45,
      freq: 'weekly',
      interval: 1,
      byWeekday: ['WE'],
      courseId: 3,
      roomId: 2,
      capacity: 14,
    })
  })

  it('keeps a typed title when a course is chosen', async () => {
    lists()
    const w = await open({ slot: { date: '2024-05-15', startTime: '18:00', allDay: false } })
    await w.get('[data-testid="event-kind"]').setValue('lesson')
    await w.get('[data-testid="event-title"]').setValue('Pilates serale')
    await w.get('[data-testid="event-course"]').setValue('3')
    expect((w.get('[data-testid="event-title"]').element as HTMLInputElement).value).toBe('Pilates serale')
    expect((w.get('[data-testid="event-duration"]').element as HTMLInputElement).value).toBe('45')
    expect((w.get('[data-testid="event-capacity"]').element as HTMLInputElement).value).toBe('14')
  })

  it('shows in the colour control the colour the item is drawn in, and stores only a colour picked', async () => {
    const rec = lists()
    const w = await open({ slot: { date: '2024-05-16', startTime: '14:00', allDay: false } })
    const shown = () => (w.get('[data-testid="event-color"]').element as HTMLInputElement).value
    const kinds = [
      ['generic', '#94a3b8'],
      ['appointment', '#38bdf8'],
      ['gym_event', '#a78bfa'],
      ['task', '#34d399'],
      ['lesson', '#fb923c'],
    ] as const
    for (const [kind, colour] of kinds) {
      await w.get('[data-testid="event-kind"]').setValue(kind)
      expect([kind, shown()]).toEqual([kind, colour])
    }
    await w.get('[data-testid="event-title"]').setValue('Yoga')
    await click(w, 'event-save')
    expect(rec.of('crm_series_create')[0]!.input).toMatchObject({ kind: 'lesson', color: null })

    const picked = await open({ slot: { date: '2024-05-16', startTime: '14:00', allDay: false } })
    await picked.get('[data-testid="event-title"]').setValue('Riunione')
    await picked.get('[data-testid="event-color"]').setValue('#123456')
    await click(picked, 'event-save')
    expect(rec.of('crm_series_create')[1]!.input).toMatchObject({ kind: 'generic', color: '#123456' })
  })

  it('shows the weekday buttons in the regional order and keeps the list Monday-first', async () => {
    applyRegional({ weekStart: 'SU' })
    const rec = lists()
    const w = await open({ slot: { date: '2024-05-15', startTime: '18:00', allDay: false } })
    await w.get('[data-testid="event-title"]').setValue('Corsa')
    await w.get('[data-testid="event-freq"]').setValue('weekly')
    const buttons = w.findAll('[data-testid="event-weekdays"] button')
    expect(buttons.map((b) => b.attributes('data-testid'))).toEqual(
      ['SU', 'MO', 'TU', 'WE', 'TH', 'FR', 'SA'].map((c) => `event-weekday-${c}`),
    )
    expect(buttons.map((b) => b.text())).toEqual(['D', 'L', 'M', 'M', 'G', 'V', 'S'])
    await click(w, 'event-weekday-SU')
    await click(w, 'event-weekday-MO')
    await click(w, 'event-save')
    expect(rec.of('crm_series_create')[0]!.input).toMatchObject({ byWeekday: ['MO', 'WE', 'SU'] })
  })

  it('applies only the newest member search, and none for an emptied text', async () => {
    const pending = new Map<string, (rows: unknown) => void>()
    lists({ crm_member_search: (args) => new Promise((r) => pending.set(String(args.text), r)) })
    const w = await open({ slot: { date: '2024-05-15', startTime: '18:00', allDay: false } })
    await w.get('[data-testid="event-kind"]').setValue('appointment')
    const search = w.get('[data-testid="event-member-search"]')
    await search.setValue('ro')
    await search.setValue('ros')
    const row = (id: number, last: string) => ({ member: { id, firstName: 'Anna', lastName: last } })
    pending.get('ros')!([row(1, 'Rossi')])
    await flushPromises()
    pending.get('ro')!([row(2, 'Romano'), row(1, 'Rossi')])
    await flushPromises()
    expect(w.findAll('[data-testid="event-member-result"]').map((b) => b.text())).toEqual(['Rossi Anna'])

    await search.setValue('ross')
    await search.setValue('')
    pending.get('ross')!([row(1, 'Rossi')])
    await flushPromises()
    expect(w.findAll('[data-testid="event-member-result"]')).toHaveLength(0)
  })

  it('tells members of one name apart in the results and once chosen', async () => {
    lists({
      crm_member_search: () => [
        { member: { id: 1, firstName: 'Mario', lastName: 'Rossi', birthDate: '1980-05-02', phone: '333 1111111' } },
        { member: { id: 2, firstName: 'Mario', lastName: 'Rossi', birthDate: null, phone: null, email: 'mr@example.it' } },
        { member: { id: 3, firstName: 'Anna', lastName: 'Rossi', birthDate: '1970-01-01', phone: null } },
      ],
    })
    const w = await open({ slot: { date: '2024-05-15', startTime: '18:00', allDay: false } })
    await w.get('[data-testid="event-kind"]').setValue('appointment')
    await w.get('[data-testid="event-member-search"]').setValue('rossi')
    await flushPromises()
    const results = w.findAll('[data-testid="event-member-result"]')
    expect(results.map((b) => b.find('[data-testid="event-member-result-detail"]').exists() ? b.get('[data-testid="event-member-result-detail"]').text() : null)).toEqual([
      '02/05/1980 · 333 1111111',
      'mr@example.it',
      null,
    ])
    await results[1].trigger('click')
    expect(w.get('[data-testid="event-member-name"]').text()).toBe('Rossi Mario')
    expect(w.get('[data-testid="event-member-detail"]').text()).toBe('mr@example.it')
  })
})

describe('EventDialog: editing with a scope', { timeout: 20_000 }, () => {
  async function edit(s: Series, it: AgendaItem, extra: Record<string, Handler> = {}) {
    const rec = lists({ crm_series_get: () => s, ...extra })
    const w = await open({ item: it })
    return { rec, w }
  }

  it('moves a Monday occurrence to Wednesday for this and the following ones', async () => {
    const { rec, w } = await edit(series(), item())
    expect(w.find('[data-testid="event-form"]').exists()).toBe(false)
    await click(w, 'event-scope-following')
    await click(w, 'event-scope-confirm')
    await w.get('[data-testid="event-date"]').setValue('15/05/2024')
    await click(w, 'event-save')
    expect(rec.of('crm_series_update')).toEqual([
      {
        id: 10,
        input: expect.objectContaining({ startDate: '2024-05-15', byWeekday: ['WE'], freq: 'weekly' }),
        scope: 'following',
        occurrenceDate: '2024-05-13',
        today: '2024-05-15',
      },
    ])
  })

  it('shows values stored without a meaning as stored, holds no save for them and keeps them unless edited', async () => {
    // The series' time, interval and count; the occurrence's own moved day.
    const stored = series({ startTime: null, interval: 1, count: 5, kept: { startTime: '25:00', interval: '0', count: 'tante' } })
    const { rec, w } = await edit(stored, item({ startTime: null, kept: { startDate: '2024-13-40' } }))
    await click(w, 'event-scope-all')
    await click(w, 'event-scope-confirm')
    const value = (id: string) => (w.get(`[data-testid="${id}"]`).element as HTMLInputElement).value
    expect(value('event-time')).toBe('25:00')
    expect(w.get('[data-testid="event-time"]').attributes('type')).toBe('text')
    expect(value('event-interval')).toBe('0')
    expect(value('event-count')).toBe('tante')
    expect(value('event-date')).toBe('2024-13-40')
    expect(w.find('[data-testid="date-problem"]').exists()).toBe(false)
    expect(w.get('[data-testid="event-save"]').attributes('disabled')).toBeUndefined()
    await w.get('[data-testid="event-title"]').setValue('Corso nuovo')
    await click(w, 'event-save')
    expect(rec.of('crm_series_update')[0]).toMatchObject({
      input: { title: 'Corso nuovo', interval: 1, count: 1 },
      scope: 'all',
      keep: ['startTime', 'interval', 'count'],
    })
    // This one: its own day kept; the series' time shown untouched leaves its own as it is.
    const one = await edit(stored, item({ startTime: null, kept: { startDate: '2024-13-40' } }))
    await click(one.w, 'event-scope-one')
    await click(one.w, 'event-scope-confirm')
    await click(one.w, 'event-save')
    expect(one.rec.of('crm_series_update')[0]).toMatchObject({ scope: 'one', keep: ['startDate', 'startTime'] })
    // Edited, a value is sent as typed.
    const edited = await edit(stored, item({ startTime: null }))
    await click(edited.w, 'event-scope-all')
    await click(edited.w, 'event-scope-confirm')
    await edited.w.get('[data-testid="event-time"]').setValue('19:00')
    await edited.w.get('[data-testid="event-interval"]').setValue('2')
    await click(edited.w, 'event-save')
    const sent = edited.rec.of('crm_series_update')[0] as Record<string, unknown>
    expect(sent).toMatchObject({ input: { startTime: '19:00', interval: 2 }, keep: ['count'] })
  })

  it('shows the series\' notes where the occurrence carries none, and a moved one\'s own', async () => {
    const notes = async (it: AgendaItem) => {
      const { w } = await edit(series({ notes: 'porta il tappetino' }), it)
      await click(w, 'event-scope-one')
      await click(w, 'event-scope-confirm')
      return (w.get('[data-testid="event-notes"]').element as HTMLTextAreaElement).value
    }
    expect(await notes(item({ notes: null }))).toBe('porta il tappetino')
    expect(await notes(item({ notes: 'oggi in palestra B' }))).toBe('oggi in palestra B')
  })

  it('takes the series\' title whole where the item carries it cut, says it is too long, and waits', async () => {
    const title = 'Ginnastica '.repeat(40).trim()
    const { rec, w } = await edit(series({ title }), item({ title: [...title].slice(0, 200).join('') }))
    await click(w, 'event-scope-all')
    await click(w, 'event-scope-confirm')
    expect((w.get('[data-testid="event-title"]').element as HTMLInputElement).value).toBe(title)
    expect(text(w, 'text-too-long')).toBe('Testo troppo lungo: 439 caratteri, al massimo 200. Accorcialo per salvare.')
    expect(w.get('[data-testid="event-save"]').attributes()).toHaveProperty('disabled')
    await w.get('[data-testid="event-title"]').setValue('Ginnastica')
    await click(w, 'event-save')
    expect(rec.of('crm_series_update')[0]).toMatchObject({ input: { title: 'Ginnastica' }, scope: 'all' })
  })

  it('a date typed otherwise than as a whole date is said under the field and the save waits', async () => {
    const { rec, w } = await edit(series(), item())
    await click(w, 'event-scope-all')
    await click(w, 'event-scope-confirm')
    await w.get('[data-testid="event-date"]').setValue('31/02/2024')
    expect(text(w, 'date-problem')).toBe('Questa data non esiste nel calendario.')
    expect(w.get('[data-testid="event-save"]').attributes()).toHaveProperty('disabled')
    await w.get('[data-testid="event-date"]').setValue('2024-05-14')
    expect(w.find('[data-testid="date-problem"]').exists()).toBe(false)
    // The date and the last day of a series that ends on one are needed: emptied, each says so.
    await w.get('[data-testid="event-date"]').setValue('')
    expect(text(w, 'date-problem')).toBe('Manca la data: scrivila come gg/mm/aaaa.')
    expect(w.get('[data-testid="event-save"]').attributes()).toHaveProperty('disabled')
    await w.get('[data-testid="event-date"]').setValue('14/05/2024')
    await w.get('[data-testid="event-freq"]').setValue('weekly')
    await click(w, 'event-ends-until')
    expect(text(w, 'date-problem')).toBe('Manca la data: scrivila come gg/mm/aaaa.')
    expect(w.get('[data-testid="event-save"]').attributes()).toHaveProperty('disabled')
    await click(w, 'event-ends-never')
    expect(w.find('[data-testid="date-problem"]').exists()).toBe(false)
    await click(w, 'event-save')
    expect(rec.of('crm_series_update')[0]).toMatchObject({ input: { startDate: '2024-05-07', untilDate: null }, scope: 'all' })
  })

  it('shifts the whole series one day and trades Monday for Tuesday', async () => {
    const { rec, w } = await edit(series({ byWeekday: ['MO', 'WE'] }), item())
    await click(w, 'event-scope-all')
    await click(w, 'event-scope-confirm')
    await w.get('[data-testid="event-date"]').setValue('14/05/2024')
    await click(w, 'event-save')
    expect(rec.of('crm_series_update')[0]).toMatchObject({
      input: { startDate: '2024-05-07', byWeekday: ['TU', 'WE'] },
      scope: 'all',
    })
  })

  it('edits one occurrence without repeat fields, keeping a lesson occurrence’s own room', async () => {
    const lesson = series({ kind: 'lesson', roomId: 1, instructorId: 5, capacity: null })
    const moved = item({ kind: 'lesson', roomId: 2, roomName: 'Sala B', instructorId: null, capacity: 8, booked: 0 })
    const { rec, w } = await edit(lesson, moved)
    await click(w, 'event-scope-confirm')
    expect(w.find('[data-testid="event-freq"]').exists()).toBe(false)
    expect(w.find('[data-testid="event-color"]').exists()).toBe(false)
    expect(text(w, 'event-date-label')).toBe('Data')
    await w.get('[data-testid="event-date"]').setValue('14/05/2024')
    await click(w, 'event-save')
    expect(rec.of('crm_series_update')[0]).toMatchObject({
      input: { startDate: '2024-05-14', roomId: 2, instructorId: null, capacity: 8, byWeekday: ['MO'] },
      scope: 'one',
      occurrenceDate: '2024-05-13',
    })

    // The whole series goes back to the series' own room, instructor and places (12 without any).
    const again = await open({ item: moved })
    await click(again, 'event-scope-all')
    await click(again, 'event-scope-confirm')
    expect(text(again, 'event-date-label')).toBe('Inizia il')
    await click(again, 'event-save')
    expect(rec.of('crm_series_update')[1]).toMatchObject({ input: { roomId: 1, instructorId: 5, capacity: 12 }, scope: 'all' })
  })

  it('deletes a recurring lesson after arming, then the bookings warning, then the third press', async () => {
    const { rec, w } = await edit(series({ kind: 'lesson', capacity: 10 }), item({ kind: 'lesson', capacity: 10, booked: 3 }), {
      crm_series_impact: () => ({ cancelledBookings: 3, lessons: 2 }),
    })
    await click(w, 'event-scope-all')
    await click(w, 'event-scope-confirm')
    expect(text(w, 'event-delete')).toBe('Elimina')
    await click(w, 'event-delete')
    expect(text(w, 'event-delete')).toBe('Conferma')
    expect(rec.of('crm_series_impact')).toEqual([])
    await click(w, 'event-delete')
    expect(rec.of('crm_series_impact')).toEqual([
      { id: 10, action: 'delete', input: null, scope: 'all', occurrenceDate: '2024-05-13', today: '2024-05-15' },
    ])
    expect(w.findAll('[data-testid="event-warnings"] li').map((l) => l.text())).toEqual(['3 prenotazioni verranno disdette.'])
    expect(rec.of('crm_series_delete')).toEqual([])
    await click(w, 'event-delete')
    expect(rec.of('crm_series_delete')).toEqual([{ id: 10, scope: 'all', occurrenceDate: '2024-05-13', today: '2024-05-15' }])
    expect(w.emitted('done')).toEqual([['delete']])
  })

  it('deletes a single event at once as "all"', async () => {
    const { rec, w } = await edit(series({ freq: 'none', byWeekday: [] }), item({ recurring: false }))
    expect(w.find('[data-testid="event-scope"]').exists()).toBe(false)
    await click(w, 'event-delete')
    expect(rec.of('crm_series_delete')).toEqual([{ id: 10, scope: 'all', occurrenceDate: '2024-05-13', today: '2024-05-15' }])
  })

  it('shows a lesson without a colour of its own in its course\'s, and saves it still without one', async () => {
    const lesson = series({ kind: 'lesson', courseId: 3, freq: 'none', byWeekday: [] })
    const { rec, w } = await edit(lesson, item({ kind: 'lesson', recurring: false, capacity: 12, booked: 0 }))
    expect((w.get('[data-testid="event-color"]').element as HTMLInputElement).value).toBe('#a78bfa')
    await click(w, 'event-save')
    expect(rec.of('crm_series_update')[0]!.input).toMatchObject({ courseId: 3, color: null })
  })

  it('shows a refused write in the red line and keeps the form', async () => {
    const { w } = await edit(series(), item(), { crm_series_update: () => crmFailure('crm/lesson-has-history') })
    await click(w, 'event-scope-all')
    await click(w, 'event-scope-confirm')
    await w.get('[data-testid="event-title"]').setValue('Corso nuovo')
    await click(w, 'event-save')
    expect(text(w, 'event-error')).toBe('Ci sono lezioni passate con prenotazioni: modifica o cancella da oggi in poi.')
    expect((w.get('[data-testid="event-title"]').element as HTMLInputElement).value).toBe('Corso nuovo')
    expect(w.emitted('done')).toBeUndefined()
  })

  it('shows no form when the series cannot be read', async () => {
    const { w } = await edit(series(), item(), { crm_series_get: () => crmFailure('crm/series-not-found') })
    expect(text(w, 'event-error')).toBe('Evento non trovato.')
    expect(w.find('[data-testid="event-form"]').exists()).toBe(false)
    expect(w.find('[data-testid="event-scope"]').exists()).toBe(false)
    expect(w.get('[data-testid="event-save"]').attributes('disabled')).toBeDefined()
    await click(w, 'event-cancel')
    expect(w.emitted('close')).toHaveLength(1)
  })
})
