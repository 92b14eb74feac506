// The monthly figures of the reports screen without the screen: which months to ask for, the key
// figure boxes with their change, the chart options, the table cells and the CSV text.
import { centsToInput, formatMoney } from '../format'
import { AREA_STYLES, KIND_COLORS, STATUS_COLORS } from '../palette'
import { regionalSettings } from '@/regional'

/** One month of `crm_report_monthly`. */
export interface MonthRow {
  month: string
  active: number
  newMembers: number
  renewals: number
  expired: number
  lost: number
  renewed: number
  renewalRate: number | null
  provisional: boolean
  soldCents: number
  refundCents: number
  lessonsBooked: number
  lessonsNoShow: number
  lessonFillPct: number | null
  workouts: number
  visits: number
  avgMinutes: number | null
}

export const PERIODS = [6, 12, 24] as const
export type Period = (typeof PERIODS)[number]
export const DEFAULT_PERIOD: Period = 12

/** The table's and the CSV's columns, in order: every key of a row but `provisional`. */
export const COLUMNS = [
  'month',
  'active',
  'newMembers',
  'renewals',
  'expired',
  'lost',
  'renewed',
  'renewalRate',
  'soldCents',
  'refundCents',
  'lessonsBooked',
  'lessonsNoShow',
  'lessonFillPct',
  'workouts',
  'visits',
  'avgMinutes',
] as const
export type Column = (typeof COLUMNS)[number]

/** The figures' colours, from the gym palette. */
export const TREND_COLORS = Object.freeze({
  active: STATUS_COLORS.active,
  newMembers: AREA_STYLES.agenda.color,
  lost: STATUS_COLORS.expired,
  renewalRate: AREA_STYLES.plans.color,
  sold: AREA_STYLES.home.color,
  lessons: KIND_COLORS.lesson,
  workouts: AREA_STYLES.report.color,
  visits: AREA_STYLES.visits.color,
})

const pad2 = (n: number) => String(n).padStart(2, '0')

function monthText(index: number): string {
  const y = Math.floor(index / 12)
  return `${String(y).padStart(4, '0')}-${pad2(index - y * 12 + 1)}`
}

function dayParts(today: string): [number, number, number] {
  const [y, m, d] = today.split('-').map(Number)
  return [y, m, d]
}

