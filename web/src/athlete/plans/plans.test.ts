// @vitest-environment node
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { beforeEach, describe, expect, it } from 'vitest'
import { getSection, putSection, type DbHandle } from '@/db'
import { BACKENDS } from '@/vault/testing/backends'
import {
  cardioPlanMinutes,
  editorToPlan,
  exerciseMediaUrl,
  newPlanId,
  newStrengthPlan,
  planFocusLabel,
  planToEditor,
  strengthPlanMinutes,
  type CardioPlanModel,
  type StrengthPlanModel,
} from '../models/planModel'
import { DEFAULT_NET_CONFIG } from '../net'
import { isBelowZero } from '@/regional/belowZero'
import { PLAN_SECTIONS, usePlans } from './usePlans'

const pushDay = () => ({
  id: 'w1',
  storageKey: 'workout-w1',
  name: 'Push day',
  isHIIT: false,
  prepTime: 10,
  appOnly: { keep: [1, 2] },
  totalExercises: 2,
  blocks: [
    {
      name: 'Main',
      rounds: 2,
      colour: 'red',
      exercises: [
        { id: 'e1', name: 'Bench', sets: 3, reps: '8', load: '60', workTime: 40, restTime: 90, gifUrl: 'bench.gif', cue: 'elbows' },
        { id: 'e2', name: 'Dips', sets: 3, reps: 10, workTime: 30, restSec: 60 },
      ],
    },
  ],
})

const activeStrength = () => ({
  generatedAt: 'x',
  baseProposal: {
    titleKey: 'planAssembler.focus.push',
    level: 3,
    blocks: [{ name: 'A', rounds: 1, exercises: [{ id: 'p1', name: 'Press', sets: 4, reps: '6', workTime: 40, restSec: 20 }] }],
  },
})

// A `t` that knows one key, like the catalogues: a missing key comes back as itself.
const t = (key: string) => (key === 'plans.focus.push' ? 'Push' : key)

