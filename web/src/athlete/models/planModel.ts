// Training plans of the phone app (strength workouts and cardio programs) as editor models and
// back. Every stored object an editor item came from is kept in its `_orig`, so that a save writes
// back every property the editor does not know, unchanged.
import { DEFAULT_NET_CONFIG } from '../net'
import { arr, isNum, isObj, round } from './num'
import { isBelowZero } from '@/regional/belowZero'

type Obj = Record<string, unknown>

export type PlanKind = 'strength' | 'cardio'

export interface StrengthExerciseModel {
  uid: string
  name: string
  sets: unknown
  reps: unknown
  load: unknown
  restSec: unknown
  workTime: unknown
  notes: unknown
  gifUrl: unknown
  _orig: Obj
}

export interface StrengthBlockModel {
  id: unknown
  name: string
  rounds: unknown
  exercises: StrengthExerciseModel[]
  _orig: Obj
}

export interface StrengthPlanModel {
  source: 'workout' | 'active'
  name: string
  isHIIT: unknown
  prepTime: unknown
  blocks: StrengthBlockModel[]
  _orig: Obj
}

export interface CardioStepModel {
  uid: string
  type: 'step'
  durationSec: unknown
  speedKmh: unknown
  inclinePct: unknown
  _orig: Obj
}

export interface CardioPlanModel {
  source: 'custom' | 'active'
  name: string
  description: string
  mode: unknown
  steps: CardioStepModel[]
  unknownBlocks: unknown[]
  _orig: Obj
}

export type PlanModel = StrengthPlanModel | CardioPlanModel

/**
 * The seed of new identifiers: a text, or a function giving a fresh one for every identifier
 * (the repository's form, so that no two new plans or exercises share an id).
 */
export type IdSeed = string | (() => string)

export interface PlanContext {
  now?: string
  idSeed?: IdSeed
}

let uidCounter = 0

/** "uid-<n>", n counting from 1 since the page loaded: list keys and ids of new blocks. */
export function nextUid(): string {
  uidCounter += 1
  return `uid-${uidCounter}`
}

export function newPlanId(prefix: string, seed: string): string {
  return `${prefix}-${seed}`
}

/** "<ms>-<14 hex digits of 7 random bytes>", or "<ms>-<ms in base 36>" without a random source. */
export function planSeed(): string {
  const ms = Date.now()
  const c = globalThis.crypto
  if (c && typeof c.getRandomValues === 'function') {
    const bytes = c.getRandomValues(new Uint8Array(7))
    return `${ms}-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`
  }
  return `${ms}-${ms.toString(36)}`
}

const clone = <T>(v: T): T => (v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T))
const objOf = (v: unknown): Obj => (isObj(v) ? v : {})
const missing = (v: unknown): boolean => v === null || v === undefined
const or = <T>(v: unknown, d: T): unknown => (missing(v) ? d : v)
const seedOf = (ctx: PlanContext | undefined): string => {
  const s = ctx?.idSeed
  return typeof s === 'function' ? s() : typeof s === 'string' ? s : planSeed()
}

// ---- New items -------------------------------------------------------------------------------------

export function newExercise(): StrengthExerciseModel {
  return { uid: nextUid(), name: '', sets: 1, reps: '', load: '', restSec: 0, workTime: 0, notes: '', gifUrl: null, _orig: {} }
}

export function newBlock(): StrengthBlockModel {
  return { id: nextUid(), name: 'Block', rounds: 1, exercises: [], _orig: {} }
}

export function newStep(): CardioStepModel {
  return { uid: nextUid(), type: 'step', durationSec: 60, speedKmh: 6, inclinePct: 0, _orig: {} }
}

export function newStrengthPlan(): StrengthPlanModel {
  return { source: 'workout', name: '', isHIIT: false, prepTime: 0, blocks: [newBlock()], _orig: {} }
}

export function newCardioPlan(): CardioPlanModel {
  return { source: 'custom', name: '', description: '', mode: 'any', steps: [newStep()], unknownBlocks: [], _orig: {} }
}

// ---- Stored → editor -------------------------------------------------------------------------------

function exerciseToEditor(stored: unknown): StrengthExerciseModel {
  const e = objOf(stored)
  return {
    uid: nextUid(),
    name: (e.name || '') as string,
    sets: or(e.sets, 1),
    reps: or(e.reps, ''),
    load: or(e.load, ''),
    restSec: !missing(e.restSec) ? e.restSec : or(e.restTime, 0),
    workTime: or(e.workTime, 0),
    notes: or(e.notes, ''),
    gifUrl: or(e.gifUrl, null),
    _orig: e,
  }
}

function blockToEditor(stored: unknown): StrengthBlockModel {
  const b = objOf(stored)
  return {
    id: missing(b.id) ? nextUid() : b.id,
    name: (b.name || '') as string,
    rounds: or(b.rounds, 1),
    exercises: arr(b.exercises).map(exerciseToEditor),
    _orig: b,
  }
}

const textOf = (v: unknown): string => (v || '') as string

