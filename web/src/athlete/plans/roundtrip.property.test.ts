// @vitest-environment node
// A stored plan read into the editor and written back unchanged keeps every property the editor
// does not know, at every level, with its value. The only differences are the ones the editor
// makes on purpose: the rest key of an exercise, cardio steps written before the other blocks,
// `totalExercises` and `updatedAt` recomputed, and defaults filled in where a known field is absent.
import { fc, test } from '@fast-check/vitest'
import { describe, expect } from 'vitest'
import { editorToPlan, planToEditor, type PlanKind } from '../models/planModel'

type Obj = Record<string, unknown>

/** Unknown properties: names the editor never reads (prefixed), any JSON value. */
const unknownProps = fc.dictionary(
  fc.string({ minLength: 1, maxLength: 6 }).map((k) => `x_${k}`),
  fc.jsonValue({ maxDepth: 2 }),
  { maxKeys: 3 },
)
const maybe = <T>(arb: fc.Arbitrary<T>) => fc.option(arb, { nil: undefined })
const text = fc.string({ maxLength: 8 })
const numOrText = fc.oneof(fc.integer({ min: 0, max: 200 }), fc.string({ maxLength: 4 }))

const exercise = fc
  .record(
    {
      id: maybe(text),
      name: maybe(text),
      sets: maybe(numOrText),
      reps: maybe(numOrText),
      load: maybe(numOrText),
      notes: maybe(text),
      workTime: maybe(fc.integer({ min: 0, max: 300 })),
      restTime: maybe(fc.integer({ min: 0, max: 300 })),
      restSec: maybe(fc.integer({ min: 0, max: 300 })),
      gifUrl: maybe(text),
    },
    { requiredKeys: [] },
  )
  .chain((known) => unknownProps.map((u) => ({ ...u, ...known })))
const block = fc
  .record({ id: maybe(text), name: maybe(text), rounds: maybe(fc.integer({ min: 0, max: 5 })), exercises: fc.array(exercise, { maxLength: 4 }) }, { requiredKeys: ['exercises'] })
  .chain((known) => unknownProps.map((u) => ({ ...u, ...known })))
const workout = fc
  .record({ id: maybe(text), storageKey: maybe(text), name: maybe(text), isHIIT: maybe(fc.boolean()), prepTime: maybe(fc.integer({ min: 0, max: 60 })), blocks: fc.array(block, { maxLength: 3 }) }, { requiredKeys: ['blocks'] })
  .chain((known) => unknownProps.map((u) => ({ ...u, ...known })))
const activeStrength = fc
  .tuple(unknownProps, unknownProps, maybe(text), fc.array(block, { maxLength: 3 }))
  .map(([outer, inner, titleKey, blocks]) => ({ ...outer, baseProposal: { ...inner, titleKey, blocks } }))

const step = fc
  .record({ durationSec: maybe(fc.integer({ min: 0, max: 900 })), speedKmh: maybe(fc.double({ min: 0, max: 20, noNaN: true })), inclinePct: maybe(fc.integer({ min: 0, max: 15 })) }, { requiredKeys: [] })
  .chain((known) => unknownProps.map((u) => ({ ...u, ...known, type: 'step' })))
const otherBlock = unknownProps.map((u) => ({ ...u, type: 'interval' }))
const cardioBlocks = fc.array(fc.oneof(step, otherBlock), { maxLength: 6 })
const program = fc
  .record({ id: maybe(text), name: maybe(text), description: maybe(text), mode: maybe(text), updatedAt: maybe(text), blocks: cardioBlocks }, { requiredKeys: ['blocks'] })
  .chain((known) => unknownProps.map((u) => ({ ...u, ...known })))
const activeCardio = fc
  .tuple(unknownProps, unknownProps, maybe(text), cardioBlocks)
  .map(([outer, inner, name, blocks]) => ({ ...outer, name, baseProposal: { ...inner, blocks } }))

const json = (v: unknown) => JSON.stringify(v)
const unknownKeys = (o: Obj) => Object.keys(o).filter((k) => k.startsWith('x_'))

/** Every unknown property of `before` is in `after` with the same value. */
function keeps(before: Obj, after: Obj, where: string): void {
  for (const k of unknownKeys(before)) expect(json(after[k]), `${where}.${k}`).toBe(json(before[k]))
}

