import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { defineComponent, h } from 'vue'
import { crmFailure, italian, mountAt, recordCrm, type Handler } from '@/gym/members/testing/record'
import type { AgendaItem, Clash } from '@/gym/agenda/types'
import { useToast } from '@/services/toast'
import LessonPanel from '@/gym/agenda/LessonPanel.vue'
import AgendaView from './AgendaView.vue'

const Blank = defineComponent({ render: () => h('div') })

function router() {
  return createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/crm/agenda', name: 'crm-agenda', component: AgendaView },
      { path: '/crm/iscritti/:id', name: 'crm-member', component: Blank },
    ],
  })
}

let serial = 0
function item(over: Partial<AgendaItem>): AgendaItem {
  serial++
  const date = over.date ?? '2024-05-15'
  return {
    key: `series:${serial}:${date}`,
    source: 'series',
    seriesId: serial,
    occurrenceDate: date,
    kind: 'generic',
    category: null,
    title: `Evento ${serial}`,
    color: null,
    date,
    endDate: over.endDate ?? date,
    allDay: false,
    startTime: '10:00',
    durationMin: 60,
    memberId: null,
    memberName: null,
    detail: null,
    recurring: false,
    done: false,
    ...over,
  }
}

function lessonItem(key: string, roomId: number, over: Partial<AgendaItem> = {}): AgendaItem {
  return item({
    key,
    kind: 'lesson',
    title: `Lezione ${key}`,
    roomId,
    roomName: `Sala ${roomId}`,
    instructorId: null,
    capacity: 12,
    booked: 3,
    waiting: 0,
    toNotify: 0,
    ...over,
  })
}

const ranges = (rec: ReturnType<typeof recordCrm>) => rec.of('crm_agenda_range').map((a) => [a.from, a.to])
const chips = (w: VueWrapper) => w.findAll('[data-testid="agenda-chip"]').map((c) => c.attributes('data-key'))

async function open(path: string, handlers: Record<string, Handler> = {}) {
  const rec = recordCrm({
    crm_agenda_range: () => [],
    crm_agenda_conflicts: () => [],
    crm_room_list: () => [
      { id: 1, name: 'Sala 1', capacity: 20, color: null, archivedAt: null },
      { id: 2, name: 'Sala 2', capacity: null, color: null, archivedAt: null },
    ],
    crm_instructor_list: () => [],
    crm_course_list: () => [],
    crm_occurrence_set_done: () => null,
    ...handlers,
  })
  const r = router()
  const w = await mountAt(r, path)
  return { rec, w, r }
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
  useToast().toasts.value.splice(0)
})

