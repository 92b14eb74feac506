import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest'
import { localToday } from '@/gym/api'
import { addDays } from '@/gym/format'
import { crmFailure, italian, mountAt, recordCrm, testRouter } from '@/gym/members/testing/record'
import MembersView from './MembersView.vue'

const today = localToday()

function row(id: number, last: string, status: string | null, expiresOn: string | null = null, entries: unknown = null) {
  return {
    member: { id, firstName: 'N', lastName: last, phone: id === 1 ? '333' : null },
    current: status ? { id: id * 10, status, effectiveEnd: '2030-01-31', entries } : null,
    certificate: expiresOn ? { id: id * 100, memberId: id, kind: 'non_agonistico', expiresOn } : null,
  }
}

const ROWS = [
  row(1, 'Attivo', 'active', addDays(today, -1), { total: 10, used: 7, remaining: 3, exhaustedOn: null }),
  row(2, 'Sospeso', 'suspended', today),
  row(3, 'Scaduto', 'expired', addDays(today, 30)),
  row(4, 'Esaurito', 'exhausted', addDays(today, 31)),
  row(5, 'Disdetto', 'cancelled'),
  row(6, 'Futuro', 'future'),
  row(7, 'Nessuno', null),
  // A membership whose days cannot be read: the desk warns, the list never says "no subscription".
  { ...row(8, 'Illeggibile', null), unreadable: 1 },
]

async function open(handler: (args: Record<string, unknown>) => unknown) {
  const rec = recordCrm({ crm_member_search: handler })
  const router = testRouter(MembersView, [{ path: '/crm/elenco', name: 'list' }])
  const wrapper = await mountAt(router, '/crm/elenco')
  return { rec, wrapper, router }
}

beforeEach(italian)
afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
  globalThis.__QV_INVOKE__ = undefined
})

