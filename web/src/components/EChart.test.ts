// The chart library itself needs a real canvas; it is exercised in Chromium by the gallery page.
// Here a recording stand-in for the loaded module checks the wrapper's life cycle.
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick, reactive } from 'vue'
import { applyTheme } from '@/theme'
import EChart from './EChart.vue'

const chart = { setOption: vi.fn(), resize: vi.fn(), dispose: vi.fn() }
const init = vi.fn((_el: HTMLElement) => chart)
vi.mock('./echarts', () => ({ echarts: { init: (el: HTMLElement) => init(el) } }))

const observers: { cb: () => void; disconnect: ReturnType<typeof vi.fn> }[] = []
vi.stubGlobal(
  'ResizeObserver',
  class {
    disconnect = vi.fn()
    constructor(public cb: () => void) {
      observers.push(this)
    }
    observe() {}
  },
)

afterEach(() => applyTheme('dark'))

describe('EChart', () => {
  it('sets the themed option, follows option and theme changes, and cleans up', async () => {
    applyTheme('dark')
    const option = reactive({ xAxis: { axisLine: { lineStyle: { color: '#94a3b8' } } }, series: [{ data: [1] }] })
    const wrapper = mount(EChart, { props: { option } })
    expect(wrapper.attributes('style')).toContain('height: 320px')
    await flushPromises()
    expect(init).toHaveBeenCalledWith(wrapper.element)
    expect(chart.setOption).toHaveBeenLastCalledWith(
      expect.objectContaining({ xAxis: { axisLine: { lineStyle: { color: '#94a3b8' } } } }),
      { notMerge: true },
    )

    applyTheme('light')
    await nextTick()
    expect(chart.setOption.mock.lastCall?.[0].xAxis.axisLine.lineStyle.color).toBe('#64748b')

    option.series[0].data.push(2)
    await nextTick()
    expect(chart.setOption.mock.lastCall?.[0].series[0].data).toEqual([1, 2])

    observers[0].cb()
    expect(chart.resize).toHaveBeenCalled()
    wrapper.unmount()
    expect(observers[0].disconnect).toHaveBeenCalled()
    expect(chart.dispose).toHaveBeenCalled()
    expect(init).toHaveBeenCalledTimes(1)
  })

  it('never creates a chart when unmounted before the library has loaded', async () => {
    init.mockClear()
    const wrapper = mount(EChart, { props: { option: {}, height: '200px' } })
    expect(wrapper.attributes('style')).toContain('height: 200px')
    wrapper.unmount()
    await flushPromises()
    expect(init).not.toHaveBeenCalled()
  })
})
