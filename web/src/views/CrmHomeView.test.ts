import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { localToday } from '@/gym/api'
import { addDays } from '@/gym/format'
import { crmFailure, italian, mountAt, recordCrm, testRouter, type Handler } from '@/gym/members/testing/record'
import CrmHomeView from './CrmHomeView.vue'

const today = localToday()
const member = (id: number, lastName: string, firstName = 'Anna', phone: string | null = null) => ({ id, firstName, lastName, phone })
const sub = (id: number, effectiveEnd: string, exhaustedOn: string | null = null) => ({
  id,
  effectiveEnd,
  status: 'active',
  entries: exhaustedOn ? { total: 10, used: 10, remaining: 0, exhaustedOn } : null,
})
const row = (id: number, status: string | null) => ({ member: member(id, `M${id}`), current: status ? { status } : null, certificate: null })
const item = (n: number, kind: string, more: Record<string, unknown> = {}) => ({
  key: `k${n}`,
  kind,
  title: `Voce ${n}`,
  color: null,
  date: today,
  allDay: false,
  startTime: '09:00',
  ...more,
})

const SUBS = {
  upcoming: [
    { member: member(1, 'Oggi'), subscription: sub(11, today) },
    { member: member(2, 'Sei'), subscription: sub(12, addDays(today, 6)) },
    { member: member(3, 'Sette'), subscription: sub(13, addDays(today, 7)) },
  ],
  expired: [{ member: member(4, 'Carnet'), subscription: sub(14, addDays(today, 20), addDays(today, -3)) }],
}
const CERTS = {
  upcoming: [{ member: member(5, 'Certo'), certificate: { id: 1, memberId: 5, kind: 'x', expiresOn: addDays(today, 2) } }],
  missing: [
    { member: member(6, 'Zeta'), certificate: null },
    { member: member(7, 'Vecchio'), certificate: { id: 2, memberId: 7, kind: 'x', expiresOn: addDays(today, -40) } },
  ],
}

function handlers(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    crm_report_at_risk: () => [{ memberId: 1 }, { memberId: 2 }],
    crm_agenda_range: () => [],
    crm_subscriptions_expiring: () => SUBS,
    crm_certificates_expiring: () => CERTS,
    crm_member_search: () => [row(1, 'active'), row(2, 'suspended'), row(3, 'active'), row(4, 'exhausted'), row(5, null)],
    crm_bookings_to_notify: () => [],
    crm_booking_set_notified: () => null,
    ...over,
  }
}

async function open(over: Record<string, Handler> = {}) {
  const rec = recordCrm(handlers(over))
  const router = testRouter(CrmHomeView, [{ path: '/crm', name: 'crm' }])
  const wrapper = await mountAt(router, '/crm')
  return { rec, wrapper }
}

const counters = (w: VueWrapper) =>
  Object.fromEntries(w.findAll('[data-testid="counter"]').map((c) => [c.attributes('data-counter'), c.get('[data-testid="counter-value"]').text()]))
const dayTexts = (w: VueWrapper) => w.findAll('[data-testid="day-item-text"]').map((e) => e.text())
const range = (w: VueWrapper) => w.find('[data-testid="home-day"] [data-testid="pager-range"]')

beforeEach(italian)
afterEach(() => {
  document.body.innerHTML = ''
  globalThis.__QV_INVOKE__ = undefined
})

