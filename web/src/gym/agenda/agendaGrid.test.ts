// @vitest-environment node
import { afterAll, afterEach, describe, expect, it } from 'vitest'
import { applyRegional, regionalDefaults } from '@/regional'
import {
  isoWeekday,
  itemsByDay,
  itemsOnDay,
  monthStart,
  periodLabel,
  shiftPeriod,
  visibleDays,
  visibleRange,
  weekdayCodeOf,
  weekdayName,
  weekdayOrder,
  weekStartOf,
} from './agendaGrid'

const savedTz = process.env.TZ
afterAll(() => {
  if (savedTz === undefined) delete process.env.TZ
  else process.env.TZ = savedTz
})
afterEach(() => applyRegional(regionalDefaults('it')))

// The two zones farthest apart (UTC+14 and UTC-10/-9 with daylight saving): a local-time slip shows
// up as a day off in one of them.
describe.each(['Pacific/Kiritimati', 'America/Adak'])('calendar under TZ=%s', (tz) => {
  it('finds the week start for each regional start', () => {
    process.env.TZ = tz
    expect(isoWeekday('2024-05-15')).toBe(3)
    expect(isoWeekday('2024-05-19')).toBe(7)
    expect(weekStartOf('2024-05-15', 'SU')).toBe('2024-05-12')
    expect(weekStartOf('2024-05-15', 'SA')).toBe('2024-05-11')
    expect(weekStartOf('2024-05-15', 'MO')).toBe('2024-05-13')
    expect(weekStartOf('2024-05-15', 'XX')).toBe('2024-05-13')
    // A week start is its own week's first day.
    expect(weekStartOf('2024-05-12', 'SU')).toBe('2024-05-12')
    expect(weekStartOf('2024-05-11', 'SU')).toBe('2024-05-05')
    // The regional setting is the default.
    applyRegional({ weekStart: 'SU' })
    expect(weekStartOf('2024-05-15')).toBe('2024-05-12')
    expect(weekdayOrder()).toEqual(['SU', 'MO', 'TU', 'WE', 'TH', 'FR', 'SA'])
  })

  it('shows 42 days from the week start of the month', () => {
    process.env.TZ = tz
    const days = visibleDays('month', '2024-09-15', 'SU')
    expect(days).toHaveLength(42)
    expect(days[0]).toBe('2024-09-01')
    expect(days[41]).toBe('2024-10-12')
    expect(new Set(days).size).toBe(42)
    expect(visibleRange('month', '2024-09-15', 'MO')).toEqual({ from: '2024-08-26', to: '2024-10-06' })
    expect(visibleRange('week', '2024-05-15', 'SA')).toEqual({ from: '2024-05-11', to: '2024-05-17' })
    expect(visibleDays('day', '2024-05-15')).toEqual(['2024-05-15'])
    // Across the daylight change of the zone (Adak: 10 March and 3 November 2024).
    expect(visibleRange('week', '2024-03-10', 'MO')).toEqual({ from: '2024-03-04', to: '2024-03-10' })
    expect(visibleDays('week', '2024-11-03', 'SU')[6]).toBe('2024-11-09')
  })

  it('names periods in the UI language', () => {
    process.env.TZ = tz
    expect(periodLabel('day', '2024-05-15')).toBe('mercoledì 15 maggio 2024')
    expect(periodLabel('week', '2024-05-15')).toBe('13 mag 2024 – 19 mag 2024')
    expect(periodLabel('month', '2024-05-15')).toBe('maggio 2024')
    expect(periodLabel('day', '2024-05-15', 'en')).toBe('Wednesday, May 15, 2024')
    expect(periodLabel('day', '2024-01-01')).toBe('lunedì 1 gennaio 2024')
    expect(weekdayName('MO', 'it', 'narrow')).toBe('L')
    expect(weekdayName('SU', 'it', 'short')).toBe('dom')
  })
})

describe('moving periods', () => {
  it.each([
    ['day', '2024-05-15', 1, '2024-05-16'],
    ['day', '2024-03-01', -1, '2024-02-29'],
    ['week', '2024-05-15', -1, '2024-05-08'],
    ['week', '2024-12-30', 1, '2025-01-06'],
    ['month', '2024-01-31', 1, '2024-02-01'],
    ['month', '2024-03-31', -1, '2024-02-01'],
    ['month', '2024-12-15', 1, '2025-01-01'],
    ['month', '2024-01-15', -13, '2022-12-01'],
  ] as const)('%s %s by %i', (view, day, n, want) => {
    expect(shiftPeriod(view, day, n)).toBe(want)
  })

  it('month starts, weekday codes and items of a day', () => {
    expect(monthStart('2024-05-15', 0)).toBe('2024-05-01')
    expect(monthStart('2024-11-30', 14)).toBe('2026-01-01')
    expect(monthStart('nope', 1)).toBe('')
    expect(['2024-05-13', '2024-05-16', '2024-05-19'].map(weekdayCodeOf)).toEqual(['MO', 'TH', 'SU'])
    const items = [
      { key: 'a', date: '2024-05-14', endDate: '2024-05-15' },
      { key: 'b', date: '2024-05-15', endDate: '2024-05-15' },
      { key: 'c', date: '2024-05-16', endDate: '2024-05-16' },
    ]
    expect(itemsOnDay(items, '2024-05-15').map((i) => i.key)).toEqual(['a', 'b'])
    expect(itemsOnDay(items, '2024-05-14').map((i) => i.key)).toEqual(['a'])
  })

  it('the items of every day in one pass equal those of each day', () => {
    const days = ['2024-05-13', '2024-05-14', '2024-05-15', '2024-05-16']
    const items = [
      { key: 'before', date: '2024-05-01', endDate: '2024-05-12' },
      { key: 'into', date: '2024-05-10', endDate: '2024-05-14' },
      { key: 'over', date: '2024-05-01', endDate: '2024-06-01' },
      { key: 'one', date: '2024-05-15', endDate: null },
      { key: 'two', date: '2024-05-15', endDate: '2024-05-16' },
      { key: 'out', date: '2024-05-16', endDate: '2024-05-20' },
      { key: 'after', date: '2024-05-17' },
    ]
    const byDay = itemsByDay(items, days).map((l) => l.map((i) => i.key))
    expect(byDay).toEqual(days.map((d) => itemsOnDay(items, d).map((i) => i.key)))
    expect(byDay[3]).toEqual(['over', 'two', 'out'])
    expect(itemsByDay(items, [])).toEqual([])
  })
})
