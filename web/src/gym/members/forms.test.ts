import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { i18n } from '@/i18n'
import { applyRegional, regionalDefaults } from '@/regional'
import { useToast } from '@/services/toast'
import { localToday } from '../api'
import { addDays } from '../format'
import MemberForm from './MemberForm.vue'
import CreateMemberPrompt from './CreateMemberPrompt.vue'
import SubscriptionCard from './SubscriptionCard.vue'
import SubscriptionDialog from './SubscriptionDialog.vue'
import { crmFailure, italian, recordCrm } from './testing/record'
import type { Plan, SubAction, SubscriptionView } from './types'

const global = { plugins: [i18n] }

beforeEach(() => {
  italian()
  useToast().toasts.value.splice(0)
})
afterEach(() => {
  document.body.innerHTML = ''
  globalThis.__QV_INVOKE__ = undefined
})

describe('MemberForm', () => {
  it('emits the trimmed payload; limits and required marks are the fields own', async () => {
    const wrapper = mount(MemberForm, { global, props: { initial: { firstName: 'x', phone: null } } })
    await wrapper.get('[name="firstName"]').setValue('  Anna ')
    await wrapper.get('[name="lastName"]').setValue('Rossi')
    // A date typed only partly is refused under the field, and Save waits; emptied, it is no date.
    await wrapper.get('[name="birthDate"]').setValue('12/03')
    await wrapper.get('form').trigger('submit')
    expect(wrapper.emitted('save')).toBeUndefined()
    expect(wrapper.get('[data-testid="date-problem"]').text()).toBe('Data incompleta: scrivi giorno, mese e anno come gg/mm/aaaa.')
    expect(wrapper.get('[data-testid="member-save"]').attributes()).toHaveProperty('disabled')
    await wrapper.get('[name="birthDate"]').setValue('')
    expect(wrapper.get('[data-testid="member-save"]').attributes()).not.toHaveProperty('disabled')
    await wrapper.get('form').trigger('submit')
    const payload = wrapper.emitted('save')![0][0] as unknown as Record<string, unknown>
    expect(payload).toMatchObject({ firstName: 'Anna', lastName: 'Rossi', notes: '', birthDate: null, phone: null })
    expect(Object.values(payload).filter((v) => v === null)).toHaveLength(9)
    expect(wrapper.get('[name="taxCode"]').attributes('maxlength')).toBe('16')
    expect(wrapper.get('[name="province"]').attributes('maxlength')).toBe('2')
    expect(wrapper.get('[name="postalCode"]').attributes('maxlength')).toBe('10')
    expect(wrapper.get('[name="email"]').attributes('type')).toBe('email')
    expect(wrapper.get('[name="firstName"]').attributes()).toHaveProperty('required')
    expect(wrapper.get('[name="notes"]').attributes('rows')).toBe('3')
    await wrapper.setProps({ busy: true, initial: { firstName: 'Changed' } })
    expect(wrapper.get('[data-testid="member-save"]').attributes()).toHaveProperty('disabled')
    expect((wrapper.get('[name="firstName"]').element as HTMLInputElement).value).toBe('  Anna ')
    await wrapper.get('[data-testid="member-cancel"]').trigger('click')
    expect(wrapper.emitted('cancel')).toHaveLength(1)
  })

  it('a stored e-mail the field refuses does not stop saving other changes; a typed one does', async () => {
    const wrapper = mount(MemberForm, {
      global,
      props: { initial: { firstName: 'Anna', lastName: 'Rossi', email: 'not-an-email' } },
      attachTo: document.body,
    })
    const wrong = () => wrapper.find('[data-testid="member-email-wrong"]')
    const save = async () => {
      await wrapper.get('[data-testid="member-save"]').trigger('click')
      return wrapper.emitted('save')?.length ?? 0
    }
    expect(wrong().text()).toBe("Questo indirizzo email non è valido: correggilo, oppure salva le altre modifiche lasciandolo com'è.")
    expect(wrapper.get('[name="email"]').attributes('aria-invalid')).toBe('true')
    await wrapper.get('[name="notes"]').setValue('certificato in arrivo')
    expect(await save()).toBe(1)
    expect(wrapper.emitted('save')![0][0]).toMatchObject({ email: 'not-an-email', notes: 'certificato in arrivo' })

    // Typed, the field's own check applies again; every other check applies either way.
    await wrapper.get('[name="email"]').setValue('still wrong')
    expect(wrong().text()).toBe('Questo indirizzo email non è valido.')
    expect(await save()).toBe(1)
    await wrapper.get('[name="email"]').setValue('not-an-email')
    await wrapper.get('[name="lastName"]').setValue('')
    expect(await save()).toBe(1)
    await wrapper.get('[name="lastName"]').setValue('Rossi')
    await wrapper.get('[name="email"]').setValue('anna.rossi@example.it')
    expect(wrong().exists()).toBe(false)
    expect(await save()).toBe(2)
    expect(wrapper.emitted('save')![1][0]).toMatchObject({ email: 'anna.rossi@example.it' })
    wrapper.unmount()
  })

  it('birth date and phone are judged as the import judges them; stored values left as they were are saved again', async () => {
    const wrapper = mount(MemberForm, {
      global,
      props: { initial: { firstName: 'Anna', lastName: 'Rossi', phone: '12', birthDate: '2990-01-01' } },
      attachTo: document.body,
    })
    const saves = async () => {
      await wrapper.get('[data-testid="member-save"]').trigger('click')
      return wrapper.emitted('save')?.length ?? 0
    }
    // As stored: nothing said, saved.
    expect(wrapper.find('[data-testid="member-phone-wrong"]').exists()).toBe(false)
    expect(wrapper.find('[data-testid="member-birth-wrong"]').exists()).toBe(false)
    expect(await saves()).toBe(1)

    const cases: [string, string, string | null][] = [
      ['phone', '333', 'Numero di telefono non valido: almeno 6 cifre, con solo spazi, +, -, ., / e parentesi.'],
      ['phone', '333 12a456', 'Numero di telefono non valido: almeno 6 cifre, con solo spazi, +, -, ., / e parentesi.'],
      ['phone', '+39 (02) 123-456', null],
      ['birthDate', '01/01/2999', 'La data di nascita è nel futuro.'],
      ['birthDate', '31/12/1899', 'La data di nascita è prima del 1900.'],
      ['birthDate', '01/01/1990', null],
    ]
    let saved = 1
    for (const [field, typed, message] of cases) {
      await wrapper.get(`[name="${field}"]`).setValue(typed)
      const shown = wrapper.find(field === 'phone' ? '[data-testid="member-phone-wrong"]' : '[data-testid="member-birth-wrong"]')
      expect(shown.exists() ? shown.text() : null, typed).toBe(message)
      // A birth date with a reason keeps Save off, as a date the field cannot read does.
      const off = 'disabled' in wrapper.get('[data-testid="member-save"]').attributes()
      expect(off, typed).toBe(field === 'birthDate' && message !== null)
      if (message === null) saved += 1
      expect(await saves(), typed).toBe(saved)
    }
    expect(wrapper.emitted('save')!.at(-1)![0]).toMatchObject({ phone: '+39 (02) 123-456', birthDate: '1990-01-01' })
    wrapper.unmount()
  })

  it('a birth date or a sex stored without a meaning shows as stored and is sent back to be kept, unless changed', async () => {
    const initial = {
      firstName: 'Bruno',
      lastName: 'Bianchi',
      birthDate: null,
      sex: null,
      notes: 'note',
      kept: { birthDate: '1980-02-30', sex: 'Q' },
    }
    const wrapper = mount(MemberForm, { global, props: { initial }, attachTo: document.body })
    const field = wrapper.get('[name="birthDate"]')
    expect((field.element as HTMLInputElement).value).toBe('1980-02-30')
    expect(wrapper.find('[data-testid="date-problem"]').exists()).toBe(false)
    expect(wrapper.find('[data-testid="member-birth-wrong"]').exists()).toBe(false)
    expect((wrapper.get('[name="sex"]').element as HTMLSelectElement).value).toBe('Q')
    expect(wrapper.get('[data-testid="member-sex-kept"]').text()).toBe('«Q» (non leggibile)')
    const save = wrapper.get('[data-testid="member-save"]')
    expect(save.attributes('disabled')).toBeUndefined()
    // Another field changed: both kept.
    await wrapper.get('[name="notes"]').setValue('altre note')
    await save.trigger('click')
    expect(wrapper.emitted('save')!.at(-1)![0]).toMatchObject({ notes: 'altre note', keep: ['birthDate', 'sex'] })
    // Edited, a field is no longer kept and is judged as any typed value.
    await wrapper.get('[name="sex"]').setValue('F')
    await field.setValue('28/02/1980')
    await save.trigger('click')
    const last = wrapper.emitted('save')!.at(-1)![0] as unknown as Record<string, unknown>
    expect(last).toMatchObject({ birthDate: '1980-02-28', sex: 'F' })
    expect(last.keep).toBeUndefined()
    wrapper.unmount()
  })

  it('a new member\'s form starts in the first name field; an edit leaves focus where it was', async () => {
    for (const focusFirst of [true, false]) {
      ;(document.activeElement as HTMLElement | null)?.blur()
      const wrapper = mount(MemberForm, { global, props: { focusFirst }, attachTo: document.body })
      expect(document.activeElement === wrapper.get('[name="firstName"]').element, String(focusFirst)).toBe(focusFirst)
      wrapper.unmount()
    }
  })
})