// The first mount of a file compiles its components: on a busy machine that alone can pass 5 s.
describe('CrmHomeView', { timeout: 20_000 }, () => {
  it('sends its one day everywhere, counts and groups the to-do list by urgency', async () => {
    const { rec, wrapper } = await open()
    expect(rec.of('crm_agenda_range')).toEqual([{ from: today, to: today, today }])
    expect(rec.of('crm_subscriptions_expiring')).toEqual([{ today, days: 30, compact: true }])
    expect(rec.of('crm_certificates_expiring')).toEqual([{ today, days: 30, compact: true }])
    expect(rec.of('crm_member_search')).toEqual([{ text: '', includeArchived: false, today, compact: true, columns: true }])
    expect(rec.of('crm_report_at_risk')).toEqual([{ today }])
    expect(rec.of('crm_bookings_to_notify')).toEqual([{ today }])
    // Suspended, exhausted and absent memberships are not active.
    expect(counters(wrapper)).toEqual({ active: '2', today: '0', lessons: '0', subs: '3', certs: '1', risk: '2' })
    const risk = wrapper.get('[data-counter="risk"]')
    expect(risk.attributes('href')).toBe('/crm/report?tab=risk')
    expect(wrapper.get('[data-counter="subs"]').element.tagName).toBe('DIV')

    const groups = wrapper.findAll('[data-testid="todo-group"]').map((g) => [
      g.get('[data-testid="todo-bucket"]').text(),
      g.findAll('[data-testid="todo-entry"]').map((e) => e.attributes('data-key')),
    ])
    expect(groups).toEqual([
      ['Già scaduti', ['m6', 'm7', 's14']],
      ['Oggi', ['s11']],
      ['Questa settimana', ['c5', 's12']],
      ['Entro 30 giorni', ['s13']],
    ])
    const missing = wrapper.get('[data-key="m6"] [data-testid="todo-reason"]').text()
    expect(missing).toBe('certificato scaduto o mancante')
    // A used-up pass is dated by the day it ran out, not by the end of its period.
    const pass = wrapper.get('[data-key="s14"] [data-testid="todo-reason"]').text()
    const [y, m, d] = addDays(today, -3).split('-')
    expect(pass).toBe(`abbonamento scaduto il ${d}/${m}/${y}`)
    expect(wrapper.get('[data-key="s11"]').attributes('href')).toBe('/crm/iscritti/1')
  })

  it('pages the day ten at a time, and a filter goes back to page one', async () => {
    const many = [
      ...Array.from({ length: 20 }, (_, i) => item(i + 1, 'lesson')),
      item(21, 'appointment', { memberName: 'Rossi Anna' }),
      item(22, 'subscription_expiry', { title: 'Bianchi Bea', allDay: true, startTime: null }),
      item(23, 'task'),
    ]
    const { wrapper } = await open({ crm_agenda_range: () => many })
    expect(counters(wrapper)).toMatchObject({ today: '23', lessons: '20' })
    expect(wrapper.findAll('[data-testid="day-filter"]').map((b) => b.attributes('data-filter'))).toEqual([
      'all',
      'lesson',
      'appointment',
      'task',
      'deadline',
    ])
    expect(dayTexts(wrapper)).toHaveLength(10)
    expect(range(wrapper).text()).toBe('1–10 di 23')
    await wrapper.get('[data-testid="home-day"] [data-testid="pager-next"]').trigger('click')
    expect(range(wrapper).text()).toBe('11–20 di 23')
    await wrapper.get('[data-testid="home-day"] [data-testid="pager-next"]').trigger('click')
    expect(range(wrapper).text()).toBe('21–23 di 23')
    expect(dayTexts(wrapper)).toEqual(['Voce 21, Rossi Anna', "Scade l'abbonamento: Bianchi Bea", 'Voce 23'])
    expect(wrapper.get('[data-testid="home-day"] [data-testid="pager-next"]').attributes()).toHaveProperty('disabled')

    await wrapper.get('[data-filter="lesson"]').trigger('click')
    expect(range(wrapper).text()).toBe('1–10 di 20')
    await wrapper.get('[data-filter="deadline"]').trigger('click')
    expect(dayTexts(wrapper)).toEqual(["Scade l'abbonamento: Bianchi Bea"])
    expect(range(wrapper).exists()).toBe(false)
  })

  it('shows no pager for ten items; a to-do bucket split by a page repeats its heading', async () => {
    const upcoming = Array.from({ length: 12 }, (_, i) => ({ member: member(100 + i, `S${String(i).padStart(2, '0')}`), subscription: sub(100 + i, addDays(today, 10)) }))
    const { wrapper } = await open({
      crm_agenda_range: () => Array.from({ length: 10 }, (_, i) => item(i + 1, 'lesson')),
      crm_subscriptions_expiring: () => ({ upcoming, expired: [] }),
      crm_certificates_expiring: () => ({ upcoming: [], missing: [] }),
    })
    expect(range(wrapper).exists()).toBe(false)
    const todo = () => wrapper.get('[data-testid="home-todo"]')
    expect(todo().findAll('[data-testid="todo-entry"]')).toHaveLength(10)
    expect(todo().get('[data-testid="pager-range"]').text()).toBe('1–10 di 12')
    await todo().get('[data-testid="pager-next"]').trigger('click')
    expect(todo().findAll('[data-testid="todo-bucket"]').map((h) => h.text())).toEqual(['Entro 30 giorni'])
    expect(todo().findAll('[data-testid="todo-entry"]')).toHaveLength(2)
  })

  it('an at-risk refusal alone shows a dash and nothing else', async () => {
    const { wrapper } = await open({ crm_report_at_risk: () => crmFailure('db/io') })
    expect(counters(wrapper).risk).toBe('–')
    expect(counters(wrapper).active).toBe('2')
    expect(wrapper.find('[data-testid="home-error"]').exists()).toBe(false)
  })

  it('shows the placeholder where a call has not answered yet, never 0 or an empty list, and fills each part as it answers', async () => {
    const later = () => {
      let answer!: (v: unknown) => void
      const promise = new Promise((r) => (answer = r))
      return { handler: () => promise, answer }
    }
    const day = later()
    const subs = later()
    const members = later()
    const { wrapper } = await open({ crm_agenda_range: day.handler, crm_subscriptions_expiring: subs.handler, crm_member_search: members.handler })
    const states = () =>
      Object.fromEntries(wrapper.findAll('[data-testid="counter-value"]').map((c, i) => [i, c.attributes('data-state')]))
    expect(states()).toEqual({ 0: 'loading', 1: 'loading', 2: 'loading', 3: 'loading', 4: 'done', 5: 'done' })
    expect(counters(wrapper)).toMatchObject({ active: 'Caricamento…', today: 'Caricamento…', certs: '1', risk: '2' })
    expect(wrapper.findAll('[data-testid="counter"] [data-testid="loading"]')).toHaveLength(4)
    expect(wrapper.get('[data-testid="crm-home"]').attributes('aria-busy')).toBe('true')
    expect(wrapper.find('[data-testid="home-day-loading"]').exists()).toBe(true)
    expect(wrapper.find('[data-testid="home-day-empty"]').exists()).toBe(false)
    // The certificates alone do not make the to-do list: it waits for the memberships too.
    expect(wrapper.find('[data-testid="home-todo-loading"]').exists()).toBe(true)
    expect(wrapper.find('[data-testid="home-todo-empty"]').exists()).toBe(false)

    day.answer([item(1, 'lesson'), item(2, 'task')])
    await flushPromises()
    expect(counters(wrapper)).toMatchObject({ active: 'Caricamento…', today: '2', lessons: '1' })
    expect(dayTexts(wrapper)).toEqual(['Voce 1', 'Voce 2'])
    subs.answer(SUBS)
    await flushPromises()
    expect(counters(wrapper).subs).toBe('3')
    expect(wrapper.findAll('[data-testid="todo-entry"]')).toHaveLength(7)
    members.answer([row(1, 'active')])
    await flushPromises()
    expect(counters(wrapper)).toEqual({ active: '1', today: '2', lessons: '1', subs: '3', certs: '1', risk: '2' })
    expect(wrapper.find('[data-testid="loading"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="crm-home"]').attributes('aria-busy')).toBe('false')
  })

  it('a refused call shows its error mark where its values go, one error line, and the other answers; a failed notify list is hidden', async () => {
    const { wrapper } = await open({
      crm_certificates_expiring: () => crmFailure('crm/invalid-input'),
      crm_member_search: () => crmFailure('db/io'),
      crm_agenda_range: () => [item(1, 'lesson')],
      crm_bookings_to_notify: () => crmFailure('db/locked'),
    })
    expect(wrapper.findAll('[data-testid="home-error"]')).toHaveLength(1)
    expect(counters(wrapper)).toEqual({ active: '–', today: '1', lessons: '1', subs: '3', certs: '–', risk: '2' })
    expect(wrapper.get('[data-counter="certs"] [data-testid="counter-value"]').attributes('data-state')).toBe('error')
    expect(wrapper.get('[data-counter="certs"] [data-testid="counter-value"] [title]').attributes('title')).toBe('non disponibile')
    expect(dayTexts(wrapper)).toEqual(['Voce 1'])
    // Without the certificates the list cannot say that nobody needs following up.
    expect(wrapper.find('[data-testid="home-todo-empty"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="home-todo-failed"]').text()).toBe('non disponibile')
    expect(wrapper.find('[data-testid="home-notify"]').exists()).toBe(false)

    const { wrapper: dayless } = await open({ crm_agenda_range: () => crmFailure('crm/invalid-input') })
    expect(dayless.get('[data-testid="home-error"]').text()).toBe('Alcuni dati non sono validi.')
    expect(counters(dayless)).toMatchObject({ today: '–', lessons: '–', active: '2' })
    expect(dayless.find('[data-testid="home-day-empty"]').exists()).toBe(false)
    expect(dayless.find('[data-testid="home-day-failed"]').exists()).toBe(true)
  })

  it('marking a promoted booking notified reads the list again; two members of one name are told apart', async () => {
    let left = [
      { id: 5, memberId: 3, memberName: 'Verdi Ugo', title: 'Pilates', date: today, startTime: '18:00' },
      { id: 6, memberId: 4, memberName: 'Verdi Ugo', title: 'Yoga', date: today, startTime: '19:00' },
    ]
    const members: Record<number, object> = {
      3: { id: 3, firstName: 'Ugo', lastName: 'Verdi', birthDate: null, phone: '333 3333333' },
      4: { id: 4, firstName: 'Ugo', lastName: 'Verdi', birthDate: null, phone: '347 4444444' },
    }
    const { rec, wrapper } = await open({
      crm_bookings_to_notify: () => left,
      crm_members_apart: (args) => (args.ids as number[]).map((id) => members[id]).filter(Boolean),
      crm_booking_set_notified: () => {
        left = []
        return null
      },
    })
    await flushPromises()
    expect(wrapper.findAll('[data-testid="notify-detail"]').map((d) => d.text())).toEqual(['333 3333333', '347 4444444'])
    expect(wrapper.get('[data-testid="notify-row"]').text()).toContain('Verdi Ugo')
    await wrapper.get('[data-testid="notify-done"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_booking_set_notified')).toEqual([{ id: 5 }])
    expect(rec.of('crm_bookings_to_notify')).toHaveLength(2)
    expect(wrapper.find('[data-testid="home-notify"]').exists()).toBe(false)
  })
})
