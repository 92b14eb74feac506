import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { getDb, putEntries, putSection, upsertAthlete } from '@/db'
import { i18n } from '@/i18n'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import AthleteOverview from '@/views/AthleteOverview.vue'
import { buildActivityCalendar } from '../calendar'
import ImportForAthlete from '../import/ImportForAthlete.vue'
import ActivityHeatmap from './ActivityHeatmap.vue'
import CalendarMonth from './CalendarMonth.vue'
import { EMPTY_CELL, heatmapGrid, initials, monthCells, stepMonth, weeklyLoads } from './model'

// Pages mount, read the store and draw: give them room on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

const run = (id: string, startedAt: string, payload: Record<string, unknown> = {}) => ({ kind: 'cardio', id, startedAt, payload: { sport: 'run', ...payload } })

describe('overview model', () => {
  it('colours heatmap cells by load band against CTL, leaving days without load uncoloured', () => {
    // CTL 20: band limits 20, 40, 70.
    const days = ['2025-06-02', '2025-06-03', '2025-06-04', '2025-06-05', '2025-06-06']
    const loads = { '2025-06-02': 10, '2025-06-03': 30, '2025-06-04': 60, '2025-06-05': 100, '2025-06-06': 0 }
    const cal = buildActivityCalendar(days.map((d) => run(d, `${d}T08:00:00Z`)), loads)
    const ctl = Object.fromEntries(days.map((d) => [d, 20]))
    const grid = heatmapGrid(cal, ctl)
    expect(grid).toHaveLength(8)
    const last = grid[7]
    expect(last[0].day).toBe('2025-06-02')
    expect(grid[0][0].day).toBe('2025-04-14')
    expect(last.slice(0, 5).map((c) => c.color)).toEqual([
      'rgb(var(--c-accent) / 0.22)',
      'rgb(var(--c-accent) / 0.4267)',
      'rgb(var(--c-accent) / 0.6333)',
      'rgb(var(--c-accent) / 0.84)',
      EMPTY_CELL,
    ])
    expect(last[6]).toMatchObject({ entry: null, color: EMPTY_CELL })
    expect(heatmapGrid(buildActivityCalendar([]))).toEqual([])
  })

  it('sums weekly loads on Mondays and keeps the last 12 weeks that have load', () => {
    const daily = Array.from({ length: 15 }, (_, i) => ({ day: new Date(Date.UTC(2025, 0, 1 + i * 7)).toISOString().slice(0, 10), load: i + 1 }))
    daily.push({ day: '2025-04-10', load: 5 })
    const weeks = weeklyLoads(daily)
    expect(weeks).toHaveLength(12)
    expect(weeks[0]).toEqual({ week: '2025-01-20', label: '01-20', load: 4 })
    expect(weeks.at(-1)).toEqual({ week: '2025-04-07', label: '04-07', load: 20 })
  })

  it('builds month grids Monday first, steps across years, and takes two initials', () => {
    expect(monthCells(2025, 5).slice(0, 7)).toEqual([null, null, null, null, null, null, '2025-06-01'])
    expect(monthCells(2024, 1)).toHaveLength(3 + 29)
    expect(stepMonth(2025, 0, -1)).toEqual({ year: 2024, month: 11 })
    expect(stepMonth(2024, 11, 1)).toEqual({ year: 2025, month: 0 })
    expect([initials('anna maria rossi'), initials(' ada '), initials('')]).toEqual(['AM', 'A', ''])
  })
})

const router = () =>
  createRouter({ history: createMemoryHistory(), routes: [{ path: '/a/:vaultId', component: AthleteOverview }, { path: '/:p(.*)*', component: { template: '<div/>' } }] })
const mounted: { unmount(): void }[] = []
afterEach(() => {
  vi.useRealTimers()
  for (const w of mounted.splice(0)) w.unmount()
  resetBackendGlobals()
  document.body.innerHTML = ''
})

