// Cardio helpers of the session page: speed zones, despiking, the route coloured by speed, km
// splits, series, calories and average heart rate; and the heart-rate zones of the analysis block.
import { haversineM } from '../models/trainingLoad'
import { figureOf, heartRatesAbove0 } from '@/db/sampleFigures'
import { arr, isNum, isObj } from '../models/num'
import type { Turn } from '@/services/turns'

export type PaceZone = 'walk_slow' | 'walk_fast' | 'run_slow' | 'run_fast'

export const PACE_ZONES: readonly PaceZone[] = Object.freeze(['walk_slow', 'walk_fast', 'run_slow', 'run_fast'] as PaceZone[])

export const PACE_ZONE_COLORS: Readonly<Record<PaceZone, string>> = Object.freeze({
  walk_slow: '#22c55e',
  walk_fast: '#3b82f6',
  run_slow: '#f97316',
  run_fast: '#ef4444',
})

/** Label keys of the zones, in the `cardio` namespace. */
export const PACE_ZONE_LABELS: Readonly<Record<PaceZone, string>> = Object.freeze({
  walk_slow: 'paceWalkSlow',
  walk_fast: 'paceWalkFast',
  run_slow: 'paceRunSlow',
  run_fast: 'paceRunFast',
})

export const ROUTE_DEFAULT_COLOR = '#22d3ee'

export const HR_ZONE_FRACTIONS: readonly number[] = Object.freeze([0.5, 0.6, 0.7, 0.8, 0.9, 1.0])

/** Colours of heart-rate zones 1 to 5. */
export const HR_ZONE_COLORS: readonly string[] = Object.freeze(['#4cc9f0', '#34d399', '#fbbf24', '#ff6b35', '#ef4444'])

/** The speed zone of v km/h; none for a speed that is not finite or at most 0.3 km/h. */
export function paceZone(v: unknown): PaceZone | null {
  if (!isNum(v) || v <= 0.3) return null
  if (v < 4) return 'walk_slow'
  if (v < 6.5) return 'walk_fast'
  if (v < 9) return 'run_slow'
  return 'run_fast'
}

export function paceZoneColor(v: unknown): string {
  const z = paceZone(v)
  return z ? PACE_ZONE_COLORS[z] : ROUTE_DEFAULT_COLOR
}

/** The element at floor(n / 2) of the sorted values (the upper median); undefined when empty. */
function upperMedian(values: number[]): number | undefined {
  if (values.length === 0) return undefined
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]
}

export interface DespikeOptions {
  warmupSec?: number
  jump?: number
}

/**
 * Removes spikes from a speed or cadence series: values of the first `warmupSec` are clamped to the
 * baseline (the upper median of warmupSec ≤ t < warmupSec + 60), and a value above `jump` times the
 * median of its ±4 neighbours (as recorded) and above the baseline falls to that median. Without a
 * baseline the series comes out unchanged.
 */
export function despikeSeries(t: readonly unknown[], values: readonly unknown[], options: DespikeOptions = {}): unknown[] {
  const warmup = options.warmupSec ?? 20
  const jump = options.jump ?? 1.6
  const window: number[] = []
  for (let i = 0; i < values.length; i++) {
    const v = values[i]
    const ti = t[i]
    if (isNum(v) && v > 0 && isNum(ti) && ti >= warmup && ti < warmup + 60) window.push(v)
  }
  const baseline = upperMedian(window)
  if (baseline === undefined) return [...values]
  const out: unknown[] = new Array(values.length)
  for (let i = 0; i < values.length; i++) {
    const v = values[i]
    if (!isNum(v)) {
      out[i] = v
      continue
    }
    let c = v
    const ti = t[i]
    if (isNum(ti) && ti < warmup && c > baseline) c = baseline
    const near: number[] = []
    for (let j = Math.max(0, i - 4); j <= Math.min(values.length - 1, i + 4); j++) {
      const w = values[j]
      if (isNum(w)) near.push(w)
    }
    const local = upperMedian(near) as number
    if (c > local * jump && c > baseline) c = local
    out[i] = c
  }
  return out
}

export interface SessionSeries {
  t: (number | null)[]
  hr: (number | null)[]
  pace: (number | null)[]
  speedKmh: (number | null)[]
  cadence: (number | null)[]
  alt: (number | null)[]
  distM: (number | null)[]
}

const num = (v: unknown): number | null => (isNum(v) ? v : null)

/** Series of no samples. */
export const emptySeries = (): SessionSeries => ({ t: [], hr: [], pace: [], speedKmh: [], cadence: [], alt: [], distM: [] })

