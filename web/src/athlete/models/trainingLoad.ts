// Session training load (heart-rate TRIMP, pace or duration), load bands, and the running metrics
// of one cardio session. Pure functions: odd input gives null, 0 or an empty list, never an error.
import { HR_VALID_MAX, HR_VALID_MIN, figureOf, lastSampleTime, validHeartRates, type Tally } from '@/db/sampleFigures'
import type { CardioProfile } from '../profile'
import { arr, clamp, isNum, isObj, round } from './num'

/** A load profile as read from the athlete's settings; any field may be missing. */
export type LoadProfile = Partial<CardioProfile> | null | undefined

export { HR_VALID_MAX, HR_VALID_MIN }
export const MIN_HR_SAMPLES = 5
export const TRIMP_TO_TSS = 0.83
export const MIN_SESSION_SEC = 60
export const DEFAULT_THRESHOLD_PACE_SEC = 360
export const PACE_INTENSITY_MIN = 0.4
export const PACE_INTENSITY_MAX = 1.3
export const DURATION_INTENSITY = 0.7
export const STRENGTH_PROXY_INTENSITY = 0.5
// The duration-only loads per hour, the squared intensities times 100 (0.7² and 0.5²), as integers:
// the products taken in floating point fall just below a half for some whole durations (90 minutes
// would score 73 instead of 74), and the rounding then goes the wrong way.
export const DURATION_LOAD_PER_HOUR = 49
export const STRENGTH_PROXY_LOAD_PER_HOUR = 25

/**
 * The rounded load of `sec` seconds at `perHour` an hour: the integer product first, so whole
 * seconds divide exactly (a duration far beyond any session, whose product overflows, divides first).
 */
export function durationLoad(sec: number, perHour: number): number {
  const product = sec * perHour
  return round(Number.isFinite(product) ? product / 3600 : (sec / 3600) * perHour)
}
/** Band limits as multiples of CTL, for the heatmap legend. */
export const LOAD_BAND_FACTORS: readonly number[] = Object.freeze([1, 2, 3.5])
export const BAND_CTL_FLOOR = 15
export const FIXED_BAND_LIMITS: readonly number[] = Object.freeze([25, 50, 90])

export type CardioLoadSource = 'too-short' | 'hr-trimp' | 'pace' | 'duration'

export interface CardioLoad {
  value: number | null
  source: CardioLoadSource
}

export function estimatedHrMax(age: unknown): number {
  const a = isNum(age) ? age : 30
  return Math.max(120, 208 - 0.7 * a)
}

export function defaultRestingHr(level: unknown): number {
  if (level === 'beginner' || level === 'sedentary') return 70
  if (level === 'advanced') return 50
  return 60
}

const prof = (p: unknown): Partial<CardioProfile> => (isObj(p) ? (p as Partial<CardioProfile>) : {})

/** Maximum heart rate of a profile: the override when above 0, else the age estimate. */
export function profileHrMax(profile: LoadProfile): number {
  const p = prof(profile)
  return isNum(p.hrMaxOverride) && p.hrMaxOverride > 0 ? p.hrMaxOverride : estimatedHrMax(p.age)
}

/** Resting heart rate of a profile: the override when above 0, else the level default. */
export function profileHrRest(profile: LoadProfile): number {
  const p = prof(profile)
  return isNum(p.hrRestOverride) && p.hrRestOverride > 0 ? p.hrRestOverride : defaultRestingHr(p.level)
}

/** (A − R) / (M − R) clamped to 0..1; 0 when a value is missing or M ≤ R. */
export function hrReserveRatio(avg: unknown, max: unknown, rest: unknown): number {
  if (!isNum(avg) || !isNum(max) || !isNum(rest) || max - rest <= 0) return 0
  return clamp((avg - rest) / (max - rest), 0, 1)
}

export function banisterTrimp(minutes: unknown, ratio: unknown, sex: unknown): number {
  if (!isNum(minutes) || !isNum(ratio)) return 0
  const [k, b] = sex === 'F' ? [0.86, 1.67] : [0.64, 1.92]
  const trimp = minutes * ratio * k * Math.exp(b * ratio)
  return Number.isFinite(trimp) ? trimp : 0
}

/** TSS-like load of heart-rate samples; null with fewer than five valid heart rates. */
export function hrTrimpLoad(samples: unknown, minutes: unknown, profile: LoadProfile): { tss: number; avgHr: number } | null {
  return hrTrimpOf(validHeartRates(samples), minutes, profile)
}

/** `hrTrimpLoad` of a session's valid heart rates, counted and summed (`validHeartRates`). */
export function hrTrimpOf(hrs: Tally, minutes: unknown, profile: LoadProfile): { tss: number; avgHr: number } | null {
  if (hrs.n < MIN_HR_SAMPLES) return null
  const avg = hrs.sum / hrs.n
  const ratio = hrReserveRatio(avg, profileHrMax(profile), profileHrRest(profile))
  const tss = round(banisterTrimp(minutes, ratio, prof(profile).sex) * TRIMP_TO_TSS)
  return { tss: isNum(tss) ? tss : 0, avgHr: round(avg) }
}