// The first mount of a file compiles its components: on a busy machine that alone can pass 5 s.
describe('AgendaView: period and loading', { timeout: 20_000 }, () => {
  it('reads the view and day from the query, falling back to the day view of today', async () => {
    const a = await open('/crm/agenda')
    expect(a.rec.of('crm_agenda_range')).toEqual([{ from: '2024-05-15', to: '2024-05-15', today: '2024-05-15' }])
    expect(a.rec.of('crm_agenda_conflicts')).toEqual([{ from: '2024-05-15', to: '2024-05-15', today: '2024-05-15' }])
    expect(a.w.find('[data-page="AgendaView"]').exists()).toBe(true)
    expect(a.w.get('[data-testid="agenda-period"]').text()).toBe('Mercoledì 15 maggio 2024')
    // The now line of today: (10:30 − 06:00) at 40 px an hour.
    const now = a.w.get('[data-testid="agenda-now"]')
    expect(now.attributes('style')).toContain('top: 180px')
    expect(now.text()).toBe('10:30')
    a.w.unmount()

    const b = await open('/crm/agenda?view=year&date=2024-05-20')
    expect(ranges(b.rec)).toEqual([['2024-05-20', '2024-05-20']])
    expect(b.w.find('[data-testid="agenda-now"]').exists()).toBe(false)
    b.w.unmount()

    const c = await open('/crm/agenda?view=week&date=20/05/2024')
    expect(ranges(c.rec)).toEqual([['2024-05-13', '2024-05-19']])
    expect(c.w.get('[data-testid="agenda-period"]').text()).toBe('13 mag 2024 – 19 mag 2024')
  })

  it('moves a month from 31 January to 1 February by replacing the query', async () => {
    const { rec, w, r } = await open('/crm/agenda?view=month&date=2024-01-31')
    const replace = vi.spyOn(r, 'replace')
    const push = vi.spyOn(r, 'push')
    await w.get('[data-testid="agenda-next"]').trigger('click')
    await flushPromises()
    expect(replace).toHaveBeenCalledTimes(1)
    expect(push).not.toHaveBeenCalled()
    expect(r.currentRoute.value.query).toEqual({ view: 'month', date: '2024-02-01' })
    expect(ranges(rec)).toEqual([
      ['2024-01-01', '2024-02-11'],
      ['2024-01-29', '2024-03-10'],
    ])
    expect(w.findAll('[data-testid="agenda-month-cell"]')).toHaveLength(42)

    // An empty choice of the date picker changes nothing.
    const picker = w.get('[data-testid="agenda-date-picker"]')
    await picker.setValue('')
    await flushPromises()
    expect(ranges(rec)).toHaveLength(2)
    await picker.setValue('2024-03-05')
    await flushPromises()
    expect(r.currentRoute.value.query).toEqual({ view: 'month', date: '2024-03-05' })
  })

  it('keeps the old chips and shows the error when a later range fails; a failed clash call marks nothing', async () => {
    const first = [item({ key: 'k1' }), item({ key: 'k2', startTime: '10:00' })]
    const clash: Clash = {
      kind: 'member',
      date: '2024-05-15',
      name: 'Rossi Anna',
      a: { key: 'k1', seriesId: 1, occurrenceDate: '2024-05-15', title: 'A', startTime: '10:00', durationMin: 60, kind: 'generic' },
      b: { key: 'k2', seriesId: 2, occurrenceDate: '2024-05-15', title: 'B', startTime: '10:00', durationMin: 60, kind: 'generic' },
    }
    let calls = 0
    const { w } = await open('/crm/agenda?view=day&date=2024-05-15', {
      crm_agenda_range: () => (++calls === 1 ? first : crmFailure('crm/range-too-wide', 'al massimo 400 giorni')),
      crm_agenda_conflicts: () => (calls === 1 ? [clash] : crmFailure('db/io')),
    })
    expect(chips(w)).toEqual(['k1', 'k2'])
    expect(w.findAll('[data-testid="agenda-chip-conflict"]')).toHaveLength(2)
    expect(w.findAll('[data-testid="agenda-conflict"]')).toHaveLength(1)

    await w.get('[data-testid="agenda-view-week"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="agenda-error"]').text()).toBe("L'intervallo è troppo ampio.")
    expect(chips(w)).toEqual(['k1', 'k2'])
    expect(w.findAll('[data-testid="agenda-conflict"]')).toHaveLength(1)
  })

  it('shows no dots and no list when only the clash call fails', async () => {
    const { w } = await open('/crm/agenda', {
      crm_agenda_range: () => [item({ key: 'k1' })],
      crm_agenda_conflicts: () => crmFailure('crm/invalid-input'),
    })
    expect(chips(w)).toEqual(['k1'])
    expect(w.find('[data-testid="agenda-chip-conflict"]').exists()).toBe(false)
    expect(w.find('[data-testid="agenda-conflicts"]').exists()).toBe(false)
    expect(w.find('[data-testid="agenda-error"]').exists()).toBe(false)
  })

  it('draws items and clashes together when the clashes follow closely, the items alone when they are slow; clashes of a period left behind never show', async () => {
    const clashOf = (date: string): Clash => ({
      kind: 'member',
      date,
      name: 'Rossi Anna',
      a: { key: 'k1', seriesId: 1, occurrenceDate: date, title: 'A', startTime: '10:00', durationMin: 60, kind: 'generic' },
      b: { key: 'k2', seriesId: 2, occurrenceDate: date, title: 'B', startTime: '10:00', durationMin: 60, kind: 'generic' },
    })
    const pending = new Map<string, (v: unknown) => void>()
    // The grid draws the items alone once its wait for the clashes has run out: waited for as a
    // condition, as the wait starts only when the items are in.
    const drawn = (keys: string[]) =>
      vi.waitFor(async () => {
        await flushPromises()
        expect(chips(w)).toEqual(keys)
      }, { timeout: 10_000, interval: 20 })
    const rows = (w: VueWrapper) => w.findAll('[data-testid="agenda-conflict"]').length
    const { w } = await open('/crm/agenda?view=week&date=2024-05-15', {
      crm_agenda_range: (args) => [item({ key: `w${args.from}`, date: String(args.from) })],
      crm_agenda_conflicts: (args) => new Promise((r) => pending.set(String(args.from), r)),
    })
    await drawn(['w2024-05-13'])
    expect(rows(w)).toBe(0)

    await w.get('[data-testid="agenda-next"]').trigger('click')
    await flushPromises()
    expect(chips(w)).toEqual(['w2024-05-13'])
    pending.get('2024-05-20')!([clashOf('2024-05-22')])
    await flushPromises()
    expect(chips(w)).toEqual(['w2024-05-20'])
    expect(rows(w)).toBe(1)

    await w.get('[data-testid="agenda-next"]').trigger('click')
    await drawn(['w2024-05-27'])
    expect(w.find('[data-testid="agenda-conflicts"]').exists()).toBe(false)
    pending.get('2024-05-13')!([clashOf('2024-05-15')])
    await flushPromises()
    expect(w.find('[data-testid="agenda-conflicts"]').exists()).toBe(false)
    pending.get('2024-05-27')!([clashOf('2024-05-29')])
    await flushPromises()
    expect(rows(w)).toBe(1)
  })

  it('drops the answer of a week left behind that arrives after the newer one', async () => {
    const pending = new Map<string, (v: unknown) => void>()
    const { w } = await open('/crm/agenda?view=week&date=2024-05-15', {
      crm_agenda_range: (args) => new Promise((r) => pending.set(String(args.from), r)),
    })
    await w.get('[data-testid="agenda-next"]').trigger('click')
    await flushPromises()
    expect([...pending.keys()]).toEqual(['2024-05-13', '2024-05-20'])
    pending.get('2024-05-20')!([item({ key: 'w21', date: '2024-05-22' })])
    await flushPromises()
    pending.get('2024-05-13')!([item({ key: 'w20', date: '2024-05-15' })])
    await flushPromises()
    expect(chips(w)).toEqual(['w21'])
    expect(w.get('[data-testid="agenda-period"]').text()).toBe('20 mag 2024 – 26 mag 2024')
  })
})

