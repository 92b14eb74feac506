// Physiological anchors: estimated from the cardio sessions, overridden by hand on the athlete record.
import { figureOf, highestHeartRate, thresholdWindow, type ThresholdWindow } from '@/db/sampleFigures'

export const ANCHOR_KEYS = ['hrMax', 'hrRest', 'lthr', 'thresholdPaceSec'] as const
export type AnchorKey = (typeof ANCHOR_KEYS)[number]

export type AnchorValues = Record<AnchorKey, number | null>
export interface ResolvedAnchor {
  value: number | null
  source: 'manual' | 'auto'
}
export type ResolvedAnchors = Record<AnchorKey, ResolvedAnchor>

/** Length of the window whose pace counts as the threshold pace. */
export { THRESHOLD_WINDOW_SEC } from '@/db/sampleFigures'

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)
const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

export function estimateAnchors(entries: unknown): AnchorValues {
  let hrMax: number | null = null
  let best: ThresholdWindow | null = null
  for (const e of Array.isArray(entries) ? entries : []) {
    const payload = isObj(e) && isObj(e.payload) ? e.payload : null
    if (!payload) continue
    if (fin(payload.maxHr) && (hrMax === null || payload.maxHr > hrMax)) hrMax = payload.maxHr
    const highest = figureOf(payload, (f) => f.hrMax, highestHeartRate)
    if (highest !== null && (hrMax === null || highest > hrMax)) hrMax = highest
    if (payload.sport !== 'run') continue
    const w = figureOf(payload, (f) => f.threshold, thresholdWindow)
    if (w && (best === null || w.pace < best.pace)) best = w
  }
  return {
    hrMax,
    hrRest: null,
    lthr: best && best.hr !== null ? Math.round(best.hr) : null,
    thresholdPaceSec: best ? Math.round(best.pace) : null,
  }
}

export function resolveAnchors(estimated: Partial<AnchorValues> | null | undefined, stored: unknown): ResolvedAnchors {
  const out = {} as ResolvedAnchors
  const manual = isObj(stored) ? stored : {}
  for (const key of ANCHOR_KEYS) {
    const s = manual[key]
    if (isObj(s) && s.source === 'manual' && s.value !== null && s.value !== undefined) {
      out[key] = { value: s.value as number, source: 'manual' }
    } else {
      out[key] = { value: estimated?.[key] ?? null, source: 'auto' }
    }
  }
  return out
}

export function anchorValues(resolved: Partial<ResolvedAnchors> | null | undefined): AnchorValues {
  const out = {} as AnchorValues
  for (const key of ANCHOR_KEYS) out[key] = resolved?.[key]?.value ?? null
  return out
}
