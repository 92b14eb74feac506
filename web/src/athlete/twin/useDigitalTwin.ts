// One athlete's digital twin on the page: loads the data once, then derives every schedule,
// simulation, risk row and the advisor's proposal from the state and the coach's scenario.
// Nothing is written to the store; the scenario lives as long as the page.
import { computed, ref, shallowRef, watch } from 'vue'
import { getDb, getSection, readEntries } from '@/db'
import { athleteProfile, cardioProfile } from '../profile'
import { getExerciseGroups } from '../models/exerciseMap'
import { getAllSetLogs } from '../models/strengthLoad'
import { usePlans, type PlanItem } from '../plans'
import {
  baselineSchedule,
  buildTwinState,
  DEFAULT_LEVERS,
  planSchedule,
  proposePhasePlan,
  recentWeeklyLoads as recentLoads,
  riskFlags,
  scenarioSchedule,
  simulateTwin,
  type TwinConfidence,
  type TwinLevers,
  type TwinPhase,
  type TwinSimulation,
  type TwinState,
} from '../models/twinState'
import { backtestTwin, emptyBacktest, latestEntryDay, type BacktestResult } from './backtest'
import { text } from '@/athlete/models/num'

export type TwinMode = 'levers' | 'plan' | 'advisor'

export interface TwinPlans {
  strength: PlanItem[]
  cardio: PlanItem[]
}

export const EMPTY_SIMULATION: Readonly<TwinSimulation> = Object.freeze({
  form: [],
  weeks: [],
  strength: { oneRm: [], volumeByGroup: [] },
  aerobic: [],
})

const NO_CONFIDENCE: TwinConfidence = { level: 'low', days: 0, sessions: 0, density: 0, gapDays: 0, loggedLoadPct: 0, reasons: ['short_history'] }

const DAY_MS = 86_400_000
const shiftDay = (day: string, n: number): string => new Date(Date.parse(`${day}T00:00:00Z`) + n * DAY_MS).toISOString().slice(0, 10)

/** "strength:workouts:w-1", or "active" for a phone app's active proposal (which has no id). */
export function planKey(item: PlanItem | null | undefined): string {
  if (!item || item.descriptor?.id === undefined || item.descriptor?.id === null) return 'active'
  return `${item.kind}:${item.descriptor.section}:${text(item.descriptor.id)}`
}