describe('AgendaView: grid actions', { timeout: 20_000 }, () => {
  it.each(['week', 'month'])('a %s cell counts its all-day items above every lesson; the count opens that day', async (view) => {
    const allDay = [1, 2, 3, 4, 5].map((n) => item({ key: `d${n}`, title: `Promemoria ${n}`, allDay: true, startTime: null, durationMin: null, date: '2024-05-16' }))
    const lessons = [lessonItem('L1', 1, { date: '2024-05-16', startTime: '09:00' }), lessonItem('L2', 1, { date: '2024-05-16', startTime: '18:00' })]
    const { w, r } = await open(`/crm/agenda?view=${view}&date=2024-05-15`, { crm_agenda_range: () => [...allDay, ...lessons] })
    const cell = w.get(view === 'week' ? '[data-testid="agenda-allday-cell"][data-day="2024-05-16"]' : '[data-testid="agenda-month-cell"][data-day="2024-05-16"]')
    const count = cell.get('[data-testid="agenda-allday-count"]')
    expect(count.text()).toBe('5')
    expect(count.attributes('data-tip')).toMatch(/^Tutto il giorno: .*Promemoria 1.*Promemoria 5$/)
    const lessonKeys = w.findAll('[data-testid="agenda-chip"]').map((c) => c.attributes('data-key'))
    expect(lessonKeys).toEqual(['L1', 'L2'])
    await count.trigger('click')
    await flushPromises()
    expect(r.currentRoute.value.query).toEqual({ view: 'day', date: '2024-05-16' })
    expect(w.findAll('[data-testid="agenda-allday-cell"] [data-testid="agenda-chip"]')).toHaveLength(5)
  })

  it('the hour beside the now line gives way to its time; the others stay', async () => {
    vi.setSystemTime(new Date(2024, 4, 15, 10, 5))
    const lessons = [lessonItem('L1', 1, { startTime: '08:00' }), lessonItem('L2', 1, { startTime: '13:00' })]
    const { w } = await open('/crm/agenda?view=day&date=2024-05-15', { crm_agenda_range: () => lessons })
    const hidden = w.findAll('[data-testid="agenda-hour"]').filter((h) => h.classes('invisible')).map((h) => h.text())
    expect(hidden).toEqual(['10'])
    expect(w.get('[data-testid="agenda-now"]').text()).toBe('10:05')
  })

  it('hides other rooms’ lessons but keeps deadlines and clashes; the clash row opens the hidden lesson', async () => {
    const one = lessonItem('L1', 1)
    const two = lessonItem('L2', 2)
    const deadline = item({
      key: 'subscription:4',
      source: 'subscription',
      seriesId: null,
      occurrenceDate: null,
      kind: 'subscription_expiry',
      title: 'Rossi Anna',
      detail: 'Mensile',
      allDay: true,
      startTime: null,
      memberId: 7,
    })
    const clash: Clash = {
      kind: 'instructor',
      date: '2024-05-15',
      name: 'Bianchi',
      a: { key: 'L1', seriesId: one.seriesId, occurrenceDate: '2024-05-15', title: one.title, startTime: '10:00', durationMin: 60, kind: 'lesson' },
      b: { key: 'L2', seriesId: two.seriesId, occurrenceDate: '2024-05-15', title: two.title, startTime: '10:00', durationMin: 60, kind: 'lesson' },
    }
    const { w, r } = await open('/crm/agenda', {
      crm_agenda_range: () => [deadline, one, two],
      crm_agenda_conflicts: () => [clash],
    })
    expect(chips(w)).toEqual(['subscription:4', 'L1', 'L2'])
    expect(w.get('[data-key="subscription:4"]').text()).toContain("Scade l'abbonamento: Rossi Anna, Mensile")
    expect(w.get('[data-key="L1"]').text()).toContain('Lezione L1, Sala 1')
    expect(w.get('[data-key="L1"] [data-testid="agenda-chip-occupancy"]').text()).toBe('3/12')

    await w.get('[data-testid="agenda-room-filter"]').setValue('1')
    expect(chips(w)).toEqual(['subscription:4', 'L1'])
    expect(w.findAll('[data-testid="agenda-conflict"]')).toHaveLength(1)
    expect(w.get('[data-testid="agenda-conflict"]').text()).toContain('ISTRUTTORE')
    await w.get('[data-testid="agenda-conflict-b"]').trigger('click')
    await flushPromises()
    expect(w.getComponent(LessonPanel).props('item')).toMatchObject({ key: 'L2', title: 'Lezione L2' })

    // A deadline opens the member's page.
    await w.get('[data-key="subscription:4"]').trigger('click')
    await flushPromises()
    expect(r.currentRoute.value.fullPath).toBe('/crm/iscritti/7')
  })

  it('opens a lesson of a clash not loaded with the clash side and its day', async () => {
    const clash: Clash = {
      kind: 'room',
      date: '2024-05-15',
      name: 'Sala 1',
      a: { key: 'gone', seriesId: 41, occurrenceDate: '2024-05-14', title: 'Yoga', startTime: '10:00', durationMin: 60, kind: 'lesson' },
      b: { key: 'other', seriesId: 42, occurrenceDate: '2024-05-15', title: 'Riunione', startTime: '10:00', durationMin: 60, kind: 'generic' },
    }
    const { w, rec } = await open('/crm/agenda', { crm_agenda_conflicts: () => [clash], crm_series_get: () => crmFailure('crm/series-not-found') })
    await w.get('[data-testid="agenda-conflict-b"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="lesson-panel"]').exists()).toBe(false)
    expect(w.find('[data-testid="event-dialog"]').exists()).toBe(false)
    await w.get('[data-testid="agenda-conflict-a"]').trigger('click')
    await flushPromises()
    expect(w.getComponent(LessonPanel).props('item')).toMatchObject({
      key: 'gone',
      seriesId: 41,
      occurrenceDate: '2024-05-14',
      date: '2024-05-15',
      title: 'Yoga',
    })
    // Its edit closes the panel and opens the dialog on that lesson.
    await w.get('[data-testid="lesson-edit"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="lesson-panel"]').exists()).toBe(false)
    expect(w.find('[data-testid="event-dialog"]').exists()).toBe(true)
    expect(rec.of('crm_series_get')).toEqual([{ id: 41 }])
  })

  it('ticks a reminder without opening the dialog, then reloads', async () => {
    const task = item({ key: 'T', kind: 'task', allDay: true, startTime: null, seriesId: 9, occurrenceDate: '2024-05-15' })
    const { w, rec } = await open('/crm/agenda', { crm_agenda_range: () => [task] })
    await w.get('[data-key="T"] [data-testid="agenda-chip-check"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_occurrence_set_done')).toEqual([{ seriesId: 9, occurrenceDate: '2024-05-15', done: true }])
    expect(w.find('[data-testid="event-dialog"]').exists()).toBe(false)
    expect(rec.of('crm_agenda_range')).toHaveLength(2)
  })

  it('creates from an hour cell and reloads with a toast after the dialog saved', async () => {
    const { w, rec } = await open('/crm/agenda?view=week&date=2024-05-15', { crm_series_create: () => ({ id: 1 }) })
    await w.get('[data-testid="agenda-day-column"][data-day="2024-05-16"] [data-hour="14"]').trigger('click')
    await flushPromises()
    await w.get('[data-testid="event-title"]').setValue('Riunione')
    await w.get('[data-testid="event-save"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_series_create')[0]!.input).toMatchObject({ startDate: '2024-05-16', startTime: '14:00', allDay: false })
    expect(w.find('[data-testid="event-dialog"]').exists()).toBe(false)
    expect(useToast().toasts.value.map((t) => t.message)).toEqual(['Evento salvato'])
    expect(rec.of('crm_agenda_range')).toHaveLength(2)
  })

  it('reloads when the lesson panel reports a change, keeping it open', async () => {
    const l = lessonItem('L1', 1)
    const { w, rec } = await open('/crm/agenda', { crm_agenda_range: () => [l] })
    await w.get('[data-key="L1"]').trigger('click')
    await flushPromises()
    w.findComponent(LessonPanel).vm.$emit('changed')
    await flushPromises()
    expect(rec.of('crm_agenda_range')).toHaveLength(2)
    expect(w.find('[data-testid="lesson-panel"]').exists()).toBe(true)
  })
})
