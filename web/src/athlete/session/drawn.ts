// What a session page draws of a long session: a chart or a map of more points than a screen has
// pixels draws every k-th one (the last always), so that a week of samples at one a second is drawn
// as quickly as a long run. Figures are always worked out on every sample.
import type { SessionSeries } from '.'

/** The most points a chart or the map draws of one series or route. */
export const DRAWN_POINTS = 10_000

/** Every k-th item of `list` and its last, for at most about `max` items; the list itself when shorter. */
export function thinned<T>(list: readonly T[], max = DRAWN_POINTS): readonly T[] {
  if (list.length <= max) return list
  const step = Math.ceil(list.length / max)
  const out: T[] = []
  for (let i = 0; i < list.length; i += step) out.push(list[i])
  if ((list.length - 1) % step !== 0) out.push(list[list.length - 1])
  return out
}

/** Every series thinned alike, so that their points stay paired by time. */
export function thinnedSeries(s: SessionSeries, max = DRAWN_POINTS): SessionSeries {
  if (s.t.length <= max) return s
  return {
    t: thinned(s.t, max) as SessionSeries['t'],
    hr: thinned(s.hr, max) as SessionSeries['hr'],
    pace: thinned(s.pace, max) as SessionSeries['pace'],
    speedKmh: thinned(s.speedKmh, max) as SessionSeries['speedKmh'],
    cadence: thinned(s.cadence, max) as SessionSeries['cadence'],
    alt: thinned(s.alt, max) as SessionSeries['alt'],
    distM: thinned(s.distM, max) as SessionSeries['distM'],
  }
}
