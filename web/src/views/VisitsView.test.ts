import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { crmFailure, italian, mountAt, recordCrm, testRouter, type Handler } from '@/gym/members/testing/record'
import { bannerFor, type Registered } from '@/gym/visits/desk'
import { useConfirm } from '@/services/confirm'
import VisitsView from './VisitsView.vue'

const ANNA = { id: 1, firstName: 'Anna', lastName: 'Rossi', phone: '333 1' }
const BRUNO = { id: 2, firstName: 'Bruno', lastName: 'Rossi', phone: null }

function line(id: number, memberId: number, memberName: string, at: string, direction: string, source = 'reception') {
  return { visit: { id, memberId, at, direction, source, deviceId: null, warnings: [] }, memberName, phone: null }
}

function answer(direction: string, warnings: string[] = [], duplicate = false): Registered {
  return {
    visit: { id: 9, memberId: 1, at: '2024-05-06T10:00:00', direction, source: 'reception', warnings },
    member: ANNA,
    direction,
    warnings,
    duplicate,
  }
}

const EMPTY_DAY = { visits: [], inside: [] }

// Screens of a test are closed after it: a registration's pass is added after a paint, which must
// not reach the next test's calls.
const mounted: { unmount(): void }[] = []

async function open(handlers: Record<string, Handler> = {}) {
  const rec = recordCrm({
    crm_settings_get: () => ({ enrollmentFeeCents: 0, checkinPinEnabled: false }),
    crm_visits_day: () => EMPTY_DAY,
    crm_member_search: () => [],
    crm_visit_register: () => answer('in'),
    ...handlers,
  })
  const router = testRouter(VisitsView, [{ path: '/crm/ingressi', name: 'crm-visits' }])
  const wrapper = await mountAt(router, '/crm/ingressi')
  mounted.push(wrapper)
  const field = wrapper.get('[data-testid="desk-field"]')
  const type = async (text: string) => {
    await field.setValue(text)
  }
  const enter = async () => {
    await field.trigger('keydown', { key: 'Enter' })
    await flushPromises()
  }
  return { rec, wrapper, field, type, enter }
}

const FAKE: Parameters<typeof vi.useFakeTimers>[0] = {
  toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'requestAnimationFrame', 'cancelAnimationFrame'],
}

/** Lets the page paint, and what waits for the paint run. */
async function painted(): Promise<void> {
  vi.advanceTimersByTime(20)
  await flushPromises()
}

beforeEach(italian)
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  vi.useRealTimers()
  document.body.innerHTML = ''
  globalThis.__QV_INVOKE__ = undefined
})