export function useDigitalTwin(vaultId: string, today: string) {
  const ready = ref(false)
  const error = shallowRef<unknown>(null)
  const state = shallowRef<TwinState | null>(null)
  const mode = ref<TwinMode>('levers')
  const levers = ref<TwinLevers>({ ...DEFAULT_LEVERS })
  const horizonWeeks = ref(4)
  const plans = shallowRef<TwinPlans>({ strength: [], cardio: [] })
  const selectedStrengthKey = ref<string | null>(null)
  const selectedCardioKey = ref<string | null>(null)
  const planPerWeek = ref({ strength: 2, cardio: 1 })
  const phase = ref<TwinPhase | null>(null)
  const weeklyScale = ref<number[] | null>(null)
  const backtestResult = shallowRef<BacktestResult | null>(null)
  const profile = shallowRef<unknown>(null)
  const trainingProfile = shallowRef<unknown>(null)

  // Kept for the backtest only.
  let entries: unknown[] = []
  let loadProfile: unknown = {}
  let logsByEntryId: unknown = {}
  let overrides: unknown = {}

  async function load(): Promise<void> {
    try {
      const db = await getDb()
      const repo = usePlans(db, vaultId)
      const [list, storedSettings, storedProfile, strength, cardio, logs, groups] = await Promise.all([
        readEntries(db, vaultId, 'figures'),
        getSection(db, vaultId, 'settings'),
        getSection(db, vaultId, 'trainingProfile'),
        repo.loadStrength(),
        repo.loadCardio(),
        getAllSetLogs(db, vaultId),
        getExerciseGroups(db, vaultId),
      ])
      const settings = storedSettings ?? {}
      const lp = cardioProfile(settings)
      const prof = athleteProfile(settings)
      const tp = storedProfile ?? null
      entries = list
      loadProfile = lp
      logsByEntryId = logs
      overrides = groups
      profile.value = prof
      trainingProfile.value = tp
      plans.value = { strength, cardio }
      state.value = buildTwinState(list, lp, today, logs, groups, prof, tp)
      error.value = null
    } catch (e) {
      error.value = e
      entries = []
      state.value = buildTwinState([], {}, today)
    }
    ready.value = true
  }

  const hasHistory = computed(() => (state.value?.pmc.length ?? 0) > 0)
  const confidence = computed<TwinConfidence>(() => state.value?.confidence ?? NO_CONFIDENCE)

  // Each computed reads only what it depends on: the proposal follows state, phase and horizon;
  // the baseline follows state and horizon; levers and plan choices move the scenario alone.
  const proposal = computed(() => (state.value ? proposePhasePlan(state.value, phase.value, horizonWeeks.value) : null))
  const recentWeeklyLoads = computed(() => (state.value ? recentLoads(state.value, 4) : []))

  const baseline = computed<TwinSimulation>(() => {
    const s = state.value
    if (!s || s.pmc.length === 0) return EMPTY_SIMULATION
    const h = horizonWeeks.value
    return simulateTwin(s, scenarioSchedule(s, DEFAULT_LEVERS, h), h)
  })

  function chosenPlan(list: PlanItem[], key: string | null, perWeek: number) {
    if (key === null) return null
    const item = list.find((p) => planKey(p) === key)
    return item ? { model: item.model, perWeek } : null
  }

  const scenarioSessions = computed(() => {
    const s = state.value
    if (!s) return []
    const h = horizonWeeks.value
    if (mode.value === 'advisor') return baselineSchedule(s, weeklyScale.value ?? proposal.value?.weeklyScale ?? [], h)
    if (mode.value === 'plan') {
      return planSchedule(
        s,
        {
          strength: chosenPlan(plans.value.strength, selectedStrengthKey.value, planPerWeek.value.strength),
          cardio: chosenPlan(plans.value.cardio, selectedCardioKey.value, planPerWeek.value.cardio),
        },
        h,
      )
    }
    return scenarioSchedule(s, levers.value, h)
  })

  const scenario = computed<TwinSimulation>(() => {
    const s = state.value
    if (!s || s.pmc.length === 0) return EMPTY_SIMULATION
    return simulateTwin(s, scenarioSessions.value, horizonWeeks.value)
  })

  const risk = computed(() => (state.value ? riskFlags(scenario.value, state.value) : []))

  watch([phase, horizonWeeks], () => {
    weeklyScale.value = null
  })
  watch(horizonWeeks, (h) => {
    const d = levers.value.deloadAtWeek
    if (d !== null && h < d) levers.value = { ...levers.value, deloadAtWeek: null }
  })

  function runBacktest(days = 30): void {
    const last = latestEntryDay(entries)
    if (last === null) {
      backtestResult.value = emptyBacktest(null, days)
      return
    }
    backtestResult.value = backtestTwin(entries, loadProfile, { asOfDay: shiftDay(last, -days), horizonDays: days, logsByEntryId, overrides })
  }

  function resetLevers(): void {
    levers.value = { ...DEFAULT_LEVERS }
  }

  function resetProposal(): void {
    weeklyScale.value = null
  }

  return {
    ready,
    error,
    state,
    hasHistory,
    confidence,
    mode,
    levers,
    horizonWeeks,
    plans,
    planKey,
    selectedStrengthKey,
    selectedCardioKey,
    planPerWeek,
    phase,
    weeklyScale,
    proposal,
    recentWeeklyLoads,
    baseline,
    scenario,
    risk,
    backtestResult,
    profile,
    trainingProfile,
    load,
    runBacktest,
    resetLevers,
    resetProposal,
  }
}

export type DigitalTwin = ReturnType<typeof useDigitalTwin>
