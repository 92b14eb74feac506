import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { localToday } from '@/gym/api'
import { addDays } from '@/gym/format'
import { useConfirm } from '@/services/confirm'
import { useToast } from '@/services/toast'
import { crmFailure, italian, mountAt, recordCrm, testRouter, type Handler } from '@/gym/members/testing/record'
import MemberView from './MemberView.vue'

const athletes: Record<string, { displayName: string }> = { 'v-1': { displayName: 'Anna R.' } }
vi.mock('@/db', () => ({
  getDb: vi.fn(async () => ({})),
  getAthlete: vi.fn(async (_db: unknown, key: string) => athletes[key]),
}))

const today = localToday()

function member(id: number, over: Record<string, unknown> = {}) {
  return {
    id,
    firstName: `Nome${id}`,
    lastName: `Cognome${id}`,
    birthDate: null,
    taxCode: null,
    sex: null,
    email: null,
    phone: null,
    street: null,
    postalCode: null,
    city: 'Roma',
    province: 'RM',
    notes: null,
    athleteKey: null,
    archivedAt: null,
    ...over,
  }
}

const SUB = {
  id: 50,
  memberId: 1,
  planId: 2,
  planName: 'Mensile',
  priceCents: 4500,
  durationN: 1,
  durationUnit: 'month',
  startDate: today,
  endDate: addDays(today, 30),
  effectiveEnd: addDays(today, 30),
  status: 'active',
  renewedBy: null,
  followedBy: null,
  enrollmentFeeCents: 0,
  cancelledOn: null,
  refundCents: null,
  suspensions: [],
  entries: null,
}

function overview(id: number, over: Record<string, unknown> = {}, rest: Record<string, unknown> = {}) {
  return { member: member(id, over), certificate: null, current: null, history: [], ...rest }
}

