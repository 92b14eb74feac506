import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { getDb, putEntries, putSection } from '@/db'
import { i18n } from '@/i18n'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import LoadFormView from '@/views/LoadFormView.vue'
import { acwrClass, hrvBlock, longestBy, tsbVerdict } from './loadForm'

// Pages mount, read the store and draw: give them room on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

// Days counted from ten days ago, so that the form curves end near today.
const BASE = Date.now() - 10 * 86_400_000
const day = (n: number) => new Date(BASE + n * 86_400_000).toISOString().slice(0, 10)
/** Eight days of readings; the last one, three days ago, as given. */
const readings = (last: Record<string, unknown> = {}) => [
  ...Array.from({ length: 7 }, (_, i) => ({ id: day(i), rmssd: 50 + (i % 3) * 4, meanHr: 55 })),
  { id: day(7), rmssd: 40, meanHr: 58, ...last },
]

describe('load and form values', () => {
  it('colours ACWR green from 0.8 to 1.3 inclusive, amber outside', () => {
    expect([1.3, 0.8, 1.31, 0.79, null].map(acwrClass)).toEqual(['text-emerald-400', 'text-emerald-400', 'text-amber-400', 'text-amber-400', ''])
  })

  it('takes the longest session, a later equal one not replacing it', () => {
    const e = (id: string, payload: Record<string, unknown>) => ({ kind: 'cardio', id, startedAt: `${day(Number(id))}T07:00:00Z`, payload })
    const list = [e('1', { elapsedSec: 100, sport: 'run' }), e('2', { elapsedSec: 100, sport: 'walk' }), e('3', { elapsedSec: 'x' }), e('4', { distanceM: 10 })]
    expect(longestBy(list, 'elapsedSec')).toEqual({ value: 100, day: day(1), sport: 'run' })
    expect(longestBy(list, 'distanceM')).toEqual({ value: 10, day: day(4), sport: 'cardio' })
    expect(longestBy([], 'distanceM')).toBeNull()
  })

  it('takes the TSB verdict from the last point up to today', () => {
    const pts = [
      { day: '2025-06-01', tsb: -25, ctl: 0, atl: 0, load: 0 },
      { day: '2025-06-02', tsb: 5, ctl: 0, atl: 0, load: 0 },
      { day: '2025-06-03', tsb: NaN, ctl: 0, atl: 0, load: 0 },
      { day: '2025-06-09', tsb: -50, ctl: 0, atl: 0, load: 0 },
    ]
    expect(tsbVerdict(pts, '2025-06-05')).toMatchObject({ level: 'green', tsb: 5 })
    expect(tsbVerdict([], '2025-06-05').level).toBe('unknown')
  })

  it('builds the HRV block: building without warning, low quality first, dashes without ibis', () => {
    const building = hrvBlock(readings().slice(3))!
    expect([building.level, building.baseline.n, building.warning]).toEqual(['building', 4, null])
    const low = hrvBlock(readings({ confidence: 0.4 }))!
    expect([low.baseline.state, low.warning]).toEqual(['ready', 'lowMeasurementQuality'])
    const shortIbis = hrvBlock(readings({ ibis: [800] }))!
    expect(shortIbis.stats).toEqual({ rmssd: null, sdnn: null, pnn50: null })
    expect(hrvBlock(readings())!.stats).toEqual({ rmssd: 40, sdnn: null, pnn50: null })
    expect(hrvBlock([])).toBeNull()
  })
})

describe('LoadFormView', () => {
  const mounted: { unmount(): void }[] = []
  beforeEach(async () => {
    i18n.global.locale.value = 'en'
    await BACKENDS[0].open()
  })
  afterEach(() => {
    for (const w of mounted.splice(0)) w.unmount()
    resetBackendGlobals()
  })

  it('opens on a load method without a reading for today, and switches to HRV and to cardio + strength', async () => {
    const db = await getDb()
    await putSection(db, 'v1', 'hrv', readings({ confidence: 0.9 }))
    const run = (n: number) => ({ kind: 'cardio', id: `r${n}`, startedAt: `${day(n)}T07:00:00.000Z`, payload: { sport: 'run', distanceM: 8000, elapsedSec: 2400, avgPaceSec: 300 } })
    const gym = { kind: 'strength', id: 's1', startedAt: `${day(3)}T18:00:00.000Z`, payload: { activeDurationMs: 3_600_000 } }
    await putEntries(db, 'v1', [run(0), run(2), run(4), run(8), run(9), gym])
    const r = createRouter({ history: createMemoryHistory(), routes: [{ path: '/a/:vaultId/load', component: LoadFormView }, { path: '/:p(.*)*', component: { template: '<div/>' } }] })
    await r.push('/a/v1/load')
    const w = mount({ template: '<RouterView />' }, { global: { plugins: [i18n, r], stubs: { EChart: true } } })
    mounted.push(w)
    await vi.waitFor(() => expect(w.find('[data-testid="readiness-card"]').exists()).toBe(true), { timeout: 5000 })
    expect(w.find('[data-testid="method-tsb_strength"]').classes()).toContain('bg-accent')
    const cardioKpi = w.find('[data-testid="kpi-ctl"]').text()
    // Runs on the last two days: form below zero, written with the minus sign U+2212.
    expect(w.find('[data-testid="readiness-line"]').text()).toMatch(/^TSB \u2212\d+\.\d$/)
    expect(w.find('[data-testid="kpi-tsb"]').text()).toMatch(/^\u2212\d+$/)

    await w.find('[data-testid="method-hrv"]').trigger('click')
    expect(w.find('[data-testid="readiness-line"]').text()).toMatch(/^z −\d\.\d\d · RMSSD 40 vs baseline \d+ ms$/)
    expect(w.findAll('[data-testid="hrv-card"]')).toHaveLength(4)

    await w.find('[data-testid="method-tsb_cardio"]').trigger('click')
    expect(w.find('[data-testid="kpi-ctl"]').text()).not.toBe(cardioKpi)
    expect(w.find('[data-testid="kpi-acwr"]').classes().some((c) => c.startsWith('text-'))).toBe(true)
    expect(w.find('[data-testid="longest-distance"]').text()).toBe(`8.00 km run · ${day(0)}`)
    await flushPromises()
  })
})
