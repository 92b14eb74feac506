// What the models read of a session's samples, reduced once per session: the heart rates that
// score a load, the time of the last sample (the duration of a cardio session without one of its
// own), the heart rates above 0 (a session's average), the highest heart rate and the fastest
// 20-minute window (the anchors), the fastest time over the usual distances (the best efforts).
//
// The athlete pages read an athlete's entries through the "figures" view: the core reduces each
// session's samples there (store/entry_view.cpp, the same steps in the same order, so every sum is
// the same double) and sends these figures in place of the samples. The view's payload carries
// them under `SAMPLE_FIGURES`, a symbol: no stored text can put them there, copies made by spreading
// keep them, and a payload written out as JSON leaves them behind. The models take a session's
// figures from there when they are there, and reduce its samples otherwise (a whole entry).

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)
const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : [])

/** A count and a sum taken in the samples' order. */
export interface Tally {
  n: number
  sum: number
}

/** The fastest window of a run lasting at least `THRESHOLD_WINDOW_SEC`: its pace (s/km) and the mean of its heart rates. */
export interface ThresholdWindow {
  pace: number
  hr: number | null
}

export interface SampleFigures {
  /** `t` of the last sample, when it is an object with a number there. */
  lastT: number | null
  /** The heart rates from 30 to 220 (the heart-rate loads). */
  hr: Tally
  /** The heart rates above 0 (a session's average heart rate). */
  hrAbove0: Tally
  /** The highest heart rate. */
  hrMax: number | null
  /** The fastest time over each of `EFFORT_DISTANCES`, null where the samples never cover it. */
  efforts: (number | null)[]
  /** The fastest window of `THRESHOLD_WINDOW_SEC`, null where there is none. */
  threshold: ThresholdWindow | null
}

/** Heart rates a load counts, in beats per minute (inclusive). */
export const HR_VALID_MIN = 30
export const HR_VALID_MAX = 220

/** The distances whose best efforts the figures keep: 1 km, 1 mile, 5 km and 10 km. */
export const EFFORT_DISTANCES: readonly number[] = Object.freeze([1000, 1609, 5000, 10000])

/** Length of the window whose pace counts as the threshold pace. */
export const THRESHOLD_WINDOW_SEC = 1200

/** Where a payload of the "figures" view keeps its samples' figures. */
export const SAMPLE_FIGURES: unique symbol = Symbol('sampleFigures')

type Point = { t: number; dM: number; hr: unknown }

/** The figures a payload keeps in place of its samples, if it keeps them. */
export function keptFigures(payload: unknown): SampleFigures | null {
  if (!isObj(payload)) return null
  const kept = (payload as { [SAMPLE_FIGURES]?: unknown })[SAMPLE_FIGURES]
  return kept === undefined ? null : (kept as SampleFigures)
}

/** `payload` with `figures` kept in place of its samples (the payload itself, changed). */
export function keepFigures<P extends Obj>(payload: P, figures: SampleFigures): P {
  ;(payload as { [SAMPLE_FIGURES]?: SampleFigures })[SAMPLE_FIGURES] = figures
  return payload
}

/** The heart rates of the samples that `counts` takes, counted and summed in the samples' order. */
function heartRates(samples: unknown, counts: (hr: number) => boolean): Tally {
  let n = 0
  let sum = 0
  for (const s of arr(samples)) {
    const hr = isObj(s) ? s.hr : undefined
    if (isNum(hr) && counts(hr)) {
      n++
      sum += hr
    }
  }
  return { n, sum }
}

/** The heart rates of the samples from 30 to 220, counted and summed. */
export const validHeartRates = (samples: unknown): Tally => heartRates(samples, (hr) => hr >= HR_VALID_MIN && hr <= HR_VALID_MAX)

/** The heart rates of the samples above 0, counted and summed. */
export const heartRatesAbove0 = (samples: unknown): Tally => heartRates(samples, (hr) => hr > 0)

/** The highest heart rate of the samples; null without any. */
export function highestHeartRate(samples: unknown): number | null {
  let max: number | null = null
  for (const s of arr(samples)) if (isObj(s) && isNum(s.hr) && (max === null || s.hr > max)) max = s.hr
  return max
}

/** `t` of the last sample; null when there is none, or it has no number there. */
export function lastSampleTime(samples: unknown): number | null {
  const list = arr(samples)
  const last = list.length > 0 ? list[list.length - 1] : undefined
  return isObj(last) && isNum(last.t) ? last.t : null
}

/** The samples with a time and a distance, in their order. */
function placed(samples: unknown): Point[] {
  return arr(samples).filter((s): s is Obj & Point => isObj(s) && isNum(s.dM) && isNum(s.t))
}

/** The shortest time in which the points cover `d` metres; null when they never do. */
function fastestOver(points: readonly Point[], d: number): number | null {
  let best: number | null = null
  let j = 0
  for (let i = 0; i < points.length; i++) {
    while (j < points.length && points[j].dM - points[i].dM < d) j++
    if (j >= points.length) break
    const time = points[j].t - points[i].t
    if (best === null || time < best) best = time
  }
  return best
}

