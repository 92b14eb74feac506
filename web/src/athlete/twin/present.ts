// What the twin page shows, computed apart from the components: percentages, the reference 1RM,
// the advisor's week rows and their editing, the exercises of the strength chart.
import { formatNumber } from '../format'
import { isNum, isObj, arr, round } from '../models/num'
import { toleratedWeeklyLoad, type TwinProposal, type TwinSimulation, type WeekSummary } from '../models/twinState'

/** A sign (plus from zero up), the rounded percentage and "%": 0.05 → "+5%", -0.1 → "−10%". */
export function signedPct(x: unknown): string {
  return isNum(x) ? `${formatNumber(x * 100, 0, true)}%` : '–'
}

/** The highest 1RM of the state, ties by exercise name: "102 kg Squat"; "–" without any. */
export function referenceOneRm(oneRm: unknown): string {
  let best: { name: string; value: number } | null = null
  if (isObj(oneRm)) {
    for (const v of Object.values(oneRm)) {
      if (!isObj(v) || !isNum(v.oneRm)) continue
      const name = typeof v.exerciseName === 'string' ? v.exerciseName : ''
      if (!best || v.oneRm > best.value || (v.oneRm === best.value && name < best.name)) best = { name, value: v.oneRm }
    }
  }
  return best ? `${round(best.value)} kg ${best.name}`.trim() : '–'
}

export interface AdvisorRow {
  index: number
  scale: number
  deload: boolean
  load: number | null
  tolerated: number | null
  isNew: boolean
  change: number
  acwr: number | null
}

/** The scales in force: the ones edited by hand, else the proposal's. */
export function effectiveScales(proposal: TwinProposal | null | undefined, weeklyScale: unknown): number[] {
  if (Array.isArray(weeklyScale)) return weeklyScale as number[]
  return proposal?.weeklyScale ?? []
}

/**
 * One row per proposal week: its scale, the projected load, whether that is new load over the
 * tolerated week (the recent weeks followed by the projected ones), the change and the ACWR.
 */
export function advisorRows(
  proposal: TwinProposal | null | undefined,
  weeklyScale: unknown,
  projectedWeeks: unknown,
  toleratedSeed: unknown,
): AdvisorRow[] {
  if (!proposal) return []
  const scales = effectiveScales(proposal, weeklyScale)
  const weeks = new Map<number, Partial<WeekSummary>>()
  for (const w of arr(projectedWeeks)) if (isObj(w) && isNum(w.index)) weeks.set(w.index, w as Partial<WeekSummary>)
  const working = arr(toleratedSeed).slice().reverse()
  return proposal.weeks.map((pw, i) => {
    const scale = isNum(scales[i]) ? scales[i] : pw.scale
    const week = weeks.get(pw.index)
    const load = week && isNum(week.load) ? week.load : null
    const tolerated = toleratedWeeklyLoad(working)
    const positive = tolerated !== null && tolerated > 0
    const isNew = !positive || (load !== null && load > tolerated)
    const change = positive && load !== null ? (load - tolerated) / tolerated : 0
    const acwr = week && isNum(week.acwrEnd) ? week.acwrEnd : null
    if (load !== null) working.push(load)
    return { index: pw.index, scale, deload: pw.deload, load, tolerated, isNew, change, acwr }
  })
}

/**
 * The scales after typing load `typed` for the row at `at`: that week and every later one are
 * multiplied by typed / row load. Null when the row cannot be edited or the value is not a load.
 */
export function scalesForLoad(rows: AdvisorRow[], at: number, typed: unknown): number[] | null {
  const row = rows[at]
  const value = typeof typed === 'string' && typed.trim() !== '' ? Number(typed) : typed
  if (!row || row.load === null || !(row.load > 0) || !isNum(value) || value <= 0) return null
  const factor = value / row.load
  return rows.map((r, i) => (i >= at ? r.scale * factor : r.scale))
}

/** The two exercises with the highest projected 1RM on the first projected day, ties by name. */
export function chartExercises(sim: TwinSimulation | null | undefined): string[] {
  const first = sim?.strength?.oneRm?.[0]
  if (!first || !isObj(first.byExercise)) return []
  return Object.entries(first.byExercise)
    .filter(([, v]) => isNum(v))
    .sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
    .slice(0, 2)
    .map(([k]) => k)
}

/** Clamps a typed sessions-per-week value to 0..7; anything that is not a number reads as 0. */
export function perWeekValue(v: unknown): number {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v
  if (!isNum(n)) return 0
  return Math.min(7, Math.max(0, n))
}
