import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { crmFailure, italian, mountAt, recordCrm, testRouter, type Handler } from '@/gym/members/testing/record'
import { monthRow } from '@/gym/reports/testing'
import type { MonthRow } from '@/gym/reports/trend'
import ReportView from './ReportView.vue'

vi.mock('@/components/echarts', () => ({
  echarts: { init: () => ({ setOption() {}, resize() {}, dispose() {} }) },
}))
const download = vi.hoisted(() => vi.fn())
vi.mock('@/vault/exportVault', () => ({ triggerDownload: download }))

/** The months from `from` to `to`, as the core answers them. */
function months(from: string, to: string, more: (m: string) => Partial<MonthRow> = () => ({})): MonthRow[] {
  const out: MonthRow[] = []
  let [y, m] = from.split('-').map(Number)
  for (;;) {
    const month = `${y}-${String(m).padStart(2, '0')}`
    out.push(monthRow(month, more(month)))
    if (month === to) return out
    m += 1
    if (m > 12) [y, m] = [y + 1, 1]
  }
}

const byRange: Handler = (args) => months(String(args.from), String(args.to))

async function open(handlers: Record<string, Handler>, path = '/crm/report') {
  const rec = recordCrm({ crm_report_monthly: byRange, crm_report_at_risk: () => [], ...handlers })
  const router = testRouter(ReportView, [{ path: '/crm/report', name: 'crm-report' }])
  const wrapper = await mountAt(router, path)
  return { rec, router, wrapper }
}

beforeEach(() => {
  italian()
  download.mockClear()
})
afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
  globalThis.__QV_INVOKE__ = undefined
})

