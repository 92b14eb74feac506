import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { i18n } from '@/i18n'
import { italian, recordCrm } from '@/gym/members/testing/record'
import AthleteMemberLink from './AthleteMemberLink.vue'

const member = (id: number, lastName: string, taxCode: string | null = null) => ({
  id,
  firstName: 'Anna',
  lastName,
  taxCode,
  athleteKey: null,
  notes: 'n'.repeat(10_000),
})

function mountLink() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  return mount(AthleteMemberLink, { props: { athleteKey: 'v1' }, global: { plugins: [i18n, router] } })
}

beforeEach(italian)
afterEach(() => {
  globalThis.__QV_INVOKE__ = undefined
})

describe('AthleteMemberLink', () => {
  it('asks the core for the twenty candidates no athlete is linked to, and links the one picked', async () => {
    const rec = recordCrm({
      crm_member_find_by_athlete: () => null,
      crm_member_search: (args) => (args.text === 'ros' ? [{ member: member(2, 'Rossi', 'RSSNNA80A41H501X') }] : [{ member: member(1, 'Bianchi') }]),
      crm_member_link_athlete: (args) => ({ ...member(args.id as number, 'Rossi'), athleteKey: args.athleteKey }),
    })
    const w = mountLink()
    await flushPromises()
    await w.get('[data-testid="member-link-existing"]').trigger('click')
    await flushPromises()
    expect(w.findAll('[data-testid="member-candidate"]').map((b) => b.text())).toEqual(['Bianchi Anna'])
    await w.get('[data-testid="member-search"]').setValue('ros')
    await flushPromises()
    expect(rec.of('crm_member_search')).toEqual([
      expect.objectContaining({ text: '', includeArchived: false, unlinked: true, limit: 20 }),
      expect.objectContaining({ text: 'ros', includeArchived: false, unlinked: true, limit: 20 }),
    ])
    const candidates = w.findAll('[data-testid="member-candidate"]')
    expect(candidates.map((b) => b.text())).toEqual(['Rossi Anna · RSSNNA80A41H501X'])
    await candidates[0].trigger('click')
    await flushPromises()
    expect(rec.of('crm_member_link_athlete')).toEqual([{ id: 2, athleteKey: 'v1' }])
    expect(w.get('[data-testid="athlete-member-link"]').attributes('data-mode')).toBe('linked')
  })
})