export function planToEditor(kind: 'strength', stored: unknown): StrengthPlanModel
export function planToEditor(kind: 'cardio', stored: unknown): CardioPlanModel
export function planToEditor(kind: PlanKind, stored: unknown): PlanModel
export function planToEditor(kind: PlanKind, stored: unknown): PlanModel {
  const s = objOf(stored)
  const active = !missing(s.baseProposal)
  const base = objOf(s.baseProposal)
  const list = arr(active ? base.blocks : s.blocks)
  if (kind === 'strength') {
    return {
      source: active ? 'active' : 'workout',
      name: textOf(active ? base.titleKey : s.name),
      isHIIT: or(s.isHIIT, false),
      prepTime: or(s.prepTime, 0),
      blocks: list.map(blockToEditor),
      _orig: s,
    }
  }
  const steps: CardioStepModel[] = []
  const unknownBlocks: unknown[] = []
  for (const el of list) {
    if (isObj(el) && el.type === 'step') {
      steps.push({
        uid: nextUid(),
        type: 'step',
        durationSec: or(el.durationSec, 0),
        speedKmh: or(el.speedKmh, 0),
        inclinePct: or(el.inclinePct, 0),
        _orig: el,
      })
    } else {
      unknownBlocks.push(el)
    }
  }
  return {
    source: active ? 'active' : 'custom',
    name: textOf(s.name),
    description: or(s.description, '') as string,
    mode: or(s.mode, 'any'),
    steps,
    unknownBlocks,
    _orig: s,
  }
}

// ---- Editor → stored -------------------------------------------------------------------------------

const has = (o: Obj, key: string): boolean => Object.prototype.hasOwnProperty.call(o, key) && o[key] !== undefined

function exerciseToStored(ex: StrengthExerciseModel, activeModel: boolean, ctx: PlanContext | undefined): Obj {
  const orig = objOf(ex._orig)
  const out: Obj = { ...clone(orig) }
  out.name = ex.name
  out.sets = ex.sets
  out.reps = ex.reps
  out.workTime = ex.workTime
  if (activeModel || has(orig, 'restSec')) {
    out.restSec = ex.restSec
    delete out.restTime
  } else {
    out.restTime = ex.restSec
    delete out.restSec
  }
  if (!activeModel || has(orig, 'load') || has(orig, 'notes')) {
    out.load = ex.load
    out.notes = or(ex.notes, '')
  }
  if (!activeModel && (missing(out.id) || out.id === '')) out.id = newPlanId('exercise', seedOf(ctx))
  return out
}

function blocksToStored(model: StrengthPlanModel, ctx: PlanContext | undefined): Obj[] {
  const activeModel = model.source === 'active'
  return arr(model.blocks).map((raw) => {
    const b = raw as StrengthBlockModel
    return {
      ...clone(objOf(b._orig)),
      name: b.name,
      rounds: b.rounds,
      exercises: arr(b.exercises).map((e) => exerciseToStored(e as StrengthExerciseModel, activeModel, ctx)),
    }
  })
}

function stepsToStored(model: CardioPlanModel): unknown[] {
  const steps = arr(model.steps).map((raw) => {
    const s = raw as CardioStepModel
    return { ...clone(objOf(s._orig)), type: 'step', durationSec: s.durationSec, speedKmh: s.speedKmh, inclinePct: s.inclinePct }
  })
  return [...steps, ...clone(arr(model.unknownBlocks))]
}

export function editorToPlan(kind: PlanKind, model: PlanModel, ctx?: PlanContext): Obj {
  const orig = objOf(model._orig)
  if (kind === 'strength') {
    const m = model as StrengthPlanModel
    const blocks = blocksToStored(m, ctx)
    if (m.source === 'active') {
      return { ...clone(orig), baseProposal: { ...clone(objOf(orig.baseProposal)), blocks } }
    }
    const id = missing(orig.id) || orig.id === '' ? newPlanId('workout', seedOf(ctx)) : orig.id
    return {
      ...clone(orig),
      id,
      storageKey: missing(orig.storageKey) || orig.storageKey === '' ? `workout-${String(id)}` : orig.storageKey,
      name: m.name,
      isHIIT: m.isHIIT,
      prepTime: m.prepTime,
      blocks,
      totalExercises: blocks.reduce((n, b) => n + arr(b.exercises).length, 0),
    }
  }
  const m = model as CardioPlanModel
  const blocks = stepsToStored(m)
  if (m.source === 'active') {
    return { ...clone(orig), baseProposal: { ...clone(objOf(orig.baseProposal)), blocks } }
  }
  const out: Obj = {
    ...clone(orig),
    id: missing(orig.id) || orig.id === '' ? newPlanId('c', seedOf(ctx)) : orig.id,
    name: m.name,
    description: m.description,
    mode: m.mode,
    blocks,
  }
  const updatedAt = ctx?.now ?? orig.updatedAt
  if (updatedAt !== undefined) out.updatedAt = updatedAt
  else delete out.updatedAt
  return out
}

// ---- Estimates -------------------------------------------------------------------------------------