describe('reports: trend', () => {
  it('asks for the period and the previous month cut at today, both at once', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2024, 0, 15, 10, 0, 0))
    const { rec } = await open({})
    expect(rec.of('crm_report_monthly')).toEqual([
      { from: '2023-02', to: '2024-01', today: '2024-01-15' },
      { from: '2023-12', to: '2023-12', today: '2023-12-15' },
    ])
    document.body.innerHTML = ''
    vi.setSystemTime(new Date(2024, 2, 31, 10, 0, 0))
    const again = await open({})
    expect(again.rec.of('crm_report_monthly')[1]).toEqual({ from: '2024-02', to: '2024-02', today: '2024-02-29' })
  })

  it('says it is loading until the first answer; a change of period fades the rows on screen and keeps them from the export until its own arrive', async () => {
    const held: (() => void)[] = []
    const { wrapper } = await open({
      crm_report_monthly: (args) => {
        const rows = byRange(args) as MonthRow[]
        return args.from === args.to ? rows : new Promise((resolve) => held.push(() => resolve(rows)))
      },
    })
    const exportOff = () => wrapper.get('[data-testid="export-csv"]').attributes('disabled') !== undefined
    expect(wrapper.get('[data-testid="trend-loading"]').attributes('data-loading')).toBe('lines')
    expect(wrapper.find('[data-testid="trend-empty"]').exists()).toBe(false)
    expect(exportOff()).toBe(true)
    held[0]()
    await flushPromises()
    expect(wrapper.find('[data-testid="trend-loading"]').exists()).toBe(false)
    expect(wrapper.findAll('[data-testid="trend-row"]')).toHaveLength(12)
    expect(wrapper.get('[data-testid="trend-content"]').attributes('aria-busy')).toBe('false')
    expect(exportOff()).toBe(false)

    await wrapper.get('[data-period="6"]').trigger('click')
    await flushPromises()
    // The twelve months stay drawn, faded, under a sign that six are on their way; no export of them.
    expect(wrapper.get('[data-testid="trend-loading"]').text()).toBe('Caricamento…')
    expect(wrapper.findAll('[data-testid="trend-row"]')).toHaveLength(12)
    expect(wrapper.get('[data-testid="trend-content"]').attributes()).toMatchObject({ 'aria-busy': 'true', 'data-drawn': '12' })
    expect(wrapper.get('[data-testid="trend-content"]').classes()).toContain('opacity-50')
    expect(exportOff()).toBe(true)
    await wrapper.get('[data-testid="export-csv"]').trigger('click')
    expect(download).not.toHaveBeenCalled()
    held[1]()
    await flushPromises()
    expect(wrapper.find('[data-testid="trend-loading"]').exists()).toBe(false)
    expect(wrapper.findAll('[data-testid="trend-row"]')).toHaveLength(6)
    expect(wrapper.get('[data-testid="trend-content"]').attributes('aria-busy')).toBe('false')
    expect(exportOff()).toBe(false)
  })

  it('keeps the latest period: 6 then 24, the 6 answering last, shows 24 rows', async () => {
    const held: { n: number; answer: () => void }[] = []
    const { wrapper } = await open({
      crm_report_monthly: (args) => {
        const rows = byRange(args) as MonthRow[]
        if (args.from === args.to || rows.length === 12) return rows
        return new Promise((resolve) => held.push({ n: rows.length, answer: () => resolve(rows) }))
      },
    })
    expect(wrapper.findAll('[data-testid="trend-row"]')).toHaveLength(12)
    await wrapper.get('[data-period="6"]').trigger('click')
    await wrapper.get('[data-period="24"]').trigger('click')
    expect(wrapper.get('[data-period="24"]').attributes('aria-pressed')).toBe('true')
    expect(held.map((h) => h.n)).toEqual([6, 24])
    held[1].answer()
    await flushPromises()
    held[0].answer()
    await flushPromises()
    expect(wrapper.findAll('[data-testid="trend-row"]')).toHaveLength(24)
    expect(wrapper.find('[data-testid="trend-loading"]').exists()).toBe(false)
    await wrapper.get('[data-testid="export-csv"]').trigger('click')
    const [blob] = download.mock.calls[0] as [Blob, string]
    expect((await blob.text()).trim().split('\n')).toHaveLength(25)
  })

  it('shows boxes, charts and a 16-column table newest first; the change against the cut month', async () => {
    const { wrapper } = await open({
      crm_report_monthly: (args) =>
        args.from === args.to
          ? months(String(args.from), String(args.to), () => ({ active: 4, lost: 1 }))
          : months(String(args.from), String(args.to), (m) =>
              m === String(args.to)
                ? { active: 5, lost: 1, renewalRate: 75, provisional: true, visits: 3, avgMinutes: null }
                : { active: 2, renewalRate: 50 },
            ),
    })
    const boxes = wrapper.findAll('[data-testid="kpi-box"]')
    expect(boxes.map((b) => b.attributes('data-kpi'))).toEqual(['active', 'newMembers', 'lost', 'renewalRate', 'sold', 'lessons'])
    expect(boxes[0].get('[data-testid="kpi-change"]').text()).toBe('+1 rispetto allo stesso periodo del mese prima')
    expect(boxes[2].get('[data-testid="kpi-change"]').attributes('data-good')).toBe('true')
    expect(boxes[2].get('[data-testid="kpi-provisional"]').text()).toBe('provvisorio')
    expect(boxes[3].get('[data-testid="kpi-value"]').text()).toBe('75 %')
    expect(boxes[3].find('[data-testid="kpi-change"]').exists()).toBe(false)
    expect(wrapper.findAll('[data-testid="trend-chart"]').map((c) => c.attributes('data-chart'))).toEqual([
      'active',
      'flow',
      'sold',
      'lessons',
      'visits',
    ])
    const table = wrapper.get('[data-testid="trend-table"]')
    expect(table.findAll('th')).toHaveLength(16)
    const first = table.get('[data-testid="trend-row"]').findAll('td').map((td) => td.text())
    expect(first[0]).toMatch(/ \*$/)
    expect(first[7]).toBe('75 %')
    expect(first[15]).toBe('–')
    expect(wrapper.find('[data-testid="trend-empty"]').exists()).toBe(false)
  })

  it('exports the rows oldest first as report-palestra-<month>.csv with a byte order mark', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2024, 0, 15, 10, 0, 0))
    const { wrapper } = await open({})
    await wrapper.get('[data-period="6"]').trigger('click')
    await flushPromises()
    await wrapper.get('[data-testid="export-csv"]').trigger('click')
    expect(download).toHaveBeenCalledTimes(1)
    const [blob, name] = download.mock.calls[0] as [Blob, string]
    expect(name).toBe('report-palestra-2024-01.csv')
    expect(blob.type).toBe('text/csv;charset=utf-8')
    const bytes = new Uint8Array(await blob.arrayBuffer())
    expect([...bytes.slice(0, 3)]).toEqual([0xef, 0xbb, 0xbf])
    const lines = new TextDecoder().decode(bytes.slice(3)).split('\n')
    expect(lines[0].startsWith('Mese;Attivi;Nuovi;')).toBe(true)
    expect(lines.slice(1, -1).map((l) => l.slice(0, 7))).toEqual(['2023-08', '2023-09', '2023-10', '2023-11', '2023-12', '2024-01'])
  })

  it('a refusal shows its text in red, no boxes, charts or table, and the export off; no rows says so', async () => {
    const { wrapper } = await open({ crm_report_monthly: () => crmFailure('crm/range-too-wide') })
    expect(wrapper.get('[data-testid="trend-error"]').text()).toBe("L'intervallo è troppo ampio.")
    expect(wrapper.get('[data-testid="trend-error"]').classes()).toContain('text-rose-400')
    for (const id of ['kpi-box', 'trend-chart', 'trend-table', 'trend-empty']) {
      expect(wrapper.find(`[data-testid="${id}"]`).exists(), id).toBe(false)
    }
    expect(wrapper.get('[data-testid="export-csv"]').attributes('disabled')).toBeDefined()

    const empty = await open({ crm_report_monthly: () => [] })
    expect(empty.wrapper.get('[data-testid="trend-empty"]').text()).toBe('Nessun dato nel periodo.')
  })
})

