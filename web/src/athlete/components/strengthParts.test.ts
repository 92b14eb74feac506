import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { i18n } from '@/i18n'
import { useToast } from '@/services/toast'
import { crmFailure, recordCrm } from '@/gym/members/testing/record'
import EChart from '@/components/EChart.vue'
import { formatDuration } from '../format'
import { compareStrengthSessions, signedDuration } from '../models/strengthCompare'
import AthleteMemberLink from './AthleteMemberLink.vue'
import MuscleDonut from './MuscleDonut.vue'
import MuscleTonnageChart from './MuscleTonnageChart.vue'

/** A strength entry whose work steps are (exercise, seconds) pairs. */
const session = (id: string, steps: [string, number][], extra: Record<string, unknown> = {}) => ({
  kind: 'strength',
  id,
  startedAt: '2025-03-01T08:00:00.000Z',
  payload: {
    events: steps.flatMap(([exerciseName, sec], i) => [
      { type: 'step_started', cause: 'work', blockName: 'B', exerciseName, round: 1, set: i + 1, durationMs: sec * 1000 },
      { type: 'step_started', cause: 'rest', blockName: 'B', exerciseName, round: 1, set: i + 1, durationMs: 30000 },
    ]),
    ...extra,
  },
})

beforeEach(() => {
  i18n.global.locale.value = 'en'
  useToast().toasts.value.splice(0)
})
afterEach(() => {
  globalThis.__QV_INVOKE__ = undefined
  document.body.innerHTML = ''
})

describe('compareStrengthSessions', () => {
  it('A 20 min against B 18 min is −2:00; an exercise only in B has 0 sets under A', () => {
    const a = session('a', [['Squat', 600], ['Bench', 600]], { completedSteps: 4, plannedSteps: 4 })
    const b = session('b', [['Squat', 480], ['Row', 600]], { plannedSteps: 4 })
    const c = compareStrengthSessions(a, b)
    expect(c.deltas.workMs).toBe(-120000)
    expect(signedDuration(c.deltas.workMs, formatDuration)).toBe('−2:00')
    expect(signedDuration(0, formatDuration)).toBe('+0:00')
    expect(signedDuration(null, formatDuration)).toBe('–')
    expect(c.deltas.completionRate).toBeNull()
    expect(c.deltas.densityWorkRest).toBeCloseTo(1080 / 60 - 1200 / 60)
    expect(c.exercises).toEqual([
      { exerciseName: 'Bench', aSets: 1, bSets: 0, deltaWorkMs: -600000 },
      { exerciseName: 'Row', aSets: 0, bSets: 1, deltaWorkMs: 600000 },
      { exerciseName: 'Squat', aSets: 1, bSets: 1, deltaWorkMs: -120000 },
    ])
  })
})

describe('MuscleDonut', () => {
  it('lays the slices end to end round a ring of radius 59, from the top', () => {
    const w = mount(MuscleDonut, { props: { slices: [{ group: 'gambe', pct: 75 }, { group: 'petto', pct: 25.4 }, { group: 'x', pct: -3 }] } })
    const c = 2 * Math.PI * 59
    const arcs = w.findAll('[data-testid="donut-arc"]')
    expect(arcs.map((a) => a.attributes('stroke'))).toEqual(['#ff6b35', '#4cc9f0', '#a78bfa'])
    expect(Number(arcs[0].attributes('stroke-dasharray')!.split(' ')[0])).toBeCloseTo(c * 0.75)
    expect(Number(arcs[1].attributes('stroke-dashoffset'))).toBeCloseTo(-c * 0.75)
    expect(Number(arcs[2].attributes('stroke-dasharray')!.split(' ')[0])).toBe(0)
    expect(w.findAll('[data-testid="donut-slice"]').map((s) => s.text())).toEqual(['Gambe75%', 'Petto25%', 'X-3%'])
  })
})

