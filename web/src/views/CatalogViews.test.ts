import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { localToday } from '@/gym/api'
import { useToast } from '@/services/toast'
import { crmFailure, italian, mountAt, recordCrm, testRouter, type Handler } from '@/gym/members/testing/record'
import EventDialog from '@/gym/agenda/EventDialog.vue'
import CoursesView from './CoursesView.vue'
import RoomsView from './RoomsView.vue'

const today = localToday()
const ROOMS = [
  { id: 1, name: 'Sala A', capacity: 12, color: '#ff0000', archivedAt: null },
  { id: 2, name: 'Sala B', capacity: null, color: null, archivedAt: '2026-01-01T00:00:00Z' },
]
const COURSES = [
  {
    id: 5,
    name: 'Pilates',
    description: 'base',
    color: null,
    defaultCapacity: 8,
    defaultDurationMin: 45,
    defaultRoomId: 2,
    defaultInstructorId: null,
    archivedAt: null,
    schedules: [{ seriesId: 1, freq: 'weekly', byWeekday: ['TH', 'MO'], startDate: today, untilDate: null, startTime: '18:00', roomName: 'Sala A' }],
  },
  { id: 6, name: 'Yoga', description: '', color: '#00ff00', defaultCapacity: 10, defaultDurationMin: 60, defaultRoomId: null, defaultInstructorId: null, archivedAt: '2026-01-01T00:00:00Z', schedules: [] },
]

/** A course as its own read answers it: without the list's time slots. */
function courseAsStored(c: (typeof COURSES)[number] | undefined) {
  if (!c) return crmFailure('crm/course-not-found')
  const { schedules: _, ...course } = c
  return course
}

const toasts = () => useToast().toasts.value.map((t) => [t.type, t.message])

/** The test ids of the elements brought into view while `body` runs (the tests' DOM has no scrolling). */
async function revealedDuring(body: () => Promise<void>): Promise<string[]> {
  const revealed: string[] = []
  Element.prototype.scrollIntoView = function (this: HTMLElement) {
    revealed.push(this.dataset.testid ?? this.localName)
  }
  try {
    await body()
  } finally {
    delete (Element.prototype as Partial<Element>).scrollIntoView
  }
  return revealed
}

async function openAt(page: typeof CoursesView, path: string, name: string, handlers: Record<string, Handler>) {
  const rec = recordCrm(handlers)
  const wrapper = await mountAt(testRouter(page, [{ path, name }]), path)
  return { rec, wrapper }
}

beforeEach(() => {
  italian()
  useToast().toasts.value.splice(0)
})
afterEach(() => {
  document.body.innerHTML = ''
  globalThis.__QV_INVOKE__ = undefined
})

