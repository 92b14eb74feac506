// The member screens against the real core (build/qv-ipc-bridge); skipped while the bridge is not
// built or does not answer `crm` yet.
import { flushPromises, mount } from '@vue/test-utils'
import { afterAll, beforeEach, describe, expect, it } from 'vitest'
import { i18n } from '@/i18n'
import { localToday } from '../api'
import CreateMemberPrompt from './CreateMemberPrompt.vue'
import SubscriptionDialog from './SubscriptionDialog.vue'
import { crm, startCore } from './testing/core'
import { italian } from './testing/record'
import type { Member, Plan } from './types'

const core = await startCore()
afterAll(() => core?.stop())

const global = { plugins: [i18n] }
const blank = { birthDate: null, taxCode: null, sex: null, email: null, phone: null, street: null, postalCode: null, city: null, province: null, notes: '' }

beforeEach(() => {
  italian()
  core?.install()
})

describe.skipIf(!core)('member screens on the core', () => {
  it('a prompt for an athlete another member links shows the refusal under the form and keeps the values', async () => {
    await crm(core!, 'crm_member_create', { input: { ...blank, firstName: 'Primo', lastName: 'Iscritto', athleteKey: 'v-linked' } })
    const wrapper = mount(CreateMemberPrompt, {
      global,
      props: { athleteKey: 'v-linked', displayName: 'Anna Rossi', skipQuestion: true },
    })
    await wrapper.get('[name="phone"]').setValue('333 1234567')
    await wrapper.get('form').trigger('submit')
    await waitFor(() => wrapper.find('[data-testid="prompt-error"]').exists())
    expect(wrapper.get('[data-testid="prompt-error"]').text()).toBe('Questo atleta è già collegato a un altro iscritto.')
    expect((wrapper.get('[name="firstName"]').element as HTMLInputElement).value).toBe('Anna')
    expect((wrapper.get('[name="phone"]').element as HTMLInputElement).value).toBe('333 1234567')
    expect(wrapper.emitted('created')).toBeUndefined()
  })

  it('an overlapping sale is refused inside the dialog', async () => {
    const member = await crm<Member>(core!, 'crm_member_create', { input: { ...blank, firstName: 'Bea', lastName: 'Verdi' } })
    const plan = await crm<Plan>(core!, 'crm_plan_create', {
      input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null },
    })
    await crm(core!, 'crm_subscription_sell', { input: { memberId: member.id, planId: plan.id, startDate: localToday() }, today: localToday() })
    const wrapper = mount(SubscriptionDialog, {
      global,
      props: { action: 'sell', memberId: member.id, plans: [plan], firstSale: false },
    })
    await wrapper.get('[data-testid="sub-confirm"]').trigger('click')
    await waitFor(() => wrapper.find('[data-testid="sub-error"]').exists())
    expect(wrapper.get('[data-testid="sub-error"]').text()).toBe("Le date si sovrappongono a un altro abbonamento dell'iscritto.")
    expect(wrapper.emitted('done')).toBeUndefined()
  })
})

/** Waits for a condition that a real round trip makes true. */
async function waitFor(check: () => boolean, ms = 5000): Promise<void> {
  const end = Date.now() + ms
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out')
    await new Promise((r) => setTimeout(r, 10))
    await flushPromises()
  }
}
