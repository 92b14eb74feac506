// Physiological anchors: estimated from the cardio sessions, overridden by hand on the athlete record.

export const ANCHOR_KEYS = ['hrMax', 'hrRest', 'lthr', 'thresholdPaceSec'] as const
export type AnchorKey = (typeof ANCHOR_KEYS)[number]

export type AnchorValues = Record<AnchorKey, number | null>
export interface ResolvedAnchor {
  value: number | null
  source: 'manual' | 'auto'
}
export type ResolvedAnchors = Record<AnchorKey, ResolvedAnchor>

/** Length of the window whose pace counts as the threshold pace. */
export const THRESHOLD_WINDOW_SEC = 1200

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)
const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

interface Best {
  pace: number
  hr: number | null
}

/** The fastest window of at least 20 minutes of one run, with its mean heart rate. */
function fastestWindow(samples: unknown[]): Best | null {
  const pts = samples.filter((s): s is Obj => isObj(s) && fin(s.dM) && fin(s.t)) as Array<Obj & { dM: number; t: number }>
  if (pts.length < 2) return null
  let best: Best | null = null
  let j = 0
  for (let i = 0; i < pts.length; i++) {
    if (j < i) j = i
    while (j < pts.length && pts[j].t - pts[i].t < THRESHOLD_WINDOW_SEC) j++
    if (j >= pts.length) break
    const dist = pts[j].dM - pts[i].dM
    if (!(dist > 0)) continue
    const pace = ((pts[j].t - pts[i].t) / dist) * 1000
    if (best === null || pace < best.pace) {
      let sum = 0
      let n = 0
      for (let k = i; k <= j; k++) {
        const hr = pts[k].hr
        if (fin(hr)) {
          sum += hr
          n++
        }
      }
      best = { pace, hr: n > 0 ? sum / n : null }
    }
  }
  return best
}

export function estimateAnchors(entries: unknown): AnchorValues {
  let hrMax: number | null = null
  let best: Best | null = null
  for (const e of Array.isArray(entries) ? entries : []) {
    const payload = isObj(e) && isObj(e.payload) ? e.payload : null
    if (!payload) continue
    if (fin(payload.maxHr) && (hrMax === null || payload.maxHr > hrMax)) hrMax = payload.maxHr
    const samples = Array.isArray(payload.samples) ? payload.samples : []
    for (const s of samples) if (isObj(s) && fin(s.hr) && (hrMax === null || s.hr > hrMax)) hrMax = s.hr
    if (payload.sport !== 'run') continue
    const w = fastestWindow(samples)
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
