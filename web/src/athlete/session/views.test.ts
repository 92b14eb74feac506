import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { getDb, putEntries, upsertAthlete } from '@/db'
import { i18n } from '@/i18n'
import { useToast } from '@/services/toast'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import SessionView from '@/views/SessionView.vue'
import { getSessionSetLogs } from '../models/strengthLoad'

// The models a part of the cardio page works out, made to throw by name (`throwIn`).
const throwIn = vi.hoisted(() => new Set<string>())
function throwing<T extends Record<string, unknown>>(mod: T, names: string[]): T {
  const out: Record<string, unknown> = { ...mod }
  for (const name of names) {
    const real = mod[name] as (...a: unknown[]) => unknown
    out[name] = (...a: unknown[]) => {
      if (throwIn.has(name)) throw new TypeError(`${name} failed`)
      return real(...a)
    }
  }
  return out as T
}
vi.mock('./index', async (original) => throwing(await original<Record<string, unknown>>(), ['distanceSplits']))
vi.mock('../models/trainingLoad', async (original) => throwing(await original<Record<string, unknown>>(), ['aerobicDecoupling']))

// Pages mount, read the store and draw: give them room on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

const desktop = BACKENDS.find((b) => b.desktop)!
const { toasts } = useToast()
const g = globalThis as Record<string, unknown>
type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>

const step = (exerciseName: string, set: number, cause = 'work', durationMs = 30_000) => ({
  type: 'step_started',
  cause,
  blockName: 'A',
  exerciseName,
  round: 1,
  set,
  durationMs,
})

const strength = (id: string, startedAt: string, workoutName?: string) => ({
  kind: 'strength',
  id,
  startedAt,
  payload: {
    id,
    startedAt,
    workoutName,
    activeDurationMs: 600_000,
    exercises: [{ blockName: 'A', name: 'Squat', reps: 8, plannedSeconds: 40 }],
    events: [step('Squat', 1), step('Squat', 1, 'rest', 60_000), step('Squat', 2), step('Bench press', 1)],
  },
})

const mounted: { unmount(): void }[] = []

async function open(path: string) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/a/:vaultId/s/:kind/:id', component: SessionView },
      { path: '/:p(.*)*', component: { template: '<div/>' } },
    ],
  })
  await router.push(path)
  const w = mount({ template: '<RouterView />' }, { global: { plugins: [i18n, router], stubs: { MuscleTonnageChart: true, EChart: true, MuscleDonut: true, SeriesChart: { template: '<div><slot /></div>' }, SessionMap: { template: '<div><slot /></div>' } } }, attachTo: document.body })
  mounted.push(w)
  await vi.waitFor(() => expect(w.find('[data-testid="strength-session"],[data-testid="cardio-session"]').exists()).toBe(true), { timeout: 5000 })
  return w
}

let hook: ((cmd: string, args: Record<string, unknown>) => Promise<unknown> | undefined) | null = null
/** The test core's own invoke, under the hook. */
let inner: Invoke

beforeEach(async () => {
  i18n.global.locale.value = 'en'
  toasts.value = []
  await desktop.open()
  inner = g.__QV_INVOKE__ as Invoke
  g.__QV_INVOKE__ = (cmd: string, args: Record<string, unknown> = {}) => hook?.(cmd, args) ?? inner(cmd, args)
  const db = await getDb()
  await upsertAthlete(db, 'v1', { displayName: 'Ada' })
  await putEntries(db, 'v1', [strength('s1', '2025-06-01T08:00:00.000Z', 'Legs'), strength('s0', '2025-05-01T08:00:00.000Z', 'Legs'), strength('s2', '2025-07-01T08:00:00.000Z', 'Legs'), strength('s3', '2025-08-01T08:00:00.000Z', 'Arms')])
})
afterEach(() => {
  hook = null
  throwIn.clear()
  for (const w of mounted.splice(0)) w.unmount()
  resetBackendGlobals()
  document.body.innerHTML = ''
})

const rowOf = (w: ReturnType<typeof mount>, name: string) => w.findAll('[data-testid="load-row"]').find((r) => r.text().startsWith(name))!

