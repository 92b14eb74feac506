// ECharts options of the twin page: form with its band, strength, aerobic capacity, and the time
// machine's predicted against actual fitness. Values to one decimal; a day a series lacks is a gap.
import type { EChartsCoreOption } from 'echarts/core'
import { isolatedIndices } from '../components/uplot'
import { isNum, round1 } from '../models/num'
import type { TwinSimulation } from '../models/twinState'
import type { BacktestResult } from './backtest'

type T = (key: string) => string

const AXIS_LINE = '#334155'
const SPLIT_LINE = 'rgba(255,255,255,.05)'
const LEGEND = '#94a3b8'
const BASELINE = '#64748b'
const SCENARIO = '#2dd4bf'
const SECOND = '#f472b6'
const BAND = 'rgba(45,212,191,.12)'
const TODAY_LINE = '#475569'

const v1 = (x: unknown): number | null => (isNum(x) ? round1(x) : null)

function frame(days: string[], yName?: string): EChartsCoreOption {
  return {
    grid: { left: 44, right: 16, top: 24, bottom: 28 },
    tooltip: { trigger: 'axis' },
    legend: { top: 0, type: 'scroll', textStyle: { color: LEGEND } },
    xAxis: { type: 'category', data: days, axisLine: { lineStyle: { color: AXIS_LINE } } },
    yAxis: {
      type: 'value',
      scale: true,
      ...(yName ? { name: yName } : {}),
      axisLine: { lineStyle: { color: AXIS_LINE } },
      splitLine: { lineStyle: { color: SPLIT_LINE } },
    },
  }
}

/** A line without markers, but for the values with no value beside them, which no line reaches. */
function line(name: string, data: (number | null)[], color: string, dashed = false) {
  const lone = new Set(isolatedIndices(data))
  return {
    name,
    type: 'line',
    data,
    smooth: true,
    ...(lone.size > 0
      ? { showSymbol: true, symbol: 'circle', symbolSize: (_v: unknown, p: { dataIndex: number }) => (lone.has(p.dataIndex) ? 6 : 0) }
      : { showSymbol: false, symbol: 'none' }),
    lineStyle: { width: 2, color, ...(dashed ? { type: 'dashed' } : {}) },
    itemStyle: { color },
  }
}

/** Values of a series on the given days, null where the series has no point. */
function onDays<P extends { day: string }>(days: string[], points: P[], value: (p: P) => unknown): (number | null)[] {
  const byDay = new Map(points.map((p) => [p.day, value(p)]))
  return days.map((d) => v1(byDay.get(d)))
}

export function formChartOption(baseline: TwinSimulation, scenario: TwinSimulation, todayIso: string, t: T): EChartsCoreOption {
  const days = scenario.form.map((p) => p.day)
  const lo = scenario.form.map((p) => v1(p.ctlLo))
  const width = scenario.form.map((p) => (isNum(p.ctlHi) && isNum(p.ctlLo) ? round1(p.ctlHi - p.ctlLo) : null))
  const band = t('twin.charts.band')
  const scenarioLine = {
    ...line(t('twin.charts.scenario'), scenario.form.map((p) => v1(p.ctl)), SCENARIO),
    markLine: {
      symbol: 'none',
      silent: true,
      lineStyle: { type: 'dotted', color: TODAY_LINE },
      label: { formatter: t('twin.charts.today'), color: LEGEND, position: 'insideStartTop' },
      data: [{ xAxis: todayIso }],
    },
  }
  return {
    ...frame(days),
    series: [
      { name: band, type: 'line', data: lo, stack: 'band', symbol: 'none', showSymbol: false, lineStyle: { opacity: 0 }, itemStyle: { color: BAND }, tooltip: { show: false } },
      { name: band, type: 'line', data: width, stack: 'band', symbol: 'none', showSymbol: false, lineStyle: { opacity: 0 }, areaStyle: { color: BAND }, itemStyle: { color: BAND }, tooltip: { show: false } },
      line(t('twin.charts.baseline'), onDays(days, baseline.form, (p) => p.ctl), BASELINE, true),
      scenarioLine,
    ],
  }
}

export function strengthChartOption(baseline: TwinSimulation, scenario: TwinSimulation, exercises: string[], t: T): EChartsCoreOption {
  const days = scenario.strength.oneRm.map((p) => p.day)
  const series = exercises.flatMap((ex, i) => [
    line(`${ex} · ${t('twin.charts.baseline')}`, onDays(days, baseline.strength.oneRm, (p) => p.byExercise[ex]), BASELINE, true),
    line(ex, onDays(days, scenario.strength.oneRm, (p) => p.byExercise[ex]), i === 0 ? SCENARIO : SECOND),
  ])
  return { ...frame(days), series }
}

export function aerobicChartOption(baseline: TwinSimulation, scenario: TwinSimulation, t: T): EChartsCoreOption {
  const days = scenario.aerobic.map((p) => p.day)
  return {
    ...frame(days),
    series: [
      line(t('twin.charts.baseline'), onDays(days, baseline.aerobic, (p) => p.vo2max), BASELINE, true),
      line(t('twin.charts.scenario'), onDays(days, scenario.aerobic, (p) => p.vo2max), SCENARIO),
    ],
  }
}

export function backtestChartOption(result: BacktestResult, t: T): EChartsCoreOption {
  const days = result.points.map((p) => p.day)
  return {
    ...frame(days, 'CTL'),
    // Room above the plot for the axis name under the legend.
    grid: { left: 44, right: 16, top: 44, bottom: 28 },
    series: [
      line(t('twin.backtest.predicted'), result.points.map((p) => v1(p.predictedCtl)), LEGEND, true),
      line(t('twin.backtest.actual'), result.points.map((p) => v1(p.actualCtl)), SCENARIO),
    ],
  }
}
