import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { putEntries, type DbHandle } from '@/db'
import { i18n } from '@/i18n'
import { resetBackendGlobals } from '@/vault/testing/backends'
import { emptyDb, mountPage, settle } from '@/athlete/testing/pages'
import { putSessionSetLogs } from '@/athlete/models/strengthLoad'
import { allPlannedSets, averageRpe, bestOneRmText, tonnageQuintals, totalReps } from '@/athlete/models/strengthFigures'
import ExerciseProgress from './ExerciseProgress.vue'
import StrengthCompare from './StrengthCompare.vue'
import StrengthOverview from './StrengthOverview.vue'

const V = 'v-str'
let db: DbHandle
const mounted: Array<{ unmount(): void }> = []
const stubs = { PlanList: true, EChart: true, Sparkline: true, SeriesChart: true, MuscleTonnageChart: true }

/** A strength entry: work steps (exercise, seconds), planned exercises and extra payload. */
const session = (id: string, day: string, steps: [string, number][], exercises: object[] = [], extra: object = {}) => ({
  kind: 'strength',
  id,
  startedAt: `${day}T08:00:00.000Z`,
  payload: {
    exercises,
    events: steps.map(([exerciseName, sec], i) => ({ type: 'step_started', cause: 'work', blockName: 'B', exerciseName, round: 1, set: i + 1, durationMs: sec * 1000 })),
    ...extra,
  },
})

beforeEach(async () => {
  i18n.global.locale.value = 'en'
  db = await emptyDb()
})
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  resetBackendGlobals()
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('strength figures', () => {
  it('12 345 kg of planned tonnage shows 123.45; no loads give "–"; reps and RPE', () => {
    const entries = [
      session('a', '2025-01-01', [], [{ name: 'Squat', sets: 5, reps: '5 reps', load: '100 kg' }, { name: 'Curl', sets: 0, reps: 10 }], { feedback: { rpe: 7 } }),
      session('b', '2025-01-02', [], [{ name: 'Row', sets: '1', reps: 5, load: 1969 }], { feedback: { rpe: 8.5 } }),
      session('c', '2025-01-03', [], [{ name: 'Plank', sets: 2, reps: 'max' }], { feedback: { rpe: 'hard' } }),
    ]
    const planned = allPlannedSets(entries)
    expect(tonnageQuintals(planned)).toBe('123.45')
    expect(bestOneRmText(planned)).toBe('2256 kg')
    expect(totalReps(entries)).toBe(25 + 10 + 5)
    expect(averageRpe(entries)).toBe(7.8)
    expect([tonnageQuintals([]), bestOneRmText([]), averageRpe([])]).toEqual(['–', '–', null])
  })
})

describe('StrengthOverview', () => {
  async function open() {
    const { w } = await mountPage(StrengthOverview, '/a/:vaultId/strength', `/a/${V}/strength`, stubs)
    mounted.push(w)
    return w
  }

  it('31 exercises give 3 pages; when the rows shrink to 10 on page 3, page 1 is shown', async () => {
    const steps = Array.from({ length: 31 }, (_, i) => [`Ex ${String(i).padStart(2, '0')}`, 30] as [string, number])
    await putEntries(db, V, [session('s1', '2025-02-01', steps)])
    const w = await open()
    expect(w.get('[data-testid="stat-exercises"]').text()).toBe('31')
    expect(w.get('[data-testid="page-label"]').text()).toBe('1 / 3')
    await w.get('[data-testid="page-next"]').trigger('click')
    await w.get('[data-testid="page-next"]').trigger('click')
    expect(w.findAll('[data-testid="exercise-row"]')).toHaveLength(1)
    const vm = w.vm as unknown as { sessions: unknown[] }
    vm.sessions = [session('s1', '2025-02-01', steps.slice(0, 10))]
    await settle()
    expect(w.find('[data-testid="exercise-pager"]').exists()).toBe(false)
    expect(w.findAll('[data-testid="exercise-row"]')).toHaveLength(10)
  })

  it('sessions without loads: "–", the note and a volume trend; links to exercise and session pages', async () => {
    await putEntries(db, V, [
      session('s1', '2025-02-01', [['Panca 100%', 60]], [{ name: 'Panca 100%', sets: 3, reps: 10 }], { workoutName: 'Push' }),
      session('s2', '2025-02-03', [['Panca 100%', 50]], [], { activeDurationMs: 125000 }),
    ])
    const w = await open()
    expect(w.get('[data-testid="load-tonnage"]').text()).toBe('–')
    expect(w.get('[data-testid="load-1rm"]').text()).toBe('–')
    expect(w.find('[data-testid="no-weight-note"]').exists()).toBe(true)
    expect(w.get('[data-testid="trend-title"]').text()).toBe('Volume trend (reps)')
    expect(w.get('[data-testid="exercise-link"]').attributes('href')).toBe(`/a/${V}/strength/ex/Panca%20100%25`)
    expect(w.findAll('[data-testid="recent-session"]').map((r) => [r.attributes('href'), r.text()])).toEqual([
      [`/a/${V}/s/strength/s2`, 'Strength workout2025-02-03 · 2:05'],
      [`/a/${V}/s/strength/s1`, 'Push2025-02-01 · 0:00'],
    ])
  })

  it('a failing read shows Error', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(db, 'entries').mockRejectedValue({ code: 'db/io', message: 'disk' })
    const w = await open()
    await settle()
    expect(w.get('[data-testid="page-error"]').text()).toBe('Error')
  })
})