export function cardioSessionLoad(entry: unknown, profile: LoadProfile): CardioLoad {
  const payload = isObj(entry) && isObj(entry.payload) ? entry.payload : {}
  const d = isNum(payload.elapsedSec) ? payload.elapsedSec : (figureOf(payload, (f) => f.lastT, lastSampleTime) ?? 0)
  if (!(d >= MIN_SESSION_SEC)) return { value: null, source: 'too-short' }
  const minutes = d / 60
  const hr = hrTrimpOf(figureOf(payload, (f) => f.hr, validHeartRates), minutes, profile)
  if (hr) return { value: hr.tss, source: 'hr-trimp' }
  const pace = payload.avgPaceSec
  if (isNum(pace) && pace > 0) {
    const p = prof(profile)
    const threshold = isNum(p.thresholdPaceSec) && p.thresholdPaceSec > 0 ? p.thresholdPaceSec : DEFAULT_THRESHOLD_PACE_SEC
    const intensity = clamp(threshold / pace, PACE_INTENSITY_MIN, PACE_INTENSITY_MAX)
    return { value: round((minutes * intensity * intensity * 100) / 60), source: 'pace' }
  }
  return { value: durationLoad(d, DURATION_LOAD_PER_HOUR), source: 'duration' }
}

/** Heatmap band 0..4 of a day's load, relative to CTL (floor 15) or by fixed limits without it. */
export function loadBand(load: unknown, ctl: unknown): number {
  if (!isNum(load) || load <= 0) return 0
  const limits = isNum(ctl) && ctl > 0 ? LOAD_BAND_FACTORS.map((f) => f * Math.max(ctl, BAND_CTL_FLOOR)) : FIXED_BAND_LIMITS
  for (let i = 0; i < limits.length; i++) if (load <= limits[i]) return i + 1
  return 4
}

// ---- Running metrics ------------------------------------------------------------------------

export const EARTH_RADIUS_M = 6_371_000
export const GRADED_SPEED_CAP = 15
export const NGP_WINDOW_SEC = 30
export const ELEVATION_HALF_WINDOW = 5

export interface ProfilePoint {
  distM: number
  altM: number
}

const rad = (deg: number) => (deg * Math.PI) / 180

export function haversineM(lat1: unknown, lng1: unknown, lat2: unknown, lng2: unknown): number {
  if (!isNum(lat1) || !isNum(lng1) || !isNum(lat2) || !isNum(lng2)) return 0
  const dPhi = rad(lat2 - lat1)
  const dLam = rad(lng2 - lng1)
  const h = Math.sin(dPhi / 2) ** 2 + Math.cos(rad(lat1)) * Math.cos(rad(lat2)) * Math.sin(dLam / 2) ** 2
  return 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(h)))
}

/** Energy cost of running on grade g relative to flat ground (Minetti polynomial). */
export function minettiRatio(g: number): number {
  return (155.4 * g ** 5 - 30.4 * g ** 4 - 43.3 * g ** 3 + 46.3 * g ** 2 + 19.5 * g + 3.6) / 3.6
}

type GpsPoint = { lat: number; lng: number; alt?: unknown; ts?: unknown }

const gpsPoints = (points: unknown, needTs: boolean): GpsPoint[] =>
  arr(points).filter(
    (p): p is GpsPoint => isObj(p) && isNum(p.lat) && isNum(p.lng) && (!needTs || isNum(p.ts)),
  )

function profileOf(kept: GpsPoint[], halfWindow: number): ProfilePoint[] {
  if (kept.length < 2) return []
  const alts = kept.map((p) => (isNum(p.alt) ? p.alt : 0))
  const out: ProfilePoint[] = []
  let dist = 0
  for (let i = 0; i < kept.length; i++) {
    if (i > 0) dist += haversineM(kept[i - 1].lat, kept[i - 1].lng, kept[i].lat, kept[i].lng)
    const lo = Math.max(0, i - halfWindow)
    const hi = Math.min(kept.length - 1, i + halfWindow)
    let sum = 0
    for (let j = lo; j <= hi; j++) sum += alts[j]
    out.push({ distM: dist, altM: sum / (hi - lo + 1) })
  }
  return out
}

/** Cumulative distance and smoothed altitude of a GPS track. */
export function elevationProfile(points: unknown, halfWindow: unknown = ELEVATION_HALF_WINDOW): ProfilePoint[] {
  const hw = isNum(halfWindow) && halfWindow >= 0 ? Math.floor(halfWindow) : ELEVATION_HALF_WINDOW
  return profileOf(gpsPoints(points, false), hw)
}

