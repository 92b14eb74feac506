// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest'
import { applyRegional, regionalDefaults } from '@/regional'
import { scheduleLine } from './scheduleLine'

const weekly = { freq: 'weekly', byWeekday: ['SU', 'MO'], startDate: '2026-01-05', startTime: '18:00', roomName: 'Sala A' }

afterEach(() => applyRegional(regionalDefaults('it')))

describe('scheduleLine', () => {
  it.each([
    ['Italian, 24-hour, week from Monday', 'it', { weekStart: 'MO' }, weekly, 'lun, dom 18:00 · Sala A'],
    ['week from Sunday', 'it', { weekStart: 'SU' }, weekly, 'dom, lun 18:00 · Sala A'],
    ['week from Saturday', 'it', { weekStart: 'SA' }, { ...weekly, byWeekday: ['MO', 'SA', 'TH'] }, 'sab, lun, gio 18:00 · Sala A'],
    ['12-hour clock', 'it', { timeFormat: '12h' }, weekly, 'lun, dom 6:00 PM · Sala A'],
    ['no start time, no room', 'it', {}, { ...weekly, startTime: null, roomName: null }, 'lun, dom'],
    ['English names', 'en', {}, weekly, 'Mon, Sun 18:00 · Sala A'],
    ['not weekly: the start date', 'it', {}, { ...weekly, freq: 'monthly', startTime: '07:05' }, '05/01/2026 07:05 · Sala A'],
  ] as const)('%s', (_, locale, regional, schedule, expected) => {
    applyRegional({ ...regionalDefaults('it'), ...regional })
    expect(scheduleLine({ ...schedule, byWeekday: [...(schedule.byWeekday ?? [])] }, locale)).toBe(expected)
  })

  it('drops the first dot of a short name (French "lun.")', () => {
    expect(scheduleLine({ ...weekly, byWeekday: ['MO'], roomName: null }, 'fr')).toBe('lun 18:00')
  })
})