function checkStrength(stored: Obj): void {
  const out = editorToPlan('strength', planToEditor('strength', stored), { now: 'NOW', idSeed: 'seed' }) as Obj
  keeps(stored, out, 'plan')
  const active = stored.baseProposal !== undefined
  const blocksIn = (active ? (stored.baseProposal as Obj).blocks : stored.blocks) as Obj[]
  const blocksOut = (active ? (out.baseProposal as Obj).blocks : out.blocks) as Obj[]
  if (active) keeps(stored.baseProposal as Obj, out.baseProposal as Obj, 'baseProposal')
  expect(blocksOut).toHaveLength(blocksIn.length)
  blocksIn.forEach((b, i) => {
    keeps(b, blocksOut[i], `block ${i}`)
    if (b.id !== undefined) expect(json(blocksOut[i].id)).toBe(json(b.id))
    const exIn = b.exercises as Obj[]
    const exOut = blocksOut[i].exercises as Obj[]
    expect(exOut).toHaveLength(exIn.length)
    exIn.forEach((e, j) => {
      const o = exOut[j]
      keeps(e, o, `exercise ${i}.${j}`)
      // An empty id counts as none and gets a new one.
      for (const k of ['id', 'gifUrl', 'sets', 'reps', 'workTime']) if (e[k] !== undefined && e[k] !== null && !(k === 'id' && e[k] === '')) expect(json(o[k]), k).toBe(json(e[k]))
      // The rest moves only between its two keys, with its value.
      const rest = e.restSec ?? e.restTime ?? 0
      expect(json(o.restSec ?? o.restTime)).toBe(json(rest))
      expect('restSec' in o && 'restTime' in o).toBe(false)
    })
  })
  if (!active) {
    for (const k of ['id', 'storageKey', 'name', 'isHIIT', 'prepTime']) if (stored[k]) expect(json(out[k]), k).toBe(json(stored[k]))
    expect(out.totalExercises).toBe(blocksIn.reduce((n, b) => n + (b.exercises as unknown[]).length, 0))
  }
}

function checkCardio(stored: Obj): void {
  const out = editorToPlan('cardio', planToEditor('cardio', stored), { now: 'NOW', idSeed: 'seed' }) as Obj
  keeps(stored, out, 'plan')
  const active = stored.baseProposal !== undefined
  if (active) keeps(stored.baseProposal as Obj, out.baseProposal as Obj, 'baseProposal')
  else expect(out.updatedAt).toBe('NOW')
  const blocksIn = (active ? (stored.baseProposal as Obj).blocks : stored.blocks) as Obj[]
  const blocksOut = (active ? (out.baseProposal as Obj).blocks : out.blocks) as Obj[]
  // Steps first, then the other blocks, each group in its own order, every element whole.
  const steps = blocksIn.filter((b) => b.type === 'step')
  const others = blocksIn.filter((b) => b.type !== 'step')
  expect(blocksOut).toHaveLength(blocksIn.length)
  steps.forEach((s, i) => {
    keeps(s, blocksOut[i], `step ${i}`)
    for (const k of ['durationSec', 'speedKmh', 'inclinePct']) if (s[k] !== undefined) expect(json(blocksOut[i][k])).toBe(json(s[k]))
  })
  expect(json(blocksOut.slice(steps.length))).toBe(json(others))
}

const RUNS = { numRuns: 300, seed: 3701 }

describe('plans written back from the editor', () => {
  test.prop([workout], { ...RUNS })('user workouts', (w) => checkStrength(w as Obj))
  test.prop([activeStrength], { ...RUNS, seed: 3702 })('the active strength proposal', (w) => checkStrength(w as Obj))
  test.prop([program], { ...RUNS, seed: 3703 })('cardio programs', (p) => checkCardio(p as Obj))
  test.prop([activeCardio], { ...RUNS, seed: 3704 })('the active cardio proposal', (p) => checkCardio(p as Obj))
  test.prop([fc.constantFrom<PlanKind>('strength', 'cardio'), fc.jsonValue({ maxDepth: 3 })], { ...RUNS, seed: 3705 })(
    'anything else stored under a plan section converts without throwing',
    (kind, value) => {
      expect(() => editorToPlan(kind, planToEditor(kind, value), { idSeed: 's' })).not.toThrow()
    },
  )
})