describe('plan model', () => {
  it('an imported workout edited and saved keeps images, ids and unknown properties; rest stays under its own key', () => {
    const m = planToEditor('strength', pushDay())
    m.name = 'Push day v2'
    m.blocks[0].exercises[0].sets = 5
    m.blocks[0].exercises[0].restSec = 120
    const out = editorToPlan('strength', m, { now: 'N', idSeed: 'S' })
    expect(out).toMatchObject({ id: 'w1', storageKey: 'workout-w1', name: 'Push day v2', appOnly: { keep: [1, 2] }, totalExercises: 2 })
    const [bench, dips] = (out.blocks as Array<{ exercises: Record<string, unknown>[] }>)[0].exercises
    expect(bench).toEqual({ id: 'e1', name: 'Bench', sets: 5, reps: '8', load: '60', notes: '', workTime: 40, restTime: 120, gifUrl: 'bench.gif', cue: 'elbows' })
    expect(dips).toMatchObject({ id: 'e2', restSec: 60 })
    expect(dips).not.toHaveProperty('restTime')
    expect((out.blocks as Record<string, unknown>[])[0]).toMatchObject({ colour: 'red', rounds: 2 })
    expect((out.blocks as Record<string, unknown>[])[0]).not.toHaveProperty('id')
  })

  it('the active proposal writes restSec and leaves load and notes out when it had none', () => {
    const stored = activeStrength()
    stored.baseProposal.blocks[0].exercises[0] = { id: 'p1', name: 'Press', sets: 4, reps: '6', workTime: 40, restTime: 20 } as never
    const m = planToEditor('strength', stored)
    expect(m).toMatchObject({ source: 'active', name: 'planAssembler.focus.push' })
    const out = editorToPlan('strength', m, { idSeed: 'S' }) as { generatedAt: string; baseProposal: { level: number; blocks: { exercises: object[] }[] } }
    expect(out.generatedAt).toBe('x')
    expect(out.baseProposal.level).toBe(3)
    expect(out.baseProposal.blocks[0].exercises[0]).toEqual({ id: 'p1', name: 'Press', sets: 4, reps: '6', workTime: 40, restSec: 20 })
  })

  it('cardio steps are written before the blocks the editor does not handle', () => {
    const stored = {
      id: 'c-1',
      name: 'Tempo',
      updatedAt: 'old',
      blocks: [
        { type: 'step', durationSec: 300, speedKmh: 8, inclinePct: 1, label: 'a' },
        { type: 'interval', reps: 4 },
        { type: 'step', durationSec: 120, speedKmh: 6, inclinePct: 0, label: 'b' },
      ],
    }
    const m = planToEditor('cardio', stored)
    expect(m.steps).toHaveLength(2)
    expect(m.unknownBlocks).toEqual([{ type: 'interval', reps: 4 }])
    const out = editorToPlan('cardio', m, { now: '2025-06-01T00:00:00.000Z' })
    expect((out.blocks as { label?: string; type: string }[]).map((b) => b.label ?? b.type)).toEqual(['a', 'b', 'interval'])
    expect(out).toMatchObject({ id: 'c-1', updatedAt: '2025-06-01T00:00:00.000Z', mode: 'any', description: '' })
    expect(editorToPlan('cardio', m).updatedAt).toBe('old')
  })

  it('a new workout gets "workout-<seed>" and the storage key "workout-workout-<seed>"; new exercises an id', () => {
    const m = newStrengthPlan()
    m.blocks[0].exercises.push({ uid: 'u', name: 'Squat', sets: 1, reps: '', load: '', restSec: 0, workTime: 0, notes: '', gifUrl: null, _orig: {} })
    const out = editorToPlan('strength', m, { idSeed: '17-abc' })
    expect(out).toMatchObject({ id: 'workout-17-abc', storageKey: 'workout-workout-17-abc', totalExercises: 1 })
    expect((out.blocks as { exercises: { id: string }[] }[])[0].exercises[0].id).toBe('exercise-17-abc')
    expect(newPlanId('c', 'x')).toBe('c-x')
  })

  it.each([
    ['one block × 3 rounds × 4 sets of 40 s + 20 s', [{ rounds: 3, exercises: [{ sets: 4, workTime: 40, restSec: 20 }] }], 12],
    ['rounds 0 count once', [{ rounds: 0, exercises: [{ sets: 1, workTime: 60, restSec: 0 }] }], 1],
    ['texts convert, empty and junk take the default', [{ rounds: '2', exercises: [{ sets: '', workTime: '45', restSec: 'x' }] }], 2],
  ])('strength estimate: %s', (_, blocks, minutes) => {
    expect(strengthPlanMinutes({ blocks })).toBe(minutes)
  })

  it('cardio estimate sums the step durations', () => {
    expect(cardioPlanMinutes({ steps: [{ durationSec: 600 }, { durationSec: '330' }, {}] })).toBe(16)
  })

  it.each([
    ['squat.gif', 'https://app.quorvi.app/exercises/squat.gif'],
    ['../admin?x#y', 'https://app.quorvi.app/exercises/..%2Fadmin%3Fx%23y'],
    ['..', ''],
    ['.', ''],
    ['', ''],
    [null, ''],
    ['https://h/x.gif', 'https://h/x.gif'],
  ])('image %o → %o', (name, url) => {
    expect(exerciseMediaUrl(name)).toBe(url)
  })

  it('the window admits images from the default phone app origin', () => {
    const config = readFileSync(join(__dirname, '../../../../src/assets/shell_config.hpp'), 'utf8')
    const origin = /phone_app_origin = "([^"]+)"/.exec(config)?.[1]
    expect(origin).toBe(new URL(DEFAULT_NET_CONFIG.phoneAppUrl).origin)
    expect(config).toContain(`{"img-src", "'self' data: blob: https://*.tile.openstreetmap.org ${origin}"}`)
  })

  it('image names go under the configured phone app origin', () => {
    expect(exerciseMediaUrl('a b.gif', 'http://127.0.0.1:4100/app/?x=1')).toBe('http://127.0.0.1:4100/exercises/a%20b.gif')
  })

  it.each([
    ['planAssembler.focus.push', 'Push'],
    ['planAssembler.focus.upperBody', 'Upper Body'],
    ['planAssembler.focus.push (copia)', 'Push (copia)'],
    ['Push day', 'Push day'],
    [undefined, ''],
  ])('focus label of %o is %o', (name, label) => {
    expect(planFocusLabel(name, t)).toBe(label)
  })
})

describe('values below zero', () => {
  it.each([
    ['-5', true],
    ['–5 kg', true],
    ['—5', true],
    ['−2.5', true],
    ['--5', true],
    [' – – 5', true],
    ['‐.5', true],
    ['－3', true],
    ['-,5', true],
    [-0.5, true],
    ['8-10', false],
    ['8–10', false],
    ['–', false],
    ['-- kg', false],
    ['20 kg', false],
    ['0', false],
    [0, false],
    [null, false],
  ])('%j is below zero: %s', (value, below) => expect(isBelowZero(value)).toBe(below))
})