describe('MuscleTonnageChart', () => {
  it('two sessions on one day give two points of that day; the marker rides on the first series', () => {
    const w = mount(MuscleTonnageChart, {
      global: { plugins: [i18n] },
      props: {
        points: [
          { day: '2025-03-01', totals: { gambe: 1000.4 } },
          { day: '2025-03-01', totals: { petto: 500 } },
        ],
        groups: ['gambe', 'petto'],
        highlightDay: '2025-03-01',
      },
    })
    const option = w.getComponent(EChart).props('option') as {
      xAxis: { data: string[] }
      series: { name: string; data: number[]; markLine?: { data: unknown[] } }[]
      tooltip: { valueFormatter: (v: unknown) => string }
    }
    expect(option.xAxis.data).toEqual(['2025-03-01', '2025-03-01'])
    expect(option.series.map((s) => [s.name, s.data])).toEqual([
      ['gambe', [1000, 0]],
      ['petto', [0, 500]],
    ])
    expect(option.series[0].markLine!.data).toEqual([{ xAxis: '2025-03-01' }])
    expect(option.series[1].markLine).toBeUndefined()
    expect([option.tooltip.valueFormatter(12.6), option.tooltip.valueFormatter(undefined)]).toEqual(['13 kg', '–'])
  })

  it('without points or groups says there is nothing', () => {
    const w = mount(MuscleTonnageChart, { global: { plugins: [i18n] }, props: { points: [], groups: ['gambe'] } })
    expect(w.find('[data-testid="muscle-tonnage-none"]').text()).toBe('No loads recorded for muscle groups.')
  })
})

describe('AthleteMemberLink', () => {
  const router = () => createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div/>' } }] })
  const member = (id: number, lastName: string, extra: Record<string, unknown> = {}) => ({
    id,
    firstName: 'Anna',
    lastName,
    taxCode: null,
    athleteKey: null,
    ...extra,
  })
  const mountLink = async () => {
    const w = mount(AthleteMemberLink, {
      global: { plugins: [i18n, router()], stubs: { CreateMemberPrompt: true } },
      props: { athleteKey: 'v-1', displayName: 'Anna Rossi' },
    })
    await flushPromises()
    return w
  }

  it('shows the linked member with a link to the member page and removes the link', async () => {
    const rec = recordCrm({ crm_member_find_by_athlete: () => member(4, 'Rossi', { athleteKey: 'v-1' }), crm_member_link_athlete: () => member(4, 'Rossi') })
    const w = await mountLink()
    expect(w.get('[data-testid="member-link"]').attributes('href')).toBe('/crm/iscritti/4')
    expect(w.get('[data-testid="member-link"]').text()).toBe('Rossi Anna')
    await w.get('[data-testid="member-unlink"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_member_link_athlete')).toEqual([{ id: 4, athleteKey: null }])
    expect(w.attributes('data-mode')).toBe('none')
  })

  it('lists at most 20 unlinked candidates and links one; a refusal toasts and changes nothing', async () => {
    const rows = Array.from({ length: 25 }, (_, i) => ({ member: member(i + 1, `L${i + 1}`, i === 0 ? { athleteKey: 'other' } : i === 1 ? { taxCode: 'RSSNNA80A01H501U' } : {}) }))
    const rec = recordCrm({
      crm_member_find_by_athlete: () => null,
      crm_member_search: (a) => rows.filter((r) => !r.member.athleteKey).slice(0, Number(a.limit)),
      crm_member_link_athlete: () => crmFailure('crm/athlete-linked'),
    })
    const w = await mountLink()
    await w.get('[data-testid="member-link-existing"]').trigger('click')
    await flushPromises()
    expect(rec.of('crm_member_search')[0]).toMatchObject({ text: '', includeArchived: false, unlinked: true, limit: 20 })
    const buttons = w.findAll('[data-testid="member-candidate"]')
    expect(buttons).toHaveLength(20)
    expect(buttons[0].text()).toBe('L2 Anna · RSSNNA80A01H501U')
    await buttons[1].trigger('click')
    await flushPromises()
    expect(rec.of('crm_member_link_athlete')).toEqual([{ id: 3, athleteKey: 'v-1' }])
    expect(useToast().toasts.value.map((t) => t.message)).toEqual(['This athlete is already linked to another member.'])
    expect(w.attributes('data-mode')).toBe('search')
    rec.handlers.crm_member_search = () => []
    await w.get('[data-testid="member-search"]').setValue('zz')
    await flushPromises()
    expect(rec.of('crm_member_search').at(-1)).toMatchObject({ text: 'zz' })
    expect(w.find('[data-testid="member-no-candidates"]').exists()).toBe(true)
    await w.get('[data-testid="member-search-cancel"]').trigger('click')
    expect(w.attributes('data-mode')).toBe('none')
  })

  it('opens the member prompt on its form and shows the member it created as linked', async () => {
    recordCrm({ crm_member_find_by_athlete: () => null })
    const w = await mountLink()
    await w.get('[data-testid="member-create"]').trigger('click')
    const prompt = w.getComponent({ name: 'CreateMemberPrompt' })
    expect(prompt.attributes()).toHaveProperty('skip-question')
    prompt.vm.$emit('created', member(9, 'Verdi', { athleteKey: 'v-1' }))
    await flushPromises()
    expect(w.get('[data-testid="member-link"]').text()).toBe('Verdi Anna')
  })
})