describe('strength session page', () => {
  it('links to the latest other session of the same workout, even a later one', async () => {
    // The athlete's strength sessions are read through the figures view, without their samples.
    const views: unknown[] = []
    hook = (cmd, args) => {
      if (cmd === 'db_entries') views.push([args.view, args.kind])
      return undefined
    }
    const w = await open('/a/v1/s/strength/s1')
    expect(views).toEqual([['figures', 'strength']])
    expect(w.find('[data-testid="compare-link"]').attributes('href')).toBe('/a/v1/strength/compare?a=s2&b=s1')
    expect(w.findAll('[data-testid="planned-row"]').map((r) => r.text())).toEqual([expect.stringMatching(/^Squat.*2/), expect.stringMatching(/^Bench press.*1/)])
    // No heart rate recorded: no badge calling it measured beside "no heart-rate data".
    expect(w.text()).not.toContain(i18n.global.t('strength.hrMeasured'))
  })

  it('writes one set row per instance, and clearing the weight removes them', async () => {
    const w = await open('/a/v1/s/strength/s1')
    const squat = rowOf(w, 'Squat')
    expect(squat.find('[data-testid="load-reps"]').attributes('placeholder')).toBe('8')
    await squat.find('[data-testid="load-weight"]').setValue('80')
    await w.find('[data-testid="save-loads"]').trigger('click')
    await vi.waitFor(() => expect(w.find('[data-testid="loads-saved"]').exists()).toBe(true))
    const db = await getDb()
    const saved = await getSessionSetLogs(db, 'v1', 's1')
    expect(saved.map((r) => [r.exerciseName, r.set, r.weightKg, r.reps])).toEqual([
      ['Squat', 1, 80, 8],
      ['Squat', 2, 80, 8],
    ])

    await rowOf(w, 'Squat').find('[data-testid="load-weight"]').setValue('')
    await w.find('[data-testid="save-loads"]').trigger('click')
    await vi.waitFor(async () => expect(await getSessionSetLogs(db, 'v1', 's1')).toEqual([]))
  })

  it('refuses a weight or reps below zero beside the field, and Save stores nothing until it is mended', async () => {
    const w = await open('/a/v1/s/strength/s1')
    const db = await getDb()
    for (const [weight, reps] of [['-5', '3'], ['80', '-1'], ['-0.5', '-2']]) {
      await rowOf(w, 'Squat').find('[data-testid="load-weight"]').setValue(weight)
      await rowOf(w, 'Squat').find('[data-testid="load-reps"]').setValue(reps)
      expect(w.find('[data-testid="load-refusal"]').text()).toBe(i18n.global.t('components.loadNegative'))
      expect(w.find('[data-testid="save-loads"]').attributes('disabled')).toBeDefined()
      const invalid = ['load-weight', 'load-reps'].filter((f) => rowOf(w, 'Squat').find(`[data-testid="${f}"]`).attributes('aria-invalid') === 'true')
      expect(invalid).toEqual([...(weight.startsWith('-') ? ['load-weight'] : []), ...(reps.startsWith('-') ? ['load-reps'] : [])])
      await w.find('[data-testid="save-loads"]').trigger('click')
      await flushPromises()
      expect(await getSessionSetLogs(db, 'v1', 's1')).toEqual([])
    }
    await rowOf(w, 'Squat').find('[data-testid="load-weight"]').setValue('0')
    await rowOf(w, 'Squat').find('[data-testid="load-reps"]').setValue('0')
    expect(w.find('[data-testid="load-refusal"]').exists()).toBe(false)
    await w.find('[data-testid="save-loads"]').trigger('click')
    await vi.waitFor(async () => expect((await getSessionSetLogs(db, 'v1', 's1')).map((r) => [r.weightKg, r.reps])).toEqual([[0, 0], [0, 0]]))
  })

  it('on a failed write shows the error, no "saved", and keeps the typed value', async () => {
    const w = await open('/a/v1/s/strength/s1')
    hook = (cmd) => (cmd === 'db_tx' ? Promise.reject({ code: 'db/locked', message: 'database bloccato' }) : undefined)
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    await rowOf(w, 'Squat').find('[data-testid="load-weight"]').setValue('80')
    await w.find('[data-testid="save-loads"]').trigger('click')
    await vi.waitFor(() => expect(toasts.value.map((t) => [t.type, t.message])).toEqual([['error', i18n.global.t('common.error')]]))
    await flushPromises()
    expect(w.find('[data-testid="loads-saved"]').exists()).toBe(false)
    expect((rowOf(w, 'Squat').find('[data-testid="load-weight"]').element as HTMLInputElement).value).toBe('80')
    expect(w.find('[data-testid="save-loads"]').attributes('disabled')).toBeUndefined()
    err.mockRestore()
  })

  it('shows "saved" only once the held-back write has resolved, and disables Save meanwhile', async () => {
    const w = await open('/a/v1/s/strength/s1')
    let release!: () => void
    const held = new Promise<void>((r) => (release = r))
    const inner = g.__QV_INVOKE__ as Invoke
    hook = (cmd, args) => (cmd === 'db_tx' ? held.then(() => { hook = null; return inner(cmd, args) }) : undefined)
    await rowOf(w, 'Squat').find('[data-testid="load-weight"]').setValue('80')
    await w.find('[data-testid="save-loads"]').trigger('click')
    for (let i = 0; i < 10; i++) await flushPromises()
    expect(w.find('[data-testid="loads-saved"]').exists()).toBe(false)
    expect(w.find('[data-testid="save-loads"]').attributes('disabled')).toBeDefined()
    release()
    await vi.waitFor(() => expect(w.find('[data-testid="loads-saved"]').exists()).toBe(true))
    expect(await getSessionSetLogs(await getDb(), 'v1', 's1')).toHaveLength(2)
  })

  it('a session with only its exercise list says it has no steps, in place of empty tables and an editor without rows', async () => {
    i18n.global.locale.value = 'it'
    const db = await getDb()
    await putEntries(db, 'v1', [{ kind: 'strength', id: 'p1', startedAt: '2025-09-01T08:00:00.000Z', payload: { id: 'p1', exercises: [{ name: 'Squat', sets: 4, reps: 6, load: 80 }] } }])
    const bare = await open('/a/v1/s/strength/p1')
    expect(bare.get('h1').text()).toBe('Allenamento di forza')
    expect(bare.get('[data-testid="timeline-none"]').text()).toBe(i18n.global.t('strength.noSteps'))
    for (const gone of ['planned-row', 'load-editor', 'insert-loads-hint'])
      expect(bare.find(`[data-testid="${gone}"]`).exists(), gone).toBe(false)
    expect(bare.findComponent({ name: 'MuscleDonut' }).exists()).toBe(false)

    // With steps: the timeline's kinds in the screen's language.
    const full = await open('/a/v1/s/strength/s1')
    expect(full.get('[data-testid="strength-timeline"]').text()).toContain('Lavoro')
    expect(full.get('[data-testid="strength-timeline"]').text()).toContain('Recupero')
    expect(full.find('[data-testid="timeline-none"]').exists()).toBe(false)
    expect(full.find('[data-testid="load-editor"]').exists()).toBe(true)
    expect(full.findComponent({ name: 'MuscleDonut' }).exists()).toBe(true)
  })

  it('shows the error when the session cannot be read, and nothing for an unknown session', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    hook = (cmd) => (cmd === 'db_get' ? Promise.reject({ code: 'db/io', message: 'x' }) : undefined)
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/a/:vaultId/s/:kind/:id', component: SessionView }] })
    await router.push('/a/v1/s/cardio/nope')
    const w = mount({ template: '<RouterView />' }, { global: { plugins: [i18n, router] } })
    mounted.push(w)
    await vi.waitFor(() => expect(toasts.value.map((t) => t.message)).toEqual([i18n.global.t('common.error')]), { timeout: 10_000 })
    hook = null
    toasts.value = []
    await router.push('/a/v1/s/strength/missing')
    for (let i = 0; i < 10; i++) await flushPromises()
    expect(w.find('[data-page="SessionView"]').text()).toBe('')
    expect(toasts.value).toEqual([])
    err.mockRestore()
  })
})