// The first mount of a file compiles its components: on a busy machine that alone can pass 5 s.
describe('CoursesView', { timeout: 20_000 }, () => {
  const open = (over: Record<string, Handler> = {}) =>
    openAt(CoursesView, '/crm/corsi', 'crm-courses', {
      crm_course_list: () => COURSES,
      crm_room_list: () => ROOMS.filter((r) => !r.archivedAt),
      crm_instructor_list: () => [],
      crm_course_update: () => ({}),
      crm_course_get: (a) => courseAsStored(COURSES.find((c) => c.id === a.id)),
      ...over,
    })

  it('loads the three lists, shows schedule lines and filters archived courses locally', async () => {
    const { rec, wrapper } = await open()
    expect(rec.sent.map((s) => [s.cmd, s.args])).toEqual([
      ['crm_course_list', { includeArchived: true, today }],
      ['crm_room_list', { includeArchived: false }],
      ['crm_instructor_list', { includeArchived: false }],
    ])
    expect(wrapper.findAll('[data-testid="course-card"]')).toHaveLength(1)
    expect(wrapper.get('[data-testid="course-schedule"]').text()).toBe('lun, gio 18:00 · Sala A')
    await wrapper.get('[data-testid="courses-show-archived"]').setValue(true)
    expect(wrapper.findAll('[data-testid="course-card"]')).toHaveLength(2)
    expect(rec.sent).toHaveLength(3)
  })

  it('an open form hides the new button and disables the names; a refused save keeps it with a toast', async () => {
    const { rec, wrapper } = await open({ crm_course_update: () => crmFailure('crm/room-archived') })
    await wrapper.get('[data-testid="course-open"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_course_get')).toEqual([{ id: 5 }])
    expect(wrapper.find('[data-testid="courses-new"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="course-open"]').attributes()).toHaveProperty('disabled')
    // The default room archived since is not offered, yet is sent back.
    expect(wrapper.findAll('[data-testid="course-room"] option').map((o) => o.text())).toEqual(['Nessuna sala', 'Sala A'])
    expect((wrapper.get('[data-testid="course-color"]').element as HTMLInputElement).value).toBe('#fb923c')
    await wrapper.get('[data-testid="course-name"]').setValue('Pilates 2')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_course_update')).toEqual([
      {
        id: 5,
        input: { name: 'Pilates 2', description: 'base', color: '#fb923c', defaultCapacity: 8, defaultDurationMin: 45, defaultRoomId: 2, defaultInstructorId: null, archived: false },
      },
    ])
    expect(toasts()).toEqual([['error', 'La sala è archiviata: ripristinala o scegline un\'altra.']])
    expect((wrapper.get('[data-testid="course-name"]').element as HTMLInputElement).value).toBe('Pilates 2')
  })

  it('opens a course as stored: texts kept longer than the form takes are shown whole, said so, and neither saved nor archived', async () => {
    const name = 'Ginnastica '.repeat(300).trim()
    const description = 'è'.repeat(20_000)
    const stored = { ...courseAsStored(COURSES[0]), name, description }
    const { rec, wrapper } = await open({
      crm_course_list: () => [{ ...COURSES[0], name: name.slice(0, 200), description: description.slice(0, 10_000) }],
      crm_course_get: () => stored,
    })
    await wrapper.get('[data-testid="course-open"]').trigger('click')
    await flushPromises()
    expect((wrapper.get('[data-testid="course-name"]').element as HTMLInputElement).value).toBe(name)
    expect((wrapper.get('[data-testid="course-description"]').element as HTMLTextAreaElement).value).toBe(description)
    expect(wrapper.findAll('[data-testid="text-too-long"]').map((w) => w.text())).toEqual([
      'Testo troppo lungo: 3299 caratteri, al massimo 200. Accorcialo per salvare.',
      'Testo troppo lungo: 20.000 caratteri, al massimo 10.000. Accorcialo per salvare.',
    ])
    await wrapper.get('[data-testid="course-capacity"]').setValue('20')
    expect(wrapper.get('[data-testid="course-save"]').attributes()).toHaveProperty('disabled')
    await wrapper.get('form').trigger('submit')
    await wrapper.get('[data-testid="course-cancel"]').trigger('click')
    await wrapper.get('[data-testid="course-archive"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_course_update')).toEqual([])
    expect(toasts()).toEqual([['error', 'Un testo è più lungo di quanto si possa salvare: apri la scheda, accorcialo e riprova.']])
  })

  it('a course opened from its card is brought into view, the form being above the list', async () => {
    const { wrapper } = await open()
    const revealed = await revealedDuring(async () => {
      await wrapper.get('[data-testid="course-open"]').trigger('click')
      await flushPromises()
    })
    expect(revealed).toEqual(['course-form'])
  })

  it('archiving sends the course as stored with the flag flipped, without a toast', async () => {
    const { rec, wrapper } = await open()
    await wrapper.get('[data-testid="course-archive"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_course_update')).toEqual([
      {
        id: 5,
        input: { name: 'Pilates', description: 'base', color: null, defaultCapacity: 8, defaultDurationMin: 45, defaultRoomId: 2, defaultInstructorId: null, archived: true },
      },
    ])
    expect(toasts()).toEqual([])
    expect(rec.of('crm_course_list')).toHaveLength(2)
  })

  it('"Aggiungi orario" opens the event dialog on a weekly lesson of the course; done toasts and reloads', async () => {
    const { rec, wrapper } = await open()
    await wrapper.get('[data-testid="course-add-schedule"]').trigger('click')
    await flushPromises()
    const dialog = wrapper.getComponent(EventDialog)
    expect(dialog.props()).toMatchObject({
      item: null,
      slot: { date: today, startTime: '18:00', allDay: false },
      preset: { kind: 'lesson', courseId: 5, freq: 'weekly' },
    })
    const lists = rec.of('crm_course_list').length
    dialog.vm.$emit('done', 'save')
    await flushPromises()
    expect(wrapper.findComponent(EventDialog).exists()).toBe(false)
    expect(toasts()).toEqual([['success', 'Evento salvato']])
    expect(rec.of('crm_course_list').length).toBe(lists + 1)
  })
})

