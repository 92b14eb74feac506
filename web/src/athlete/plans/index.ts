// Training plans: the repository over the vault sections and the list and editor components.
export * from './usePlans'
export * from '../models/planModel'
export { default as PlanList } from './PlanList.vue'
export { default as PlanEditorModal } from './PlanEditorModal.vue'
export { default as StrengthPlanEditor } from './StrengthPlanEditor.vue'
export { default as StrengthExerciseList } from './StrengthExerciseList.vue'
export { default as CardioPlanEditor } from './CardioPlanEditor.vue'
export { useSortable } from './useSortable'