describe('reports: tabs and risk', () => {
  const atRisk = [
    {
      memberId: 4,
      memberName: 'Rossi Anna',
      phone: '333 4',
      athleteKey: null,
      subscriptionEnd: '2024-02-01',
      signals: [{ kind: 'inactive', days: 20 }, { kind: 'expiring', days: 0 }],
    },
    { memberId: 2, memberName: 'Cher', phone: null, athleteKey: null, subscriptionEnd: '2024-02-03', signals: [{ kind: 'expiring', days: 3 }] },
    { memberId: 9, memberName: 'Bianchi Ugo', phone: null, athleteKey: 'a', subscriptionEnd: '2024-03-01', signals: [{ kind: 'workouts_drop', recent: 1, previous: 6 }] },
  ]

  it('the tab follows the query; a choice replaces the route and keeps the rest of the query', async () => {
    const { rec, router, wrapper } = await open({ crm_report_at_risk: () => atRisk }, '/crm/report?tab=risk&x=1')
    expect(wrapper.get('[data-tab="risk"]').attributes('aria-pressed')).toBe('true')
    expect(wrapper.find('[data-testid="risk-tab"]').exists()).toBe(true)
    expect(rec.of('crm_report_monthly')).toEqual([])
    expect(rec.of('crm_report_at_risk')).toHaveLength(1)
    const replace = vi.spyOn(router, 'replace')
    const push = vi.spyOn(router, 'push')
    await wrapper.get('[data-tab="trend"]').trigger('click')
    await flushPromises()
    expect(push).not.toHaveBeenCalled()
    expect(replace).toHaveBeenCalledTimes(1)
    expect(router.currentRoute.value.query).toEqual({ tab: 'trend', x: '1' })
    expect(wrapper.find('[data-testid="trend-tab"]').exists()).toBe(true)
    await router.push('/crm/report?tab=risk')
    await flushPromises()
    expect(rec.of('crm_report_at_risk')).toHaveLength(2)
  })

  it('lists members with links, chips and filters in the order received', async () => {
    let answer: (v: unknown) => void = () => {}
    const { wrapper } = await open({ crm_report_at_risk: () => new Promise((r) => (answer = r)) }, '/crm/report?tab=risk')
    expect(wrapper.get('[data-testid="risk-loading"]').text()).toBe('Caricamento…')
    expect(wrapper.find('[data-testid="risk-empty"]').exists()).toBe(false)
    // No count of 0 before the list is known.
    expect(wrapper.findAll('[data-testid="filter-count"]').map((c) => c.attributes('data-state'))).toEqual(Array(6).fill('loading'))
    expect(wrapper.findAll('[data-testid="filter-count"]').map((c) => c.text())).toEqual(Array(6).fill('Caricamento…'))
    answer(atRisk)
    await flushPromises()
    const rows = wrapper.findAll('[data-testid="risk-row"]')
    expect(rows.map((r) => r.attributes('data-member'))).toEqual(['4', '2', '9'])
    expect(rows[0].get('a').attributes('href')).toContain('/crm/iscritti/4')
    expect(rows[0].get('a').text()).toMatch(/^AR\s*Rossi Anna$/)
    expect(rows[1].get('a').text()).toMatch(/^C\s*Cher$/)
    expect(rows[0].findAll('[data-testid="risk-chip"]').map((c) => c.text())).toEqual(['Inattivo da 20 giorni', 'Scade oggi'])
    expect(rows[1].get('[data-testid="risk-chip"]').text()).toBe('Scade fra 3 giorni')
    expect(rows[2].get('[data-testid="risk-chip"]').text()).toBe('Allenamenti 1 vs 6')
    expect(rows[0].get('[data-testid="risk-end"]').text()).toBe('Scade il 01/02/2024')
    expect(rows[0].get('[data-testid="risk-phone"]').text()).toBe('333 4')

    const filters = wrapper.findAll('[data-filter]')
    expect(filters.map((f) => [f.attributes('data-filter'), f.get('[data-testid="filter-count"]').text()])).toEqual([
      ['all', '3'],
      ['lessons_drop', '0'],
      ['workouts_drop', '1'],
      ['visits_drop', '0'],
      ['inactive', '1'],
      ['expiring', '2'],
    ])
    await wrapper.get('[data-filter="expiring"]').trigger('click')
    expect(wrapper.get('[data-filter="expiring"]').attributes('aria-pressed')).toBe('true')
    expect(wrapper.findAll('[data-testid="risk-row"]').map((r) => r.attributes('data-member'))).toEqual(['4', '2'])
    await wrapper.get('[data-filter="lessons_drop"]').trigger('click')
    expect(wrapper.get('[data-testid="risk-empty"]').text()).toBe('Nessuno a rischio.')
  })

  it('a long list draws the rows in view only; a member link opens the member page in the app', async () => {
    const many = Array.from({ length: 2000 }, (_, i) => ({ ...atRisk[1], memberId: i + 1, memberName: `Socio ${i + 1}` }))
    const { router, wrapper } = await open({ crm_report_at_risk: () => many }, '/crm/report?tab=risk')
    const rows = wrapper.findAll('[data-testid="risk-row"]')
    expect(rows.length).toBeGreaterThan(0)
    expect(rows.length).toBeLessThan(50)
    expect(wrapper.get('[data-testid="risk-list"]').attributes('aria-rowcount')).toBe('2001')
    expect(wrapper.get('[data-filter="all"] [data-testid="filter-count"]').text()).toBe('2000')
    await rows[1].get('a').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/crm/iscritti/2')
  })

  it('a refused list shows its text and marked counts, never "nobody at risk"', async () => {
    const { wrapper } = await open({ crm_report_at_risk: () => crmFailure('crm/invalid-date') }, '/crm/report?tab=risk')
    expect(wrapper.get('[data-testid="risk-error"]').text()).toBe('Una delle date non è valida.')
    expect(wrapper.find('[data-testid="risk-empty"]').exists()).toBe(false)
    expect(wrapper.find('[data-testid="risk-loading"]').exists()).toBe(false)
    expect(wrapper.findAll('[data-testid="filter-count"]').map((c) => c.text())).toEqual(Array(6).fill('–'))
  })
})