function isLeap(y: number): boolean {
  return (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0
}

function monthLength(y: number, m: number): number {
  if (m === 2) return isLeap(y) ? 29 : 28
  return m === 4 || m === 6 || m === 9 || m === 11 ? 30 : 31
}

/** The n months that end with the month of `today` (YYYY-MM-DD), as YYYY-MM. */
export function monthRange(today: string, n: number): { from: string; to: string } {
  const [y, m] = dayParts(today)
  const current = y * 12 + (m - 1)
  return { from: monthText(current - (n - 1)), to: monthText(current) }
}

/**
 * The month before today's and the day it is cut at: today's day of the month, or that month's
 * last day when it is shorter (2024-03-31 compares with February up to 2024-02-29).
 */
export function comparisonCut(today: string): { month: string; cut: string } {
  const [y, m, d] = dayParts(today)
  const index = y * 12 + (m - 1) - 1
  const month = monthText(index)
  const py = Math.floor(index / 12)
  const pm = index - py * 12 + 1
  return { month, cut: `${month}-${pad2(Math.min(d, monthLength(py, pm)))}` }
}

/** x rounded to one decimal, written with the decimal separator; a whole number has no decimal. */
export function oneDecimal(x: number, dec: string): string {
  const r = Math.round(x * 10) / 10
  return String(r === 0 ? 0 : r).replace('.', dec)
}

/** A rate or percentage: one decimal at most and " %", or "–" when there is none. */
export function formatRate(x: number | null | undefined, dec: string): string {
  return typeof x === 'number' && Number.isFinite(x) ? `${oneDecimal(x, dec)} %` : '–'
}

/** Minutes always with one decimal, or "–" when there is none. */
export function formatMinutes(x: number | null | undefined, dec: string): string {
  return typeof x === 'number' && Number.isFinite(x) ? x.toFixed(1).replace('.', dec) : '–'
}

const monthFormats = new Map<string, Intl.DateTimeFormat>()

/** "2024-01" as the short month and two-digit year of the locale, read in UTC ("gen 24"). */
export function monthLabel(month: string, locale: string): string {
  const m = /^(\d{4})-(\d{2})$/.exec(month)
  if (!m) return month
  let format = monthFormats.get(locale)
  if (!format) {
    try {
      format = new Intl.DateTimeFormat(locale, { month: 'short', year: '2-digit', timeZone: 'UTC' })
    } catch {
      format = new Intl.DateTimeFormat('en', { month: 'short', year: '2-digit', timeZone: 'UTC' })
    }
    monthFormats.set(locale, format)
  }
  const d = new Date(0)
  d.setUTCFullYear(Number(m[1]), Number(m[2]) - 1, 1)
  return format.format(d)
}

type Kind = 'count' | 'rate' | 'money'

const KPIS: readonly { key: string; field: keyof MonthRow; kind: Kind; color: string; lowerIsBetter?: boolean }[] = [
  { key: 'active', field: 'active', kind: 'count', color: TREND_COLORS.active },
  { key: 'newMembers', field: 'newMembers', kind: 'count', color: TREND_COLORS.newMembers },
  { key: 'lost', field: 'lost', kind: 'count', color: TREND_COLORS.lost, lowerIsBetter: true },
  { key: 'renewalRate', field: 'renewalRate', kind: 'rate', color: TREND_COLORS.renewalRate },
  { key: 'sold', field: 'soldCents', kind: 'money', color: TREND_COLORS.sold },
  { key: 'lessons', field: 'lessonsBooked', kind: 'count', color: TREND_COLORS.lessons },
]

export interface KpiBox {
  key: string
  /** Catalogue key of the box's label. */
  label: string
  color: string
  value: string
  /** The change against the reference row, absent without a reference value. */
  change: { text: string; good: boolean; vs: string } | null
  /** Whether `provisional` is shown under the box. */
  provisional: boolean
}

function valueOf(row: MonthRow | null | undefined, field: keyof MonthRow, kind: Kind): number | null {
  if (!row) return null
  const v = row[field]
  if (kind === 'rate') return typeof v === 'number' && Number.isFinite(v) ? v : null
  const n = Number(v ?? 0)
  return Number.isFinite(n) ? n : 0
}

function written(x: number | null, kind: Kind, dec: string): string {
  if (kind === 'rate') return formatRate(x, dec)
  if (kind === 'money') return formatMoney(x ?? 0)
  return String(x ?? 0)
}

/**
 * The six boxes of the last row (the current month). The reference is the comparison row (the
 * previous month cut at today's day), else the row before the last.
 */
export function kpiBoxes(rows: readonly MonthRow[], comparison: MonthRow | null, dec: string): KpiBox[] {
  const last = rows.at(-1)
  if (!last) return []
  const reference = comparison ?? (rows.length > 1 ? rows[rows.length - 2] : null)
  const vs = comparison ? 'crm.report.vsPrevToDate' : 'crm.report.vsPrev'
  return KPIS.map(({ key, field, kind, color, lowerIsBetter }) => {
    const value = valueOf(last, field, kind)
    const before = valueOf(reference, field, kind)
    let change: KpiBox['change'] = null
    if (value !== null && before !== null) {
      const diff = kind === 'rate' ? Math.round((value - before) * 10) / 10 : value - before
      const sign = diff > 0 ? '+' : diff < 0 ? '-' : ''
      const good = lowerIsBetter ? diff <= 0 : diff >= 0
      change = { text: `${sign}${written(Math.abs(diff), kind, dec)}`, good, vs }
    }
    return {
      key,
      label: `crm.report.kpi.${key}`,
      color,
      value: written(value, kind, dec),
      change,
      provisional: key === 'lost' && last.provisional === true,
    }
  })
}

/** The text of one table cell. */
export function tableCell(row: MonthRow, column: Column, locale: string, dec: string): string {
  if (column === 'month') return `${monthLabel(row.month, locale)}${row.provisional ? ' *' : ''}`
  const v = row[column]
  if (column.endsWith('Cents')) return formatMoney(v)
  if (column.endsWith('Rate') || column.endsWith('Pct')) return formatRate(v as number | null, dec)
  if (column === 'avgMinutes') return formatMinutes(v as number | null, dec)
  return String(v ?? 0)
}

function csvValue(v: unknown, column: Column, dec: string, regionalDec: string): string {
  if (v === null || v === undefined) return ''
  // centsToInput writes the regional separator; it is the only one in its text (no grouping).
  if (column.endsWith('Cents')) return centsToInput(v).replace(regionalDec, dec)
  if (typeof v === 'number' && !Number.isInteger(v)) return String(v).replace('.', dec)
  return String(v)
}

function csvCell(text: string, sep: string): string {
  return text.includes(sep) || text.includes('"') || text.includes('\n') ? `"${text.replaceAll('"', '""')}"` : text
}

/**
 * The CSV file text: byte order mark, a header of column titles (`title` gives '' to fall back on
 * the column key), then one line per row, oldest month first, each line ending with a line feed.
 * ";" separates cells where the decimal separator is ",", else ",".
 */
export function csvText(
  rows: readonly MonthRow[],
  title: (column: Column) => string,
  dec: string,
  regionalDec: string = regionalSettings.decimalSeparator,
): string {
  const sep = dec === ',' ? ';' : ','
  const lines = [COLUMNS.map((c) => csvCell(title(c) || c, sep)).join(sep)]
  for (const row of rows) lines.push(COLUMNS.map((c) => csvCell(csvValue(row[c], c, dec, regionalDec), sep)).join(sep))
  return `\uFEFF${lines.join('\n')}\n`
}

export const AXIS_LABEL = '#94a3b8'
export const AXIS_LINE = 'rgba(255,255,255,.08)'
export const SPLIT_LINE = 'rgba(255,255,255,.05)'

export interface ChartSpec {
  key: string
  title: string
  option: Record<string, unknown>
}

export interface ChartText {
  /** Translated text of a catalogue key. */
  t: (key: string) => string
  locale: string
  dec: string
  /** Colour as drawn in the current theme. */
  color?: (c: string) => string
}

/**
 * The trend's charts: active members, new and lost, sold, lessons and no-shows, then workouts and
 * visits only when some month has them.
 */
export function trendCharts(rows: readonly MonthRow[], { t, locale, dec, color = (c) => c }: ChartText): ChartSpec[] {
  if (!rows.length) return []
  const labels = rows.map((r) => monthLabel(r.month, locale))
  const col = (k: string) => t(`crm.report.col.${k}`)
  const base = (series: Record<string, unknown>[], money = false): Record<string, unknown> => ({
    grid: { left: money ? 72 : 48, right: 16, top: 40, bottom: 28 },
    legend: { top: 0, textStyle: { color: AXIS_LABEL } },
    tooltip: { trigger: 'axis', ...(money ? { valueFormatter: (v: unknown) => formatMoney(v) } : {}) },
    xAxis: {
      type: 'category',
      data: labels,
      axisLabel: { color: AXIS_LABEL },
      axisLine: { lineStyle: { color: AXIS_LINE } },
    },
    // Whole counts and whole euros: an empty or flat month series gets ticks a step apart, never
    // fractions of a member or of a cent.
    yAxis: {
      type: 'value',
      minInterval: money ? 100 : 1,
      axisLabel: {
        color: AXIS_LABEL,
        ...(money ? { formatter: (v: number) => formatMoney(v).replace(`${dec}00`, '') } : {}),
      },
      splitLine: { lineStyle: { color: SPLIT_LINE } },
    },
    series,
  })
  const line = (name: string, data: number[], c: string, area: boolean) => ({
    name,
    type: 'line',
    smooth: true,
    data,
    itemStyle: { color: color(c) },
    lineStyle: { color: color(c) },
    ...(area ? { areaStyle: { opacity: 0.12 } } : {}),
  })
  const bar = (name: string, data: number[], c: string, stack?: string) => ({
    name,
    type: 'bar',
    data,
    itemStyle: { color: color(c) },
    ...(stack ? { stack } : {}),
  })
  const n = (v: unknown) => Number(v ?? 0) || 0

  const charts: ChartSpec[] = [
    {
      key: 'active',
      title: t('crm.report.charts.active'),
      option: base([line(col('active'), rows.map((r) => n(r.active)), TREND_COLORS.active, true)]),
    },
    {
      key: 'flow',
      title: t('crm.report.charts.flow'),
      option: base([
        bar(col('newMembers'), rows.map((r) => n(r.newMembers)), TREND_COLORS.newMembers),
        bar(col('lost'), rows.map((r) => n(r.lost)), TREND_COLORS.lost),
      ]),
    },
    {
      key: 'sold',
      title: t('crm.report.charts.sold'),
      option: base([bar(col('soldCents'), rows.map((r) => n(r.soldCents)), TREND_COLORS.sold)], true),
    },
    {
      key: 'lessons',
      title: t('crm.report.charts.lessons'),
      option: base([
        bar(col('attended'), rows.map((r) => n(r.lessonsBooked) - n(r.lessonsNoShow)), TREND_COLORS.lessons, 'lessons'),
        bar(col('lessonsNoShow'), rows.map((r) => n(r.lessonsNoShow)), STATUS_COLORS.expired, 'lessons'),
      ]),
    },
  ]
  if (rows.some((r) => n(r.workouts) > 0)) {
    charts.push({
      key: 'workouts',
      title: t('crm.report.charts.workouts'),
      option: base([line(col('workouts'), rows.map((r) => n(r.workouts)), TREND_COLORS.workouts, false)]),
    })
  }
  if (rows.some((r) => n(r.visits) > 0)) {
    charts.push({
      key: 'visits',
      title: col('visits'),
      option: base([bar(col('visits'), rows.map((r) => n(r.visits)), TREND_COLORS.visits)]),
    })
  }
  return charts
}
