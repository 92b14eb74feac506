import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { putEntries, upsertAthlete, type DbHandle } from '@/db'
import { i18n } from '@/i18n'
import { stato, type StatoPostazione } from '@/postazioni/stato'
import { resetBackendGlobals } from '@/vault/testing/backends'
import { emptyDb, mountPage, settle } from '@/athlete/testing/pages'
import { formatNumber } from '@/athlete/format'
import { formTone, initials, rosterCard, rosterKm } from '@/athlete/roster/card'
import RosterView from './RosterView.vue'

let db: DbHandle
const mounted: Array<{ unmount(): void }> = []

async function open() {
  const { w } = await mountPage(RosterView, '/', '/')
  mounted.push(w)
  await settle(30)
  return w
}

beforeEach(async () => {
  i18n.global.locale.value = 'en'
  stato.value = null
  db = await emptyDb()
})
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  resetBackendGlobals()
  stato.value = null
  document.body.innerHTML = ''
})

describe('roster card figures', () => {
  it.each([
    [-12.4, '−12', 'text-amber-400'],
    [-25, '−25', 'text-rose-400'],
    [3.5, '4', 'text-emerald-400'],
    [-0.4, '0', 'text-emerald-400'],
    [null, '–', ''],
    [Number.NaN, '–', ''],
  ])('form %o shows %o in %o', (tsb, text, tone) => {
    expect([formatNumber(tsb, 0), formTone(tsb)]).toEqual([text, tone])
  })

  it('initials, kilometres and counts', () => {
    expect(initials('anna maria rossi')).toBe('AM')
    expect(initials('  solo ')).toBe('S')
    expect([rosterKm(22000), rosterKm(9460), rosterKm(0)]).toEqual(['22 km', '9.5 km', '0.0 km'])
    const card = rosterCard(
      [
        { kind: 'cardio', id: 'a', startedAt: '2025-01-01T08:00:00Z', payload: { distanceM: 2000, elapsedSec: 720 } },
        { kind: 'strength', id: 'b', startedAt: '2025-01-02T08:00:00Z', payload: {} },
        { kind: 'cardio', id: 'c', payload: { distanceM: 5000 } },
      ],
      [],
      '2025-01-03',
    )
    expect(card).toMatchObject({ sessionCount: 2, strengthCount: 1, cardioCount: 1, cardio: { totalDistanceM: 2000 } })
    expect(card.ctl).not.toBeNull()
    expect(rosterCard([], [], '2025-01-03')).toMatchObject({ ctl: null, tsb: null })
  })
})

describe('RosterView', () => {
  it('25 athletes and one archived: pages of 12, 12 and 1; a search goes back to page 1', async () => {
    for (let i = 1; i <= 25; i++) await upsertAthlete(db, `v${String(i).padStart(2, '0')}`, { displayName: `Athlete ${i}` })
    await upsertAthlete(db, 'gone', { displayName: 'Archived One', archived: true })
    await putEntries(db, 'v01', [{ kind: 'cardio', id: 'x', startedAt: '2025-01-01T00:00:00Z', payload: { distanceM: 12345, elapsedSec: 3600 } }])
    const w = await open()
    expect(w.get('[data-testid="roster-count"]').text()).toBe('25 athletes tracked')
    expect(w.get('[data-testid="hero-athletes"]').text()).toBe('25')
    expect(w.get('[data-testid="hero-sessions"]').text()).toBe('1')
    expect(w.get('[data-testid="hero-distance"]').text()).toBe('12 km')
    expect(w.text()).not.toContain('Archived One')
    const count = () => w.findAll('[data-testid="athlete-card"]').length
    expect([count(), w.get('[data-testid="page-label"]').text()]).toEqual([12, 'Page 1 of 3'])
    await w.get('[data-testid="page-next"]').trigger('click')
    expect(count()).toBe(12)
    await w.get('[data-testid="page-next"]').trigger('click')
    expect([count(), w.get('[data-testid="page-label"]').text()]).toEqual([1, 'Page 3 of 3'])
    // A page beyond the count shows the last one.
    ;(w.vm as unknown as { page: number }).page = 9
    await settle()
    expect(w.get('[data-testid="page-label"]').text()).toBe('Page 3 of 3')
    await w.get('[data-testid="roster-search"]').setValue(' ATHLETE 1')
    expect(w.findAll('[data-testid="athlete-name"]').map((n) => n.text())).toEqual(['Athlete 1', ...Array.from({ length: 10 }, (_, i) => `Athlete ${i + 10}`)])
    expect(w.find('[data-testid="roster-pager"]').exists()).toBe(false)
    await w.get('[data-testid="roster-search"]').setValue('zzz')
    expect(w.get('[data-testid="roster-no-match"]').text()).toBe('No athletes match “zzz”.')
  })

  it('a card shows initials, counts and tiles, and links to the overview', async () => {
    await upsertAthlete(db, 'v-1', { displayName: 'anna maria rossi' })
    await putEntries(db, 'v-1', [
      { kind: 'cardio', id: 'a', startedAt: '2025-01-01T08:00:00Z', payload: { distanceM: 2000, elapsedSec: 720 } },
      { kind: 'cardio', id: 'b', startedAt: '2025-01-02T08:00:00Z', payload: { distanceM: 20000, elapsedSec: 7200 } },
    ])
    const w = await open()
    const card = w.get('[data-testid="athlete-card"]')
    expect(card.attributes('href')).toBe('/a/v-1')
    expect(card.get('[data-testid="athlete-initials"]').text()).toBe('AM')
    expect(card.get('[data-testid="athlete-sessions"]').text()).toBe('2 sessions')
    expect(card.get('[data-testid="athlete-kinds"]').text()).toBe('2 Cardio')
    expect(card.get('[data-testid="tile-distance"] [data-testid="tile-value"]').text()).toBe('22 km')
    expect(card.get('[data-testid="tile-time"] [data-testid="tile-value"]').text()).toBe('2:12:00')
  })

  it('loading shows four pulsing cards; a failure one error card with its message; no athletes the empty state', async () => {
    let release: () => void = () => {}
    const gate = new Promise<void>((r) => (release = r))
    const getAll = vi.spyOn(db, 'getAll').mockImplementationOnce(async () => {
      await gate
      throw new Error('disco pieno')
    })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { w } = await mountPage(RosterView, '/', '/')
    mounted.push(w)
    expect(w.findAll('[data-testid="roster-placeholder"]')).toHaveLength(4)
    release()
    await settle()
    expect(w.get('[data-testid="roster-error"]').text()).toContain('Error')
    expect(w.get('[data-testid="roster-error-message"]').text()).toBe('disco pieno')
    expect(error.mock.calls[0][0]).toBe('[qv-bravon] caricamento del roster fallito:')
    expect(w.find('[data-testid="athlete-card"]').exists()).toBe(false)
    getAll.mockRestore()
    error.mockRestore()

    const empty = await open()
    expect(empty.get('[data-testid="roster-empty"]').text()).toContain('Drag a .qvbackup backup anywhere, or import it.')
    expect(empty.find('[data-testid="roster-search"]').exists()).toBe(false)
    expect(empty.get('[data-testid="roster-count"]').text()).toBe('no athletes tracked')
  })

  it('the Think Center button is absent on a secondary workstation', async () => {
    const w = await open()
    expect(w.find('[data-testid="hero-think"]').exists()).toBe(true)
    stato.value = { modo: 'postazione' } as StatoPostazione
    await settle()
    expect(w.find('[data-testid="hero-think"]').exists()).toBe(false)
  })
})
