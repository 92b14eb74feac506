import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { localToday } from '@/gym/api'
import { useConfirm } from '@/services/confirm'
import { useToast } from '@/services/toast'
import { crmFailure, italian, mountAt, recordCrm, testRouter, type Handler } from '@/gym/members/testing/record'
import PlansView from './PlansView.vue'

const today = localToday()
const SETTINGS = {
  enrollmentFeeCents: 1500,
  checkinPinEnabled: false,
  checkinTabletEnabled: true,
  checkinAttendanceEnabled: false,
  checkinPort: 9000,
}
const PLANS = [
  { id: 1, name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', rules: {}, active: true },
  { id: 2, name: 'Carnet', priceCents: 8000, durationN: 90, durationUnit: 'day', rules: { entries: 10, x: 1 }, active: true },
  { id: 3, name: 'Vecchio', priceCents: 100, durationN: 1, durationUnit: 'month', rules: { entries: 0 }, active: false },
]

/** The core's own refusal of a price that could not be read (it arrives as null). */
const refuseUnreadable: Handler = (a) =>
  (a.input as { priceCents: unknown }).priceCents === null ? crmFailure('crm/invalid-input') : { id: 9 }

async function open(over: Record<string, Handler> = {}) {
  const rec = recordCrm({
    crm_plan_list: () => PLANS,
    crm_plan_get: (a) => PLANS.find((p) => p.id === a.id) ?? crmFailure('crm/plan-not-found'),
    crm_settings_get: () => SETTINGS,
    crm_plan_create: refuseUnreadable,
    crm_plan_update: refuseUnreadable,
    crm_plan_delete: () => null,
    crm_settings_set: (a) => a.settings,
    ...over,
  })
  const router = testRouter(PlansView, [{ path: '/crm/piani', name: 'crm-plans' }])
  const wrapper = await mountAt(router, '/crm/piani')
  return { rec, wrapper }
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

describe('PlansView', () => {
  it('opens the editor on the plan as stored: a name kept longer than the form takes is shown whole, said so, and not saved', async () => {
    const long = 'Abbonamento '.repeat(400).trim()
    const stored = { ...PLANS[0], name: long }
    const listed = [{ ...PLANS[0], name: [...long].slice(0, 200).join('') }, ...PLANS.slice(1)]
    const { rec, wrapper } = await open({ crm_plan_list: () => listed, crm_plan_get: (a) => (a.id === 1 ? stored : PLANS[1]) })
    await wrapper.findAll('[data-testid="plan-row"]')[0].trigger('click')
    await flushPromises()
    expect(rec.of('crm_plan_get')).toEqual([{ id: 1 }])
    expect((wrapper.get('[data-testid="plan-name"]').element as HTMLInputElement).value).toBe(long)
    expect(wrapper.get('[data-testid="text-too-long"]').text()).toBe(
      `Testo troppo lungo: ${[...long].length.toLocaleString('it')} caratteri, al massimo 200. Accorcialo per salvare.`,
    )
    await wrapper.get('[data-testid="plan-price"]').setValue('50,00')
    expect(wrapper.get('[data-testid="plan-save"]').attributes()).toHaveProperty('disabled')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_plan_update')).toEqual([])
    // Shortened, it is saved with the text typed.
    await wrapper.get('[data-testid="plan-name"]').setValue('Abbonamento')
    expect(wrapper.find('[data-testid="text-too-long"]').exists()).toBe(false)
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_plan_update')).toEqual([
      { id: 1, input: { name: 'Abbonamento', priceCents: 5000, durationN: 1, durationUnit: 'month', active: true, entries: null } },
    ])
  })

  it('a price, a length and a unit stored without a meaning show as stored, hold no save, and are kept unless edited', async () => {
    const stored = { ...PLANS[0], priceCents: 0, durationN: 0, kept: { priceCents: 'gratis', durationN: 'un mese', durationUnit: 'week' } }
    const { rec, wrapper } = await open({ crm_plan_get: (a) => (a.id === 1 ? stored : PLANS[1]), crm_plan_update: () => ({ id: 1 }) })
    await wrapper.findAll('[data-testid="plan-row"]')[0].trigger('click')
    await flushPromises()
    const value = (id: string) => (wrapper.get(`[data-testid="${id}"]`).element as HTMLInputElement).value
    expect(value('plan-price')).toBe('gratis')
    expect(value('plan-duration')).toBe('un mese')
    expect(value('plan-unit')).toBe('week')
    expect(wrapper.find('[data-testid="amount-problem"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="plan-save"]').attributes('disabled')).toBeUndefined()
    await wrapper.get('[data-testid="plan-name"]').setValue('Mensile nuovo')
    await wrapper.get('[data-testid="plan-editor"]').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_plan_update').at(-1)).toMatchObject({
      id: 1,
      input: { name: 'Mensile nuovo', priceCents: 0, durationN: 1, durationUnit: 'week' },
      keep: ['priceCents', 'durationN', 'durationUnit'],
    })
    // The length typed: judged as typed, no longer kept.
    await wrapper.findAll('[data-testid="plan-row"]')[0].trigger('click')
    await flushPromises()
    await wrapper.get('[data-testid="plan-duration"]').setValue('3')
    await wrapper.get('[data-testid="plan-unit"]').setValue('month')
    await wrapper.get('[data-testid="plan-editor"]').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_plan_update').at(-1)).toMatchObject({ input: { durationN: 3, durationUnit: 'month' }, keep: ['priceCents'] })
  })

  it('the list names a length or unit stored without a meaning as stored, the other part in the screen\'s words', async () => {
    const { wrapper } = await open({
      crm_plan_list: () => [
        { ...PLANS[0], durationN: 0, kept: { durationN: 'un mese' } },
        { ...PLANS[1], kept: { durationUnit: 'week' } },
      ],
    })
    expect(wrapper.findAll('[data-testid="plan-duration-text"]').map((d) => d.text())).toEqual(['«un mese» (non leggibile) mesi', '90 «week» (non leggibile)'])
  })

  it('a plan that cannot be read opens nothing and says why; a slower read of an earlier row does not replace the later one', async () => {
    let release: (v: unknown) => void = () => {}
    const { wrapper } = await open({
      crm_plan_get: (a) => (a.id === 3 ? crmFailure('crm/plan-not-found') : a.id === 1 ? new Promise((r) => (release = r)) : PLANS[1]),
    })
    await wrapper.findAll('[data-testid="plan-row"]')[2].trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-testid="plan-editor"]').exists()).toBe(false)
    expect(toasts()).toEqual([['error', 'Piano non trovato.']])
    await wrapper.findAll('[data-testid="plan-row"]')[0].trigger('click')
    await wrapper.findAll('[data-testid="plan-row"]')[1].trigger('click')
    await flushPromises()
    release(PLANS[0])
    await flushPromises()
    expect((wrapper.get('[data-testid="plan-name"]').element as HTMLInputElement).value).toBe('Carnet')
  })

  it('lists the plans with their entry counts and the stored fee', async () => {
    const { rec, wrapper } = await open()
    expect(rec.sent.map((s) => s.cmd)).toEqual(['crm_plan_list', 'crm_settings_get'])
    const rows = wrapper.findAll('[data-testid="plan-row"]')
    expect(rows).toHaveLength(3)
    expect(rows[1].get('[data-testid="plan-entries-count"]').text()).toBe('10 ingressi')
    expect(rows[1].text()).toContain('90 giorni')
    expect(rows[0].text()).toContain('1 mese')
    expect(rows[2].find('[data-testid="plan-entries-count"]').exists()).toBe(false)
    expect(rows[2].get('.line-through').text()).toBe('Vecchio')
    expect((wrapper.get('[data-testid="fee-input"]').element as HTMLInputElement).value).toBe('15,00')
    expect(wrapper.find('[data-testid="plans-empty"]').exists()).toBe(false)
  })

  it('saves the fee with the other settings exactly as read', async () => {
    const { rec, wrapper } = await open()
    await wrapper.get('[data-testid="fee-input"]').setValue('25,00')
    await wrapper.get('[data-testid="fee-save"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_settings_set')).toEqual([{ settings: { ...SETTINGS, enrollmentFeeCents: 2500 }, today }])
    expect(toasts()).toEqual([['success', 'Salvato']])
    expect((wrapper.get('[data-testid="fee-input"]').element as HTMLInputElement).value).toBe('25,00')
  })

  it('without settings read the fee is never sent alone', async () => {
    const { rec, wrapper } = await open({ crm_settings_get: () => crmFailure('db/io') })
    expect(toasts()).toEqual([['error', 'Qualcosa è andato storto.']])
    expect(wrapper.findAll('[data-testid="plan-row"]')).toHaveLength(0)
    expect(wrapper.get('[data-testid="fee-save"]').attributes()).toHaveProperty('disabled')
    // Nothing can be typed that a later reading would replace.
    expect(wrapper.get('[data-testid="fee-input"]').attributes()).toHaveProperty('disabled')
    await wrapper.get('[data-testid="fee-save"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_settings_set')).toHaveLength(0)
  })

  it('a new plan with the defaults is 1 month, on sale, without entries', async () => {
    const { rec, wrapper } = await open({ crm_plan_list: () => [] })
    expect(wrapper.find('[data-testid="plans-empty"]').exists()).toBe(true)
    await wrapper.get('[data-testid="plans-new"]').trigger('click')
    expect(wrapper.find('[data-testid="plans-empty"]').exists()).toBe(false)
    expect(wrapper.find('[data-testid="plans-new"]').exists()).toBe(false)
    await wrapper.get('[data-testid="plan-name"]').setValue('Base')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_plan_create')).toEqual([
      { input: { name: 'Base', priceCents: 0, durationN: 1, durationUnit: 'month', active: true, entries: null } },
    ])
    expect(wrapper.find('[data-testid="plan-editor"]').exists()).toBe(false)
    expect(rec.of('crm_plan_list')).toHaveLength(2)
  })

  it('an entry count outside 1 to 999 or not whole is refused before sending; the field has those limits', async () => {
    const { rec, wrapper } = await open()
    await wrapper.get('[data-testid="plans-new"]').trigger('click')
    await wrapper.get('[data-testid="plan-kind-entries"]').trigger('click')
    const entries = wrapper.get('[data-testid="plan-entries"]')
    expect((entries.element as HTMLInputElement).value).toBe('10')
    expect(entries.attributes()).toMatchObject({ min: '1', max: '999', step: '1' })
    expect(wrapper.text()).toContain('Validità')
    await wrapper.get('[data-testid="plan-name"]').setValue('Carnet')
    for (const n of ['0', '1000', '2.5']) {
      await entries.setValue(n)
      await wrapper.get('form').trigger('submit')
      await flushPromises()
    }
    expect(rec.of('crm_plan_create')).toHaveLength(0)
    expect(toasts()).toEqual(Array(3).fill(['error', 'Alcuni dati non sono validi.']))
    expect(wrapper.find('[data-testid="plan-editor"]').exists()).toBe(true)
  })

  it('a price or fee that cannot be sent says why under its field and its save waits; nothing is sent', async () => {
    const { rec, wrapper } = await open()
    await wrapper.get('[data-testid="plans-new"]').trigger('click')
    await wrapper.get('[data-testid="plan-name"]').setValue('Base')
    const cases = [
      ['abc', 'non è un importo valido: scrivi ad esempio 45,00.'],
      ['\u22125', 'non può essere negativ'],
      ['--5', 'non può essere negativ'],
      ['', '(anche 0).'],
    ] as const
    for (const [typed, why] of cases) {
      await wrapper.get('[data-testid="plan-price"]').setValue(typed)
      await wrapper.get('[data-testid="fee-input"]').setValue(typed)
      expect(wrapper.get('[data-testid="plan-price-problem"]').text()).toContain(why)
      expect(wrapper.get('[data-testid="plan-price-problem"]').text()).toMatch(/prezzo/)
      expect(wrapper.get('[data-testid="fee-input-problem"]').text()).toContain(why)
      expect(wrapper.get('[data-testid="fee-input-problem"]').text()).toMatch(/quota d'iscrizione/)
      expect(wrapper.get('[data-testid="plan-price"]').attributes('aria-invalid')).toBe('true')
      expect(wrapper.get('[data-testid="plan-save"]').attributes()).toHaveProperty('disabled')
      expect(wrapper.get('[data-testid="fee-save"]').attributes()).toHaveProperty('disabled')
      await wrapper.get('form').trigger('submit')
      await flushPromises()
    }
    expect(rec.of('crm_plan_create')).toEqual([])
    expect(rec.of('crm_settings_set')).toEqual([])
    await wrapper.get('[data-testid="plan-price"]').setValue('45')
    expect(wrapper.find('[data-testid="plan-price-problem"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="plan-save"]').attributes()).not.toHaveProperty('disabled')
  })

  it('editing an entry pass and making it time-based sends entries null; another row replaces the editor', async () => {
    const { rec, wrapper } = await open()
    await wrapper.findAll('[data-testid="plan-row"]')[1].trigger('click')
    await flushPromises()
    expect((wrapper.get('[data-testid="plan-price"]').element as HTMLInputElement).value).toBe('80,00')
    await wrapper.findAll('[data-testid="plan-row"]')[0].trigger('click')
    await flushPromises()
    expect((wrapper.get('[data-testid="plan-name"]').element as HTMLInputElement).value).toBe('Mensile')
    await wrapper.findAll('[data-testid="plan-row"]')[1].trigger('click')
    await flushPromises()
    expect(wrapper.get('[data-testid="plan-kind-entries"]').attributes('aria-pressed')).toBe('true')
    await wrapper.get('[data-testid="plan-kind-duration"]').trigger('click')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_plan_update')).toEqual([
      { id: 2, input: { name: 'Carnet', priceCents: 8000, durationN: 90, durationUnit: 'day', active: true, entries: null } },
    ])
  })

  it('deletes a plan after the confirmation; declining changes nothing', async () => {
    const { rec, wrapper } = await open()
    await wrapper.findAll('[data-testid="plan-row"]')[0].trigger('click')
    await flushPromises()
    const { state, cancel, accept } = useConfirm()
    await wrapper.get('[data-testid="plan-delete"]').trigger('click')
    expect(state.value?.message).toBe(
      'Il piano Mensile sparisce. Gli abbonamenti già venduti restano, con nome, prezzo e durata. Non si può annullare.',
    )
    cancel()
    await flushPromises()
    expect(rec.of('crm_plan_delete')).toHaveLength(0)
    expect(wrapper.find('[data-testid="plan-editor"]').exists()).toBe(true)
    await wrapper.get('[data-testid="plan-delete"]').trigger('click')
    accept()
    await flushPromises()
    expect(rec.of('crm_plan_delete')).toEqual([{ id: 1 }])
    expect(toasts()).toEqual([['success', 'Eliminato.']])
    expect(wrapper.find('[data-testid="plan-editor"]').exists()).toBe(false)
  })
})