describe('MembersView', () => {
  it('searches on open, then once 200 ms after the last key; an older answer arriving late is dropped', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const pending = new Map<string, (rows: unknown) => void>()
    const { rec, wrapper } = await open((args) => {
      if (args.text === '') return ROWS
      return new Promise((resolve) => pending.set(String(args.text), resolve))
    })
    expect(rec.of('crm_member_search')).toEqual([{ text: '', includeArchived: false, today, compact: true, columns: true }])

    const input = wrapper.get('[data-testid="members-search"]')
    await input.setValue('r')
    await input.setValue('ro')
    vi.advanceTimersByTime(199)
    expect(rec.of('crm_member_search')).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(rec.of('crm_member_search')).toHaveLength(2)
    expect(rec.of('crm_member_search')[1]).toEqual({ text: 'ro', includeArchived: false, today, compact: true, columns: true })

    await input.setValue('ros')
    await input.setValue('ross')
    vi.advanceTimersByTime(150)
    expect(rec.of('crm_member_search')).toHaveLength(2)
    vi.advanceTimersByTime(50)
    expect(rec.of('crm_member_search')).toEqual([
      { text: '', includeArchived: false, today, compact: true, columns: true },
      { text: 'ro', includeArchived: false, today, compact: true, columns: true },
      { text: 'ross', includeArchived: false, today, compact: true, columns: true },
    ])
    await flushPromises()

    pending.get('ross')!([ROWS[1]])
    await flushPromises()
    pending.get('ro')!(ROWS)
    await flushPromises()
    expect(wrapper.findAll('[data-testid="member-row"]').map((r) => r.attributes('data-member'))).toEqual(['2'])
  })

  it('counts each chip on the loaded rows and filters without reloading; exhausted reads "Esaurito"', async () => {
    const { rec, wrapper } = await open(() => ROWS)
    expect(wrapper.get('[data-testid="member-count"]').text()).toBe('8')
    const chips = wrapper.findAll('[data-filter]')
    expect(chips.map((c) => [c.attributes('data-filter'), c.get('[data-testid="filter-count"]').text()])).toEqual([
      ['all', '8'],
      ['active', '1'],
      ['suspended', '1'],
      ['expired', '2'],
      ['none', '2'],
      ['unreadable', '1'],
    ])
    await wrapper.get('[data-filter="unreadable"]').trigger('click')
    const unreadable = wrapper.findAll('[data-testid="member-row"]')
    expect(unreadable.map((r) => r.attributes('data-member'))).toEqual(['8'])
    expect(unreadable[0].get('[data-testid="member-unreadable"]').text()).toBe('Date illeggibili')
    await wrapper.get('[data-filter="expired"]').trigger('click')
    expect(wrapper.get('[data-filter="expired"]').attributes('aria-pressed')).toBe('true')
    const shown = wrapper.findAll('[data-testid="member-row"]')
    expect(shown.map((r) => r.attributes('data-member'))).toEqual(['3', '4'])
    expect(shown[1].get('[data-testid="status-badge"]').text()).toBe('Esaurito')
    expect(wrapper.get('[data-testid="member-count"]').text()).toBe('8')
    await wrapper.get('[data-filter="none"]').trigger('click')
    expect(wrapper.findAll('[data-testid="member-row"]').map((r) => r.attributes('data-member'))).toEqual(['5', '7'])
    expect(wrapper.text()).toContain('Disdetto')
    expect(wrapper.text()).toContain('Nessun abbonamento')
    await wrapper.get('[data-filter="active"]').trigger('click')
    expect(wrapper.get('[data-testid="member-row"]').text()).toContain('3 di 10')
    expect(rec.of('crm_member_search')).toHaveLength(1)
  })

  it("a member's name links to the member page; a click with a modifier or another button is left to the browser", async () => {
    const { wrapper, router } = await open(() => ROWS)
    const link = wrapper.get('[data-member="4"] a')
    expect(link.attributes('href')).toBe(router.resolve('/crm/iscritti/4').href)
    // What the browser would do with the clicks left to it is not the page's (nor jsdom's) business.
    const keep = (e: Event) => e.preventDefault()
    document.addEventListener('click', keep)
    onTestFinished(() => document.removeEventListener('click', keep))
    for (const opts of [{ ctrlKey: true }, { metaKey: true }, { shiftKey: true }, { altKey: true }, { button: 1 }]) {
      await link.trigger('click', opts)
      await flushPromises()
      expect(router.currentRoute.value.path, JSON.stringify(opts)).toBe('/crm/elenco')
    }
    await link.trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/crm/iscritti/4')
  })

  it('colours certificates against the day the screen opened', async () => {
    const { wrapper } = await open(() => ROWS)
    const cells = wrapper.findAll('[data-testid="member-certificate"]')
    const seen = cells.slice(0, 5).map((c) => [c.text(), c.attributes('data-tone')])
    const [, , d3, d4] = seen
    expect(seen[0]).toEqual(['Scaduto', 'red'])
    expect(seen[1][1]).toBe('amber')
    expect(seen[1][0]).toMatch(/\d{2}\/\d{2}\/\d{4}/)
    expect(d3[1]).toBe('amber')
    expect(d4[1]).toBe('green')
    expect(seen[4]).toEqual(['Manca', 'red'])
    expect(cells[0].classes()).toContain('text-rose-400')
  })

  it('keeps the day it opened on: a certificate of that day stays a date after midnight', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2025, 2, 10, 23, 59))
    const { wrapper } = await open(() => [row(1, 'A', 'active', '2025-03-10')])
    vi.setSystemTime(new Date(2025, 2, 11, 0, 1))
    await wrapper.get('[data-filter="active"]').trigger('click')
    await wrapper.get('[data-filter="all"]').trigger('click')
    const cell = wrapper.get('[data-testid="member-certificate"]')
    expect([cell.text(), cell.attributes('data-tone')]).toEqual(['10/03/2025', 'amber'])
  })

  it('the archived box reloads at once; a failed search shows the error in red and none of the rows before as its answer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    let fail = false
    const { rec, wrapper } = await open(() => (fail ? crmFailure('db/io', 'disk') : ROWS))
    fail = true
    await wrapper.get('[data-testid="members-archived"]').setValue(true)
    expect(rec.of('crm_member_search')[1]).toEqual({ text: '', includeArchived: true, today, compact: true, columns: true })
    await flushPromises()
    const error = wrapper.get('[data-testid="members-error"]')
    expect(error.text()).toBe('Qualcosa è andato storto.')
    expect(error.classes()).toContain('text-rose-400')
    // The unfiltered rows of the search before are not what this one found.
    expect(wrapper.findAll('[data-testid="member-row"]')).toHaveLength(0)
    expect(wrapper.get('[data-testid="member-count"]').attributes('data-state')).toBe('error')

    fail = false
    await wrapper.get('[data-testid="members-search"]').setValue('x')
    vi.advanceTimersByTime(200)
    await flushPromises()
    expect(rec.of('crm_member_search')[2]).toEqual({ text: 'x', includeArchived: true, today, compact: true, columns: true })
    expect(wrapper.find('[data-testid="members-error"]').exists()).toBe(false)
  })

  it('tells namesakes apart under the name with one read of their lines, whatever the chip', async () => {
    // Four "Rossi Mario" (one written with other case and spacing) and a Bianchi of the same first name.
    const rossi = (id: number, status: string | null, last = 'Rossi') => ({ ...row(id, last, status), member: { id, firstName: 'Mario', lastName: last, phone: null } })
    const rows = [rossi(11, 'active'), rossi(12, 'expired'), rossi(13, null, 'ROSSI '), rossi(14, 'active'), rossi(15, 'active', 'Bianchi')]
    const apart = [
      { id: 11, birthDate: '1980-05-02', phone: '333 1111111', taxCode: null, email: null },
      { id: 12, birthDate: null, phone: null, taxCode: 'RSSMRA91S23H501X', email: null },
      { id: 13, birthDate: null, phone: null, taxCode: null, email: 'mario@example.com' },
      { id: 14, birthDate: null, phone: null, taxCode: null, email: null },
    ]
    const rec = recordCrm({ crm_member_search: () => rows, crm_members_apart: () => apart })
    const wrapper = await mountAt(testRouter(MembersView, [{ path: '/crm/elenco', name: 'list' }]), '/crm/elenco')
    await flushPromises()
    expect(rec.of('crm_members_apart')).toEqual([{ ids: [11, 12, 13, 14] }])
    const lines = () =>
      Object.fromEntries(
        wrapper.findAll('[data-testid="member-row"]').map((r) => [r.attributes('data-member'), r.find('[data-testid="row-detail"]').exists() ? r.get('[data-testid="row-detail"]').text() : null]),
      )
    // Nothing tells 14 apart: no line, as on the desk.
    expect(lines()).toEqual({ '11': '02/05/1980 · 333 1111111', '12': 'RSSMRA91S23H501X', '13': 'mario@example.com', '14': null, '15': null })
    const tip = wrapper.get('[data-member="11"] [data-tip]').attributes('data-tip')
    expect(tip).toBe('Rossi Mario · 02/05/1980 · 333 1111111')

    await wrapper.get('[data-filter="active"]').trigger('click')
    expect(lines()).toEqual({ '11': '02/05/1980 · 333 1111111', '14': null, '15': null })
    expect(rec.of('crm_members_apart')).toHaveLength(1)
  })

  // Each mount draws a first window of some thirty rows, slow in jsdom on a busy machine.
  describe('a long list', { timeout: 20_000 }, () => {
    // No layout in jsdom: rows are as high as the stylesheet writes them, 3.3125rem = 53 px.
    const ROW = 53
    const MANY = Array.from({ length: 120 }, (_, i) =>
      row(i + 1, `R${String(i + 1).padStart(3, '0')}`, i % 3 === 0 ? 'active' : i % 3 === 1 ? 'expired' : null),
    )
    const box = (wrapper: Awaited<ReturnType<typeof open>>['wrapper']) =>
      wrapper.get('[data-testid="members-table"]').element.parentElement as HTMLElement

    it('draws a first window of rows; a chip keeps the row under the header when it lists it, else goes to the top', async () => {
      const { wrapper } = await open(() => MANY)
      expect(wrapper.findAll('[data-testid="member-row"]').length).toBeLessThan(60)
      expect(wrapper.get('[data-testid="members-table"]').attributes('aria-rowcount')).toBe('121')
      expect(wrapper.get('[data-testid="member-count"]').text()).toBe('120')

      // Member 100 (active) under the header, 7 px of it scrolled past.
      box(wrapper).scrollTop = 99 * ROW + 7
      await wrapper.get('[data-filter="active"]').trigger('click')
      await flushPromises()
      expect(box(wrapper).scrollTop).toBe(33 * ROW + 7)
      await wrapper.get('[data-filter="expired"]').trigger('click')
      await flushPromises()
      expect(box(wrapper).scrollTop).toBe(0)
    })

    it('back from a member page it returns to its place when it was left unfiltered, else starts at the top', async () => {
      const { wrapper, router } = await open(() => MANY)
      box(wrapper).scrollTop = 40 * ROW
      await wrapper.get('[data-member="3"] a').trigger('click')
      await flushPromises()
      expect(router.currentRoute.value.path).toBe('/crm/iscritti/3')
      router.back()
      await flushPromises()
      expect(router.currentRoute.value.path).toBe('/crm/elenco')
      expect(box(wrapper).scrollTop).toBe(40 * ROW)

      await wrapper.get('[data-filter="active"]').trigger('click')
      box(wrapper).scrollTop = 10 * ROW
      await wrapper.get('[data-member="4"] a').trigger('click')
      await flushPromises()
      router.back()
      await flushPromises()
      expect(wrapper.get('[data-filter="all"]').attributes('aria-pressed')).toBe('true')
      expect(box(wrapper).scrollTop).toBe(0)

      // Left unfiltered for another page: coming back from elsewhere starts at the top too.
      box(wrapper).scrollTop = 40 * ROW
      await router.push('/crm/iscritti/5')
      await router.push('/crm/agenda')
      await router.push('/crm/elenco')
      await flushPromises()
      expect(box(wrapper).scrollTop).toBe(0)
    })
  })
})