describe('cardio session page', () => {
  const c1 = () => {
    const samples = Array.from({ length: 101 }, (_, i) => ({ t: i * 10, dM: i * 35, vKmh: 12.6 }))
    const gpsPoints = samples.map((s, i) => ({ lat: 46 + i * 0.0003, lng: 11, ts: Date.UTC(2025, 5, 1, 7) + s.t * 1000 }))
    return { kind: 'cardio', id: 'c1', startedAt: '2025-06-01T07:00:00.000Z', payload: { sport: 'running', distanceM: 3500, elapsedSec: 1000, avgPaceSec: 286, hrSource: 'measured', samples, gpsPoints } }
  }

  it.each([
    { step: 'splits', fails: 'distanceSplits', drawn: ['open-replay', 'hr-badge'], gone: ['split-table', 'advanced'] },
    { step: 'analysis', fails: 'aerobicDecoupling', drawn: ['open-replay', 'hr-badge', 'split-table'], gone: ['advanced'] },
  ])('a part that cannot be drawn ($step) stops the drawing there and says so, and Try again draws the rest', async ({ fails, drawn, gone }) => {
    i18n.global.locale.value = 'de'
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    await putEntries(await getDb(), 'v1', [c1()])
    throwIn.add(fails)
    const w = await open('/a/v1/s/cardio/c1')
    await vi.waitFor(() => expect(w.find('[data-testid="session-draw-failed"]').exists()).toBe(true))
    expect(w.get('[data-testid="session-draw-failed"] p').text()).toBe('Der Rest der Einheit konnte nicht angezeigt werden.')
    expect(w.find('[data-testid="session-drawing"]').exists()).toBe(false)
    for (const id of drawn) expect(w.find(`[data-testid="${id}"]`).exists(), id).toBe(true)
    for (const id of gone) expect(w.find(`[data-testid="${id}"]`).exists(), id).toBe(false)
    // Said in place, not by a toast as well; the fault is kept for whoever looks into it.
    expect(toasts.value).toEqual([])
    expect(err).toHaveBeenCalledWith(expect.any(String), expect.objectContaining({ message: `${fails} failed` }))

    // Still failing: the message stays; then drawn once the part can be worked out.
    await w.get('[data-testid="session-draw-again"]').trigger('click')
    await vi.waitFor(() => expect(w.find('[data-testid="session-draw-failed"]').exists()).toBe(true))
    expect(w.find('[data-testid="advanced"]').exists()).toBe(false)
    throwIn.clear()
    await w.get('[data-testid="session-draw-again"]').trigger('click')
    await vi.waitFor(() => expect(w.find('[data-testid="advanced"]').exists()).toBe(true))
    expect(w.find('[data-testid="session-draw-failed"]').exists()).toBe(false)
    expect(w.find('[data-testid="session-drawing"]').exists()).toBe(false)
    expect(w.findAll('[data-testid="split-table"] tbody tr')).toHaveLength(3)
    expect(w.findAll('[data-testid="hr-badge"]')).toHaveLength(1)
    err.mockRestore()
  })

  it('says the session is being prepared while it is read', async () => {
    const db = await getDb()
    await putEntries(db, 'v1', [{ kind: 'cardio', id: 'c2', startedAt: '2025-06-01T07:00:00.000Z', payload: { sport: 'running', distanceM: 1000, samples: [{ t: 0 }] } }])
    let release = () => {}
    const held = new Promise<void>((r) => (release = r))
    hook = (cmd, args) => (cmd === 'db_get' ? held.then(() => inner(cmd, args)) : undefined)
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/a/:vaultId/s/:kind/:id', component: SessionView }] })
    await router.push('/a/v1/s/cardio/c2')
    const w = mount({ template: '<RouterView />' }, { global: { plugins: [i18n, router], stubs: { SeriesChart: true, SessionMap: true } } })
    mounted.push(w)
    await vi.waitFor(() => expect(w.find('[data-testid="session-reading"]').text()).toBe(i18n.global.t('cardio.drawingSession')))
    release()
    await vi.waitFor(() => expect(w.find('[data-testid="cardio-session"] h1').text()).toBe('running · 1.00 km'))
    expect(w.find('[data-testid="session-reading"]').exists()).toBe(false)
  })

  it('shows the figures, splits, hint for hrMax and the replay button', async () => {
    const db = await getDb()
    const samples = Array.from({ length: 101 }, (_, i) => ({ t: i * 10, dM: i * 35, vKmh: 12.6 }))
    const gpsPoints = samples.map((s, i) => ({ lat: 46 + i * 0.0003, lng: 11, ts: Date.UTC(2025, 5, 1, 7) + s.t * 1000 }))
    await putEntries(db, 'v1', [
      { kind: 'cardio', id: 'c1', startedAt: '2025-06-01T07:00:00.000Z', payload: { sport: 'running', distanceM: 3500, elapsedSec: 1000, avgPaceSec: 286, hrSource: 'measured', samples, gpsPoints } },
    ])
    const w = await open('/a/v1/s/cardio/c1')
    expect(w.find('h1').text()).toBe('running · 3.50 km')
    // Drawn a part at a time.
    await vi.waitFor(() => expect(w.find('[data-testid="session-drawing"]').exists()).toBe(false))
    expect(w.findAll('[data-testid="split-table"] tbody tr')).toHaveLength(3)
    expect(w.find('[data-testid="hrmax-hint"] a').attributes('href')).toBe('/a/v1/settings')
    expect(w.find('[data-testid="hr-badge"]').text()).toBe(i18n.global.t('cardio.hrMeasured'))
    expect(w.find('[data-testid="open-replay"]').exists()).toBe(true)
    expect(w.findAll('[data-testid="analysis-figure"]').map((f) => f.text())).toContain('TRIMP–')
  })

  it('names where the load comes from in the screen\'s language, never by its code', async () => {
    i18n.global.locale.value = 'it'
    const db = await getDb()
    await putEntries(db, 'v1', [{ kind: 'cardio', id: 'c2', startedAt: '2025-06-01T07:00:00.000Z', payload: { sport: 'running', distanceM: 10000, elapsedSec: 3000, avgPaceSec: 300 } }])
    const w = await open('/a/v1/s/cardio/c2')
    await vi.waitFor(() => expect(w.find('[data-testid="advanced"]').exists()).toBe(true))
    expect(w.findAll('[data-testid="analysis-figure"]').map((f) => f.text())).toContainEqual(expect.stringMatching(/^Carico\d+ \(passo\)$/))
  })
})