describe('CalendarMonth and ActivityHeatmap', () => {
  beforeEach(() => {
    i18n.global.locale.value = 'en'
  })

  it('shows 4 dots and "+" for 6 entries, and lists them in the day dialog', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: new Date('2025-06-10T12:00:00Z') })
    const entries = Array.from({ length: 6 }, (_, i) =>
      run(`r${i}`, `2025-06-03T0${i + 1}:00:00.000Z`, { distanceM: 5000, elapsedSec: 1800, avgPaceSec: 360, avgHr: 150, hrSource: i === 0 ? 'estimated' : 'measured', calories: 300 }),
    )
    const r = router()
    const w = mount(CalendarMonth, { props: { entries, vaultId: 'v1' }, global: { plugins: [i18n, r] }, attachTo: document.body })
    mounted.push(w)
    const day = w.find('[data-day="2025-06-03"]')
    expect(day.findAll('[data-testid="cal-dot"]')).toHaveLength(4)
    expect(day.find('[data-testid="cal-more"]').text()).toBe('+')
    await day.trigger('click')
    expect(w.find('[data-testid="cal-dialog-title"]').text()).toBe('Tuesday, June 3')
    const details = w.findAll('[data-testid="cal-detail"]').map((d) => d.text())
    expect(details[0]).toBe('5.00 km · 30:00 · 6:00/km · ~150 bpm · 300 kcal')
    expect(details[1]).toContain(' · 150 bpm · ')
    const push = vi.spyOn(r, 'push')
    await w.findAll('[data-testid="cal-entry"]')[2].trigger('click')
    expect(push).toHaveBeenCalledWith('/a/v1/s/cardio/r2')
    expect(w.find('[data-testid="cal-dialog"]').exists()).toBe(false)
  })

  it('starts on the local month, rings the UTC day, and steps back from January to December', async () => {
    const tz = process.env.TZ
    process.env.TZ = 'Pacific/Kiritimati' // UTC+14
    try {
      vi.useFakeTimers({ toFake: ['Date'], now: new Date('2025-01-01T12:00:00Z') }) // local: 2 January
      const w = mount(CalendarMonth, { props: { entries: [] }, global: { plugins: [i18n, router()] } })
      mounted.push(w)
      expect(w.find('[data-testid="cal-title"]').text()).toBe('January 2025')
      expect(w.find('[data-today="true"]').attributes('data-day')).toBe('2025-01-01')
      await w.find('[data-testid="cal-prev"]').trigger('click')
      expect(w.find('[data-testid="cal-title"]').text()).toBe('December 2024')
      await w.find('[data-testid="cal-title"]').trigger('click')
      expect(w.find('[data-testid="cal-title"]').text()).toBe('January 2025')
    } finally {
      process.env.TZ = tz
    }
  })

  it('shows the day and its load on hover, and the band legend in the UI number format', async () => {
    const cal = buildActivityCalendar([run('a', '2025-06-03T08:00:00Z')], { '2025-06-03': 41.6 })
    i18n.global.locale.value = 'it'
    const w = mount(ActivityHeatmap, { props: { calendar: cal, ctlByDay: {} }, global: { plugins: [i18n] } })
    mounted.push(w)
    await w.find('[data-day="2025-06-03"]').trigger('mouseenter', { clientX: 10, clientY: 20 })
    const tip = w.find('[data-testid="heat-tip"]')
    expect(tip.text()).toContain('2025-06-03')
    expect(tip.text()).toContain(i18n.global.t('components.load', { load: 42 }))
    expect(tip.attributes('style')).toContain('left: 22px')
    expect(w.findAll('[data-testid="heat-swatch"]')[3].attributes('title')).toContain('3,5')
    await w.find('[data-day="2025-06-03"]').trigger('mouseleave')
    expect(w.find('[data-testid="heat-tip"]').exists()).toBe(false)
  })
})

describe('AthleteOverview', () => {
  beforeEach(async () => {
    i18n.global.locale.value = 'en'
    await BACKENDS[0].open()
  })

  async function openOverview() {
    const r = router()
    await r.push('/a/v1')
    const w = mount({ template: '<RouterView />' }, { global: { plugins: [i18n, r], stubs: { EChart: { props: ['option'], template: '<div data-testid="echart" :data-option="JSON.stringify(option)" />' }, MuscleTonnageChart: true, AthleteMemberLink: true }, directives: { motion: {} } } })
    mounted.push(w)
    await vi.waitFor(() => expect(w.find('[data-testid="athlete-initials"]').exists()).toBe(true))
    return w
  }

  it('charts one VO2max point not, two yes; a settings weight gives one point; reloads after an import', async () => {
    const db = await getDb()
    await upsertAthlete(db, 'v1', { displayName: 'Ada Lovelace' })
    await putSection(db, 'v1', 'settings', [{ key: 'misc:app_settings', value: { weight: 72.5 } }])
    await putEntries(db, 'v1', [run('a', '2025-06-01T07:00:00.000Z', { distanceM: 5000, elapsedSec: 1500 })])
    const w = await openOverview()
    expect(w.find('[data-testid="athlete-initials"]').text()).toBe('AL')
    expect(w.find('[data-testid="chart-vo2"] [data-testid="echart"]').exists()).toBe(false)
    const opt = JSON.parse(w.find('[data-testid="chart-weight"] [data-testid="echart"]').attributes('data-option')!)
    expect(opt.series[0].data).toEqual([72.5])
    expect(opt.xAxis.data).toEqual([new Date().toISOString().slice(0, 10)])
    expect([opt.yAxis.min, opt.yAxis.max]).toEqual([70, 75])
    // Distance by sport in kilometres, the unit of the distance headline.
    const sports = JSON.parse(w.find('[data-testid="chart-sports"] [data-testid="echart"]').attributes('data-option')!)
    expect(sports.series[0].data).toEqual([5])
    expect(w.findAll('[data-testid="recent-session"]')).toHaveLength(1)

    await putEntries(db, 'v1', [run('b', '2025-06-08T07:00:00.000Z', { distanceM: 10000, elapsedSec: 3000 })])
    w.findComponent(ImportForAthlete).vm.$emit('imported', 1)
    await vi.waitFor(() => expect(w.findAll('[data-testid="recent-session"]')).toHaveLength(2))
    expect(w.find('[data-testid="chart-vo2"] [data-testid="echart"]').exists()).toBe(true)
    await flushPromises()
  })

  it('shows nothing until the athlete is found', async () => {
    const r = router()
    await r.push('/a/nobody')
    const w = mount({ template: '<RouterView />' }, { global: { plugins: [i18n, r] } })
    mounted.push(w)
    for (let i = 0; i < 10; i++) await flushPromises()
    expect(w.find('[data-page="AthleteOverview"]').text()).toBe('')
  })
})
