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

const toasts = () => useToast().toasts.value.map((t) => [t.type, t.message])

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
      ...over,
    })
  const rooms = (w: VueWrapper) => w.get('[data-list="rooms"]')

  it('the form closes only when the save worked', async () => {
    let fail = true
    const { rec, wrapper } = await open({ crm_room_update: () => (fail ? crmFailure('crm/invalid-input') : {}) })
    expect(rec.of('crm_room_list')).toEqual([{ includeArchived: true }])
    await rooms(wrapper).get('[data-testid="catalog-name"]').trigger('click')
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
