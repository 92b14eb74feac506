// What a subscription card offers and what the subscription dialog pre-fills and previews. The
// core decides every rule; these only choose buttons and starting values.
import { addDays, parseIsoDate, periodEnd } from '../format'
import type { Plan, SubAction, SubscriptionView } from './types'

type Sub = Pick<SubscriptionView, 'cancelledOn' | 'renewedBy' | 'followedBy' | 'status' | 'suspensions'>

export function hasOpenSuspension(sub: Pick<SubscriptionView, 'suspensions'>): boolean {
  return (sub.suspensions ?? []).some((s) => s.toDate === null || s.toDate === undefined)
}

/** The operations a card offers, in this order: renew, suspend, resume, cancel. */
export function subscriptionActions(sub: Sub): SubAction[] {
  if (sub.cancelledOn) return []
  const open = hasOpenSuspension(sub)
  const out: SubAction[] = []
  if (!sub.renewedBy && !open) out.push('renew')
  if (sub.status === 'active' && !sub.renewedBy && !sub.followedBy && !open) out.push('suspend')
  if (open) out.push('resume')
  if (!sub.renewedBy) out.push('cancel')
  return out
}

/** The entry count of a plan's rules: absent, null or 0 mean none. */
export function planEntries(plan: Pick<Plan, 'rules'> | null | undefined): number | null {
  const n = plan?.rules && typeof plan.rules === 'object' ? (plan.rules as Record<string, unknown>).entries : undefined
  if (n === undefined || n === null || n === 0) return null
  return Number(n)
}

/** A renewal whose subscription names no plan, or one missing from the whole price list. */
export function planGone(action: SubAction, sub: Pick<SubscriptionView, 'planId'> | null, plans: Plan[]): boolean {
  if (action !== 'renew' || !sub) return false
  return sub.planId === null || sub.planId === undefined || !plans.some((p) => p.id === sub.planId)
}

/** The plan selected when the dialog opens, or null. */
export function initialPlanId(action: SubAction, sub: Pick<SubscriptionView, 'planId'> | null, plans: Plan[]): number | null {
  if (planGone(action, sub, plans)) return null
  const own = sub ? plans.find((p) => p.id === sub.planId && p.active) : undefined
  if (own) return own.id
  return plans.find((p) => p.active)?.id ?? null
}

/** Last day of a resumed suspension: yesterday, or the open suspension's first day when later. */
export function resumeDefault(sub: Pick<SubscriptionView, 'suspensions'>, today: string): string {
  const yesterday = addDays(today, -1)
  const open = (sub.suspensions ?? []).find((s) => s.toDate === null || s.toDate === undefined)
  return open && open.fromDate > yesterday ? open.fromDate : yesterday
}

/** A subscription that has not started yet is cancelled from its start; any other from today. */
export function cancelDefault(sub: Pick<SubscriptionView, 'startDate'>, today: string): string {
  return sub.startDate > today ? sub.startDate : today
}

export type RenewMode = 'fromEnd' | 'fromToday'

/** First day of the period a renewal would add. */
export function renewStart(
  sub: Pick<SubscriptionView, 'effectiveEnd' | 'status' | 'entries'>,
  mode: RenewMode,
  today: string,
): string {
  if (mode === 'fromEnd') return addDays(sub.effectiveEnd, 1)
  const exhaustedOn = sub.entries?.exhaustedOn
  if (sub.status === 'exhausted' && exhaustedOn) {
    const next = addDays(exhaustedOn, 1)
    return next > today ? next : today
  }
  return today
}

/** The predicted last day, or "" while the plan or the start is unknown. */
export function previewEnd(start: string, plan: Pick<Plan, 'durationN' | 'durationUnit'> | null | undefined): string {
  if (!plan || !parseIsoDate(start)) return ''
  return periodEnd(start, plan.durationN, plan.durationUnit)
}