function handlers(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    crm_member_overview: (a) => overview(Number(a.id)),
    crm_plan_list: () => [{ id: 2, name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', rules: {}, active: true }],
    crm_settings_get: () => ({ enrollmentFeeCents: 3000, checkinPinEnabled: true }),
    crm_member_appointments: () => [],
    crm_member_checkin_get: (a) => ({ code: `C${a.memberId}`, pin: '123456' }),
    crm_member_visits: () => [],
    crm_member_bookings: () => ({ upcoming: [], past: [] }),
    ...over,
  }
}

async function page(path: string, over: Record<string, Handler> = {}, before: string[] = []) {
  const rec = recordCrm(handlers(over))
  const router = testRouter(MemberView, [
    { path: '/crm/iscritti/nuovo', name: 'crm-member-new' },
    { path: '/crm/iscritti/:id', name: 'crm-member' },
  ])
  for (const p of before) await router.push(p)
  const wrapper = await mountAt(router, path)
  return { rec, router, wrapper }
}

const toasts = () => useToast().toasts.value.map((t) => [t.type, t.message])

beforeEach(() => {
  italian()
  useToast().toasts.value.splice(0)
})
afterEach(() => {
  document.body.innerHTML = ''
  globalThis.__QV_INVOKE__ = undefined
})

describe('MemberView', () => {
  it('reads overview, plans and settings together, then appointments, then the athlete; the id is a number', async () => {
    const gates: (() => void)[] = []
    const gate = <T>(v: T) => new Promise<T>((resolve) => gates.push(() => resolve(v)))
    const { rec, wrapper } = await page('/crm/iscritti/1', {
      crm_member_overview: () => gate(overview(1, { athleteKey: 'v-1' })),
      crm_plan_list: () => gate([]),
      crm_settings_get: () => gate({ enrollmentFeeCents: 0, checkinPinEnabled: true }),
    })
    expect(rec.sent.map((s) => s.cmd)).toEqual(['crm_member_overview', 'crm_plan_list', 'crm_settings_get'])
    expect(rec.of('crm_member_overview')).toEqual([{ id: 1, today }])
    gates.forEach((open) => open())
    await flushPromises()
    expect(rec.sent.map((s) => s.cmd).slice(3, 4)).toEqual(['crm_member_appointments'])
    expect(rec.of('crm_member_appointments')).toEqual([{ memberId: 1, today }])
    expect(wrapper.get('[data-testid="athlete-link"]').text()).toBe('Anna R.')
    expect(wrapper.get('[data-testid="athlete-link"]').attributes('href')).toBe('/a/v-1')
    expect(wrapper.get('[data-testid="member-personal"]').text()).toContain('Roma (RM)')
  })

  it('without memberships: the history says there is none yet, the summary that none is current', async () => {
    const { wrapper } = await page('/crm/iscritti/1')
    expect(wrapper.get('[data-testid="member-no-history"]').text()).toBe('Ancora nessun abbonamento.')
    expect(wrapper.get('[data-testid="summary-current"]').text()).toContain('Nessun abbonamento in corso.')
    expect(wrapper.find('[data-testid="member-history"]').exists()).toBe(false)
  })

  it('a membership whose days and a certificate whose expiry cannot be read show as stored, to correct or delete', async () => {
    const unreadable = {
      id: 7,
      memberId: 1,
      planId: 2,
      planName: 'Annuale',
      priceCents: 123450,
      durationN: 12,
      durationUnit: 'month',
      startDate: null,
      endDate: '2027-01-31',
      enrollmentFeeCents: 0,
      cancelledOn: null,
      cancelReason: null,
      refundCents: null,
      createdAt: '2026-01-01T10:00:00Z',
      kept: { startDate: '2026-13-01' },
    }
    const cert = { id: 4, memberId: 1, kind: 'agonistico', expiresOn: '', kept: { expiresOn: '2027-02-30' } }
    const { rec, wrapper } = await page('/crm/iscritti/1', {
      crm_member_overview: () =>
        overview(1, { birthDate: null, kept: { birthDate: 'ieri' } }, { certificate: cert, unreadable: [unreadable], unreadableCertificates: [cert] }),
      crm_subscription_correct: () => ({}),
      crm_certificate_update: () => ({}),
    })
    // Never "no subscription" while the row is there.
    expect(wrapper.get('[data-testid="summary-current"]').text()).toContain('Annuale')
    expect(wrapper.get('[data-testid="summary-unreadable"]').text()).toBe('Date illeggibili')
    expect(wrapper.find('[data-testid="member-no-history"]').exists()).toBe(false)
    const card = wrapper.get('[data-testid="unreadable-subscription"]')
    expect(card.get('[data-testid="unreadable-days"]').text()).toBe('2026-13-01 – 31/01/2027')
    expect(wrapper.get('[data-testid="summary-certificate"]').text()).toBe('«2027-02-30» (non leggibile)')
    expect(wrapper.get('[data-testid="certificate-unreadable"]').text()).toContain('Agonistico, scade il «2027-02-30» (non leggibile)')
    expect(wrapper.find('[data-testid="certificate-line"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="member-personal"]').text()).toContain('«ieri» (non leggibile)')

    // Corrected: only the day typed is sent; the one left stays as stored.
    await card.get('[data-action="correct"]').trigger('click')
    await wrapper.get('[data-testid="unreadable-start"] input, [data-testid="unreadable-start"]').setValue('01/02/2026')
    await wrapper.get('[data-testid="unreadable-form"]').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_subscription_correct')).toEqual([{ id: 7, input: { startDate: '2026-02-01' }, today }])

    // The certificate's kind changed, its expiry left as stored: kept.
    await wrapper.get('[data-testid="certificate-correct"]').trigger('click')
    expect((wrapper.get('[data-testid="certificate-fix-expiry"]').element as HTMLInputElement).value).toBe('2027-02-30')
    expect(wrapper.get('[data-testid="certificate-fix-save"]').attributes('disabled')).toBeUndefined()
    await wrapper.get('[data-testid="certificate-fix-kind"]').setValue('non_agonistico')
    await wrapper.get('[data-testid="certificate-fix"]').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_certificate_update')).toEqual([{ id: 4, input: { kind: 'non_agonistico', expiresOn: '2027-02-30' }, keep: ['expiresOn'] }])
  })

  it('an unknown id toasts "Iscritto non trovato." and shows no body', async () => {
    const { wrapper } = await page('/crm/iscritti/404', { crm_member_overview: () => crmFailure('crm/member-not-found') })
    expect(toasts()).toEqual([['error', 'Iscritto non trovato.']])
    expect(wrapper.find('[data-testid="member-header"]').exists()).toBe(false)
  })

  it('moving to another member clears the first at once, drops its late answers and rebuilds the keyed parts', async () => {
    let releaseOld: () => void = () => {}
    let slow = false
    const { rec, router, wrapper } = await page('/crm/iscritti/1', {
      crm_member_overview: (a) => {
        if (Number(a.id) === 2) return crmFailure('crm/member-not-found')
        if (slow) return new Promise((resolve) => (releaseOld = () => resolve(overview(1, { lastName: 'Vecchio' }))))
        return overview(1)
      },
    })
    expect(wrapper.get('[data-testid="member-name"]').text()).toBe('Cognome1 Nome1')
    slow = true
    rec.handlers.crm_member_archive = () => member(1)
    await wrapper.get('[data-testid="member-archive"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_member_overview')).toHaveLength(2)
    await router.push('/crm/iscritti/2')
    await flushPromises()
    releaseOld()
    await flushPromises()
    expect(wrapper.find('[data-testid="member-header"]').exists()).toBe(false)
    expect(toasts().filter(([type]) => type === 'error').map(([, m]) => m)).toContain('Iscritto non trovato.')

    rec.handlers.crm_member_overview = (a) => overview(Number(a.id))
    await router.push('/crm/iscritti/3')
    await flushPromises()
    expect(wrapper.get('[data-testid="member-name"]').text()).toBe('Cognome3 Nome3')
    expect(rec.of('crm_member_checkin_get')).toEqual([{ memberId: 1 }, { memberId: 3 }])
    // The member's lessons, read by each page once: the archive's answer says what it cancelled.
    expect(rec.of('crm_member_bookings')).toEqual([
      { memberId: 1, today },
      { memberId: 3, today },
    ])
  })

  it('appointments and recent passes: a placeholder while their calls run, the error when they fail, "none" only after an empty answer', async () => {
    const held: (() => void)[] = []
    const hold = () => new Promise<unknown[]>((resolve) => held.push(() => resolve([])))
    const lists = (w: Awaited<ReturnType<typeof page>>['wrapper']) => ({
      appointments: w.get('[data-testid="member-appointments"]'),
      passes: w.get('[data-testid="member-checkin"]'),
    })
    const waiting = await page('/crm/iscritti/1', { crm_member_appointments: hold, crm_member_visits: hold })
    let l = lists(waiting.wrapper)
    for (const part of [l.appointments, l.passes]) {
      expect(part.find('[data-testid="loading"]').exists()).toBe(true)
      expect(part.text()).not.toMatch(/Nessun/)
    }
    for (const release of held) release()
    await flushPromises()
    l = lists(waiting.wrapper)
    expect(l.appointments.find('[data-testid="loading"]').exists()).toBe(false)
    expect(l.appointments.get('[data-testid="appointments-none"]').text()).toBe('Nessun appuntamento in programma.')
    expect(l.passes.find('[data-testid="loading"]').exists()).toBe(false)
    waiting.wrapper.unmount()

    const failing = await page('/crm/iscritti/1', {
      crm_member_appointments: () => crmFailure('db/locked', 'database occupato'),
      crm_member_visits: () => crmFailure('db/locked', 'database occupato'),
    })
    l = lists(failing.wrapper)
    expect(l.appointments.find('[data-testid="appointments-none"]').exists()).toBe(false)
    expect(l.appointments.find('[data-testid="appointments-error"]').exists()).toBe(true)
    expect(l.passes.find('[data-testid="checkin-passes-error"]').exists()).toBe(true)
    expect(l.passes.text()).not.toMatch(/Nessun passaggio/)
  })

  it('archiving says how many bookings it cancelled and who moved up, or that nobody did', async () => {
    const line = (n: number, name: string) => ({
      id: n, seriesId: 1, occurrenceDate: '2030-03-11', memberId: 10 + n, memberName: name, status: 'booked',
      attendedAt: null, date: '2030-03-11', startTime: '18:00', title: 'Yoga', roomName: null,
    })
    let answer: Record<string, unknown> = {}
    let archivedAt: string | null = null
    const { rec, wrapper } = await page('/crm/iscritti/1', {
      crm_member_overview: () => overview(1, { archivedAt }),
      crm_member_archive: () => {
        archivedAt = '2025-01-01T00:00:00Z'
        return { ...member(1, { archivedAt }), ...answer }
      },
      crm_member_restore: () => {
        archivedAt = null
        return member(1)
      },
    })
    // Archives, takes the toast, and restores for the next case.
    const archiveNow = async () => {
      await wrapper.get('[data-testid="member-archive"]').trigger('click')
      await flushPromises()
      const shown = toasts().at(-1)
      if (rec.of('crm_member_archive').length === 1) {
        // The classes section reads its lists again: the cancelled bookings leave it.
        expect(rec.of('crm_member_bookings')).toHaveLength(2)
      }
      await wrapper.get('[data-testid="member-restore"]').trigger('click')
      await flushPromises()
      return shown
    }
    // A seat in a lesson over its capacity (4/3, two waiting): one booking gone, nobody up.
    answer = { cancelledBookings: 1, promoted: [] }
    expect(await archiveNow()).toEqual(['success', "Iscritto archiviato: 1 prenotazione disdetta. Nessuno sale dalla lista d'attesa."])
    expect(rec.of('crm_member_archive')).toHaveLength(1)
    answer = { cancelledBookings: 2, promoted: [line(1, 'Bianchi Anna')] }
    expect(await archiveNow()).toEqual([
      'success',
      "Iscritto archiviato: 2 prenotazioni disdette. Sale dalla lista d'attesa: Bianchi Anna (Yoga, 11/03/2030 18:00).",
    ])
    // Beyond three names the rest are counted.
    answer = { cancelledBookings: 5, promoted: ['Bianchi Anna', 'Verdi Luca', 'Neri Sara', 'Gialli Ugo', 'Blu Ada'].map((n, i) => line(i, n)) }
    const [, many] = (await archiveNow()) ?? []
    expect(many).toMatch(/^Iscritto archiviato: 5 prenotazioni disdette\. Salgono dalle liste d'attesa: Bianchi Anna \(.*\), Verdi Luca \(.*\), Neri Sara \(.*\), \+2\.$/)
    answer = { cancelledBookings: 0, promoted: [] }
    expect(await archiveNow()).toEqual(['success', 'Iscritto archiviato.'])
  })

  it('an archived member: no sell button, "Archiviato", Ripristina, a grey rail', async () => {
    const { wrapper } = await page('/crm/iscritti/1', {
      crm_member_overview: () => overview(1, { archivedAt: '2025-01-01T00:00:00Z' }, { current: SUB, history: [SUB] }),
      crm_member_restore: () => member(1),
    })
    expect(wrapper.find('[data-testid="member-sell"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="member-archived"]').text()).toBe('Archiviato')
    expect(wrapper.get('[data-testid="member-restore"]').text()).toBe('Ripristina')
    expect(wrapper.find('[data-testid="member-archive"]').exists()).toBe(false)
    expect((wrapper.get('[data-testid="member-header"]').element as HTMLElement).style.getPropertyValue('--rail')).toBe('#64748b')
    await wrapper.get('[data-testid="member-restore"]').trigger('click')
    await flushPromises()
    expect(toasts().at(-1)).toEqual([
      'success',
      "Iscritto ripristinato. Le prenotazioni disdette all'archiviazione non vengono ripristinate.",
    ])
  })

  it('a linked athlete without a record reads "L\'atleta collegato non esiste più." and can still be unlinked', async () => {
    const { rec, wrapper } = await page('/crm/iscritti/1', {
      crm_member_overview: () => overview(1, { athleteKey: 'gone' }),
      crm_member_link_athlete: () => member(1),
    })
    expect(wrapper.get('[data-testid="athlete-link"]').text()).toBe("L'atleta collegato non esiste più.")
    await wrapper.get('[data-testid="athlete-unlink"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_member_link_athlete')).toEqual([{ id: 1, athleteKey: null }])
  })

  it('keeps the PIN hidden until the settings are read and gives the dialog the first sale and the fee', async () => {
    let releaseSettings: () => void = () => {}
    const { wrapper } = await page('/crm/iscritti/1', {
      crm_settings_get: () =>
        new Promise((resolve) => (releaseSettings = () => resolve({ enrollmentFeeCents: 3000, checkinPinEnabled: true }))),
    })
    expect(wrapper.find('[data-testid="member-header"]').exists()).toBe(false)
    releaseSettings()
    await flushPromises()
    expect(wrapper.get('[data-testid="checkin-pin"]').text()).toContain('123456')
    await wrapper.get('[data-testid="member-sell"]').trigger('click')
    expect((wrapper.get('[data-testid="sub-fee"]').element as HTMLInputElement).value).toBe('30,00')
  })

  it('a sale done closes the dialog, toasts "Fatto" and reloads; a subscription is deleted after naming its plan', async () => {
    const { rec, wrapper } = await page('/crm/iscritti/1', {
      crm_member_overview: () => overview(1, {}, { current: SUB, history: [SUB] }),
      crm_subscription_sell: () => ({ ...SUB, id: 51 }),
      crm_subscription_delete: () => crmFailure('db/locked'),
    })
    await wrapper.get('[data-testid="member-sell"]').trigger('click')
    expect(wrapper.find('[data-testid="sub-fee"]').exists()).toBe(false)
    await wrapper.get('[data-testid="sub-confirm"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_subscription_sell')[0].input).toEqual({ memberId: 1, planId: 2, startDate: today })
    expect(wrapper.find('[data-testid="subscription-dialog"]').exists()).toBe(false)
    expect(toasts()).toEqual([['success', 'Fatto']])
    expect(rec.of('crm_member_overview')).toHaveLength(2)

    const { state, accept } = useConfirm()
    await wrapper.get('[data-action="remove"]').trigger('click')
    expect(state.value?.message).toBe("L'abbonamento Mensile sparisce con le sue sospensioni. Non si può annullare.")
    accept()
    await flushPromises()
    expect(rec.of('crm_subscription_delete')).toEqual([{ id: 50 }])
    expect(toasts().at(-1)).toEqual(['error', 'Qualcosa è andato storto.'])
  })

  it('deletes the member after naming them; declining changes nothing', async () => {
    const { rec, router, wrapper } = await page('/crm/iscritti/1', { crm_member_delete: () => null })
    const { state, cancel, accept } = useConfirm()
    await wrapper.get('[data-testid="member-delete"]').trigger('click')
    expect(state.value).toMatchObject({ title: 'Eliminare definitivamente?', confirmLabel: 'Elimina', danger: true })
    expect(state.value?.message).toMatch(/^Cognome1 Nome1 sparisce con i suoi certificati/)
    cancel()
    await flushPromises()
    expect(rec.of('crm_member_delete')).toHaveLength(0)
    expect(router.currentRoute.value.path).toBe('/crm/iscritti/1')
    await wrapper.get('[data-testid="member-delete"]').trigger('click')
    accept()
    await flushPromises()
    expect(rec.of('crm_member_delete')).toEqual([{ id: 1, today }])
    expect(router.currentRoute.value.path).toBe('/crm/iscritti')
    expect(toasts()).toEqual([['success', 'Eliminato.']])
  })

  it('records a certificate only with a complete valid date; expired is red against today', async () => {
    const { rec, wrapper } = await page('/crm/iscritti/1', {
      crm_member_overview: () =>
        overview(1, {}, { certificate: { id: 8, memberId: 1, kind: 'agonistico', expiresOn: addDays(today, -1) } }),
      crm_certificate_add: () => ({ id: 9 }),
      crm_certificate_delete: () => null,
    })
    expect(wrapper.get('[data-testid="summary-certificate"]').attributes('data-expired')).toBe('true')
    expect(wrapper.get('[data-testid="certificate-line"]').classes()).toContain('text-rose-400')
    const add = () => wrapper.get('[data-testid="certificate-add"]')
    const expiry = wrapper.get('[data-testid="certificate-expiry"]')
    for (const typed of ['3112', '31/02/2030']) {
      await expiry.setValue(typed)
      expect(add().attributes(), typed).toHaveProperty('disabled')
    }
    await expiry.setValue('31/12/2030')
    expect(add().attributes()).not.toHaveProperty('disabled')
    await add().trigger('click')
    await flushPromises()
    expect(rec.of('crm_certificate_add')).toEqual([{ memberId: 1, input: { kind: 'non_agonistico', expiresOn: '2030-12-31' } }])
    expect((expiry.element as HTMLInputElement).value).toBe('')
    expect(toasts()).toEqual([['success', 'Certificato registrato']])

    const { state, accept } = useConfirm()
    await wrapper.get('[data-testid="certificate-delete"]').trigger('click')
    expect(state.value?.message).toBe("Il certificato sparisce; resta quello precedente, se c'è. Non si può annullare.")
    accept()
    await flushPromises()
    expect(rec.of('crm_certificate_delete')).toEqual([{ id: 8 }])
  })

  it('a booking is deleted after the confirmation and the classes list reloads', async () => {
    const line = { id: 70, seriesId: 1, occurrenceDate: today, memberId: 1, memberName: 'x', status: 'waiting', attendedAt: null, date: today, startTime: '18:00', title: 'Yoga', roomName: 'Sala A' }
    const { rec, wrapper } = await page('/crm/iscritti/1', {
      crm_member_bookings: () => ({ upcoming: [line], past: [] }),
      crm_booking_delete: () => null,
    })
    const row = wrapper.get('[data-testid="lesson-line"]')
    expect(row.text()).toContain('Yoga, Sala A')
    expect(row.text()).toContain("Lista d'attesa")
    const { state, accept } = useConfirm()
    await row.findAll('button')[1].trigger('click')
    expect(state.value?.message).toMatch(/^La prenotazione sparisce\./)
    accept()
    await flushPromises()
    expect(rec.of('crm_booking_delete')).toEqual([{ id: 70, today }])
    expect(rec.of('crm_member_bookings')).toHaveLength(2)
    expect(rec.of('crm_member_overview')).toHaveLength(1)
  })

  it('a booking whose day cannot be read is listed under its own heading with the stored day, apart from the past ones', async () => {
    const past = { id: 71, seriesId: 1, occurrenceDate: today, memberId: 1, memberName: 'x', status: 'booked', attendedAt: null, date: today, startTime: '18:00', title: 'Yoga', roomName: 'Sala A' }
    const unread = { ...past, id: 72, occurrenceDate: '2026-03-45', date: '2026-03-45', title: 'Pilates', kept: { occurrenceDate: '2026-03-45' } }
    const { wrapper } = await page('/crm/iscritti/1', { crm_member_bookings: () => ({ upcoming: [], past: [past], unreadable: [unread] }) })
    const headings = wrapper.findAll('h4').map((h) => h.text())
    expect(headings.slice(headings.indexOf('Passate'), headings.indexOf('Passate') + 2)).toEqual(['Passate', 'Date illeggibili'])
    expect(wrapper.get('[data-testid="lesson-unreadable"]').text()).toMatch(/^«2026-03-45» \(non leggibile\)\s*Pilates/)
  })

  it('creating at /crm/iscritti/nuovo replaces the route with the new member', async () => {
    const { rec, router, wrapper } = await page(
      '/crm/iscritti/nuovo',
      { crm_member_create: (a) => ({ ...member(12), ...(a.input as object) }) },
      ['/crm/iscritti'],
    )
    expect(rec.sent).toHaveLength(0)
    await wrapper.get('[name="firstName"]').setValue('Anna')
    await wrapper.get('[name="lastName"]').setValue('Rossi')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_member_create')[0].input).toMatchObject({ firstName: 'Anna', lastName: 'Rossi', notes: '' })
    expect(router.currentRoute.value.path).toBe('/crm/iscritti/12')
    expect(rec.of('crm_member_overview')).toEqual([{ id: 12, today }])
    expect(toasts()).toEqual([['success', 'Iscritto salvato']])
    router.back()
    await flushPromises()
    await vi.waitUntil(() => router.currentRoute.value.path !== '/crm/iscritti/12')
    expect(router.currentRoute.value.path).toBe('/crm/iscritti')
  })
})