describe('StrengthCompare', () => {
  it('A 20 min, B 18 min: −2:00 in red; an exercise only in B has 0 sets under A', async () => {
    await putEntries(db, V, [
      session('a', '2025-03-01', [['Squat', 600], ['Bench', 600]]),
      session('b', '2025-03-02', [['Squat', 480], ['Row', 600]]),
    ])
    const { w } = await mountPage(StrengthCompare, '/a/:vaultId/strength/compare', `/a/${V}/strength/compare?a=a&b=b`, stubs)
    mounted.push(w)
    const work = w.get('[data-testid="delta-work"]')
    expect([work.text(), work.classes()]).toEqual(['−2:00', ['text-rose-400']])
    expect(w.get('[data-testid="delta-density"]').text()).toBe('–')
    expect(w.get('[data-testid="compare-a"]').text()).toContain('A · 2025-03-01')
    expect(w.findAll('[data-testid="compare-row"]').map((r) => r.findAll('td').map((c) => c.text()))).toEqual([
      ['Bench', '1', '0', '−10:00'],
      ['Row', '0', '1', '+10:00'],
      ['Squat', '1', '1', '−2:00'],
    ])
  })

  it('a missing session shows only the hint', async () => {
    await putEntries(db, V, [session('a', '2025-03-01', [])])
    const { w } = await mountPage(StrengthCompare, '/a/:vaultId/strength/compare', `/a/${V}/strength/compare?a=a&b=zz`, stubs)
    mounted.push(w)
    expect(w.get('[data-testid="compare-hint"]').text()).toBe('Choose two strength sessions to compare.')
    expect(w.find('[data-testid="compare-deltas"]').exists()).toBe(false)
  })
})

describe('ExerciseProgress', () => {
  it('"Panca 100%" shows its history; the 1RM comes from hand-entered loads, at its own session', async () => {
    await putEntries(db, V, [
      session('s2', '2025-04-02', [['Panca 100%', 40], ['Panca 100%', 40]], [{ name: 'panca 100%' }]),
      session('s1', '2025-04-01', [['Panca 100%', 30]], [{ name: 'Panca 100%' }]),
    ])
    await putSessionSetLogs(db, V, 's2', [{ blockName: 'B', exerciseName: 'Panca 100%', round: 1, set: 1, reps: 5, weightKg: 80, rpe: null }])
    const { w } = await mountPage(ExerciseProgress, '/a/:vaultId/strength/ex/:name', `/a/${V}/strength/ex/Panca%20100%25`, stubs)
    mounted.push(w)
    await settle()
    expect(w.get('[data-testid="exercise-title"]').text()).toBe('Panca 100%')
    const charts = w.findAllComponents({ name: 'SeriesChart' })
    expect(charts.map((c) => [c.props('t'), c.props('values')])).toEqual([
      [[0, 1], [30, 80]],
      [[0, 1], [1, 2]],
      [[0, 1], [null, 92]],
    ])
  })

  it('reads the set logs once, counts only those of this athlete, each 1RM at its own session', async () => {
    await putEntries(db, V, [
      session('s3', '2025-04-03', [['Squat', 30]], [{ name: 'Squat' }]),
      // Lists Squat without a Squat work step: not among the charts' sessions.
      session('s2', '2025-04-02', [['Curl', 30]], [{ name: 'Curl' }, { name: 'Squat' }]),
      session('s1', '2025-04-01', [['Squat', 30]], [{ name: 'squat' }]),
    ])
    const squat = (weightKg: number) => [{ blockName: 'B', exerciseName: 'Squat', round: 1, set: 1, reps: 5, weightKg, rpe: null }]
    await putSessionSetLogs(db, V, 's1', squat(100))
    await putSessionSetLogs(db, V, 's2', squat(300))
    await putSessionSetLogs(db, V, 's3', squat(110))
    await putSessionSetLogs(db, 'other', 's1', squat(200))
    const getAll = vi.spyOn(db, 'getAll')
    const byIndex = vi.spyOn(db, 'getAllFromIndex')
    const { w } = await mountPage(ExerciseProgress, '/a/:vaultId/strength/ex/:name', `/a/${V}/strength/ex/Squat`, stubs)
    mounted.push(w)
    await settle()
    expect(w.findAllComponents({ name: 'SeriesChart' })[2].props('values')).toEqual([115, 126])
    expect(getAll.mock.calls.filter(([store]) => store === 'setLogs')).toHaveLength(1)
    expect(byIndex.mock.calls.filter(([store]) => store === 'setLogs')).toHaveLength(0)
  })

  it('without hand-entered loads shows the hint', async () => {
    await putEntries(db, V, [session('s1', '2025-04-01', [['Squat', 30]], [{ name: 'Squat' }])])
    const { w } = await mountPage(ExerciseProgress, '/a/:vaultId/strength/ex/:name', `/a/${V}/strength/ex/Squat`, stubs)
    mounted.push(w)
    await settle()
    expect(w.find('[data-testid="insert-loads-hint"]').exists()).toBe(true)
  })
})
