// The twin's time machine: restart the twin from a past day, let it predict the following days at
// the rhythm it saw then, and compare its fitness curve with what the athlete really did.
import { isoDay } from '../format'
import { arr, isNum, isObj } from '../models/num'
import { dailyLoads, pmcSeries } from '../models/pmc'
import { buildTwinState, DEFAULT_LEVERS, projectPmc, scenarioSchedule } from '../models/twinState'

export interface BacktestPoint {
  day: string
  predictedCtl: number
  actualCtl: number
}

export interface BacktestResult {
  asOfDay: string | null
  horizonDays: number
  points: BacktestPoint[]
  ctlMae: number | null
  ctlBias: number | null
  ok: boolean
}

export interface BacktestOptions {
  asOfDay?: unknown
  horizonDays?: unknown
  logsByEntryId?: unknown
  overrides?: unknown
}

/** History needed before the starting day, and how recent the last session must be. */
const MIN_HISTORY_DAYS = 28
const MAX_LAST_GAP_DAYS = 14
const DAY_MS = 86_400_000

function dayNum(day: unknown): number | null {
  if (typeof day !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(day)) return null
  const ms = Date.parse(`${day}T00:00:00Z`)
  if (!Number.isFinite(ms) || new Date(ms).toISOString().slice(0, 10) !== day) return null
  return Math.round(ms / DAY_MS)
}
const dayStr = (n: number): string => new Date(n * DAY_MS).toISOString().slice(0, 10)

export function emptyBacktest(asOfDay: string | null, horizonDays: number): BacktestResult {
  return { asOfDay, horizonDays, points: [], ctlMae: null, ctlBias: null, ok: false }
}

/** Entries with a real day, each with its day number. */
export function datedEntries(entries: unknown): { entry: Record<string, unknown>; dn: number }[] {
  const out: { entry: Record<string, unknown>; dn: number }[] = []
  for (const e of arr(entries)) {
    if (!isObj(e) || typeof e.startedAt !== 'string' || e.startedAt === '') continue
    const dn = dayNum(isoDay(e.startedAt))
    if (dn !== null) out.push({ entry: e, dn })
  }
  return out
}

/** The day of the latest dated entry, or null. */
export function latestEntryDay(entries: unknown): string | null {
  const dated = datedEntries(entries)
  return dated.length > 0 ? dayStr(Math.max(...dated.map((d) => d.dn))) : null
}

export function backtestTwin(entries: unknown, loadProfile: unknown, options: BacktestOptions = {}): BacktestResult {
  const o = isObj(options) ? options : {}
  const horizonDays = isNum(o.horizonDays) && o.horizonDays > 0 ? Math.min(366, Math.floor(o.horizonDays)) : 30
  const dated = datedEntries(entries)
  const asOf = dayNum(o.asOfDay)
  if (asOf === null || dated.length === 0) return emptyBacktest(null, horizonDays)
  const asOfDay = dayStr(asOf)
  const known = dated.filter((d) => d.dn <= asOf)
  if (known.length === 0) return emptyBacktest(asOfDay, horizonDays)
  const firstKnown = Math.min(...known.map((d) => d.dn))
  const lastAll = Math.max(...dated.map((d) => d.dn))
  if (asOf - firstKnown < MIN_HISTORY_DAYS || asOf - lastAll > MAX_LAST_GAP_DAYS) return emptyBacktest(asOfDay, horizonDays)

  const past = buildTwinState(
    known.map((d) => d.entry),
    loadProfile,
    asOfDay,
    o.logsByEntryId ?? {},
    o.overrides ?? {},
  )
  const weeks = Math.max(2, Math.min(12, Math.ceil(horizonDays / 7) + 1))
  const predicted = new Map<string, number>()
  for (const p of projectPmc(past, scenarioSchedule(past, DEFAULT_LEVERS, weeks), weeks).form) {
    if (p.future) predicted.set(p.day, p.ctl)
  }
  const actual = new Map<string, number>()
  for (const p of pmcSeries(dailyLoads(dated.map((d) => d.entry), loadProfile as never), dayStr(asOf + horizonDays))) {
    actual.set(p.day, p.ctl)
  }

  const points: BacktestPoint[] = []
  for (let n = 1; n <= horizonDays; n++) {
    const day = dayStr(asOf + n)
    const predictedCtl = predicted.get(day)
    const actualCtl = actual.get(day)
    if (isNum(predictedCtl) && isNum(actualCtl)) points.push({ day, predictedCtl, actualCtl })
  }
  if (points.length === 0) return emptyBacktest(asOfDay, horizonDays)
  const diffs = points.map((p) => p.predictedCtl - p.actualCtl)
  return {
    asOfDay,
    horizonDays,
    points,
    ctlMae: diffs.reduce((a, d) => a + Math.abs(d), 0) / diffs.length,
    ctlBias: diffs.reduce((a, d) => a + d, 0) / diffs.length,
    ok: true,
  }
}