describe('CreateMemberPrompt', () => {
  it('asks first, fills the names from the display name and sends the athlete key', async () => {
    const rec = recordCrm({ crm_member_create: (a) => ({ id: 7, ...(a.input as object) }) })
    const wrapper = mount(CreateMemberPrompt, { global, props: { athleteKey: 'v-1', displayName: '  Anna Maria De Luca ' } })
    expect(wrapper.text()).toContain('Creare anche il profilo iscritto?')
    await wrapper.get('[data-testid="prompt-yes"]').trigger('click')
    expect((wrapper.get('[name="firstName"]').element as HTMLInputElement).value).toBe('Anna')
    expect((wrapper.get('[name="lastName"]').element as HTMLInputElement).value).toBe('Maria De Luca')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_member_create')[0].input).toMatchObject({ firstName: 'Anna', lastName: 'Maria De Luca', athleteKey: 'v-1' })
    expect(wrapper.emitted('created')![0][0]).toMatchObject({ id: 7 })
    expect(useToast().toasts.value.map((t) => t.message)).toEqual(['Iscritto creato e collegato'])
  })

  it('with skipQuestion opens on the form; a refusal stays under it with the values', async () => {
    recordCrm({ crm_member_create: () => crmFailure('crm/athlete-linked') })
    const wrapper = mount(CreateMemberPrompt, { global, props: { athleteKey: 'v-1', displayName: 'Anna', skipQuestion: true } })
    await wrapper.get('[name="lastName"]').setValue('Bianchi')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(wrapper.get('[data-testid="prompt-error"]').text()).toBe('Questo atleta è già collegato a un altro iscritto.')
    expect((wrapper.get('[name="lastName"]').element as HTMLInputElement).value).toBe('Bianchi')
    expect(wrapper.emitted('created')).toBeUndefined()
  })
})

