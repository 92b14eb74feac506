// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { buildActivityCalendar } from './calendar'

const cardio = (startedAt: string, payload: Record<string, unknown> = {}, kind = 'cardio') => ({ kind, id: startedAt, startedAt, payload })

describe('buildActivityCalendar', () => {
  it('groups by UTC day, sums both durations and counts streaks from the last active day', () => {
    const entries = [
      cardio('2025-06-01T23:00:00.000Z', { elapsedSec: 1800, activeDurationMs: 600000, distanceM: 5000 }),
      cardio('2025-06-02T22:00:00.000Z', { elapsedSec: 900 }, 'strength'),
    ]
    const cal = buildActivityCalendar(entries)
    expect(cal.days[0]).toEqual({ day: '2025-06-01', count: 1, durationSec: 2400, distanceM: 5000, kinds: ['cardio'], load: 0 })
    expect([cal.currentStreak, cal.bestStreak, cal.totalDays]).toEqual([2, 2, 2])

    const later = buildActivityCalendar([...entries, cardio('2025-06-04T06:00:00.000Z')])
    expect([later.currentStreak, later.bestStreak]).toEqual([1, 2])
  })

  it('takes loads from a map or an object, rounded, and keeps kinds in first-seen order', () => {
    const entries = [cardio('2025-06-03T08:00:00Z'), cardio('2025-06-03T18:00:00Z', {}, 'strength'), cardio('2025-06-03T19:00:00Z'), cardio('2025-06-05T08:00:00Z')]
    for (const loads of [new Map([['2025-06-03', 41.5]]), { '2025-06-03': 41.5 }]) {
      const cal = buildActivityCalendar(entries, loads)
      expect(cal.days.map((d) => [d.day, d.count, d.load, d.kinds])).toEqual([
        ['2025-06-03', 3, 42, ['cardio', 'strength']],
        ['2025-06-05', 1, 0, ['cardio']],
      ])
      expect([cal.maxCount, cal.maxLoad]).toEqual([3, 42])
    }
  })

  it('skips entries without a day and answers zeros for nothing', () => {
    expect(buildActivityCalendar([{ kind: 'cardio', startedAt: '' }, null, 5, { kind: 'cardio' }])).toEqual({
      days: [],
      maxCount: 0,
      maxLoad: 0,
      totalDays: 0,
      currentStreak: 0,
      bestStreak: 0,
    })
    expect(buildActivityCalendar(undefined).totalDays).toBe(0)
  })

  it('resets a streak on a gap and across month ends counts on', () => {
    const days = ['2025-01-30', '2025-01-31', '2025-02-01', '2025-02-03', '2025-12-31', '2026-01-01']
    const cal = buildActivityCalendar(days.map((d) => cardio(`${d}T10:00:00Z`)))
    expect([cal.bestStreak, cal.currentStreak]).toEqual([3, 2])
  })
})
