import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { getDb, putEntries, putSection, type EntryLike } from '@/db'
import { MemoryCore } from '@/db/testing/memoryCore'
import { i18n } from '@/i18n'
import DigitalTwinView from './DigitalTwinView.vue'

const g = globalThis as Record<string, unknown>
const DAY_MS = 86_400_000
const TODAY = '2025-03-03'
const shift = (day: string, n: number) => new Date(Date.parse(`${day}T00:00:00Z`) + n * DAY_MS).toISOString().slice(0, 10)

let core: MemoryCore

beforeEach(() => {
  core = new MemoryCore()
  g.__QV_FORCE_SQLITE__ = true
  g.__QV_INVOKE__ = core.invoke
  i18n.global.locale.value = 'en'
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(new Date(`${TODAY}T12:00:00Z`))
})
afterEach(() => {
  vi.useRealTimers()
  delete g.__QV_FORCE_SQLITE__
  delete g.__QV_INVOKE__
  document.body.innerHTML = ''
})

const run = (day: string): EntryLike => ({ id: `r-${day}`, kind: 'cardio', startedAt: `${day}T07:00:00.000Z`, payload: { elapsedSec: 3600, avgPaceSec: 360 } })
const lift = (day: string): EntryLike => ({
  id: `s-${day}`,
  kind: 'strength',
  startedAt: `${day}T18:00:00.000Z`,
  payload: { workoutElapsedSec: 3600, exercises: [{ name: 'Squat', sets: 3, reps: 5, load: 100 }, { name: 'Panca piana', sets: 3, reps: 5, load: 80 }] },
})
/** Every n-th day from `from` for `count` days. */
const every = (from: string, count: number, step: number, make: (d: string) => EntryLike) =>
  Array.from({ length: Math.ceil(count / step) }, (_, i) => make(shift(from, i * step)))

async function seed(entries: EntryLike[], sections: Record<string, unknown> = {}) {
  const db = await getDb()
  await putEntries(db, 'v1', entries)
  for (const [name, value] of Object.entries(sections)) await putSection(db, 'v1', name, value)
  core.calls.length = 0
}

async function open() {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/a/:vaultId/twin', component: DigitalTwinView },
      { path: '/:p(.*)*', component: { template: '<div/>' } },
    ],
  })
  await router.push('/a/v1/twin')
  const w = mount(DigitalTwinView, { global: { plugins: [i18n, router], stubs: { EChart: true } }, attachTo: document.body })
  await flushPromises()
  return w
}

const text = (w: ReturnType<typeof mount>, sel: string) => w.get(sel).text()
const writes = () => core.calls.filter((c) => !/^db_get|^db_is_empty|^db_entries/.test(c.cmd)).map((c) => c.cmd)

