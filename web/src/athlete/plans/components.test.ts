import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, reactive } from 'vue'
import { getDb, getSection, putSection, putMeta } from '@/db'
import { i18n } from '@/i18n'
import { useConfirm } from '@/services/confirm'
import { useToast } from '@/services/toast'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import { replaceStores } from '@/vault'
import { planToEditor } from '../models/planModel'
import PlanEditorModal from './PlanEditorModal.vue'
import PlanList from './PlanList.vue'
import StrengthExerciseList from './StrengthExerciseList.vue'
import StrengthPlanEditor from './StrengthPlanEditor.vue'

const V = 'v1'
const mounted: Array<{ unmount(): void }> = []
const settle = async () => {
  for (let i = 0; i < 10; i++) await flushPromises()
}
const workout = () => ({
  id: 'w1',
  name: 'Push day',
  blocks: [
    { name: 'B1', rounds: 1, exercises: [{ id: 'e1', name: 'Bench', sets: 3, workTime: 40, restTime: 20, gifUrl: 'bench.gif' }, { id: 'e2', name: 'Fly', sets: 2, workTime: 30, restTime: 30 }] },
    { name: 'B2', rounds: 2, exercises: [{ id: 'e3', name: 'Dips', sets: 1, workTime: 60, restTime: 0 }] },
  ],
})

beforeEach(async () => {
  i18n.global.locale.value = 'en'
  useToast().toasts.value.splice(0)
  await BACKENDS[0].open()
  await replaceStores(await getDb(), {})
})
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  resetBackendGlobals()
  document.body.innerHTML = ''
})

async function mountList(kind: 'strength' | 'cardio' = 'strength') {
  const w = mount(PlanList, { props: { vaultId: V, kind }, global: { plugins: [i18n] }, attachTo: document.body })
  mounted.push(w)
  await settle()
  return w
}

