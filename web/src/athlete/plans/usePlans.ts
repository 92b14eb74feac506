// The repository of an athlete's training plans over the four vault sections that hold them.
import { getSection, putSection, type DbHandle } from '@/db'
import {
  editorToPlan,
  newCardioPlan,
  newStrengthPlan,
  planSeed,
  planToEditor,
  type CardioPlanModel,
  type PlanKind,
  type PlanModel,
  type StrengthPlanModel,
} from '../models/planModel'
import { isObj } from '../models/num'

export interface PlanSections {
  /** Section holding the list of user-made plans. */
  list: string
  /** `source` of the list's items. */
  source: 'workout' | 'custom'
  /** Section holding the phone app's active proposal (one object). */
  active: string
}

export const PLAN_SECTIONS: Readonly<Record<PlanKind, Readonly<PlanSections>>> = Object.freeze({
  strength: Object.freeze({ list: 'workouts', source: 'workout', active: 'activePlanStrength' }),
  cardio: Object.freeze({ list: 'cardioProgramsCustom', source: 'custom', active: 'activePlanCardio' }),
})

export interface PlanDescriptor {
  section: string
  id?: unknown
}

export interface PlanItem<M extends PlanModel = PlanModel> {
  kind: PlanKind
  source: M['source']
  descriptor: PlanDescriptor
  model: M
}

export const ACTIVE_PLAN_UNDELETABLE = 'cannot delete active plan'

type Obj = Record<string, unknown>
const deepCopy = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T

export function usePlans(db: DbHandle, vaultId: string) {
  // A fresh seed for every new identifier: two plans made in one visit never share an id.
  const ctx = () => ({ now: new Date().toISOString(), idSeed: planSeed })

  async function readList(kind: PlanKind): Promise<unknown[]> {
    const value = await getSection(db, vaultId, PLAN_SECTIONS[kind].list)
    return Array.isArray(value) ? value : []
  }

  async function load(kind: PlanKind): Promise<PlanItem[]> {
    const sections = PLAN_SECTIONS[kind]
    const items: PlanItem[] = []
    const list = await getSection(db, vaultId, sections.list)
    if (Array.isArray(list)) {
      for (const el of list) {
        items.push({
          kind,
          source: sections.source,
          descriptor: { section: sections.list, id: isObj(el) ? el.id : undefined },
          model: planToEditor(kind, el),
        })
      }
    }
    const active = await getSection(db, vaultId, sections.active)
    if (isObj(active)) {
      items.push({ kind, source: 'active', descriptor: { section: sections.active }, model: planToEditor(kind, active) })
    }
    return items
  }

  async function save(kind: PlanKind, descriptor: PlanDescriptor, model: PlanModel): Promise<Obj> {
    const sections = PLAN_SECTIONS[kind]
    const stored = editorToPlan(kind, model, ctx())
    if (descriptor.section === sections.active) {
      await putSection(db, vaultId, sections.active, stored)
      return stored
    }
    const list = await readList(kind)
    const at = list.findIndex((el) => isObj(el) && el.id === descriptor.id)
    if (at >= 0) list[at] = stored
    else list.push(stored)
    descriptor.id = stored.id
    await putSection(db, vaultId, sections.list, list)
    return stored
  }

  function create(kind: PlanKind): { descriptor: PlanDescriptor; model: PlanModel } {
    const stored = editorToPlan(kind, kind === 'strength' ? newStrengthPlan() : newCardioPlan(), ctx())
    return { descriptor: { section: PLAN_SECTIONS[kind].list, id: stored.id }, model: planToEditor(kind, stored) }
  }

  async function duplicate(
    kind: PlanKind,
    _descriptor: PlanDescriptor,
    model: PlanModel,
  ): Promise<{ descriptor: PlanDescriptor; model: PlanModel }> {
    const sections = PLAN_SECTIONS[kind]
    const copy = deepCopy(model) as PlanModel
    copy.source = sections.source as never
    copy._orig = {}
    if (kind === 'strength') {
      for (const b of (copy as StrengthPlanModel).blocks ?? []) {
        b._orig = {}
        for (const e of b.exercises ?? []) e._orig = {}
      }
    } else {
      for (const s of (copy as CardioPlanModel).steps ?? []) s._orig = {}
    }
    copy.name = `${model.name ?? ''} (copia)`.trim()
    const stored = editorToPlan(kind, copy, ctx())
    const list = await readList(kind)
    list.push(stored)
    await putSection(db, vaultId, sections.list, list)
    return { descriptor: { section: sections.list, id: stored.id }, model: planToEditor(kind, stored) }
  }

  async function remove(kind: PlanKind, descriptor: PlanDescriptor): Promise<void> {
    if (descriptor.id === undefined || descriptor.id === null) throw new Error(ACTIVE_PLAN_UNDELETABLE)
    const list = await readList(kind)
    await putSection(
      db,
      vaultId,
      PLAN_SECTIONS[kind].list,
      list.filter((el) => !(isObj(el) && el.id === descriptor.id)),
    )
  }

  return {
    loadStrength: () => load('strength') as Promise<PlanItem<StrengthPlanModel>[]>,
    loadCardio: () => load('cardio') as Promise<PlanItem<CardioPlanModel>[]>,
    load,
    save,
    create,
    duplicate,
    remove,
  }
}

export type PlansRepository = ReturnType<typeof usePlans>
