import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { putSection, type DbHandle } from '@/db'
import { i18n } from '@/i18n'
import { resetBackendGlobals } from '@/vault/testing/backends'
import { emptyDb, mountPage } from '@/athlete/testing/pages'
import MeasurementCard from '@/athlete/measurements/MeasurementCard.vue'
import { sparkPoints } from '@/athlete/measurements/series'
import MeasurementsView from './MeasurementsView.vue'

const V = 'v-m'
let db: DbHandle
const mounted: Array<{ unmount(): void }> = []

async function open() {
  const { w } = await mountPage(MeasurementsView, '/a/:vaultId/measurements', `/a/${V}/measurements`, { EChart: true })
  mounted.push(w)
  return w
}
const card = (w: Awaited<ReturnType<typeof open>>, name: string) => w.get(`[data-card="${name}"]`)

beforeEach(async () => {
  i18n.global.locale.value = 'en'
  db = await emptyDb()
})
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  resetBackendGlobals()
  document.body.innerHTML = ''
})

describe('MeasurementsView', () => {
  it('shows latest value, signed change and tone of each card', async () => {
    await putSection(db, V, 'weightLog', { entries: [{ dateIso: '2025-01-02', weightKg: '72.0' }, { dateIso: '2025-01-01', weightKg: 72.4 }] })
    await putSection(db, V, 'circumferencesLog', { entries: [{ dateIso: '2025-01-01', sites: { waist: 80, hips: 'x' } }, { dateIso: '2025-01-05', sites: { waist: 79.5 } }] })
    await putSection(db, V, 'hrv', { not: 'an array' })
    await putSection(db, V, 'recoveryTestLog', { entries: [{ dateIso: '2025-01-01', hrr60: 30, hrr120: 40 }, { dateIso: '2025-01-03', hrr60: 25 }] })
    const w = await open()
    expect(card(w, 'weight').get('[data-testid="measurement-latest"]').text()).toBe('72 kg')
    expect(card(w, 'weight').get('[data-testid="measurement-delta"]').text()).toBe('−0.4 kg')
    expect(card(w, 'circumferences').get('[data-testid="measurement-delta"]').text()).toBe('−0.5 cm')
    expect(card(w, 'hrv').get('[data-testid="measurement-empty"]').text()).toBe('No HRV readings')
    expect(card(w, 'hrv').get('[data-testid="measurement-toggle"]').attributes()).toHaveProperty('disabled')
    const delta = card(w, 'recovery').get('[data-testid="measurement-delta"]')
    expect([delta.text(), delta.classes()]).toEqual(['−5 bpm', expect.arrayContaining(['text-rose-400'])])

    await card(w, 'recovery').get('[data-testid="measurement-toggle"]').trigger('click')
    const rows = card(w, 'recovery').findAll('tbody tr').map((r) => r.findAll('td').map((c) => c.text()))
    expect(rows).toEqual([['2025-01-03', '25', '–'], ['2025-01-01', '30', '40']])
    const option = card(w, 'recovery').getComponent({ name: 'EChart' }).props('option') as { series: { data: unknown[] }[] }
    expect(option.series[1].data).toEqual([40, null])

    await card(w, 'circumferences').get('[data-testid="measurement-toggle"]').trigger('click')
    expect(card(w, 'circumferences').findAll('[data-testid="site-button"]').map((b) => b.attributes('data-site'))).toEqual(['waist'])
  })

  it('an unchanged weight is 0 kg; a single measurement has no change and no line', async () => {
    await putSection(db, V, 'weightLog', { entries: [{ dateIso: '2025-01-01', weightKg: 70 }, { dateIso: '2025-01-02', weightKg: 70 }] })
    await putSection(db, V, 'recoveryTestLog', { entries: [{ dateIso: '2025-01-01', hrr60: 30 }] })
    const w = await open()
    expect(card(w, 'weight').get('[data-testid="measurement-delta"]').text()).toBe('0 kg')
    expect(card(w, 'recovery').get('[data-testid="measurement-latest"]').text()).toBe('30 bpm')
    expect(card(w, 'recovery').find('[data-testid="measurement-delta"]').exists()).toBe(false)
    expect(card(w, 'recovery').find('[data-testid="measurement-spark"]').exists()).toBe(false)
  })

  it('reads the four sections at once; a failing read shows Error', async () => {
    const get = vi.spyOn(db, 'get')
    let inFlight = 0
    let most = 0
    get.mockImplementation(async () => {
      inFlight++
      most = Math.max(most, inFlight)
      await new Promise((r) => setTimeout(r, 5))
      inFlight--
      throw { code: 'db/io', message: 'disk' }
    })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const w = await open()
    await vi.waitFor(() => expect(w.find('[data-testid="page-error"]').exists()).toBe(true))
    get.mockRestore()
    error.mockRestore()
    expect(most).toBe(4)
    expect(w.get('[data-testid="page-error"]').text()).toBe('Error')
  })
})

describe('MeasurementCard sparkline', () => {
  it('72.0, 73.0, 72.5 at (0, 26), (50, 2), (100, 14)', () => {
    expect(sparkPoints([72.0, 73.0, 72.5])).toBe('0.0,26.0 50.0,2.0 100.0,14.0')
    expect(sparkPoints([5, 5])).toBe('0.0,26.0 100.0,26.0')
    const w = mount(MeasurementCard, { props: { title: 'T', latest: '1', spark: [1, 2] } })
    expect(w.get('polyline').attributes('points')).toBe('0.0,26.0 100.0,2.0')
    expect(w.get('polyline').attributes('stroke')).toBe('#22d3ee')
  })
})