const today = localToday()
const SUB: SubscriptionView = {
  id: 5,
  memberId: 1,
  planId: 2,
  planName: 'Mensile',
  priceCents: 4500,
  durationN: 1,
  durationUnit: 'month',
  startDate: '2025-01-01',
  endDate: '2025-01-31',
  effectiveEnd: '2025-02-05',
  status: 'active',
  renewalOf: null,
  renewedBy: null,
  followedBy: null,
  enrollmentFeeCents: 0,
  cancelledOn: null,
  cancelReason: null,
  refundCents: 0,
  suspensions: [{ id: 1, fromDate: '2025-01-10', toDate: '2025-01-15', reason: 'viaggio' }],
  createdAt: '2025-01-01T10:00:00Z',
  entries: null,
}
const PLANS = [
  { id: 1, name: 'Vecchio', priceCents: 1, durationN: 1, durationUnit: 'month', rules: {}, active: false },
  { id: 2, name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', rules: {}, active: true },
  { id: 3, name: 'Carnet', priceCents: 8000, durationN: 3, durationUnit: 'month', rules: { entries: 10 }, active: true },
] as Plan[]

describe('SubscriptionCard', () => {
  it('shows the moved end, a refund of 0 and the suspension, and emits its actions in order', async () => {
    const wrapper = mount(SubscriptionCard, { global, props: { sub: SUB } })
    expect(wrapper.text()).toContain('01/01/2025 – 05/02/2025')
    expect(wrapper.get('[data-testid="sub-base-end"]').text()).toContain('31/01/2025')
    expect(wrapper.get('[data-testid="sub-refund"]').text()).toContain('0,00')
    expect(wrapper.find('[data-testid="sub-fee"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="sub-suspension"]').text()).toBe('Sospensione 10/01/2025 – 15/01/2025, viaggio')
    const buttons = wrapper.findAll('button')
    expect(buttons.map((b) => b.text())).toEqual(['Rinnova', 'Sospendi', 'Disdici', 'Elimina'])
    await buttons[1].trigger('click')
    await buttons[3].trigger('click')
    expect(wrapper.emitted('action')).toEqual([['suspend']])
    expect(wrapper.emitted('remove')).toHaveLength(1)
  })
})

function dialog(props: Record<string, unknown> & { action: SubAction }) {
  return mount(SubscriptionDialog, { global, props: { memberId: 1, plans: PLANS, ...props } })
}

describe('SubscriptionDialog', () => {
  it('first sale: the first active plan, today, the default fee; "12,50" sends 1250, blank 0, "abc" and "-5" wait', async () => {
    const rec = recordCrm({ crm_subscription_sell: () => ({ id: 9 }) })
    const wrapper = dialog({ action: 'sell', firstSale: true, defaultFeeCents: 2500 })
    expect((wrapper.get('[data-testid="sub-plan"]').element as HTMLSelectElement).value).toBe('2')
    expect(wrapper.findAll('[data-testid="sub-plan"] option').map((o) => o.text())).toEqual(['Mensile', 'Carnet'])
    const fee = wrapper.get('[data-testid="sub-fee"]')
    expect((fee.element as HTMLInputElement).value).toBe('25,00')
    expect(wrapper.get('[data-testid="sub-new-end"]').text()).toMatch(/^Nuova scadenza: \d{2}\/\d{2}\/\d{4}$/)

    for (const [typed, cents] of [['12,50', 1250], ['', 0]] as const) {
      await fee.setValue(typed)
      await wrapper.get('[data-testid="sub-confirm"]').trigger('click')
      await flushPromises()
      expect(rec.of('crm_subscription_sell').at(-1)).toEqual({
        input: { memberId: 1, planId: 2, startDate: today, enrollmentFeeCents: cents },
        today,
      })
    }
    // An amount that cannot be sent says why beside the field, and Confirm waits.
    for (const [typed, why] of [
      ['abc', "La quota d'iscrizione non è un importo valido: scrivi ad esempio 45,00."],
      ['-5', "La quota d'iscrizione non può essere negativa."],
      ['12,345', "La quota d'iscrizione può avere al massimo 2 decimali, ad esempio 45,00."],
    ] as const) {
      await fee.setValue(typed)
      expect(wrapper.get('[data-testid="sub-fee-problem"]').text()).toBe(why)
      expect(wrapper.get('[data-testid="sub-confirm"]').attributes()).toHaveProperty('disabled')
    }
    expect(rec.of('crm_subscription_sell')).toHaveLength(2)
    expect(wrapper.emitted('done')).toHaveLength(2)
  })

  it('every amount field names the chosen currency: the fee of a first sale and the refund', async () => {
    applyRegional({ ...regionalDefaults('it'), currencySymbol: 'CHF' })
    const label = (w: ReturnType<typeof dialog>, id: string) => w.get(`[data-testid="${id}"]`).element.closest('label')!.textContent!.trim()
    expect(label(dialog({ action: 'sell', firstSale: true }), 'sub-fee')).toBe("Quota d'iscrizione (CHF)")
    expect(label(dialog({ action: 'cancel', subscription: SUB }), 'sub-refund')).toBe('Rimborso in CHF (facoltativo)')
  })

  it('second sale: no fee field and no fee key; the entries note of an entry pass', async () => {
    const rec = recordCrm({ crm_subscription_sell: () => ({ id: 9 }) })
    const wrapper = dialog({ action: 'sell', firstSale: false })
    expect(wrapper.find('[data-testid="sub-fee"]').exists()).toBe(false)
    await wrapper.get('[data-testid="sub-plan"]').setValue('3')
    expect(wrapper.get('[data-testid="sub-plan-entries"]').text()).toBe('10 ingressi')
    await wrapper.get('[data-testid="sub-confirm"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_subscription_sell')[0].input).toEqual({ memberId: 1, planId: 3, startDate: today })
  })

  it('a renewal whose plan is gone selects none, shows the note and cannot be confirmed until one is chosen', async () => {
    const rec = recordCrm({ crm_subscription_renew: () => ({ id: 10 }) })
    const wrapper = dialog({ action: 'renew', subscription: { ...SUB, planId: 99 } })
    expect(wrapper.get('[data-testid="sub-plan-gone"]').text()).toBe('Il piano di questo abbonamento non esiste più: scegline uno.')
    expect(wrapper.get('[data-testid="sub-confirm"]').attributes()).toHaveProperty('disabled')
    expect(wrapper.find('[data-testid="sub-new-end"]').exists()).toBe(false)
    await wrapper.get('[data-testid="sub-plan"]').setValue('2')
    expect(wrapper.get('[data-testid="sub-new-end"]').text()).toBe('Nuova scadenza: 05/03/2025')
    await wrapper.get('[data-testid="sub-mode-fromToday"]').setValue(true)
    await wrapper.get('[data-testid="sub-confirm"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_subscription_renew')).toEqual([{ id: 5, mode: 'fromToday', planId: 2, today }])
  })

  it('cancel: refund blank null, "0" 0, unreadable or negative waits; a future one defaults to its start', async () => {
    const rec = recordCrm({ crm_subscription_cancel: () => ({ id: 5 }) })
    const start = addDays(today, 5)
    const wrapper = dialog({ action: 'cancel', subscription: { ...SUB, status: 'future', startDate: start } })
    const refund = wrapper.get('[data-testid="sub-refund"]')
    for (const [typed, cents] of [['', null], ['0', 0]] as const) {
      await refund.setValue(typed)
      await wrapper.get('[data-testid="sub-confirm"]').trigger('click')
      await flushPromises()
      expect(rec.of('crm_subscription_cancel').at(-1)).toEqual({ id: 5, cancelledOn: start, reason: '', refundCents: cents, today })
    }
    for (const [typed, why] of [
      ['dieci', 'Il rimborso non è un importo valido: scrivi ad esempio 45,00.'],
      ['\u201310', 'Il rimborso non può essere negativo.'],
      ['0,001', 'Il rimborso può avere al massimo 2 decimali, ad esempio 45,00.'],
    ] as const) {
      await refund.setValue(typed)
      expect(wrapper.get('[data-testid="sub-refund-problem"]').text()).toBe(why)
      expect(refund.attributes('aria-invalid')).toBe('true')
      expect(wrapper.get('[data-testid="sub-confirm"]').attributes()).toHaveProperty('disabled')
    }
    expect(rec.of('crm_subscription_cancel')).toHaveLength(2)
  })

  it('cancel: a refund above the price plus the enrolment fee is refused beside the field', async () => {
    const rec = recordCrm({ crm_subscription_cancel: () => ({ id: 5 }) })
    const wrapper = dialog({ action: 'cancel', subscription: { ...SUB, priceCents: 12000, enrollmentFeeCents: 1500 } })
    const refund = wrapper.get('[data-testid="sub-refund"]')
    const confirm = wrapper.get('[data-testid="sub-confirm"]')
    for (const typed of ['135,01', '500']) {
      await refund.setValue(typed)
      expect(wrapper.get('[data-testid="sub-refund-too-high"]').text()).toBe(
        'Il rimborso non può superare quanto pagato per questo abbonamento: al massimo 135,00 €.',
      )
      expect(refund.attributes('aria-invalid')).toBe('true')
      expect(confirm.attributes()).toHaveProperty('disabled')
    }
    await refund.setValue('135,00')
    expect(wrapper.find('[data-testid="sub-refund-too-high"]').exists()).toBe(false)
    await confirm.trigger('click')
    await flushPromises()
    expect(rec.of('crm_subscription_cancel')).toEqual([{ id: 5, cancelledOn: today, reason: '', refundCents: 13500, today }])
  })

  it('a refusal stays inside the dialog with the values; busy disables confirm; the backdrop closes', async () => {
    let answer: (v: unknown) => void = () => {}
    const rec = recordCrm({
      crm_subscription_suspend: () => new Promise((resolve) => (answer = resolve)),
      crm_subscription_resume: () => crmFailure('crm/suspension-overlap'),
    })
    const suspend = dialog({ action: 'suspend', subscription: SUB })
    await suspend.get('[data-testid="sub-reason"]').setValue('ferie')
    await suspend.get('[data-testid="sub-confirm"]').trigger('click')
    expect(suspend.get('[data-testid="sub-confirm"]').attributes()).toHaveProperty('disabled')
    answer({ id: 5 })
    await flushPromises()
    expect(rec.of('crm_subscription_suspend')).toEqual([{ id: 5, fromDate: today, reason: 'ferie', today }])

    const resume = dialog({
      action: 'resume',
      subscription: { ...SUB, suspensions: [{ id: 2, fromDate: today, toDate: null, reason: '' }] },
    })
    await resume.get('[data-testid="sub-confirm"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_subscription_resume')).toEqual([{ id: 5, toDate: today, today }])
    expect(resume.get('[data-testid="sub-error"]').text()).toBe('Si sovrappone a un\'altra sospensione.')
    expect(resume.emitted('done')).toBeUndefined()
    expect(useToast().toasts.value).toHaveLength(0)
    await resume.get('[data-testid="subscription-dialog-backdrop"]').trigger('click')
    expect(resume.emitted('close')).toHaveLength(1)
  })

  it.each([
    ['sell', 'sub-start'],
    ['suspend', 'sub-from'],
    ['resume', 'sub-to'],
    ['cancel', 'sub-cancelled-on'],
  ] as const)('%s: its date emptied says so under the field and Confirm waits; typed again, it is sent', async (action, field) => {
    const rec = recordCrm({
      crm_subscription_sell: () => ({ id: 9 }),
      crm_subscription_suspend: () => ({ id: 5 }),
      crm_subscription_resume: () => ({ id: 5 }),
      crm_subscription_cancel: () => ({ id: 5 }),
    })
    const subscription = { ...SUB, suspensions: action === 'resume' ? [{ id: 2, fromDate: today, toDate: null, reason: '' }] : [] }
    const wrapper = dialog({ action, subscription: action === 'sell' ? null : subscription })
    const confirm = () => wrapper.get('[data-testid="sub-confirm"]')
    expect(confirm().attributes()).not.toHaveProperty('disabled')
    await wrapper.get(`[data-testid="${field}"]`).setValue('')
    expect(wrapper.get('[data-testid="date-problem"]').text()).toBe('Manca la data: scrivila come gg/mm/aaaa.')
    expect(confirm().attributes()).toHaveProperty('disabled')
    await confirm().trigger('click')
    await wrapper.get(`[data-testid="${field}"]`).setValue(today.split('-').reverse().join('/'))
    expect(wrapper.find('[data-testid="date-problem"]').exists()).toBe(false)
    await confirm().trigger('click')
    await flushPromises()
    expect(rec.sent.map((c) => c.cmd)).toEqual([`crm_subscription_${action}`])
  })

  it.each(['sell', 'renew', 'suspend', 'resume', 'cancel'] as const)(
    '%s: neither Chiudi, the backdrop nor Escape closes while the call runs; its answer is emitted',
    async (action) => {
      let answer: (v: unknown) => void = () => {}
      const pending = () => new Promise((resolve) => (answer = resolve))
      recordCrm({
        crm_subscription_sell: pending,
        crm_subscription_renew: pending,
        crm_subscription_suspend: pending,
        crm_subscription_resume: pending,
        crm_subscription_cancel: pending,
      })
      const subscription = { ...SUB, suspensions: [{ id: 2, fromDate: today, toDate: null, reason: '' }] }
      const wrapper = dialog({ action, subscription: action === 'sell' ? null : subscription })
      await wrapper.get('[data-testid="sub-confirm"]').trigger('click')
      expect(wrapper.get('[data-testid="sub-close"]').attributes()).toHaveProperty('disabled')
      await wrapper.get('[data-testid="sub-close"]').trigger('click')
      await wrapper.get('[data-testid="subscription-dialog-backdrop"]').trigger('click')
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
      expect(wrapper.emitted('close')).toBeUndefined()
      answer({ id: 9 })
      await flushPromises()
      expect(wrapper.emitted('done')).toEqual([[{ id: 9 }]])
      expect(wrapper.get('[data-testid="sub-close"]').attributes()).not.toHaveProperty('disabled')
      await wrapper.get('[data-testid="sub-close"]').trigger('click')
      expect(wrapper.emitted('close')).toHaveLength(1)
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
      expect(wrapper.emitted('close')).toHaveLength(2)
      wrapper.unmount()
    },
  )
})