describe('PlanList', () => {
  it('lists plans with badges and estimates; an edit is saved once and a cancel changes nothing', async () => {
    const db = await getDb()
    await putSection(db, V, 'workouts', [workout()])
    await putSection(db, V, 'activePlanStrength', { baseProposal: { titleKey: 'planAssembler.focus.push', blocks: [] } })
    await putMeta(db, 'net_config', { phoneAppUrl: 'http://127.0.0.1:9/app/' })
    const w = await mountList()
    expect(w.findAll('[data-testid="plan-item-name"]').map((n) => n.text())).toEqual(['Push day', 'Push'])
    expect(w.findAll('[data-testid="plan-badge"]').map((n) => n.text())).toEqual(['Custom', 'Active proposal'])
    expect(w.findAll('[data-testid="plan-item-summary"]')[0].text()).toBe('3 exercises · ~7 min')
    expect(w.findAll('[data-testid="plan-delete"]')).toHaveLength(1)

    await w.findAll('[data-testid="plan-edit"]')[0].trigger('click')
    expect(w.get('[data-testid="exercise-image"]').attributes('src')).toBe('http://127.0.0.1:9/exercises/bench.gif')
    await w.get('[data-testid="plan-name"]').setValue('Changed')
    await w.get('[data-testid="plan-cancel"]').trigger('click')
    expect(w.findAll('[data-testid="plan-item-name"]')[0].text()).toBe('Push day')

    await w.findAll('[data-testid="plan-edit"]')[0].trigger('click')
    await w.get('[data-testid="plan-name"]').setValue('Push day 2')
    await w.get('[data-testid="plan-save"]').trigger('click')
    await settle()
    expect(w.find('[data-testid="plan-editor"]').exists()).toBe(false)
    expect(useToast().toasts.value.map((t) => t.message)).toEqual(['Plan saved'])
    const list = (await getSection(db, V, 'workouts')) as { name: string; blocks: { exercises: { gifUrl?: string }[] }[] }[]
    expect(list.map((p) => p.name)).toEqual(['Push day 2'])
    expect(list[0].blocks[0].exercises[0].gifUrl).toBe('bench.gif')
    expect(w.findAll('[data-testid="plan-item-name"]')[0].text()).toBe('Push day 2')
  })

  it('counts exercises and steps in the form their number takes', async () => {
    const db = await getDb()
    const strength = (n: number) => ({
      id: `w${n}`,
      name: `W${n}`,
      blocks: [{ name: 'B', rounds: 1, exercises: Array.from({ length: n }, (_, i) => ({ id: `e${i}`, name: 'Squat', sets: 1 })) }],
    })
    const cardio = (n: number) => ({ id: `c${n}`, name: `C${n}`, blocks: Array.from({ length: n }, () => ({ type: 'step', durationSec: 60 })) })
    await putSection(db, V, 'workouts', [1, 2, 3, 5, 21].map(strength))
    await putSection(db, V, 'cardioProgramsCustom', [1, 2].map(cardio))
    const counts = async (kind: 'strength' | 'cardio') =>
      (await mountList(kind)).findAll('[data-testid="plan-item-summary"]').map((n) => n.text().split(' · ')[0])
    const cases = [
      ['en', ['1 exercise', '2 exercises', '3 exercises', '5 exercises', '21 exercises'], ['1 step', '2 steps']],
      ['it', ['1 esercizio', '2 esercizi', '3 esercizi', '5 esercizi', '21 esercizi'], ['1 passo', '2 passi']],
      ['ru', ['1 упражнение', '2 упражнения', '3 упражнения', '5 упражнений', '21 упражнение'], ['1 шаг', '2 шага']],
    ] as const
    for (const [lang, exercises, steps] of cases) {
      i18n.global.locale.value = lang
      expect([lang, await counts('strength')]).toEqual([lang, exercises])
      expect([lang, await counts('cardio')]).toEqual([lang, steps])
    }
  })

  it('a new plan exists only in the dialog until saved; delete asks first', async () => {
    const w = await mountList('cardio')
    expect(w.find('[data-testid="plans-empty"]').exists()).toBe(true)
    await w.get('[data-testid="plan-new"]').trigger('click')
    expect(await getSection(await getDb(), V, 'cardioProgramsCustom')).toBeUndefined()
    await w.get('[data-testid="plan-name"]').setValue('Hills')
    await w.get('[data-testid="step-duplicate"]').trigger('click')
    await w.get('[data-testid="plan-save"]').trigger('click')
    await settle()
    expect(w.findAll('[data-testid="plan-item-summary"]').map((n) => n.text())).toEqual(['2 steps · ~2 min'])
    const { state, accept } = useConfirm()
    await w.get('[data-testid="plan-delete"]').trigger('click')
    expect(state.value?.title).toBe('Delete this plan?')
    accept()
    await settle()
    expect(await getSection(await getDb(), V, 'cardioProgramsCustom')).toEqual([])
  })

  it('a failed save leaves the dialog open and the list as it was', async () => {
    const db = await getDb()
    await putSection(db, V, 'workouts', [workout()])
    const w = await mountList()
    await w.get('[data-testid="plan-edit"]').trigger('click')
    await w.get('[data-testid="plan-name"]').setValue('Never')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const put = vi.spyOn(db, 'put').mockRejectedValueOnce({ code: 'db/io', message: 'disk' })
    await w.get('[data-testid="plan-save"]').trigger('click')
    await settle()
    put.mockRestore()
    error.mockRestore()
    expect(w.find('[data-testid="plan-editor"]').exists()).toBe(true)
    expect(w.findAll('[data-testid="plan-item-name"]')[0].text()).toBe('Push day')
    expect(useToast().toasts.value).toEqual([])
  })
})

