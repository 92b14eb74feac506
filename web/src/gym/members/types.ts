// The shapes the member screens read from the core's answers. Only the fields the screens use are
// typed strictly; everything arrives as JSON.
import type { Kept } from '../kept'

export interface Member {
  id: number
  firstName: string
  lastName: string
  birthDate: string | null
  taxCode: string | null
  sex: string | null
  email: string | null
  phone: string | null
  street: string | null
  postalCode: string | null
  city: string | null
  province: string | null
  notes: string | null
  athleteKey: string | null
  archivedAt: string | null
  createdAt?: string
  /** Values stored without a meaning (read as missing), by field: their stored texts. */
  kept?: Kept
}

/** The twelve keys a member form sends. */
export interface MemberInput {
  firstName: string
  lastName: string
  birthDate: string | null
  taxCode: string | null
  sex: string | null
  email: string | null
  phone: string | null
  street: string | null
  postalCode: string | null
  city: string | null
  province: string | null
  notes: string
  athleteKey?: string | null
  /** Fields shown as stored without a meaning and left: their columns stay as stored. */
  keep?: string[]
}

export interface Certificate {
  id: number
  memberId: number
  kind: string
  /** "" when it cannot be read (then `kept.expiresOn` holds the stored text). */
  expiresOn: string
  kept?: Kept
}

/** A membership whose first or last day cannot be read: no period, shown to be corrected. */
export interface UnreadableSubscription {
  id: number
  memberId: number
  planId: number | null
  planName: string
  priceCents: number
  durationN: number | null
  durationUnit: string
  startDate: string | null
  endDate: string | null
  enrollmentFeeCents: number
  cancelledOn: string | null
  cancelReason: string | null
  refundCents: number | null
  createdAt: string
  kept: Kept
}

export interface Suspension {
  id: number
  fromDate: string
  toDate: string | null
  reason: string
}

export interface Entries {
  total: number
  used: number
  remaining: number
  exhaustedOn: string | null
}

export interface SubscriptionView {
  id: number
  memberId: number
  planId: number | null
  planName: string
  priceCents: number
  durationN: number
  durationUnit: string
  startDate: string
  endDate: string
  effectiveEnd: string
  status: string
  renewalOf: number | null
  renewedBy: number | null
  followedBy: number | null
  enrollmentFeeCents: number
  cancelledOn: string | null
  cancelReason: string | null
  refundCents: number | null
  suspensions: Suspension[]
  createdAt: string
  entries: Entries | null
}

export interface MemberRow {
  member: Member
  current: SubscriptionView | null
  certificate: Certificate | null
  /** How many of the member's memberships have no period, their days unreadable. */
  unreadable?: number
}

export interface Overview {
  member: Member
  certificate: Certificate | null
  current: SubscriptionView | null
  history: SubscriptionView[]
  /** Memberships without a period (an older main leaves them out). */
  unreadable?: UnreadableSubscription[]
  /** Certificates with a value that cannot be read, the current one too. */
  unreadableCertificates?: Certificate[]
}

export interface Plan {
  id: number
  name: string
  priceCents: number
  durationN: number
  durationUnit: string
  rules: Record<string, unknown> | null
  active: boolean
  kept?: Kept
}

export interface CrmSettings {
  enrollmentFeeCents: number
  checkinPinEnabled?: boolean
  checkinTabletEnabled?: boolean
  checkinAttendanceEnabled?: boolean
  checkinPort?: number
  [key: string]: unknown
}

export interface Codes {
  code: string
  pin: string | null
}

export interface Visit {
  id: number
  memberId: number
  at: string
  direction: string
  source?: string
  deviceId?: number | null
  warnings?: unknown
}

export interface BookingLine {
  id: number
  seriesId: number
  occurrenceDate: string
  memberId: number
  memberName: string
  status: string
  attendedAt: string | null
  date: string
  startTime: string
  title: string
  roomName: string | null
  [field: string]: unknown
}

export interface MemberBookings {
  upcoming: BookingLine[]
  past: BookingLine[]
  /** Bookings whose day cannot be read (`kept.occurrenceDate`), of no lesson; an older main has none. */
  unreadable?: BookingLine[]
}

export interface AgendaItem {
  key: string
  kind: string
  category: string | null
  title: string
  color: string | null
  date: string
  startTime: string | null
  [field: string]: unknown
}

export type SubAction = 'sell' | 'renew' | 'suspend' | 'resume' | 'cancel'

/** crm_member_archive's answer: the member, then what archiving did to the bookings still to come. */
export interface ArchiveAnswer extends Member {
  cancelledBookings: number
  /** The waiting bookings that moved up into the freed seats, in the order they moved. */
  promoted: BookingLine[]
}
