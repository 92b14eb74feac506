// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { backtestTwin, latestEntryDay } from './backtest'

const DAY_MS = 86_400_000
/** A one-hour run at threshold pace (load 100) on every day from `from` to `to`. */
function dailyRuns(from: string, to: string) {
  const out = []
  for (let t = Date.parse(`${from}T00:00:00Z`); t <= Date.parse(`${to}T00:00:00Z`); t += DAY_MS) {
    const day = new Date(t).toISOString().slice(0, 10)
    out.push({ id: day, kind: 'cardio', startedAt: `${day}T07:00:00.000Z`, payload: { elapsedSec: 3600, avgPaceSec: 360 } })
  }
  return out
}

describe('backtestTwin', () => {
  it('compares the predicted fitness with the real one day by day', () => {
    const entries = dailyRuns('2025-01-01', '2025-03-31')
    expect(latestEntryDay(entries)).toBe('2025-03-31')
    const r = backtestTwin(entries, {}, { asOfDay: '2025-03-01', horizonDays: 30 })
    expect(r.ok).toBe(true)
    expect(r.asOfDay).toBe('2025-03-01')
    expect(r.horizonDays).toBe(30)
    expect(r.points).toHaveLength(30)
    expect(r.points[0].day).toBe('2025-03-02')
    expect(r.points[29].day).toBe('2025-03-31')
    // The rhythm of 7.25 runs a week doubles Saturday 03-29: until then prediction and reality agree.
    const before = r.points.filter((p) => p.day < '2025-03-29')
    expect(before.every((p) => Math.abs(p.predictedCtl - p.actualCtl) < 1e-9)).toBe(true)
    expect(r.ctlMae!).toBeCloseTo(0.2325, 4)
    expect(r.ctlBias!).toBeCloseTo(0.2325, 4)
  })

  it('answers the empty result without enough history, a recent session or any point', () => {
    const entries = dailyRuns('2025-01-01', '2025-03-31')
    const empty = { points: [], ctlMae: null, ctlBias: null, ok: false }
    expect(backtestTwin([], {}, { asOfDay: '2025-03-01' })).toEqual({ asOfDay: null, horizonDays: 30, ...empty })
    expect(backtestTwin(entries, {}, {})).toEqual({ asOfDay: null, horizonDays: 30, ...empty })
    // 20 days of history before the cut: too little.
    expect(backtestTwin(dailyRuns('2025-03-11', '2025-04-30'), {}, { asOfDay: '2025-03-31' })).toEqual({ asOfDay: '2025-03-31', horizonDays: 30, ...empty })
    // 28 days are enough.
    expect(backtestTwin(dailyRuns('2025-03-03', '2025-04-30'), {}, { asOfDay: '2025-03-31' }).ok).toBe(true)
    // The last session lies more than 14 days before the cut.
    expect(backtestTwin(entries, {}, { asOfDay: '2025-04-15', horizonDays: 10 })).toEqual({ asOfDay: '2025-04-15', horizonDays: 10, ...empty })
    expect(backtestTwin(entries, {}, { asOfDay: '2025-04-14', horizonDays: 10 }).ok).toBe(true)
    expect(backtestTwin(entries, {}, { asOfDay: '2024-12-31' })).toEqual({ asOfDay: '2024-12-31', horizonDays: 30, ...empty })
  })
})