describe('DigitalTwinView', { timeout: 30_000 }, () => {
  it('shows an athlete without sessions as an empty, unreliable twin', async () => {
    await seed([])
    const w = await open()
    expect(w.attributes('data-page')).toBe('DigitalTwinView')
    expect(text(w, '[data-testid=twin-ctl]')).toBe('0')
    expect(text(w, '[data-testid=twin-tsb]')).toBe('0')
    expect(text(w, '[data-testid=twin-one-rm]')).toBe('–')
    expect(w.get('[data-testid=twin-confidence]').attributes('data-level')).toBe('low')
    expect(text(w, '[data-testid=twin-reasons]')).toBe('short history · sparse sessions · no recent training')
    expect(w.find('[data-testid=twin-empty]').text()).toContain('No history yet')
    expect(w.find('[data-testid=twin-scenario]').exists()).toBe(false)
    expect(w.find('[data-testid=twin-error]').exists()).toBe(false)
    expect(w.find('[data-testid=twin-disclaimer]').exists()).toBe(true)
  })

  it('shows a failed read as an error card, not as an athlete without history', async () => {
    await seed([run('2025-03-01')])
    const invoke = core.invoke
    g.__QV_INVOKE__ = (cmd: string, args?: Record<string, unknown>) =>
      cmd === 'db_entries' ? Promise.reject({ code: 'db/io', message: 'disk I/O error' }) : invoke(cmd, args)
    const w = await open()
    expect(w.find('[data-testid=twin-summary]').exists()).toBe(true)
    expect(w.get('[data-testid=twin-error]').text()).toBe('Error')
    expect(w.find('[data-testid=twin-empty]').exists()).toBe(false)
    expect(w.find('[data-testid=twin-disclaimer]').exists()).toBe(true)
  })

  it('names a workstation failure through its own text', async () => {
    await seed([])
    g.__QV_INVOKE__ = () => Promise.reject({ code: 'postazione/solo-principale', message: 'x' })
    const w = await open()
    expect(w.get('[data-testid=twin-error]').text()).toContain('This operation can only be done on the main PC.')
  })

  it('offers levers to an athlete who stopped 40 days ago, and projects once a lever sets a rhythm', async () => {
    await seed(every(shift(TODAY, -100), 61, 2, lift))
    const w = await open()
    expect(w.get('[data-testid=twin-stale]').text()).toContain('The last session was 40 days ago')
    expect(w.find('[data-testid=twin-scenario]').exists()).toBe(true)
    expect(w.find('[data-testid=twin-charts]').exists()).toBe(false)
    expect(text(w, '[data-testid=twin-one-rm]')).toBe(`${Math.round((100 * (1 + 5 / 30) + 3600 / 32) / 2)} kg Squat`)
    await w.get('[data-lever=strengthPerWeek]').setValue('3')
    expect(w.find('[data-testid=twin-stale]').exists()).toBe(false)
    expect(w.find('[data-testid=twin-charts]').exists()).toBe(true)
    expect(w.findAll('[data-testid=twin-risk] [data-week]')).toHaveLength(4)
    // Both exercises are drawn on the strength chart, highest first.
    expect(w.get('[data-chart=strength]').attributes('data-exercises')).toBe('squat|panca piana')
    expect(writes()).toEqual([])
  })

  it('writes lever percentages with their sign and clears a deload week beyond a shorter horizon', async () => {
    await seed(every(shift(TODAY, -60), 61, 2, lift))
    const w = await open()
    const label = (lever: string) => w.get(`[data-lever=${lever}]`).element.parentElement!.textContent!.trim()
    expect(label('volumeDelta')).toBe('Volume · +0%')
    await w.get('[data-lever=volumeDelta]').setValue('0.05')
    expect(label('volumeDelta')).toBe('Volume · +5%')
    await w.get('[data-lever=intensityDelta]').setValue('-0.1')
    expect(label('intensityDelta')).toBe('Intensity · −10%')
    expect(label('strengthPerWeek')).toBe('Strength sessions per week · –')

    await w.get('[data-control=horizon]').setValue('8')
    await w.get('[data-lever=deloadAtWeek]').setValue('6')
    expect((w.get('[data-lever=deloadAtWeek]').element as HTMLSelectElement).value).toBe('6')
    await w.get('[data-control=horizon]').setValue('4')
    await nextTick()
    expect((w.get('[data-lever=deloadAtWeek]').element as HTMLSelectElement).value).toBe('')
    expect(w.findAll('[data-lever=deloadAtWeek] option')).toHaveLength(5)
    await w.get('[data-control=reset]').trigger('click')
    expect(label('volumeDelta')).toBe('Volume · +0%')
  })

  it('lets the advisor’s loads be edited and drops the edits on another phase', async () => {
    await seed(every(shift(TODAY, -70), 71, 2, run), { settings: [{ key: 'strength', value: { age: 35 } }] })
    const w = await open()
    await w.get('[data-mode=advisor]').trigger('click')
    const loads = () => w.findAll('[data-week-load]').map((i) => Number((i.element as HTMLInputElement).value))
    const before = loads()
    expect(before).toHaveLength(4)
    const typed = Math.round(before[1] * 1.2)
    const input = w.get('[data-week-load="2"]')
    await input.setValue(String(typed))
    const after = loads()
    expect(after[0]).toBe(before[0])
    expect(after[1]).toBe(typed)
    for (const i of [2, 3]) expect(Math.abs(after[i] - (before[i] * typed) / before[1])).toBeLessThanOrEqual(1)
    // Another phase and back: the hand-edited loads are gone.
    const chosen = w.findAll('[data-phase]').find((r) => (r.element as HTMLInputElement).checked)!.attributes('data-phase')
    await w.get('[data-phase=maintain]').setValue(true)
    expect(loads()).not.toEqual(after)
    await w.get(`[data-phase=${chosen}]`).setValue(true)
    expect(loads()).toEqual(before)
    expect(writes()).toEqual([])
  })

  it('runs the time machine from the summary card and from its panel', async () => {
    const daily = every('2025-01-01', 90, 1, run)
    await seed(daily)
    vi.setSystemTime(new Date('2025-03-31T12:00:00Z'))
    const w = await open()
    await w.get('[data-testid=twin-calibration-run]').trigger('click')
    expect(text(w, '[data-testid=twin-calibration-text]')).toBe('mean error 0.2 CTL over 30 days (tends to overestimate)')
    await w.get('[data-testid=twin-backtest-days]').setValue('90')
    await w.get('[data-control=run-backtest]').trigger('click')
    expect(w.find('[data-testid=twin-backtest-unavailable]').exists()).toBe(true)
    expect(text(w, '[data-testid=twin-calibration-text]')).toBe('Not enough history to check')
  })

  it('reports calibration as unavailable with 20 days of history before the cut', async () => {
    await seed(every(shift(TODAY, -50), 51, 1, run))
    const w = await open()
    await w.get('[data-testid=twin-calibration-run]').trigger('click')
    expect(text(w, '[data-testid=twin-calibration-text]')).toBe('Not enough history to check')
  })
})
