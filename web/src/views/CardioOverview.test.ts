import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { putEntries, upsertAthlete, type DbHandle } from '@/db'
import { i18n } from '@/i18n'
import { resetBackendGlobals } from '@/vault/testing/backends'
import { emptyDb, mountPage, settle } from '@/athlete/testing/pages'
import CardioOverview from './CardioOverview.vue'

const V = 'v-cardio'
let db: DbHandle
const mounted: Array<{ unmount(): void }> = []

const session = (i: number, sport: string, mode = 'treadmill') => ({
  kind: 'cardio',
  id: `c${i}`,
  startedAt: `2025-01-${String((i % 28) + 1).padStart(2, '0')}T07:00:${String(i % 60).padStart(2, '0')}.000Z`,
  payload: { sport, mode, distanceM: 1000 + i, elapsedSec: 300 },
})

async function open() {
  const { w } = await mountPage(CardioOverview, '/a/:vaultId/cardio', `/a/${V}/cardio`, { PlanList: true, EChart: true })
  mounted.push(w)
  return w
}

beforeEach(async () => {
  i18n.global.locale.value = 'en'
  db = await emptyDb()
  await upsertAthlete(db, V, { displayName: 'Anna' })
})
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  resetBackendGlobals()
  document.body.innerHTML = ''
})

describe('CardioOverview', () => {
  it('41 sessions give 3 pages; a sport change on page 3 shows page 1; both tabs stay mounted', async () => {
    await putEntries(db, V, [
      ...Array.from({ length: 41 }, (_, i) => session(i, i % 2 ? 'run' : 'Trail Running', i % 3 ? 'treadmill' : 'live')),
      { kind: 'strength', id: 's1', startedAt: '2025-01-01T00:00:00Z', payload: {} },
    ])
    const w = await open()
    expect(w.get('[data-testid="cardio-count"]').text()).toBe('41 sessions')
    expect(w.get('[data-testid="page-label"]').text()).toBe('1 / 3')
    await w.get('[data-testid="page-next"]').trigger('click')
    await w.get('[data-testid="page-next"]').trigger('click')
    expect(w.get('[data-testid="page-label"]').text()).toBe('3 / 3')
    expect(w.findAll('[data-testid="cardio-session"]')).toHaveLength(1)
    await w.get('[data-testid="sport-filter"] [data-value="walk"]').trigger('click')
    expect(w.get('[data-testid="cardio-no-filtered"]').text()).toBe('No sessions match the filters.')
    await w.get('[data-testid="sport-filter"] [data-value="run"]').trigger('click')
    expect(w.get('[data-testid="page-label"]').text()).toBe('1 / 3')
    await w.get('[data-testid="mode-filter"] [data-value="live"]').trigger('click')
    expect(w.find('[data-testid="cardio-pager"]').exists()).toBe(false)
    expect(w.findAll('[data-testid="cardio-session"]')).toHaveLength(14)
    // Newest first, each a link to its session page.
    expect(w.findAll('[data-testid="cardio-session"]')[0].attributes('href')).toBe(`/a/${V}/s/cardio/c27`)
    await w.get('[data-testid="tab-plans"]').trigger('click')
    expect((w.get('[data-testid="panel-sessions"]').element as HTMLElement).style.display).toBe('none')
    expect(w.find('[data-testid="panel-plans"] plan-list-stub').exists()).toBe(true)
  })

  it('shows the empty state without charts or list', async () => {
    const w = await open()
    expect(w.get('[data-testid="cardio-empty"]').text()).toContain('No cardio sessions yet.')
    expect(w.find('[data-testid="cardio-kpis"]').exists()).toBe(false)
  })

  it('a failing read shows Error in place of the page', async () => {
    const spy = vi.spyOn(db, 'entries').mockRejectedValue({ code: 'db/io', message: 'disk' })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const w = await open()
    await settle()
    spy.mockRestore()
    error.mockRestore()
    expect(w.get('[data-testid="page-error"]').text()).toBe('Error')
    expect(w.find('[data-testid="cardio-count"]').exists()).toBe(false)
  })
})