describe.each(BACKENDS)('plan repository ($name)', (backend) => {
  let db: DbHandle
  const V = 'v1'
  beforeEach(async () => {
    db = await backend.open()
  })

  it('lists the stored plans in order with the active proposal last, and saves in place', async () => {
    await putSection(db, V, 'workouts', [pushDay(), { id: 'w2', name: 'Legs', blocks: [] }])
    await putSection(db, V, 'activePlanStrength', activeStrength())
    const repo = usePlans(db, V)
    const items = await repo.loadStrength()
    expect(items.map((i) => [i.source, i.descriptor])).toEqual([
      ['workout', { section: 'workouts', id: 'w1' }],
      ['workout', { section: 'workouts', id: 'w2' }],
      ['active', { section: 'activePlanStrength' }],
    ])
    items[1].model.name = 'Legs 2'
    await repo.save('strength', items[1].descriptor, items[1].model)
    const list = (await getSection(db, V, 'workouts')) as { id: string; name: string }[]
    expect(list.map((w) => [w.id, w.name])).toEqual([['w1', 'Push day'], ['w2', 'Legs 2']])
    const active = items[2]
    ;(active.model as StrengthPlanModel).blocks[0].exercises[0].sets = 9
    await repo.save('strength', active.descriptor, active.model)
    expect(await getSection(db, V, 'activePlanStrength')).toMatchObject({ baseProposal: { blocks: [{ exercises: [{ sets: 9, restSec: 20 }] }] } })
  })

  it('a new plan is written only on save and keeps the id made at creation', async () => {
    const repo = usePlans(db, V)
    const a = repo.create('strength')
    const b = repo.create('strength')
    expect(a.descriptor.id).toMatch(/^workout-\d+-[0-9a-f]{14}$/)
    expect(a.descriptor.id).not.toBe(b.descriptor.id)
    expect(await getSection(db, V, 'workouts')).toBeUndefined()
    a.model.name = 'A'
    b.model.name = 'B'
    await repo.save('strength', a.descriptor, a.model)
    await repo.save('strength', b.descriptor, b.model)
    const list = (await getSection(db, V, 'workouts')) as { id: string; storageKey: string; name: string }[]
    expect(list.map((w) => w.name)).toEqual(['A', 'B'])
    expect(list[0].id).toBe(a.descriptor.id)
    expect(list[0].storageKey).toBe(`workout-${String(a.descriptor.id)}`)
  })

  it('duplicates are written at once without images; the active proposal copies as a user workout', async () => {
    await putSection(db, V, 'workouts', [pushDay()])
    await putSection(db, V, 'activePlanStrength', activeStrength())
    const repo = usePlans(db, V)
    const [push, active] = await repo.loadStrength()
    const dup = await repo.duplicate('strength', push.descriptor, push.model)
    await repo.duplicate('strength', active.descriptor, active.model)
    const list = (await getSection(db, V, 'workouts')) as Array<{ id: string; name: string; appOnly?: unknown; blocks: { exercises: Record<string, unknown>[] }[] }>
    expect(list.map((w) => w.name)).toEqual(['Push day', 'Push day (copia)', 'planAssembler.focus.push (copia)'])
    expect(list[1].id).toBe(dup.descriptor.id)
    expect(list[1]).not.toHaveProperty('appOnly')
    const ex = list[1].blocks[0].exercises
    expect(ex.map((e) => e.gifUrl)).toEqual([undefined, undefined])
    expect(new Set(ex.map((e) => e.id)).size).toBe(2)
    expect(ex.map((e) => e.id)).not.toContain('e1')
    expect(list[2].blocks[0].exercises[0]).toMatchObject({ name: 'Press', restTime: 20 })
    expect(planFocusLabel(list[2].name, t)).toBe('Push (copia)')
    expect((dup.model as StrengthPlanModel).blocks[0].exercises[0].gifUrl).toBeNull()
  })

  it('removes by id and refuses the active proposal', async () => {
    await putSection(db, V, 'cardioProgramsCustom', [{ id: 'c-1', name: 'A', blocks: [] }, { id: 'c-2', name: 'B', blocks: [] }])
    await putSection(db, V, 'activePlanCardio', { name: 'Prop', baseProposal: { blocks: [{ type: 'step', durationSec: 60 }] } })
    const repo = usePlans(db, V)
    const items = await repo.loadCardio()
    expect(items.map((i) => i.model.name)).toEqual(['A', 'B', 'Prop'])
    await expect(repo.remove('cardio', items[2].descriptor)).rejects.toThrow('cannot delete active plan')
    await repo.remove('cardio', items[0].descriptor)
    expect(((await getSection(db, V, 'cardioProgramsCustom')) as { id: string }[]).map((p) => p.id)).toEqual(['c-2'])
    const m = items[2].model as CardioPlanModel
    expect(m.steps[0].durationSec).toBe(60)
    expect(PLAN_SECTIONS.cardio.active).toBe('activePlanCardio')
  })
})
