// @vitest-environment node
import { BarChart, LineChart } from 'echarts/charts'
import { GridComponent, LegendComponent, TooltipComponent } from 'echarts/components'
import * as echarts from 'echarts/core'
import { SVGRenderer } from 'echarts/renderers'
import { afterEach, describe, expect, it } from 'vitest'
import { applyRegional, regionalDefaults } from '@/regional'
import { splitMemberName } from '../memberName'
import { filterRisk, riskCounts, signalText, type AtRisk } from './risk'
import { comparisonCut, csvText, kpiBoxes, monthRange, tableCell, trendCharts } from './trend'
import { monthRow } from './testing'

afterEach(() => applyRegional(regionalDefaults('it')))

describe('months asked for', () => {
  it('ends the range with the current month and cuts the previous month at the same day', () => {
    const cases: [string, number, string, string, string][] = [
      ['2024-01-15', 12, '2023-02', '2024-01', '2023-12-15'],
      ['2024-01-15', 6, '2023-08', '2024-01', '2023-12-15'],
      ['2024-03-31', 24, '2022-04', '2024-03', '2024-02-29'],
      ['2023-03-31', 12, '2022-04', '2023-03', '2023-02-28'],
      ['2024-05-31', 6, '2023-12', '2024-05', '2024-04-30'],
      ['2024-12-01', 12, '2024-01', '2024-12', '2024-11-01'],
    ]
    for (const [today, n, from, to, cut] of cases) {
      expect(monthRange(today, n), today).toEqual({ from, to })
      expect(comparisonCut(today).cut, today).toBe(cut)
      expect(comparisonCut(today).month).toBe(cut.slice(0, 7))
    }
  })
})

describe('CSV', () => {
  const rows = [
    monthRow('2023-12', { soldCents: 123456, renewalRate: 66.7, avgMinutes: null, lessonFillPct: 75, active: 3 }),
    monthRow('2024-01', { soldCents: -4000, refundCents: 4000, renewalRate: 75, avgMinutes: 37.5, provisional: true }),
  ]
  const titles: Record<string, string> = { month: 'Mese; anno', active: 'Attivi "ora"', renewals: '' }
  const title = (c: string) => titles[c] ?? c.toUpperCase()

  it('with "," decimals: ";" between cells, comma decimals, quoted titles, BOM first and a final line feed', () => {
    applyRegional(regionalDefaults('it'))
    const text = csvText(rows, title, ',')
    expect(text.startsWith('\uFEFF')).toBe(true)
    expect(text.endsWith('\n')).toBe(true)
    const lines = text.slice(1, -1).split('\n')
    expect(lines).toHaveLength(3)
    const header = lines[0].split(';')
    expect(header.slice(0, 4)).toEqual(['"Mese', ' anno"', '"Attivi ""ora"""', 'NEWMEMBERS'])
    expect(lines[0]).toContain(';renewals;')
    expect(lines[1]).toBe('2023-12;3;0;0;0;0;0;66,7;1234,56;0,00;0;0;75;0;0;')
    expect(lines[2]).toBe('2024-01;0;0;0;0;0;0;75;-40,00;40,00;0;0;;0;0;37,5')
  })

  it('with "." decimals: "," between cells and point decimals, whatever the regional settings', () => {
    applyRegional(regionalDefaults('it'))
    const lines = csvText(rows, (c) => c, '.').slice(1, -1).split('\n')
    expect(lines[0].split(',')).toHaveLength(16)
    expect(lines[1]).toBe('2023-12,3,0,0,0,0,0,66.7,1234.56,0.00,0,0,75,0,0,')
    applyRegional(regionalDefaults('en'))
    expect(csvText(rows, (c) => c, '.').split('\n')[1]).toBe(lines[1])
  })
})

