// uPlot is loaded on first use, so pages without a small chart do not carry it.
import type uPlot from 'uplot'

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
