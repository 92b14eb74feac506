// The members at risk of leaving, as the reports screen lists them: the five signal kinds in their
// order with their colours, the chip text of a signal, and the filter by kind.
import { AREA_STYLES, KIND_COLORS, STATUS_COLORS } from '../palette'

export const SIGNAL_KINDS = ['lessons_drop', 'workouts_drop', 'visits_drop', 'inactive', 'expiring'] as const
export type SignalKind = (typeof SIGNAL_KINDS)[number]
export type RiskFilter = 'all' | SignalKind

export interface Signal {
  kind: string
  recent?: number
  previous?: number
  days?: number
}

/** One member of `crm_report_at_risk`. */
export interface AtRisk {
  memberId: number
  memberName: string
  phone: string | null
  athleteKey: string | null
  subscriptionEnd: string
  signals: Signal[]
}

export const SIGNAL_COLORS: Readonly<Record<SignalKind, string>> = Object.freeze({
  lessons_drop: KIND_COLORS.lesson,
  workouts_drop: AREA_STYLES.report.color,
  visits_drop: AREA_STYLES.visits.color,
  inactive: STATUS_COLORS.expired,
  expiring: STATUS_COLORS.suspended,
})

const NEUTRAL = '#94a3b8'

export function signalColor(kind: unknown): string {
  return typeof kind === 'string' && Object.hasOwn(SIGNAL_COLORS, kind) ? SIGNAL_COLORS[kind as SignalKind] : NEUTRAL
}

/** Catalogue key and placeholder values of a signal's chip; an expiry today has a text of its own. */
export function signalText(signal: Signal): { key: string; values: Record<string, unknown> } {
  if (signal.kind === 'expiring' && signal.days === 0) return { key: 'crm.report.signal.expiringToday', values: {} }
  return {
    key: `crm.report.signal.${signal.kind}`,
    values: { recent: signal.recent ?? '', previous: signal.previous ?? '', days: signal.days ?? '' },
  }
}

function has(member: AtRisk, kind: string): boolean {
  return Array.isArray(member.signals) && member.signals.some((s) => s.kind === kind)
}

/** The members a filter keeps, in the order received. */
export function filterRisk(list: readonly AtRisk[], filter: RiskFilter): AtRisk[] {
  return filter === 'all' ? [...list] : list.filter((m) => has(m, filter))
}

/** How many members each filter keeps. */
export function riskCounts(list: readonly AtRisk[]): Record<RiskFilter, number> {
  const out = { all: list.length } as Record<RiskFilter, number>
  for (const k of SIGNAL_KINDS) out[k] = list.filter((m) => has(m, k)).length
  return out
}
