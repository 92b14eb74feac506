// A month of figures for tests: every count 0 and every optional figure null unless given.
import type { MonthRow } from './trend'

export function monthRow(month: string, more: Partial<MonthRow> = {}): MonthRow {
  return {
    month,
    active: 0,
    newMembers: 0,
    renewals: 0,
    expired: 0,
    lost: 0,
    renewed: 0,
    renewalRate: null,
    provisional: false,
    soldCents: 0,
    refundCents: 0,
    lessonsBooked: 0,
    lessonsNoShow: 0,
    lessonFillPct: null,
    workouts: 0,
    visits: 0,
    avgMinutes: null,
    ...more,
  }
}
