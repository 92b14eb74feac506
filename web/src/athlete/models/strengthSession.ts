// Metrics of one strength session from its event log of preparation, work and rest steps.
import { arr, isNum, isObj, round, text } from './num'

type Obj = Record<string, unknown>

export interface WorkStep {
  blockName: unknown
  exerciseName: unknown
  round: unknown
  set: unknown
  workMs: number
  restMs: number
  plannedSec: number | null
}

export interface SessionMetrics {
  activeDurationMs: number | null
  pausedMs: number
  workMs: number
  restMs: number
  prepMs: number
  densityWorkRest: number | null
  plannedWorkSec: number
  actualWorkSec: number
  adherence: number | null
  exercises: number
  sets: number
  steps: number
  rounds: number
  completedSteps: number | null
  plannedSteps: number | null
  completionRate: number | null
  status: string | null
}

export interface TimelineStep {
  kind: 'prep' | 'work' | 'rest'
  exerciseName: unknown
  round: unknown
  set: unknown
  ms: number
  startOffsetMs: number
}

const payloadOf = (p: unknown): Obj => (isObj(p) ? p : {})
const ms = (v: unknown) => (isNum(v) ? v : 0)

/** The "step_started" events of a payload, in order. */
export function stepEvents(payload: unknown): Obj[] {
  return arr(payloadOf(payload).events).filter((e): e is Obj => isObj(e) && e.type === 'step_started')
}

/** Identity of a step within a session. */
export const stepKey = (e: Obj): string => [e.blockName, e.exerciseName, e.round, e.set].map(text).join('::')

export function setBreakdown(payload: unknown): WorkStep[] {
  const p = payloadOf(payload)
  const planned = new Map<string, number | null>()
  for (const ex of arr(p.exercises)) {
    if (!isObj(ex) || !ex.name) continue
    planned.set(`${text(ex.blockName)}::${text(ex.name)}`, isNum(ex.plannedSeconds) ? ex.plannedSeconds : null)
  }
  const events = stepEvents(p)
  const rests = new Map<string, number>()
  for (const e of events) if (e.cause === 'rest') rests.set(stepKey(e), ms(e.durationMs))
  const out: WorkStep[] = []
  for (const e of events) {
    if (e.cause !== 'work') continue
    out.push({
      blockName: e.blockName,
      exerciseName: e.exerciseName,
      round: e.round,
      set: e.set,
      workMs: ms(e.durationMs),
      restMs: rests.get(stepKey(e)) ?? 0,
      plannedSec: planned.get(`${text(e.blockName)}::${text(e.exerciseName)}`) ?? null,
    })
  }
  return out
}

export function sessionMetrics(payload: unknown): SessionMetrics {
  const p = payloadOf(payload)
  const w = setBreakdown(p)
  const workMs = w.reduce((a, s) => a + s.workMs, 0)
  const restMs = w.reduce((a, s) => a + s.restMs, 0)
  const prepMs = stepEvents(p)
    .filter((e) => e.cause === 'prep')
    .reduce((a, e) => a + ms(e.durationMs), 0)
  const plannedWorkSec = w.reduce((a, s) => a + (isNum(s.plannedSec) ? s.plannedSec : 0), 0)
  const finiteRounds = w.map((s) => s.round).filter(isNum)
  const rounds = finiteRounds.length ? Math.max(...finiteRounds) : 0
  const completedSteps = isNum(p.completedSteps) ? p.completedSteps : null
  const plannedSteps = isNum(p.plannedSteps) ? p.plannedSteps : null
  return {
    activeDurationMs: isNum(p.activeDurationMs) ? p.activeDurationMs : null,
    pausedMs: isNum(p.totalPausedMs) ? p.totalPausedMs : 0,
    workMs,
    restMs,
    prepMs,
    densityWorkRest: restMs > 0 ? workMs / restMs : null,
    plannedWorkSec,
    actualWorkSec: round(workMs / 1000),
    adherence: plannedWorkSec > 0 ? workMs / 1000 / plannedWorkSec : null,
    exercises: new Set(w.map((s) => s.exerciseName)).size,
    sets: w.length,
    steps: w.length,
    rounds,
    completedSteps,
    plannedSteps,
    completionRate: plannedSteps !== null && plannedSteps > 0 && completedSteps !== null ? completedSteps / plannedSteps : null,
    status: typeof p.status === 'string' ? p.status : null,
  }
}

export function stepTimeline(payload: unknown): TimelineStep[] {
  const out: TimelineStep[] = []
  let offset = 0
  for (const e of stepEvents(payload)) {
    if (e.cause !== 'prep' && e.cause !== 'work' && e.cause !== 'rest') continue
    const d = ms(e.durationMs)
    out.push({ kind: e.cause, exerciseName: e.exerciseName, round: e.round, set: e.set, ms: d, startOffsetMs: offset })
    offset += d
  }
  return out
}
