// Day series of the measurement logs and the texts of their cards.
import { formatNumber } from '../format'
import { arr, isNum, isObj, round1 } from '../models/num'
import { byDay } from '../models/weight'

export const CIRCUMFERENCE_SITES = Object.freeze([
  'neck',
  'shoulders',
  'chest',
  'waist',
  'abdomen',
  'hips',
  'bicepL',
  'bicepR',
  'forearmL',
  'forearmR',
  'thighL',
  'thighR',
  'calfL',
  'calfR',
] as const)
export type CircumferenceSite = (typeof CIRCUMFERENCE_SITES)[number]

export type Tone = 'good' | 'bad' | 'neutral'
export const TONE_CLASSES: Readonly<Record<Tone, string>> = Object.freeze({
  good: 'text-emerald-400',
  bad: 'text-rose-400',
  neutral: 'text-slate-400',
})

const logEntries = (log: unknown) => arr(isObj(log) ? log.entries : undefined).filter(isObj)

export function circumferenceSeries(log: unknown, site: string): { day: string; cm: number }[] {
  const out: { day: string; cm: number }[] = []
  for (const e of logEntries(log)) {
    if (typeof e.dateIso !== 'string' || !isObj(e.sites)) continue
    const cm = e.sites[site]
    if (isNum(cm)) out.push({ day: e.dateIso.slice(0, 10), cm })
  }
  return out.sort(byDay)
}

/** The sites, in display order, that at least one entry has a number for. */
export function offeredSites(log: unknown): CircumferenceSite[] {
  return CIRCUMFERENCE_SITES.filter((site) => logEntries(log).some((e) => isObj(e.sites) && isNum(e.sites[site])))
}

export function recoverySeries(log: unknown): { day: string; hrr60: number; hrr120: number | null }[] {
  const out: { day: string; hrr60: number; hrr120: number | null }[] = []
  for (const e of logEntries(log)) {
    if (typeof e.dateIso !== 'string' || !isNum(e.hrr60)) continue
    out.push({ day: e.dateIso.slice(0, 10), hrr60: e.hrr60, hrr120: isNum(e.hrr120) ? e.hrr120 : null })
  }
  return out.sort(byDay)
}

/** A difference with "+" before a positive value and the minus sign U+2212 below zero; 0 without sign. */
export function signedText(d: number, unit: string): string {
  return `${formatNumber(d, undefined, d > 0)} ${unit}`
}

/** Last − previous of a series, rounded to 0.1 unless told otherwise; null with fewer than two values. */
export function lastDelta(values: readonly number[], rounded = true): number | null {
  if (values.length < 2) return null
  const d = values[values.length - 1] - values[values.length - 2]
  return rounded ? round1(d) : d
}

export function toneOf(delta: number | null): Tone {
  if (delta === null || delta === 0) return 'neutral'
  return delta > 0 ? 'good' : 'bad'
}

/** The polyline of a sparkline in a 100 × 28 box; empty with fewer than two finite values. */
export function sparkPoints(values: readonly unknown[]): string {
  const v = values.filter(isNum)
  if (v.length < 2) return ''
  const min = Math.min(...v)
  const max = Math.max(...v)
  const range = max - min || 1
  return v
    .map((x, i) => `${((i * 100) / (v.length - 1)).toFixed(1)},${(26 - ((x - min) / range) * 24).toFixed(1)}`)
    .join(' ')
}

/** The chart option shared by the four cards. */
export function lineChartOption(days: string[], series: object[], opts: { top?: number; legend?: boolean } = {}) {
  return {
    grid: { left: 45, right: 20, top: opts.top ?? 20, bottom: 30 },
    tooltip: { trigger: 'axis' },
    ...(opts.legend ? { legend: { top: 0, textStyle: { color: '#94a3b8' } } } : {}),
    xAxis: { type: 'category', data: days, axisLabel: { color: '#94a3b8' } },
    yAxis: { type: 'value', scale: true, axisLabel: { color: '#94a3b8' } },
    series,
  }
}

export function lineSeries(name: string, color: string, data: (number | null)[], area = true) {
  return {
    name,
    type: 'line',
    smooth: true,
    showSymbol: true,
    data,
    lineStyle: { color },
    itemStyle: { color },
    ...(area ? { areaStyle: { color, opacity: 0.15 } } : {}),
  }
}