describe('RoomsView', { timeout: 20_000 }, () => {
  const open = (over: Record<string, Handler> = {}) =>
    openAt(RoomsView, '/crm/sale', 'crm-rooms', {
      crm_room_list: () => ROOMS,
      crm_instructor_list: () => [{ id: 9, name: 'Marco', phone: '333', color: null, archivedAt: null }],
      crm_room_update: () => ({}),
      crm_room_get: (a) => ROOMS.find((r) => r.id === a.id) ?? crmFailure('crm/room-not-found'),
      crm_instructor_get: () => ({ id: 9, name: 'Marco', phone: '333', color: null, archivedAt: null }),
      ...over,
    })
  const rooms = (w: VueWrapper) => w.get('[data-list="rooms"]')

  it('the form closes only when the save worked', async () => {
    let fail = true
    const { rec, wrapper } = await open({ crm_room_update: () => (fail ? crmFailure('crm/invalid-input') : {}) })
    expect(rec.of('crm_room_list')).toEqual([{ includeArchived: true }])
    await rooms(wrapper).get('[data-testid="catalog-name"]').trigger('click')
    await flushPromises()
    expect(rooms(wrapper).find('[data-testid="catalog-new"]').exists()).toBe(false)
    await rooms(wrapper).get('[data-testid="catalog-field-capacity"]').setValue('')
    await rooms(wrapper).get('form').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_room_update')).toEqual([{ id: 1, input: { name: 'Sala A', capacity: null, color: '#ff0000', archived: false } }])
    expect(toasts()).toEqual([['error', 'Alcuni dati non sono validi.']])
    expect(rooms(wrapper).find('[data-testid="catalog-form"]').exists()).toBe(true)
    fail = false
    await rooms(wrapper).get('form').trigger('submit')
    await flushPromises()
    expect(rooms(wrapper).find('[data-testid="catalog-form"]').exists()).toBe(false)
    expect(toasts()[1]).toEqual(['success', 'Salvato.'])
  })

  it('opens an instructor as stored: a name and phone kept longer are shown whole, said so, and neither saved nor archived', async () => {
    const long = 'Rossi '.repeat(100).trim()
    const stored = { id: 9, name: long, phone: long, color: null, archivedAt: null }
    const { rec, wrapper } = await open({
      crm_instructor_list: () => [{ ...stored, name: long.slice(0, 200), phone: long.slice(0, 200) }],
      crm_instructor_get: (a) => (a.id === 9 ? stored : crmFailure('crm/instructor-not-found')),
      crm_instructor_update: () => ({}),
    })
    const list = wrapper.get('[data-list="instructors"]')
    await list.get('[data-testid="catalog-name"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_instructor_get')).toEqual([{ id: 9 }])
    expect((list.get('[data-testid="catalog-field-name"]').element as HTMLInputElement).value).toBe(long)
    expect((list.get('[data-testid="catalog-field-phone"]').element as HTMLInputElement).value).toBe(long)
    expect(list.findAll('[data-testid="text-too-long"]')).toHaveLength(2)
    expect(list.get('[data-testid="catalog-save"]').attributes()).toHaveProperty('disabled')
    await list.get('[data-testid="catalog-archive"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_instructor_update')).toEqual([])
    expect(toasts()).toEqual([['error', 'Un testo è più lungo di quanto si possa salvare: apri la scheda, accorcialo e riprova.']])
    // Shortened, the name and phone typed are what is sent.
    await list.get('[data-testid="catalog-field-name"]').setValue('Marco Rossi')
    await list.get('[data-testid="catalog-field-phone"]').setValue('333 1234567')
    await list.get('form').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_instructor_update')).toEqual([{ id: 9, input: { name: 'Marco Rossi', phone: '333 1234567', color: null, archived: false } }])
  })

  it('a capacity stored without a meaning is listed as stored, never as no limit', async () => {
    const { wrapper } = await open({ crm_room_list: () => [{ ...ROOMS[0], capacity: null, kept: { capacity: "X'3230'" } }] })
    expect(rooms(wrapper).get('[data-testid="catalog-detail"]').text()).toBe("«X'3230'» (non leggibile)")
  })

  it('a room opened from its row is brought into view', async () => {
    const { wrapper } = await open()
    const revealed = await revealedDuring(async () => {
      await rooms(wrapper).get('[data-testid="catalog-name"]').trigger('click')
      await flushPromises()
    })
    expect(revealed).toEqual(['catalog-form'])
  })

  it('a room that cannot be read opens no form and says why', async () => {
    const { wrapper } = await open({ crm_room_get: () => crmFailure('crm/room-not-found') })
    await rooms(wrapper).get('[data-testid="catalog-name"]').trigger('click')
    await flushPromises()
    expect(rooms(wrapper).find('[data-testid="catalog-form"]').exists()).toBe(false)
    expect(toasts()).toEqual([['error', 'Sala non trovata.']])
  })

  it('show-archived filters the loaded rows; restoring a room without colour keeps none', async () => {
    const { rec, wrapper } = await open()
    expect(rooms(wrapper).findAll('[data-testid="catalog-row"]')).toHaveLength(1)
    await rooms(wrapper).get('[data-testid="catalog-show-archived"]').setValue(true)
    const archived = rooms(wrapper).findAll('[data-testid="catalog-row"]')[1]
    expect(archived.get('[data-testid="catalog-detail"]').text()).toBe('Libera')
    await archived.get('[data-testid="catalog-archive"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_room_update')).toEqual([{ id: 2, input: { name: 'Sala B', capacity: null, color: null, archived: false } }])
    expect(rec.of('crm_room_list')).toHaveLength(2)
  })
})
