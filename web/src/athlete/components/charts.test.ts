import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { i18n } from '@/i18n'
import { applyTheme } from '@/theme'

const made: Array<{ opts: any; data: any; destroyed: boolean; redraws: number; sizes: any[] }> = []
vi.mock('uplot', () => ({
  default: class {
    axes: any[]
    rec: (typeof made)[number]
    constructor(opts: any, data: any) {
      this.rec = { opts, data, destroyed: false, redraws: 0, sizes: [] }
      this.axes = opts.axes ?? []
      made.push(this.rec)
    }
    destroy() {
      this.rec.destroyed = true
    }
    redraw() {
      this.rec.redraws++
    }
    setSize(s: unknown) {
      this.rec.sizes.push(s)
    }
  },
}))
vi.mock('uplot/dist/uPlot.min.css', () => ({}))

import KpiStat from './KpiStat.vue'
import SeriesChart from './SeriesChart.vue'
import Sparkline from './Sparkline.vue'
import { WHOLE_INCRS, isolatedIndices, isolatedPoints, numberTicks } from './uplot'

beforeEach(() => {
  made.length = 0
})
afterEach(() => {
  vi.useRealTimers()
})

describe('KpiStat', () => {
  it('runs from format(0) to the value along an ease-out cubic curve in 700 ms', async () => {
    let now = 0
    const frames: FrameRequestCallback[] = []
    vi.spyOn(performance, 'now').mockImplementation(() => now)
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
    vi.stubGlobal('cancelAnimationFrame', () => {})
    const w = mount(KpiStat, {
      props: { label: 'TSS', value: 100, format: (n: number) => n.toFixed(1) },
      global: { directives: { motion: {} } },
    })
    const text = () => w.get('[data-testid=kpi-value]').text()
    expect(text()).toBe('0.0')
    const tick = async (t: number) => {
      now = t
      frames.shift()!(t)
      await nextTick()
    }
    await tick(350)
    expect(text()).toBe('87.5')
    await tick(900)
    expect(text()).toBe('100.0')
    expect(frames).toHaveLength(0)
    await w.setProps({ value: null })
    await tick(1700)
    expect(text()).toBe('0.0')
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })
})

describe('small charts', () => {
  it('Sparkline: index on x, gaps for non-finite values, rebuilt on a deep change, destroyed on unmount', async () => {
    const values = [1, Number.NaN, 3]
    const w = mount(Sparkline, { props: { values } })
    await flushPromises()
    expect(made).toHaveLength(1)
    expect(made[0].data).toEqual([[0, 1, 2], [1, null, 3]])
    expect(made[0].opts).toMatchObject({ width: 160, height: 40, legend: { show: false }, cursor: { show: false } })
    expect(made[0].opts.series[1]).toMatchObject({ stroke: '#22d3ee', width: 2, points: { show: false } })
    await w.setProps({ values: [4, 5] })
    await flushPromises()
    expect(made).toHaveLength(2)
    expect(made[0].destroyed).toBe(true)
    w.unmount()
    expect(made[1].destroyed).toBe(true)
  })

  it('SeriesChart: labelled, filled, gaps for null, axes redrawn in the new theme colour', async () => {
    applyTheme('dark')
    const w = mount(SeriesChart, { props: { label: 'HR', t: [0, 1, null], values: [120, null, 130], color: '#ff6b35' }, global: { plugins: [i18n] } })
    await flushPromises()
    const rec = made[0]
    expect(w.text()).toContain('HR')
    expect(rec.data).toEqual([[0, 1, null], [120, null, 130]])
    expect(rec.opts).toMatchObject({ width: 600, height: 180, scales: { x: { time: false } } })
    expect(rec.opts.series[1]).toMatchObject({ label: 'HR', stroke: '#ff6b35', width: 2, fill: '#ff6b3522' })
    // The axis reads its colour when drawn: the same function answers the new theme's colour.
    const axisStroke = () => (rec.opts.axes[0].stroke as () => string)()
    const dark = axisStroke()
    applyTheme('light')
    await nextTick()
    expect(rec.redraws).toBe(1)
    expect(axisStroke()).not.toBe(dark)
    w.unmount()
    expect(rec.destroyed).toBe(true)
    applyTheme('dark')
  })

  it.each([
    [[5, null, 7, null, null, 9], [0, 2, 5]],
    [[null, 5, 6, null, 7], [4]],
    [[Number.NaN, 5, undefined, 6, 7], [1]],
    [[1, 2, 3], []],
    [[], []],
  ])('a value without neighbours stands alone: %o at %o', (values, want) => {
    expect(isolatedIndices(values)).toEqual(want)
  })

  it('points: every one while uPlot draws them, else the lone values, which no line reaches', () => {
    // Values on every other workout: uPlot draws no point past about one per 14 px.
    const u = { data: [[0, 1, 2, 3, 4], [100, null, 110, null, 120]] } as never
    expect(isolatedPoints(u, 1, true)).toBeNull()
    expect(isolatedPoints(u, 1, false)).toEqual([0, 2, 4])
    expect(isolatedPoints({ data: [[0, 1], [100, 110]] } as never, 1, false)).toBeNull()
  })

  it('SeriesChart of workout positions: whole-number steps on x, values with the minus sign U+2212', async () => {
    mount(SeriesChart, { props: { label: '1RM', t: [0, 1, 2], values: [100, null, 110], positions: true }, global: { plugins: [i18n] } })
    await flushPromises()
    const [x, y] = made[0].opts.axes
    expect(x.incrs).toBe(WHOLE_INCRS)
    expect(WHOLE_INCRS.every(Number.isInteger)).toBe(true)
    expect(y.values).toBe(numberTicks)
    expect(numberTicks(null as never, [-20, -10, 0, 0.5])).toEqual(['\u221220', '\u221210', '0', '0.5'])
    expect(made[0].opts.series[1].points.filter).toBe(isolatedPoints)
    mount(SeriesChart, { props: { label: 'HR', t: [0, 5], values: [120, 130] }, global: { plugins: [i18n] } })
    await flushPromises()
    expect(made[1].opts.axes[0].incrs).toBeUndefined()
  })

  it('SeriesChart without a finite value: the label once, the empty-state text and no plot', async () => {
    i18n.global.locale.value = 'it'
    for (const values of [[], [null, Number.NaN, undefined, '12']]) {
      const w = mount(SeriesChart, { props: { label: 'Velocità', t: [0, 1, 2, 3], values }, global: { plugins: [i18n] } })
      await flushPromises()
      expect(made).toHaveLength(0)
      expect(w.get('[data-testid="series-empty"]').text()).toBe('Nessun dato')
      expect(w.text().match(/Velocità/g)).toHaveLength(1)
      w.unmount()
    }
  })
})
