// The shapes the member screens read from the core's answers. Only the fields the screens use are
// typed strictly; everything arrives as JSON.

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
}

export interface Certificate {
  id: number
  memberId: number
  kind: string
  expiresOn: string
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
}

export interface Overview {
  member: Member
  certificate: Certificate | null
  current: SubscriptionView | null
  history: SubscriptionView[]
}

export interface Plan {
  id: number
  name: string
  priceCents: number
  durationN: number
  durationUnit: string
  rules: Record<string, unknown> | null
  active: boolean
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
