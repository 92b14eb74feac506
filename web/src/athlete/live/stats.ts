// The figures the phone sends in "roomStats", reduced to known fields of known types.

export interface GpsUpdate {
  lat: number | null
  lng: number | null
  newPoints: [number, number][]
}

export interface RoomStats {
  kind: 'strength' | 'cardio'
  elapsedSec: number | null
  calories: number | null
  hr: number | null
  // strength
  workoutName?: string | null
  stepIndex?: number | null
  totalSteps?: number | null
  currentStepName?: string | null
  currentStepType?: string | null
  currentStepElapsedSec?: number | null
  timeFree?: boolean
  setIndex?: number | null
  setTotal?: number | null
  repsDone?: number | null
  repsTarget?: number | null
  loadKg?: number | null
  effortType?: 'rpe' | 'rir' | null
  effortValue?: number | null
  // cardio
  mode?: 'treadmill' | 'live'
  sport?: string | null
  distanceM?: number | null
  speedKmh?: number | null
  cadence?: number | null
  steps?: number | null
  incline?: number | null
  gps?: GpsUpdate
}

const num = (v: unknown): number | null => {
  if (v === null || v === undefined) return null
  let n: number
  try {
    n = typeof v === 'number' ? v : Number(v)
  } catch {
    return null
  }
  return Number.isFinite(n) ? n : null
}
const text = (v: unknown, max = 80): string | null => {
  if (v === null || v === undefined) return null
  let s: string
  try {
    s = String(v)
  } catch {
    return null
  }
  return s.slice(0, max)
}
const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)

/** Finite [lat, lng] pairs of a list; anything else is dropped. */
export function gpsPairs(list: unknown): [number, number][] {
  if (!Array.isArray(list)) return []
  const out: [number, number][] = []
  for (const p of list) {
    if (Array.isArray(p) && typeof p[0] === 'number' && typeof p[1] === 'number' && Number.isFinite(p[0]) && Number.isFinite(p[1])) {
      out.push([p[0], p[1]])
    }
  }
  return out
}

export function sanitizeRoomStats(raw: unknown): RoomStats {
  const p = isObj(raw) ? raw : {}
  const kind = p.kind === 'strength' ? 'strength' : 'cardio'
  const base: RoomStats = { kind, elapsedSec: num(p.elapsedSec), calories: num(p.calories), hr: num(p.hr) }
  if (kind === 'strength') {
    return {
      ...base,
      workoutName: text(p.workoutName),
      stepIndex: num(p.stepIndex),
      totalSteps: num(p.totalSteps),
      currentStepName: text(p.currentStepName),
      currentStepType: text(p.currentStepType, 24),
      currentStepElapsedSec: num(p.currentStepElapsedSec),
      timeFree: p.timeFree === true,
      setIndex: num(p.setIndex),
      setTotal: num(p.setTotal),
      repsDone: num(p.repsDone),
      repsTarget: num(p.repsTarget),
      loadKg: num(p.loadKg),
      effortType: p.effortType === 'rpe' || p.effortType === 'rir' ? p.effortType : null,
      effortValue: num(p.effortValue),
    }
  }
  const out: RoomStats = {
    ...base,
    mode: p.mode === 'treadmill' ? 'treadmill' : 'live',
    sport: text(p.sport, 24),
    distanceM: num(p.distanceM),
    speedKmh: num(p.speedKmh),
    cadence: num(p.cadence),
    steps: num(p.steps),
    incline: num(p.incline),
  }
  if (isObj(p.gps)) out.gps = { lat: num(p.gps.lat), lng: num(p.gps.lng), newPoints: gpsPairs(p.gps.newPoints) }
  return out
}