describe('table cells and key figures', () => {
  it('writes rates, minutes, money and months as the table shows them', () => {
    applyRegional(regionalDefaults('it'))
    const row = monthRow('2024-01', { renewalRate: 75, lessonFillPct: 66.66, avgMinutes: null, soldCents: 123456, provisional: true })
    expect(tableCell(row, 'renewalRate', 'it', ',')).toBe('75 %')
    expect(tableCell(row, 'lessonFillPct', 'it', ',')).toBe('66,7 %')
    expect(tableCell(row, 'avgMinutes', 'it', ',')).toBe('–')
    expect(tableCell({ ...row, avgMinutes: 40 }, 'avgMinutes', 'it', ',')).toBe('40,0')
    expect(tableCell({ ...row, renewalRate: null }, 'renewalRate', 'it', ',')).toBe('–')
    expect(tableCell(row, 'soldCents', 'it', ',')).toBe('1.234,56 €')
    expect(tableCell(row, 'month', 'it', ',')).toBe('gen 24 *')
    expect(tableCell({ ...row, provisional: false }, 'month', 'en', '.')).toBe('Jan 24')
  })

  it('signs each change, greens it at 0 or more (lost: 0 or less) and names the reference', () => {
    applyRegional(regionalDefaults('it'))
    const before = monthRow('2023-12', { active: 10, newMembers: 5, lost: 2, renewalRate: 50, soldCents: 10000, lessonsBooked: 7 })
    const last = monthRow('2024-01', { active: 12, newMembers: 5, lost: 3, renewalRate: 66.7, soldCents: 7550, lessonsBooked: 7, provisional: true })
    const boxes = kpiBoxes([before, last], null, ',')
    expect(boxes.map((b) => [b.key, b.value, b.change?.text, b.change?.good])).toEqual([
      ['active', '12', '+2', true],
      ['newMembers', '5', '0', true],
      ['lost', '3', '+1', false],
      ['renewalRate', '66,7 %', '+16,7 %', true],
      ['sold', '75,50 €', '-24,50 €', false],
      ['lessons', '7', '0', true],
    ])
    expect(boxes.every((b) => b.change?.vs === 'crm.report.vsPrev')).toBe(true)
    expect(boxes.filter((b) => b.provisional).map((b) => b.key)).toEqual(['lost'])
    expect(boxes.map((b) => b.color)).toEqual(['#34d399', '#38bdf8', '#fb7185', '#fbbf24', '#2dd4bf', '#fb923c'])

    const cut = monthRow('2023-12', { active: 12, lost: 4, renewalRate: null })
    const against = kpiBoxes([before, last], cut, ',')
    expect(against[0].change).toEqual({ text: '0', good: true, vs: 'crm.report.vsPrevToDate' })
    expect(against[2].change).toMatchObject({ text: '-1', good: true })
    expect(against[3].change).toBeNull()
    expect(kpiBoxes([last], null, ',').every((b) => b.change === null)).toBe(true)
    expect(kpiBoxes([], null, ',')).toEqual([])
  })

  it('draws workouts and visits only when some month has them; money axes drop the cents', () => {
    applyRegional(regionalDefaults('it'))
    const t = (k: string) => k
    const rows = [monthRow('2023-12', { lessonsBooked: 10, lessonsNoShow: 3 }), monthRow('2024-01', { visits: 4 })]
    const charts = trendCharts(rows, { t, locale: 'it', dec: ',' })
    expect(charts.map((c) => c.key)).toEqual(['active', 'flow', 'sold', 'lessons', 'visits'])
    expect(charts.find((c) => c.key === 'visits')?.title).toBe('crm.report.col.visits')
    const lessons = charts.find((c) => c.key === 'lessons')!.option as { series: { data: number[]; stack: string }[] }
    expect(lessons.series.map((s) => [s.data, s.stack])).toEqual([
      [[7, 0], 'lessons'],
      [[3, 0], 'lessons'],
    ])
    const sold = charts.find((c) => c.key === 'sold')!.option as {
      grid: { left: number }
      yAxis: { axisLabel: { formatter: (v: number) => string } }
      tooltip: { valueFormatter: (v: number) => string }
      xAxis: { data: string[] }
    }
    expect(sold.grid.left).toBe(72)
    expect(sold.yAxis.axisLabel.formatter(150000)).toBe('1.500 €')
    expect(sold.tooltip.valueFormatter(150050)).toBe('1.500,50 €')
    expect(sold.xAxis.data).toEqual(['dic 23', 'gen 24'])
    expect((charts[0].option.grid as { left: number }).left).toBe(48)
    expect(trendCharts([monthRow('2024-01', { workouts: 1, visits: 2 })], { t, locale: 'it', dec: ',' })).toHaveLength(6)
  })

  it('an empty or flat series gets distinct whole ticks on its value axis', () => {
    echarts.use([BarChart, LineChart, GridComponent, LegendComponent, TooltipComponent, SVGRenderer])
    applyRegional(regionalDefaults('it'))
    /** The value axis labels of a chart as ECharts lays them out. */
    const ticks = (option: Record<string, unknown>) => {
      const chart = echarts.init(null, null, { renderer: 'svg', ssr: true, width: 600, height: 300 })
      chart.setOption({ ...option, animation: false, xAxis: { ...(option.xAxis as object), axisLabel: { show: false } }, legend: { show: false } })
      const svg = chart.renderToSVGString()
      chart.dispose()
      return [...svg.matchAll(/<text[^>]*>([^<]*)<\/text>/g)].map((m) => m[1])
    }
    const empty = ['2024-01', '2024-02', '2024-03'].map((m) => monthRow(m))
    const flat = empty.map((r) => ({ ...r, active: 40, soldCents: 4500 }))
    for (const rows of [empty, flat]) {
      const charts = trendCharts(rows, { t: (k) => k, locale: 'it', dec: ',' })
      for (const key of ['sold', 'active']) {
        const labels = ticks(charts.find((c) => c.key === key)!.option)
        expect(labels.length, key).toBeGreaterThan(1)
        expect(new Set(labels).size, `${key}: ${labels.join(' ')}`).toBe(labels.length)
        for (const l of labels) expect(l, key).not.toMatch(key === 'sold' ? /,\d/ : /[.,]/)
      }
    }
  })
})

describe('members at risk', () => {
  const member = (memberId: number, memberName: string, kinds: string[]): AtRisk => ({
    memberId,
    memberName,
    phone: null,
    athleteKey: null,
    subscriptionEnd: '2024-02-01',
    signals: kinds.map((kind) => ({ kind, days: 3 })),
  })

  it('texts an expiry today apart, splits names on the first word and filters in the order received', () => {
    expect(signalText({ kind: 'expiring', days: 0 }).key).toBe('crm.report.signal.expiringToday')
    expect(signalText({ kind: 'expiring', days: 3 })).toEqual({ key: 'crm.report.signal.expiring', values: { recent: '', previous: '', days: 3 } })
    expect(splitMemberName('Rossi')).toEqual({ last: 'Rossi', first: '' })
    expect(splitMemberName(' De Luca  Marco ')).toEqual({ last: 'De', first: 'Luca Marco' })

    const list = [member(3, 'Verdi Ugo', ['inactive', 'expiring']), member(1, 'Bianchi Ada', ['expiring']), member(2, 'Neri Eva', ['visits_drop'])]
    expect(filterRisk(list, 'expiring').map((m) => m.memberId)).toEqual([3, 1])
    expect(filterRisk(list, 'all').map((m) => m.memberId)).toEqual([3, 1, 2])
    expect(riskCounts(list)).toEqual({ all: 3, lessons_drop: 0, workouts_drop: 0, visits_drop: 1, inactive: 1, expiring: 2 })
  })
})
