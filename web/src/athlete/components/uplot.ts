// uPlot is loaded on first use, so pages without a small chart do not carry it.
import type uPlot from 'uplot'
import { formatNumber } from '../format'

export type UPlot = uPlot
export type UPlotOptions = uPlot.Options
export type UPlotData = uPlot.AlignedData

let loading: Promise<typeof uPlot> | null = null

export function loadUPlot(): Promise<typeof uPlot> {
  loading ??= Promise.all([import('uplot'), import('uplot/dist/uPlot.min.css')]).then(([m]) => m.default)
  return loading
}

/** Non-finite numbers become gaps (null). */
export function gapped(values: readonly unknown[]): (number | null)[] {
  return values.map((v) => (typeof v === 'number' && Number.isFinite(v) ? v : null))
}

/** Tick labels of a value axis, numbers as the athlete pages write them. */
export function numberTicks(_u: uPlot, splits: number[]): string[] {
  return splits.map((v) => (v === null || v === undefined ? '' : formatNumber(v)))
}

/** A series' value in the legend, as the athlete pages write numbers. */
export function numberValue(_u: uPlot, v: number | null): string {
  return formatNumber(v)
}

/** The places of values with no value beside them: a line has nothing to join them to. */
export function isolatedIndices(values: readonly unknown[]): number[] {
  const has = (i: number) => typeof values[i] === 'number' && Number.isFinite(values[i])
  const out: number[] = []
  for (let i = 0; i < values.length; i++) if (has(i) && !has(i - 1) && !has(i + 1)) out.push(i)
  return out
}

/**
 * A series' points filter: uPlot draws every point while they are sparse enough (`show`); past that
 * it draws none, so a value without neighbours, which no line reaches, is drawn as a point still.
 */
export function isolatedPoints(u: uPlot, seriesIdx: number, show: boolean): number[] | null {
  if (show) return null
  const idx = isolatedIndices(u.data[seriesIdx] as readonly unknown[])
  return idx.length > 0 ? idx : null
}

/** Steps of an axis of whole numbers (workout positions): never a tick between two of them. */
export const WHOLE_INCRS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000]