describe('PlanEditorModal', () => {
  it('listens for Escape only while open', async () => {
    const add = vi.spyOn(window, 'addEventListener')
    const remove = vi.spyOn(window, 'removeEventListener')
    const keydowns = (spy: typeof add) => spy.mock.calls.filter((c) => c[0] === 'keydown').length
    const model = planToEditor('strength', workout())
    const w = mount(PlanEditorModal, { props: { open: false, model }, global: { plugins: [i18n] } })
    expect(keydowns(add)).toBe(0)
    await w.setProps({ open: true })
    expect(keydowns(add)).toBe(1)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(1)
    await w.setProps({ open: false })
    expect(keydowns(remove)).toBe(1)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(1)
    await w.setProps({ open: true })
    w.unmount()
    expect(keydowns(remove)).toBe(2)
    add.mockRestore()
    remove.mockRestore()
  })
})

describe('values below zero', () => {
  type Edit = (m: Record<string, any>) => void
  const strength = (edit: Edit, stored: Record<string, unknown> = workout()) => {
    const m = planToEditor('strength', stored) as unknown as Record<string, any>
    edit(m)
    return { kind: 'strength' as const, model: m }
  }
  const cardio = (edit: Edit) => {
    const m = planToEditor('cardio', { id: 'c1', name: 'Hills', blocks: [{ type: 'step', durationSec: 120, speedKmh: 8, inclinePct: 0 }, { type: 'step', durationSec: 60, speedKmh: 6, inclinePct: 2 }] }) as unknown as Record<string, any>
    edit(m)
    return { kind: 'cardio' as const, model: m }
  }
  // [case, plan, refusal or null when saved, the input that gets the focus and its position]
  const cases: [string, { kind: 'strength' | 'cardio'; model: Record<string, any> }, string | null, string?, number?][] = [
    ['a cardio step of −60 s', cardio((m) => (m.steps[1].durationSec = -60)), '“Duration (s)” cannot be below zero (step 2).', 'step-duration', 1],
    ['a negative speed', cardio((m) => (m.steps[0].speedKmh = -1)), '“Speed (km/h)” cannot be below zero (step 1).', 'step-speed', 0],
    ['sets of the first exercise of block 2', strength((m) => (m.blocks[1].exercises[0].sets = -3)), '“Sets” cannot be below zero (block 2, exercise 1).', 'exercise-sets', 2],
    ['repetitions typed "-5"', strength((m) => (m.blocks[0].exercises[1].reps = '-5')), '“Reps” cannot be below zero (block 1, exercise 2).', 'exercise-reps', 1],
    ['a load typed "−20 kg"', strength((m) => (m.blocks[0].exercises[0].load = '−20 kg')), '“Load” cannot be below zero (block 1, exercise 1).', 'exercise-load', 0],
    ['a load typed with an en dash, "–5 kg"', strength((m) => (m.blocks[0].exercises[1].load = '–5 kg')), '“Load” cannot be below zero (block 1, exercise 2).', 'exercise-load', 1],
    ['repetitions typed "--5"', strength((m) => (m.blocks[1].exercises[0].reps = '--5')), '“Reps” cannot be below zero (block 2, exercise 1).', 'exercise-reps', 2],
    ['rest seconds', strength((m) => (m.blocks[0].exercises[0].restSec = -20)), '“Rest (s)” cannot be below zero (block 1, exercise 1).', 'exercise-rest', 0],
    ['rounds of a block', strength((m) => (m.blocks[1].rounds = -2)), '“Rounds” cannot be below zero (block 2).', 'block-rounds', 1],
    ['preparation seconds', strength((m) => (m.prepTime = -10)), '“Preparation (s)” cannot be below zero.', 'plan-prep', 0],
    ['a range of repetitions and a plain load', strength((m) => ((m.blocks[0].exercises[0].reps = '8-10'), (m.blocks[0].exercises[0].load = '20 kg'))), null],
    ['a downhill incline', cardio((m) => (m.steps[0].inclinePct = -3)), null],
    // The active proposal's editor shows no load: a stored one below zero cannot stop the save.
    ['a hidden load of the active proposal', strength(() => {}, { baseProposal: { titleKey: 'x', blocks: [{ exercises: [{ name: 'Row', sets: 3, load: -20 }] }] } }), null],
  ]
  it.each(cases)('%s', async (_what, plan, refusal, input, index) => {
    const w = mount(PlanEditorModal, { props: { open: true, kind: plan.kind, model: plan.model as never }, global: { plugins: [i18n] }, attachTo: document.body })
    mounted.push(w)
    await w.get('[data-testid="plan-save"]').trigger('click')
    await nextTick()
    if (refusal === null) {
      expect(w.emitted('save')).toHaveLength(1)
      expect(w.find('[data-testid="plan-error"]').exists()).toBe(false)
      return
    }
    expect(w.emitted('save')).toBeUndefined()
    expect(w.get('[data-testid="plan-error"]').text()).toBe(refusal)
    expect(document.activeElement).toBe(w.findAll(`[data-testid="${input}"]`)[index as number].element)
  })

  it('a stored plan with a step below zero is listed as stored; its save is refused until the step is mended', async () => {
    const db = await getDb()
    const stored = { id: 'c1', name: 'Hills', blocks: [{ type: 'step', durationSec: 1800, speedKmh: 8, inclinePct: 0 }, { type: 'step', durationSec: -60, speedKmh: 6, inclinePct: 0 }] }
    await putSection(db, V, 'cardioProgramsCustom', [stored])
    const w = await mountList('cardio')
    expect(w.get('[data-testid="plan-item-summary"]').text()).toBe('2 steps · ~29 min')
    await w.get('[data-testid="plan-edit"]').trigger('click')
    await w.get('[data-testid="plan-save"]').trigger('click')
    await settle()
    expect(w.get('[data-testid="plan-error"]').text()).toBe('“Duration (s)” cannot be below zero (step 2).')
    expect(await getSection(db, V, 'cardioProgramsCustom')).toEqual([stored])
    await w.findAll('[data-testid="step-duration"]')[1].setValue('60')
    await w.get('[data-testid="plan-save"]').trigger('click')
    await settle()
    expect(w.find('[data-testid="plan-editor"]').exists()).toBe(false)
    expect(w.get('[data-testid="plan-item-summary"]').text()).toBe('2 steps · ~31 min')
  })
})