/** The samples from `from` to `to` added to the series. */
function addSamples(s: SessionSeries, samples: readonly unknown[], from: number, to: number): void {
  for (let i = from; i < to; i++) {
    const raw = samples[i]
    const x = isObj(raw) ? raw : {}
    s.t.push(num(x.t))
    s.hr.push(num(x.hr))
    s.pace.push(num(x.paceSec))
    s.speedKmh.push(num(x.vKmh))
    s.cadence.push(num(x.cadence))
    s.alt.push(num(x.alt))
    s.distM.push(num(x.dM))
  }
}

/** Parallel series of the payload's samples, speed and cadence despiked. */
export function extractSeries(payload: unknown): SessionSeries {
  const samples = arr(isObj(payload) ? payload.samples : undefined)
  const s = emptySeries()
  addSamples(s, samples, 0, samples.length)
  s.speedKmh = despikeSeries(s.t, s.speedKmh) as (number | null)[]
  s.cadence = despikeSeries(s.t, s.cadence) as (number | null)[]
  return s
}

/** The samples `extractSeriesInTurns` reads between two turns. */
const SERIES_BATCH = 20_000

/**
 * `extractSeries` in short tasks, awaiting `turn` between batches of samples and between the two
 * despiked series: the same series. A week at one sample a second took the page's thread about a
 * second in one task.
 */
export async function extractSeriesInTurns(payload: unknown, turn: Turn): Promise<SessionSeries> {
  const samples = arr(isObj(payload) ? payload.samples : undefined)
  const s = emptySeries()
  for (let from = 0; from < samples.length; from += SERIES_BATCH) {
    addSamples(s, samples, from, Math.min(samples.length, from + SERIES_BATCH))
    await turn((0.8 * from) / samples.length)
  }
  s.speedKmh = despikeSeries(s.t, s.speedKmh) as (number | null)[]
  await turn(0.9)
  s.cadence = despikeSeries(s.t, s.cadence) as (number | null)[]
  return s
}

export interface RoutePolyline {
  color: string
  latlngs: [number, number][]
}

interface LatLngPoint {
  lat: number
  lng: number
  ts: unknown
}

function speedsFromSamples(points: LatLngPoint[], samples: unknown): number[] | null {
  const list = arr(samples)
    .filter((s): s is Record<string, number> => isObj(s) && isNum(s.t) && isNum(s.vKmh))
    .sort((a, b) => a.t - b.t)
  if (list.length < 2) return null
  const times = list.map((s) => s.t)
  const speeds = despikeSeries(
    times,
    list.map((s) => s.vKmh),
  ) as number[]
  const base = isNum(points[0].ts) ? points[0].ts : 0
  const out: number[] = []
  let j = 0
  points.forEach((p, index) => {
    const u = isNum(p.ts) ? (p.ts - base) / 1000 : index
    while (j + 1 < times.length && times[j + 1] <= u) j++
    const nextNearer = j + 1 < times.length && Math.abs(times[j + 1] - u) < Math.abs(u - times[j])
    out.push(speeds[nextNearer ? j + 1 : j])
  })
  return out
}

function speedsFromTrack(points: LatLngPoint[]): number[] | null {
  const raw: number[] = [0]
  let any = false
  for (let i = 1; i < points.length; i++) {
    const a = points[i - 1].ts
    const b = points[i].ts
    if (isNum(a) && isNum(b) && b > a) {
      raw.push(haversineM(points[i - 1].lat, points[i - 1].lng, points[i].lat, points[i].lng) / 1000 / ((b - a) / 3_600_000))
      any = true
    } else raw.push(0)
  }
  if (!any) return null
  const last = points.length - 1
  const out: number[] = [0]
  for (let i = 1; i <= last; i++) out.push(upperMedian(raw.slice(Math.max(1, i - 4), Math.min(last, i + 4) + 1)) as number)
  return out
}

/** The route cut into polylines of one speed-zone colour each; null without a route or speeds. */
export function paceRoute(gpsPoints: unknown, samples: unknown): RoutePolyline[] | null {
  const points: LatLngPoint[] = arr(gpsPoints)
    .filter((p): p is Record<string, unknown> & { lat: number; lng: number } => isObj(p) && isNum(p.lat) && isNum(p.lng))
    .map((p) => ({ lat: p.lat, lng: p.lng, ts: p.ts }))
  if (points.length < 2) return null
  const speeds = speedsFromSamples(points, samples) ?? speedsFromTrack(points)
  if (!speeds) return null
  const lines: RoutePolyline[] = []
  let current: RoutePolyline | null = null
  for (let i = 1; i < points.length; i++) {
    const color = paceZoneColor(speeds[i])
    const here: [number, number] = [points[i].lat, points[i].lng]
    if (!current || current.color !== color) {
      current = { color, latlngs: [[points[i - 1].lat, points[i - 1].lng], here] }
      lines.push(current)
    } else current.latlngs.push(here)
  }
  return lines
}

