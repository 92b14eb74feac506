// The pages draw from the figures view of the entries (no GPS points, no samples: what the models
// read of them, reduced per session), the twin and the session pages from the lean view (each
// sample's time, heart rate and distance only): every figure they draw must be what the whole
// entries give.
import { describe, expect, it } from 'vitest'
import { viewOfEntry } from '@/db/entryView'
import { estimateAnchors } from '../anchors'
import { buildActivityCalendar } from '../calendar'
import { sessionAvgHr } from '../session'
import { summarizeCardio } from './cardioSummary'
import { bestEfforts, longestEfforts } from './meanMax'
import { dailyCardioLoads, dailyLoads, pmcSeries } from './pmc'
import { buildTwinState } from './twinState'
import { vo2maxSeries } from './vo2max'

const day = (n: number) => `2025-03-${String(n).padStart(2, '0')}T07:00:00.000Z`

/** A run of `n` samples a second apart, with the members a FIT import writes and some damage. */
function run(id: string, n: number, payload: Record<string, unknown> = {}) {
  const samples: unknown[] = Array.from({ length: n }, (_, k) => ({
    t: k * 5,
    hr: k % 17 === 0 ? null : 120 + ((k * 7) % 60),
    paceSec: 330,
    vKmh: 10.9,
    cadence: 170,
    alt: 200 + k,
    dM: k * 14.3,
  }))
  samples.splice(3, 0, 7, { hr: 'x' }, { t: 12 })
  return {
    kind: 'cardio',
    id,
    startedAt: day(Number(id.slice(1))),
    payload: {
      sport: 'run',
      distanceM: n * 14.3,
      elapsedSec: n * 5,
      samples,
      gpsPoints: samples.map((_, k) => ({ lat: 46 + k * 1e-4, lng: 11, ts: k * 5000, alt: 200 })),
      ...payload,
    },
  }
}

describe('the lean and figures views keep every figure of the models', () => {
  it.each(['lean', 'figures'] as const)('%s: loads, form, calendar, anchors, best efforts, VO2max and the twin are those of the whole entries', (view) => {
    const whole = [
      run('c1', 400),
      run('c2', 300, { elapsedSec: undefined, avgHr: undefined }),
      run('c3', 50, { sport: 'running', distanceM: undefined }),
      run('c4', 600, { samples: 'none' }),
      { kind: 'strength', id: 's1', startedAt: day(5), payload: { activeDurationMs: 2_400_000, samples: [{ t: 0, hr: 110 }, { t: 900, hr: 150 }] } },
      // Heart rates past what a load counts and at a double's edges, times and distances that run back.
      run('c6', 300, { avgHr: undefined, elapsedSec: undefined, samples: [{ t: 0, hr: 1e308, dM: 0 }, { t: 1e308, hr: 1e308, dM: -1e308 }, { t: -1e308, hr: -0, dM: 1e308 }, { t: 5, hr: 220.5 }] }),
      { kind: 'strength', id: 's2', startedAt: day(6), payload: { durationMs: 900_000, hrSource: 'estimated', samples: Array.from({ length: 90 }, (_, k) => ({ t: k * 10, hr: 29 + k * 2.5 })) } },
    ]
    const lean = whole.map((e) => viewOfEntry({ entry: JSON.parse(JSON.stringify(e)) }, view))
    const profile = { hrMaxOverride: 190, hrRestOverride: 50, age: 40, level: null, thresholdPaceSec: null, sex: 'M' }
    const figures = (entries: unknown[]) => ({
      daily: dailyLoads(entries, profile),
      cardio: dailyCardioLoads(entries, profile),
      pmc: pmcSeries(dailyLoads(entries, profile), '2025-03-31'),
      calendar: buildActivityCalendar(entries),
      anchors: estimateAnchors(entries),
      efforts: bestEfforts(entries),
      longest: longestEfforts(entries),
      vo2: vo2maxSeries(entries),
      summary: summarizeCardio(entries),
      avgHr: (entries as { payload: unknown }[]).map((e) => sessionAvgHr(e.payload)),
      twin: buildTwinState(entries, profile, '2025-03-31'),
    })
    const a = figures(JSON.parse(JSON.stringify(whole)))
    expect(a.anchors.thresholdPaceSec).not.toBeNull()
    expect(a.efforts[5000]).not.toBeNull()
    expect(a.daily.length).toBeGreaterThan(0)
    expect(figures(lean)).toEqual(a)
  })
})