describe('exercise drag and drop', () => {
  it('a row dropped in another block is put back in the page, then moved in the model and drawn once', async () => {
    const model = reactive(planToEditor('strength', workout()))
    const w = mount(StrengthPlanEditor, { props: { model }, global: { plugins: [i18n] }, attachTo: document.body })
    mounted.push(w)
    const lists = w.findAllComponents(StrengthExerciseList)
    const [from, to] = lists.map((l) => l.element as HTMLElement)
    // What SortableJS leaves behind: the second row of block 1 moved to the top of block 2.
    const item = from.querySelectorAll('[data-testid="plan-exercise"]')[1] as HTMLElement
    to.insertBefore(item, to.querySelector('[data-testid="plan-exercise"]'))
    ;(lists[0].vm as unknown as { onEnd: (e: object) => void }).onEnd({ from, to, item, oldIndex: 1, newIndex: 0 })
    await nextTick()
    expect(model.blocks.map((b) => b.exercises.map((e) => e.name))).toEqual([['Bench'], ['Fly', 'Dips']])
    const names = (el: HTMLElement) => [...el.querySelectorAll<HTMLInputElement>('[data-testid="exercise-name"]')].map((i) => i.value)
    expect(names(from)).toEqual(['Bench'])
    expect(names(to)).toEqual(['Fly', 'Dips'])
    expect(w.findAll('[data-testid="plan-exercise"]')).toHaveLength(3)
  })

  it('a move naming a missing block or exercise changes nothing', () => {
    const model = planToEditor('strength', workout())
    const w = mount(StrengthPlanEditor, { props: { model }, global: { plugins: [i18n] } })
    const vm = w.vm as unknown as { onMove: (m: object) => void }
    vm.onMove({ fromBlock: 0, toBlock: 5, oldIndex: 0, newIndex: 0 })
    vm.onMove({ fromBlock: 1, toBlock: 0, oldIndex: 4, newIndex: 0 })
    expect(model.blocks.map((b) => b.exercises.length)).toEqual([2, 1])
  })
})