describe('front desk: typing and Enter', () => {
  it('searches 150 ms after the last key; a superseded answer arriving last is dropped', async () => {
    vi.useFakeTimers(FAKE)
    const pending = new Map<string, (rows: unknown) => void>()
    const { rec, wrapper, type } = await open({
      crm_member_search: (args) => new Promise((resolve) => pending.set(String(args.text), resolve)),
    })
    await type('ros')
    vi.advanceTimersByTime(100)
    await type('rossi ')
    vi.advanceTimersByTime(149)
    expect(rec.of('crm_member_search')).toHaveLength(0)
    vi.advanceTimersByTime(1)
    expect(rec.of('crm_member_search')).toEqual([{ text: 'rossi', includeArchived: false, today: expect.any(String), compact: true, columns: true }])

    await type('ros')
    vi.advanceTimersByTime(200)
    await type('rossi')
    vi.advanceTimersByTime(200)
    expect(rec.of('crm_member_search').map((a) => a.text)).toEqual(['rossi', 'ros', 'rossi'])
    await flushPromises()
    pending.get('rossi')!([{ member: BRUNO }])
    await flushPromises()
    pending.get('ros')!([{ member: ANNA }, { member: BRUNO }])
    await flushPromises()
    const shown = wrapper.findAll('[data-testid="desk-result"]')
    expect(shown.map((r) => r.attributes('data-member'))).toEqual(['2'])
    // The avatar reads the member record: first name, then last name.
    expect(shown[0].text()).toContain('BR')
    expect(shown[0].text()).toContain('Bruno Rossi')
  })

  it('a QR text registers its code with source "qr" and searches nothing; an upper-case prefix is searched', async () => {
    vi.useFakeTimers(FAKE)
    vi.setSystemTime(new Date(2024, 4, 6, 9, 5, 7))
    const { rec, type, enter } = await open({ crm_member_search: () => [{ member: ANNA }] })
    await type('  qvb1:ABCDEFGHJKLMNPQRSTUV ')
    vi.advanceTimersByTime(1000)
    await enter()
    expect(rec.of('crm_visit_register')).toEqual([
      { code: 'qvb1:ABCDEFGHJKLMNPQRSTUV', source: 'qr', at: '2024-05-06T09:05:08' },
    ])
    expect(rec.of('crm_member_search')).toHaveLength(0)

    await type('QVB1:ABCDEFGHJKLMNPQRSTUV')
    await enter()
    expect(rec.of('crm_member_search').map((a) => a.text)).toEqual(['QVB1:ABCDEFGHJKLMNPQRSTUV'])
    expect(rec.of('crm_visit_register')[1]).toEqual({ memberId: 1, source: 'reception', at: '2024-05-06T09:05:08' })
  })

  it('six digits: searched with the PIN switch off; with it on, tried as a PIN only, and nobody registered when nobody holds it', async () => {
    const off = await open({ crm_member_search: () => [] })
    await off.type('123456')
    await off.enter()
    expect(off.rec.of('crm_visit_register')).toEqual([])
    expect(off.rec.of('crm_member_search').map((a) => a.text)).toEqual(['123456'])
    expect(off.wrapper.get('[data-testid="desk-no-results"]').text()).toBe('Nessun iscritto trovato.')
    off.wrapper.unmount()

    const on = await open({
      crm_settings_get: () => ({ enrollmentFeeCents: 0, checkinPinEnabled: true }),
      crm_member_search: () => [{ member: BRUNO }, { member: ANNA }],
      crm_visit_register: (args) => (args.pin ? crmFailure('crm/checkin-unknown') : answer('in')),
    })
    await on.type('123456')
    await on.enter()
    const sent = on.rec.sent.filter((s) => s.cmd !== 'crm_visits_day' && s.cmd !== 'crm_settings_get')
    // A mistyped PIN must not check in the member whose phone holds those digits.
    expect(sent.map((s) => [s.cmd, s.args.pin ?? s.args.memberId ?? s.args.text])).toEqual([['crm_visit_register', '123456']])
    expect(on.rec.of('crm_visit_register')[0]).toMatchObject({ pin: '123456', source: 'reception' })
    expect(on.wrapper.get('[data-testid="desk-error"]').text()).toBe('Nessun iscritto ha questo PIN: controlla le cifre.')
    expect(on.wrapper.find('[data-testid="desk-banner"]').exists()).toBe(false)

    // A name still registers the first hit.
    await on.type('Bianchi')
    await on.enter()
    expect(on.rec.of('crm_visit_register').at(-1)).toMatchObject({ memberId: 2, source: 'reception' })
    expect(on.wrapper.find('[data-testid="desk-error"]').exists()).toBe(false)

    await on.type('12345a')
    await on.enter()
    expect(on.rec.of('crm_visit_register').filter((a) => 'pin' in a)).toHaveLength(1)
    expect(on.rec.of('crm_member_search').at(-1)?.text).toBe('12345a')
  })

  it('six digits entered before the settings have answered wait for the PIN switch', async () => {
    let settings: (v: unknown) => void = () => {}
    const { rec, wrapper, type, enter } = await open({
      crm_settings_get: () => new Promise((resolve) => (settings = resolve)),
      crm_member_search: () => [{ member: ANNA }],
      crm_visit_register: (args) => (args.pin ? crmFailure('crm/checkin-unknown') : answer('in')),
    })
    await type('333100')
    await enter()
    expect(rec.of('crm_visit_register')).toEqual([])
    expect(rec.of('crm_member_search')).toEqual([])
    settings({ enrollmentFeeCents: 0, checkinPinEnabled: true })
    await flushPromises()
    expect(rec.of('crm_visit_register')).toMatchObject([{ pin: '333100', source: 'reception' }])
    expect(rec.of('crm_member_search')).toEqual([])
    expect(wrapper.get('[data-testid="desk-error"]').text()).toBe('Nessun iscritto ha questo PIN: controlla le cifre.')
  })

  it('a PIN refused for another reason shows its text and searches nothing', async () => {
    const { rec, wrapper, type, enter } = await open({
      crm_settings_get: () => ({ enrollmentFeeCents: 0, checkinPinEnabled: true }),
      crm_visit_register: () => crmFailure('db/locked', 'accesso al database non disponibile'),
    })
    await type('000123')
    await enter()
    expect(rec.of('crm_member_search')).toEqual([])
    expect(wrapper.get('[data-testid="desk-error"]').text()).toBe('Qualcosa è andato storto.')
  })

  it('a failed search shows its error; the PIN switch is off when the settings cannot be read', async () => {
    vi.useFakeTimers(FAKE)
    const { rec, wrapper, type, enter } = await open({
      crm_settings_get: () => crmFailure('db/unavailable'),
      crm_member_search: () => crmFailure('crm/invalid-input'),
    })
    await type('654321')
    vi.advanceTimersByTime(150)
    await flushPromises()
    expect(wrapper.get('[data-testid="desk-error"]').text()).toBe('Alcuni dati non sono validi.')
    await enter()
    expect(rec.of('crm_visit_register')).toEqual([])
    expect(rec.of('crm_member_search')).toHaveLength(2)
  })

  it('Enter on blank text does nothing; Enter while a registration runs is ignored', async () => {
    let release: (v: unknown) => void = () => {}
    const { rec, type, enter, wrapper } = await open({
      crm_member_search: () => [{ member: ANNA }],
      crm_visit_register: () => new Promise((resolve) => (release = resolve)),
    })
    await type('   ')
    await enter()
    expect(rec.sent.filter((s) => s.cmd === 'crm_member_search' || s.cmd === 'crm_visit_register')).toEqual([])

    await type('qvb1:AAAA')
    await enter()
    await enter()
    await wrapper.get('[data-testid="desk-field"]').setValue('qvb1:BBBB')
    await enter()
    expect(rec.of('crm_visit_register')).toHaveLength(1)
    release(answer('in'))
    await flushPromises()
    expect(wrapper.get('[data-testid="banner-name"]').text()).toBe('Anna Rossi')
  })

  it('a lookup that finds nobody closes the last banner and selects the text, so the next scan replaces it; Escape empties the field', async () => {
    const { rec, wrapper, field, type, enter } = await open({
      crm_settings_get: () => ({ enrollmentFeeCents: 0, checkinPinEnabled: true }),
      crm_member_search: () => [],
      crm_visit_register: (args) =>
        args.code === 'qvb1:GOOD' ? answer('in') : crmFailure('crm/checkin-unknown', 'codice non riconosciuto'),
    })
    const input = field.element as HTMLInputElement
    const selected = () => input.value.slice(input.selectionStart ?? 0, input.selectionEnd ?? 0)
    const cases: [string, string][] = [
      ['qwertyzz', '[data-testid="desk-no-results"]'],
      ['qvb1:NOBODY', '[data-testid="desk-error"]'],
      ['835151', '[data-testid="desk-error"]'],
    ]
    for (const [text, shown] of cases) {
      await type('qvb1:GOOD')
      await enter()
      expect(wrapper.find('[data-testid="desk-banner"]').exists(), text).toBe(true)
      await type(text)
      await enter()
      expect(wrapper.find('[data-testid="desk-banner"]').exists(), text).toBe(false)
      expect(wrapper.find(shown).exists(), text).toBe(true)
      expect(document.activeElement, text).toBe(field.element)
      expect(selected(), text).toBe(text)
    }

    // A reader types over the selection: its code reaches the core alone.
    input.setRangeText('qvb1:GOOD', input.selectionStart ?? 0, input.selectionEnd ?? 0, 'end')
    await field.trigger('input')
    await enter()
    expect(rec.of('crm_visit_register').at(-1)).toMatchObject({ code: 'qvb1:GOOD', source: 'qr' })
    expect(wrapper.find('[data-testid="desk-banner"]').exists()).toBe(true)

    await type('qwertyzz')
    await enter()
    await field.trigger('keydown', { key: 'Escape' })
    await flushPromises()
    expect(input.value).toBe('')
    expect(wrapper.find('[data-testid="desk-no-results"]').exists()).toBe(false)
    expect(wrapper.find('[data-testid="desk-error"]').exists()).toBe(false)
  })
})