/** The fastest time over each distance in which one session's samples cover it (null where they never do, and with fewer than two samples placed). */
export function fastestEfforts(samples: unknown, distances: readonly number[] = EFFORT_DISTANCES): (number | null)[] {
  const points = placed(samples)
  return distances.map((d) => (points.length < 2 ? null : fastestOver(points, d)))
}

/**
 * The fastest window of at least `THRESHOLD_WINDOW_SEC` of one session, with the mean of the heart
 * rates inside it (the points from its first to its last); null without one.
 */
export function thresholdWindow(samples: unknown): ThresholdWindow | null {
  const pts = placed(samples)
  if (pts.length < 2) return null
  let best: { pace: number; from: number; to: number } | null = null
  let j = 0
  for (let i = 0; i < pts.length; i++) {
    if (j < i) j = i
    while (j < pts.length && pts[j].t - pts[i].t < THRESHOLD_WINDOW_SEC) j++
    if (j >= pts.length) break
    const dist = pts[j].dM - pts[i].dM
    if (!(dist > 0)) continue
    const pace = ((pts[j].t - pts[i].t) / dist) * 1000
    if (best === null || pace < best.pace) best = { pace, from: i, to: j }
  }
  if (best === null) return null
  // The heart rates of the fastest window only, once it is known.
  let sum = 0
  let n = 0
  for (let k = best.from; k <= best.to; k++) {
    const hr = pts[k].hr
    if (isNum(hr)) {
      sum += hr
      n++
    }
  }
  return { pace: best.pace, hr: n > 0 ? sum / n : null }
}

/** Every figure of a list of samples (anything but a list counts as none). */
export function sampleFigures(samples: unknown): SampleFigures {
  return {
    lastT: lastSampleTime(samples),
    hr: validHeartRates(samples),
    hrAbove0: heartRatesAbove0(samples),
    hrMax: highestHeartRate(samples),
    efforts: fastestEfforts(samples),
    threshold: thresholdWindow(samples),
  }
}

/** A payload's samples, as `figure` reads them: from the figures it keeps, else from its samples. */
export function figureOf<T>(payload: unknown, kept: (f: SampleFigures) => T, reduce: (samples: unknown) => T): T {
  const f = keptFigures(payload)
  return f ? kept(f) : reduce(isObj(payload) ? payload.samples : undefined)
}

// ---- The figures as the core sends them ---------------------------------------------------------

/** A number as the figures travel: a text for one JSON has no number for. */
type WireNumber = number | 'NaN' | 'Infinity' | '-Infinity'

/**
 * The figures as the core writes them: {"lastT", "hr": [n, sum], "hrAbove0": [n, sum], "hrMax",
 * "efforts": [one per distance], "threshold": [pace, hr] or null}; a number JSON cannot write
 * (a sum past a double's range) as the text "Infinity", "-Infinity" or "NaN".
 */
export interface WireFigures {
  lastT: WireNumber | null
  hr: [WireNumber, WireNumber]
  hrAbove0: [WireNumber, WireNumber]
  hrMax: WireNumber | null
  efforts: (WireNumber | null)[]
  threshold: [WireNumber, WireNumber | null] | null
}

const toWire = (x: number): WireNumber => (Number.isFinite(x) ? x : (String(x) as WireNumber))
const toWireOrNull = (x: number | null): WireNumber | null => (x === null ? null : toWire(x))

export function figuresToWire(f: SampleFigures): WireFigures {
  return {
    lastT: toWireOrNull(f.lastT),
    hr: [f.hr.n, toWire(f.hr.sum)],
    hrAbove0: [f.hrAbove0.n, toWire(f.hrAbove0.sum)],
    hrMax: toWireOrNull(f.hrMax),
    efforts: f.efforts.map(toWireOrNull),
    threshold: f.threshold ? [toWire(f.threshold.pace), toWireOrNull(f.threshold.hr)] : null,
  }
}

/** Thrown for figures that are not as the core writes them. */
export class FiguresError extends Error {}

function fromWire(v: unknown, nullable: boolean): number | null {
  if (typeof v === 'number') return v
  if (v === 'NaN' || v === 'Infinity' || v === '-Infinity') return Number(v)
  if (nullable && v === null) return null
  throw new FiguresError(`figures: ${JSON.stringify(v)} is no number`)
}
const num = (v: unknown) => fromWire(v, false) as number

function tally(v: unknown): Tally {
  if (!Array.isArray(v) || v.length !== 2) throw new FiguresError('figures: a tally is no pair')
  return { n: num(v[0]), sum: num(v[1]) }
}

/** The figures the core sent, checked: anything else is refused with `FiguresError`. */
export function figuresFromWire(w: unknown): SampleFigures {
  if (!isObj(w) || !Array.isArray(w.efforts) || w.efforts.length !== EFFORT_DISTANCES.length) {
    throw new FiguresError('figures: not as the core writes them')
  }
  const t = w.threshold
  if (t !== null && (!Array.isArray(t) || t.length !== 2)) throw new FiguresError('figures: a threshold is no pair')
  return {
    lastT: fromWire(w.lastT, true),
    hr: tally(w.hr),
    hrAbove0: tally(w.hrAbove0),
    hrMax: fromWire(w.hrMax, true),
    efforts: w.efforts.map((e) => fromWire(e, true)),
    threshold: t === null ? null : { pace: num(t[0]), hr: fromWire(t[1], true) },
  }
}