/** The zones whose colour the polylines use, in zone order. */
export function routeZones(polylines: readonly RoutePolyline[] | null | undefined): PaceZone[] {
  const colors = new Set((polylines ?? []).map((p) => p.color))
  return PACE_ZONES.filter((z) => colors.has(PACE_ZONE_COLORS[z]))
}

export interface Split {
  index: number
  distM: number
  durationSec: number
  paceSecPerKm: number
}

/** One split per whole `everyMeters` covered, interpolated between samples; a last partial one gives none. */
export function distanceSplits(payload: unknown, options: { everyMeters?: number } = {}): Split[] {
  const step = isNum(options.everyMeters) && options.everyMeters !== 0 ? options.everyMeters : 1000
  const out: Split[] = []
  // A step that is not positive would never pass a boundary.
  if (!(step > 0)) return out
  let boundary = step
  let prevT = 0
  let prevD = 0
  let lastCross = 0
  for (const raw of arr(isObj(payload) ? payload.samples : undefined)) {
    if (!isObj(raw) || !isNum(raw.dM) || !isNum(raw.t)) continue
    const d = raw.dM
    const t = raw.t
    while (d >= boundary) {
      const span = d - prevD || 1
      const cross = prevT + ((boundary - prevD) / span) * (t - prevT)
      const duration = out.length === 0 ? cross : cross - lastCross
      out.push({ index: out.length, distM: step, durationSec: duration, paceSecPerKm: Math.round((duration / step) * 1000) })
      lastCross = cross
      boundary += step
    }
    prevT = t
    prevD = d
  }
  return out
}

/** `calories`, else `totalCalories`; only a value above 0 counts. */
export function sessionCalories(payload: unknown): number | null {
  const p = isObj(payload) ? payload : {}
  const v = isNum(p.calories) ? p.calories : isNum(p.totalCalories) ? p.totalCalories : null
  return v !== null && v > 0 ? v : null
}

/** `avgHr` rounded, else the rounded mean of the samples' heart rates above 0. */
export function sessionAvgHr(payload: unknown): number | null {
  const p = isObj(payload) ? payload : {}
  if (isNum(p.avgHr) && p.avgHr > 0) return Math.round(p.avgHr)
  const hrs = figureOf(p, (f) => f.hrAbove0, heartRatesAbove0)
  return hrs.n === 0 ? null : Math.round(hrs.sum / hrs.n)
}

export interface HrZone {
  zone: number
  loBpm: number
  hiBpm: number
}

/** Five zones from 50 % to 100 % of `hrMax`; null when `hrMax` is not a finite number. */
export function hrZones(anchors: unknown): HrZone[] | null {
  const hrMax = isObj(anchors) ? anchors.hrMax : undefined
  if (!isNum(hrMax)) return null
  return [1, 2, 3, 4, 5].map((zone) => ({
    zone,
    loBpm: Math.round(HR_ZONE_FRACTIONS[zone - 1] * hrMax),
    hiBpm: Math.round(HR_ZONE_FRACTIONS[zone] * hrMax),
  }))
}

export interface ZoneTime {
  zone: number
  sec: number
  pct: number
}

/** Seconds and share per zone; a heart rate above the top counts in zone 5, one below in zone 1. */
export function timeInZones(samples: unknown, zones: readonly HrZone[] | null | undefined): ZoneTime[] {
  const list = zones ?? []
  if (list.length === 0) return []
  const rows = arr(samples).map((s) => (isObj(s) ? s : {}))
  const steps: number[] = []
  for (let i = 1; i < rows.length; i++) {
    const [t0, t1] = [rows[i - 1].t, rows[i].t]
    if (!isNum(t0) || !isNum(t1)) continue
    const d = t1 - t0
    if (isNum(d) && d > 0) steps.push(d)
  }
  const typical = upperMedian(steps) ?? 1
  const secs = list.map(() => 0)
  for (let i = 0; i < rows.length; i++) {
    const hr = rows[i].hr
    if (!isNum(hr)) continue
    const next = rows[i + 1]
    const d = next && isNum(next.t) && isNum(rows[i].t) ? next.t - (rows[i].t as number) : NaN
    const duration = isNum(d) && d > 0 ? d : typical
    let at = list.findIndex((z) => z.loBpm <= hr && hr < z.hiBpm)
    if (at < 0) at = hr >= list[list.length - 1].hiBpm ? list.length - 1 : 0
    secs[at] += duration
  }
  const total = secs.reduce((a, b) => a + b, 0)
  return list.map((z, i) => ({ zone: z.zone, sec: secs[i], pct: total > 0 ? (secs[i] / total) * 100 : 0 }))
}