describe('front desk: banner, lists and timers', () => {
  it('banner colours and notes follow the answer', () => {
    const cases: [Registered, boolean, string, string, string][] = [
      [answer('in', ['subscription']), false, '#fb7185', 'warning', 'crm.visits.in'],
      [answer('out', ['certificate']), false, '#fb7185', 'warning', 'crm.visits.out'],
      [answer('in'), false, '#34d399', 'login', 'crm.visits.in'],
      [answer('out'), false, '#38bdf8', 'logout', 'crm.visits.out'],
    ]
    for (const [a, fromExit, color, icon, label] of cases) {
      expect(bannerFor(a, fromExit), a.direction + a.warnings.join()).toMatchObject({ color, icon, label, note: '' })
    }
    // A warning with a row behind it that cannot be read says so, as the member's page shows it.
    expect(bannerFor({ ...answer('in', ['subscription', 'certificate']), unreadable: ['subscription'] }, false).lines).toEqual([
      'crm.kept.warning.subscription',
      'crm.visits.warning.certificate',
    ])
    expect(bannerFor(answer('in', ['certificate']), false).lines).toEqual(['crm.visits.warning.certificate'])
    expect(bannerFor(answer('in', [], true), true).note).toBe('crm.visits.exitTooSoon')
    expect(bannerFor(answer('out', [], true), true).note).toBe('crm.visits.duplicate')
    expect(bannerFor(answer('in', [], true), false).note).toBe('crm.visits.duplicate')
    expect(bannerFor({ ...answer('in'), member: null }, false).name).toBe('')
  })

  it('after a registration: banner for 4 s, query and results cleared, the day not read again; a newer banner restarts the 4 s', async () => {
    vi.useFakeTimers(FAKE)
    let n = 0
    const { rec, wrapper, type, enter, field } = await open({
      crm_member_search: () => [{ member: ANNA }],
      crm_visit_register: () => (n++ === 0 ? answer('in', ['subscription', 'certificate']) : answer('out', [], false)),
    })
    await type('anna')
    vi.advanceTimersByTime(150)
    await flushPromises()
    expect(wrapper.findAll('[data-testid="desk-result"]')).toHaveLength(1)
    await wrapper.get('[data-testid="desk-result"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_visit_register')[0]).toMatchObject({ memberId: 1, source: 'reception' })
    expect((field.element as HTMLInputElement).value).toBe('')
    expect(wrapper.find('[data-testid="desk-results"]').exists()).toBe(false)
    await painted()
    expect(rec.of('crm_visits_day')).toHaveLength(1)
    expect(document.activeElement).toBe(field.element)

    const status = wrapper.get('[role="status"]')
    expect(status.attributes('aria-live')).toBe('polite')
    const banner = status.get('[data-testid="desk-banner"]')
    expect(banner.attributes('data-color')).toBe('#fb7185')
    expect(banner.findAll('[data-testid="banner-warning"]').map((w) => w.text())).toEqual([
      'Abbonamento non valido',
      'Certificato scaduto o assente',
    ])
    vi.advanceTimersByTime(3000)
    await type('qvb1:X')
    await enter()
    expect(wrapper.get('[data-testid="banner-label"]').text()).toBe('Uscita')
    expect(wrapper.get('[data-testid="desk-banner"]').attributes('data-color')).toBe('#38bdf8')
    vi.advanceTimersByTime(3999)
    await flushPromises()
    expect(wrapper.find('[data-testid="desk-banner"]').exists()).toBe(true)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(wrapper.find('[data-testid="desk-banner"]').exists()).toBe(false)
  })

  it('shows the lists: header count, HH:MM, source labels, avatars from the last name first', async () => {
    const day = {
      visits: [
        line(4, 3, 'Verdi Carlo Maria', '2024-05-06T11:42:10', 'in', 'x'),
        line(3, 2, 'Rossi Bruno', '2024-05-06T10:15:00', 'out', 'qr'),
        line(2, 2, 'Rossi Bruno', '2024-05-06T09:01:00', 'in', 'pin'),
        line(1, 1, 'Rossi Anna', '2024-05-06T08:30:00', 'in', 'tablet'),
      ],
      inside: [line(4, 3, 'Verdi Carlo Maria', '2024-05-06T11:42:10', 'in', 'x'), line(1, 1, 'Rossi Anna', '2024-05-06T08:30:00', 'in', 'tablet')],
    }
    const { wrapper } = await open({ crm_visits_day: () => day })
    expect(wrapper.get('[data-testid="inside-count"]').text()).toBe('2')
    expect(wrapper.text()).toContain('2 dentro adesso')
    const lines = wrapper.findAll('[data-testid="today-line"]')
    expect(lines.map((l) => l.get('[data-testid="line-time"]').text())).toEqual(['11:42', '10:15', '09:01', '08:30'])
    expect(lines.map((l) => l.get('[data-testid="line-source"]').text())).toEqual(['x', 'QR', 'PIN', 'Tablet'])
    expect(lines.map((l) => l.get('[data-testid="line-direction"]').text())).toEqual(['Ingresso', 'Uscita', 'Ingresso', 'Ingresso'])
    const inside = wrapper.findAll('[data-testid="inside-line"]')
    expect(inside.map((l) => l.text().slice(0, 2))).toEqual(['CV', 'AR'])
    expect(inside[1].text()).toContain('Rossi Anna')
  })

  it('two members of one name in the lists carry the line that tells them apart; the others none', async () => {
    const day = {
      visits: [
        line(3, 7, 'Rossi Mario', '2024-05-06T10:15:00', 'in'),
        line(2, 8, 'Rossi Mario', '2024-05-06T09:01:00', 'in'),
        line(1, 1, 'Rossi Anna', '2024-05-06T08:30:00', 'in'),
      ],
      inside: [line(3, 7, 'Rossi Mario', '2024-05-06T10:15:00', 'in'), line(1, 1, 'Rossi Anna', '2024-05-06T08:30:00', 'in')],
    }
    const members: Record<number, object> = {
      7: { id: 7, firstName: 'Mario', lastName: 'Rossi', birthDate: '1980-05-02', phone: '333 1111111' },
      8: { id: 8, firstName: 'Mario', lastName: 'Rossi', birthDate: '1991-11-23', phone: null },
    }
    const { rec, wrapper } = await open({ crm_visits_day: () => day, crm_members_apart: (args) => (args.ids as number[]).map((id) => members[id]).filter(Boolean) })
    await flushPromises()
    const details = (sel: string) =>
      wrapper.findAll(sel).map((l) => [l.get('[data-testid="line-name"]').text(), l.find('[data-testid="line-detail"]').exists() ? l.get('[data-testid="line-detail"]').text() : null])
    expect(details('[data-testid="today-line"]')).toEqual([
      ['Rossi Mario', '02/05/1980 · 333 1111111'],
      ['Rossi Mario', '23/11/1991'],
      ['Rossi Anna', null],
    ])
    expect(details('[data-testid="inside-line"]')).toEqual([
      ['Rossi Mario', '02/05/1980 · 333 1111111'],
      ['Rossi Anna', null],
    ])
    expect(rec.of('crm_members_apart').map((a) => [...(a.ids as number[])].sort())).toEqual([[7, 8]])
  })

  it('the exit button registers the member and notes an exit asked too soon', async () => {
    const day = { visits: [line(1, 1, 'Rossi Anna', '2024-05-06T08:30:00', 'in')], inside: [line(1, 1, 'Rossi Anna', '2024-05-06T08:30:00', 'in')] }
    const { rec, wrapper } = await open({ crm_visits_day: () => day, crm_visit_register: () => answer('in', [], true) })
    await wrapper.get('[data-testid="exit-button"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_visit_register')[0]).toMatchObject({ memberId: 1, source: 'reception' })
    expect(wrapper.get('[data-testid="banner-label"]').text()).toBe('Ingresso')
    expect(wrapper.get('[data-testid="banner-note"]').text()).toBe(
      "Entrato meno di un minuto fa: l'uscita si registra dopo un minuto.",
    )
  })

  it('undo asks first, removes the visit and reloads; a refusal does nothing', async () => {
    const day = { visits: [line(7, 1, 'Rossi Anna', '2024-05-06T08:30:00', 'in')], inside: [] }
    const { rec, wrapper } = await open({ crm_visits_day: () => day, crm_visit_delete: () => null })
    const { state, accept, cancel } = useConfirm()
    await wrapper.get('[data-testid="undo-button"]').trigger('click')
    expect(state.value).toMatchObject({
      title: 'Annullare il passaggio?',
      message: 'Il passaggio di Rossi Anna verrà tolto dal registro di oggi.',
      confirmLabel: 'Annulla passaggio',
      danger: true,
    })
    cancel()
    await flushPromises()
    expect(rec.of('crm_visit_delete')).toEqual([])
    await wrapper.get('[data-testid="undo-button"]').trigger('click')
    accept()
    await flushPromises()
    expect(rec.of('crm_visit_delete')).toEqual([{ id: 7 }])
    expect(rec.of('crm_visits_day')).toHaveLength(2)
  })

  it('a registration adds its pass once the banner is painted, without reading the day; the day is read when the lines cannot tell it', async () => {
    vi.useFakeTimers(FAKE)
    const answers: ((v: unknown) => void)[] = []
    const bruno = line(2, 2, 'Rossi Bruno', '2024-05-06T09:00:00', 'in')
    let n = 0
    const registered = [answer('in'), { ...answer('in'), visit: { ...answer('in').visit, id: 10, at: '2024-05-06T10:05:00' } }]
    const { rec, wrapper, type, enter } = await open({
      crm_visits_day: () => new Promise((resolve) => answers.push(resolve)),
      crm_visit_register: () => registered[n++],
    })
    answers[0]({ visits: [bruno], inside: [bruno] })
    await flushPromises()
    vi.advanceTimersByTime(30_000) // the periodic reload leaves, unanswered
    await type('qvb1:X')
    await enter()
    const names = () => wrapper.findAll('[data-testid="today-line"] [data-testid="line-name"]').map((l) => l.text())
    expect(wrapper.get('[data-testid="banner-name"]').text()).toBe('Anna Rossi')
    expect(names()).toEqual(['Rossi Bruno'])
    await painted()
    expect(names()).toEqual(['Rossi Anna', 'Rossi Bruno'])
    expect(wrapper.findAll('[data-testid="inside-line"]').map((l) => l.attributes('data-member'))).toEqual(['1', '2'])
    // The reload begun before the registration answers after it: dropped, it would hide the new pass.
    answers[1]({ visits: [bruno], inside: [bruno] })
    await flushPromises()
    expect(names()).toEqual(['Rossi Anna', 'Rossi Bruno'])
    expect(rec.of('crm_visits_day')).toHaveLength(2)

    // A second entry of Anna, inside on screen: a pass was made elsewhere, so the day is read again.
    await type('qvb1:X')
    await enter()
    await painted()
    expect(rec.of('crm_visits_day')).toHaveLength(3)
    answers[2]({ visits: [line(10, 1, 'Rossi Anna', '2024-05-06T10:05:00', 'in'), line(11, 1, 'Rossi Anna', '2024-05-06T10:02:00', 'out'), line(9, 1, 'Rossi Anna', '2024-05-06T10:00:00', 'in'), bruno], inside: [] })
    await flushPromises()
    expect(names()).toEqual(['Rossi Anna', 'Rossi Anna', 'Rossi Anna', 'Rossi Bruno'])
    expect(wrapper.findAll('[data-testid="inside-line"]')).toHaveLength(0)
  })

  it("the day read again leaves a refused PIN's error; a day not read says so until it is read", async () => {
    vi.useFakeTimers(FAKE)
    const days: (() => unknown)[] = [() => crmFailure('db/locked', 'accesso al database non disponibile'), () => EMPTY_DAY, () => EMPTY_DAY]
    const { wrapper, type, enter } = await open({
      crm_settings_get: () => ({ enrollmentFeeCents: 0, checkinPinEnabled: true }),
      crm_visits_day: () => days.shift()!(),
      crm_visit_register: () => crmFailure('crm/checkin-unknown'),
    })
    const shown = () => wrapper.find('[data-testid="desk-error"]')
    expect(shown().text()).toBe('Qualcosa è andato storto.')
    // The day's failure stays while a name is typed: the lists are still not read.
    await type('ros')
    await flushPromises()
    expect(shown().text()).toBe('Qualcosa è andato storto.')
    vi.advanceTimersByTime(30_000)
    await flushPromises()
    expect(shown().exists()).toBe(false)

    await type('000000')
    await enter()
    expect(shown().text()).toBe('Nessun iscritto ha questo PIN: controlla le cifre.')
    vi.advanceTimersByTime(30_000)
    await flushPromises()
    expect(shown().text()).toBe('Nessun iscritto ha questo PIN: controlla le cifre.')
  })

  it('reloads every 30 s keeping only the newest answer, and stops every timer when left', async () => {
    vi.useFakeTimers(FAKE)
    const answers: ((v: unknown) => void)[] = []
    const { rec, wrapper } = await open({ crm_visits_day: () => new Promise((resolve) => answers.push(resolve)) })
    expect(rec.of('crm_settings_get')).toHaveLength(1)
    vi.advanceTimersByTime(30_000)
    expect(rec.of('crm_visits_day')).toHaveLength(2)
    await flushPromises()
    answers[1]({ visits: [line(2, 2, 'Rossi Bruno', '2024-05-06T10:00:00', 'in')], inside: [] })
    await flushPromises()
    answers[0](EMPTY_DAY)
    await flushPromises()
    expect(wrapper.findAll('[data-testid="today-line"]')).toHaveLength(1)

    await wrapper.get('[data-testid="desk-field"]').setValue('ros')
    wrapper.unmount()
    const before = rec.sent.length
    vi.advanceTimersByTime(60_000)
    await flushPromises()
    expect(rec.sent.length).toBe(before)
  })
})