/** A finite number as it is; '' or missing → d; else its conversion, or d when that is 0 or not a number. */
export function planNum(x: unknown, d = 0): number {
  if (isNum(x)) return x
  if (x === '' || missing(x)) return d
  const n = Number(x)
  return Number.isFinite(n) && n !== 0 ? n : d
}

export function strengthPlanMinutes(model: unknown): number {
  let sec = 0
  for (const b of arr(objOf(model).blocks)) {
    const block = objOf(b)
    const rounds = planNum(block.rounds, 1) || 1
    for (const e of arr(block.exercises)) {
      const ex = objOf(e)
      sec += rounds * planNum(ex.sets, 1) * (planNum(ex.workTime) + planNum(ex.restSec))
    }
  }
  return round(sec / 60)
}

export function cardioPlanMinutes(model: unknown): number {
  let sec = 0
  for (const s of arr(objOf(model).steps)) sec += planNum(objOf(s).durationSec)
  return round(sec / 60)
}

/** Number of exercises over all blocks (strength) or of steps (cardio). */
export function planItemCount(kind: PlanKind, model: unknown): number {
  const m = objOf(model)
  if (kind === 'cardio') return arr(m.steps).length
  return arr(m.blocks).reduce<number>((n, b) => n + arr(objOf(b).exercises).length, 0)
}

// ---- Values below zero ---------------------------------------------------------------------------------

/** An editor field that takes no value below zero, named as its label key under `plans.`. */
export type NonNegativeField = 'prepTime' | 'rounds' | 'sets' | 'reps' | 'load' | 'workTime' | 'restTime' | 'duration' | 'speed'

/**
 * The first field holding a value below zero, with its place (1-based block and exercise within
 * it, or step) and `index`, the field's position among the editor's fields of that kind.
 */
export interface BelowZero {
  field: NonNegativeField
  block?: number
  exercise?: number
  step?: number
  index: number
}

/**
 * The first value below zero among the fields the editor shows (durations, speeds, rounds, sets,
 * repetitions, loads), or null. Saving is refused while there is one; a stored plan still opens.
 */
export function firstBelowZero(kind: PlanKind, model: PlanModel): BelowZero | null {
  if (kind === 'cardio') {
    const steps = (model as CardioPlanModel).steps
    for (const [i, step] of steps.entries()) {
      if (isBelowZero(step.durationSec)) return { field: 'duration', step: i + 1, index: i }
      if (isBelowZero(step.speedKmh)) return { field: 'speed', step: i + 1, index: i }
    }
    return null
  }
  const plan = model as StrengthPlanModel
  const workout = plan.source !== 'active'
  if (workout && isBelowZero(plan.prepTime)) return { field: 'prepTime', index: 0 }
  let shown = 0
  for (const [bi, block] of plan.blocks.entries()) {
    if (isBelowZero(block.rounds)) return { field: 'rounds', block: bi + 1, index: bi }
    for (const [ei, ex] of block.exercises.entries()) {
      const fields: [NonNegativeField, unknown][] = [
        ['sets', ex.sets],
        ['reps', ex.reps],
        ...(workout ? [['load', ex.load] as [NonNegativeField, unknown]] : []),
        ['workTime', ex.workTime],
        ['restTime', ex.restSec],
      ]
      for (const [field, value] of fields) {
        if (isBelowZero(value)) return { field, block: bi + 1, exercise: ei + 1, index: shown }
      }
      shown += 1
    }
  }
  return null
}

// ---- Display -----------------------------------------------------------------------------------------

/**
 * The address of an exercise image: a text beginning "http" as it is; any other text is an image
 * name, one path segment under "/exercises/" of the phone app's web service ("." and ".." name no
 * image). Empty when there is none.
 */
export function exerciseMediaUrl(gifUrl: unknown, phoneAppUrl: string = DEFAULT_NET_CONFIG.phoneAppUrl): string {
  if (typeof gifUrl !== 'string' || gifUrl === '') return ''
  if (gifUrl.startsWith('http')) return gifUrl
  if (gifUrl === '.' || gifUrl === '..') return ''
  let origin: string
  try {
    origin = new URL(phoneAppUrl).origin
  } catch {
    origin = new URL(DEFAULT_NET_CONFIG.phoneAppUrl).origin
  }
  return `${origin}/exercises/${encodeURIComponent(gifUrl)}`
}

const FOCUS_PREFIX = 'planAssembler.focus.'

/** The display name of a plan: a proposal's focus key through the catalogue, else from the key itself. */
export function planFocusLabel(name: unknown, t: (key: string) => string): string {
  if (typeof name !== 'string') return missing(name) || typeof name === 'object' ? '' : String(name)
  if (!name.startsWith(FOCUS_PREFIX)) return name
  const key = `plans.focus.${name.slice(FOCUS_PREFIX.length)}`
  const text = t(key)
  if (typeof text === 'string' && text !== key) return text
  const last = name.slice(name.lastIndexOf('.') + 1).replace(/([a-z])([A-Z])/g, '$1 $2')
  return last.charAt(0).toUpperCase() + last.slice(1)
}