/** Altitude at distance d, interpolated on a profile; null for an empty profile. */
export function altitudeAt(profile: readonly ProfilePoint[], d: number): number | null {
  if (profile.length === 0) return null
  if (d <= profile[0].distM) return profile[0].altM
  const last = profile[profile.length - 1]
  if (d >= last.distM) return last.altM
  let lo = 0
  let hi = profile.length - 1
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1
    if (profile[mid].distM <= d) lo = mid
    else hi = mid
  }
  const a = profile[lo]
  const b = profile[hi]
  const len = b.distM - a.distM || 1
  return a.altM + ((b.altM - a.altM) * (d - a.distM)) / len
}

/** Grade-adjusted pace of a GPS track in seconds per km; null without usable movement. */
export function gradeAdjustedPace(points: unknown): number | null {
  const kept = gpsPoints(points, true)
  if (kept.length < 2) return null
  const prof = profileOf(kept, ELEVATION_HALF_WINDOW)
  let o = 0
  let equiv = 0
  let time = 0
  for (let i = 1; i < kept.length; i++) {
    const a = haversineM(kept[i - 1].lat, kept[i - 1].lng, kept[i].lat, kept[i].lng)
    const c = ((kept[i].ts as number) - (kept[i - 1].ts as number)) / 1000
    if (a <= 0 || c <= 0) {
      o += a
      continue
    }
    const grade = ((altitudeAt(prof, o + a) ?? 0) - (altitudeAt(prof, o) ?? 0)) / a
    equiv += minettiRatio(grade) * a
    time += c
    o += a
  }
  if (!(equiv > 0) || !(time > 0)) return null
  return (time / equiv) * 1000
}

const profilePoints = (profile: unknown): ProfilePoint[] =>
  arr(profile).filter((p): p is ProfilePoint => isObj(p) && isNum(p.distM) && isNum(p.altM))

/** Normalised graded pace (fourth-power mean of ~30 s smoothed graded speeds), seconds per km. */
export function normalizedGradedPace(samples: unknown, profile?: unknown): number | null {
  const list = arr(samples).map((s) => (isObj(s) ? s : {}))
  if (list.length < 2) return null
  const prof = profile === undefined || profile === null ? null : profilePoints(profile)
  const num = (v: unknown) => (typeof v === 'number' ? v : NaN)
  const speeds: number[] = []
  for (let i = 1; i < list.length; i++) {
    const dd = num(list[i].dM) - num(list[i - 1].dM)
    const dt = num(list[i].t) - num(list[i - 1].t)
    let v = 0
    if (dd >= 0 && dt > 0) {
      let grade = 0
      if (prof && dd > 0) {
        const a1 = altitudeAt(prof, num(list[i].dM))
        const a0 = altitudeAt(prof, num(list[i - 1].dM))
        grade = a1 === null || a0 === null ? 0 : (a1 - a0) / dd
      }
      v = Math.min(GRADED_SPEED_CAP, (dd / dt) * minettiRatio(grade))
    }
    speeds.push(isNum(v) ? v : 0)
  }
  let step = num(list[1].t) - num(list[0].t)
  if (step === 0 || !Number.isFinite(step)) step = 5
  const w = Math.max(1, round(NGP_WINDOW_SEC / step))
  let sum4 = 0
  let run = 0
  for (let i = 0; i < speeds.length; i++) {
    run += speeds[i]
    if (i >= w) run -= speeds[i - w]
    const m = run / Math.min(w, i + 1)
    sum4 += m ** 4
  }
  const p = (sum4 / speeds.length) ** 0.25
  return p > 0 && Number.isFinite(p) ? 1000 / p : null
}

/** Σ seconds / 60 × zone over the segments with both values finite. */
export function zoneTrimp(segments: unknown): number {
  let sum = 0
  for (const s of arr(segments)) if (isObj(s) && isNum(s.sec) && isNum(s.zone)) sum += (s.sec / 60) * s.zone
  return sum
}

/** Metres per second per beat per minute. */
export function efficiencyFactor(paceSecPerKm: unknown, hr: unknown): number | null {
  if (!isNum(paceSecPerKm) || !isNum(hr) || paceSecPerKm <= 0 || hr <= 0) return null
  return 1000 / paceSecPerKm / hr
}

/** Percent drop of the speed-to-heart-rate ratio from the first half of the samples to the second. */
export function aerobicDecoupling(samples: unknown): number | null {
  const kept = arr(samples).filter(
    (s): s is { vKmh: number; hr: number } => isObj(s) && isNum(s.vKmh) && isNum(s.hr) && s.hr > 0,
  )
  if (kept.length < 4) return null
  const half = Math.floor(kept.length / 2)
  const ratio = (part: { vKmh: number; hr: number }[]) =>
    part.reduce((a, s) => a + s.vKmh, 0) / part.length / (part.reduce((a, s) => a + s.hr, 0) / part.length)
  const first = ratio(kept.slice(0, half))
  const second = ratio(kept.slice(half))
  if (first === 0) return null
  return ((first - second) / first) * 100
}
