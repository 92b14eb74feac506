// The front desk's rules that do not need the screen: what a typed text means when Enter is
// pressed, the registration banner of an answer, and how a passage line is written.

/** The text a member's QR card carries before the check-in code; case-sensitive. */
export const QR_PREFIX = 'qvb1:'

/** Quiet time after the last key before the members are searched. */
export const DESK_SEARCH_DELAY_MS = 150
/** How long a registration banner stays. */
export const BANNER_MS = 4000
/** Period of the day's reload, which brings in the passages made at the tablets. */
export const DAY_RELOAD_MS = 30_000

export const ENTRY_COLOR = '#34d399'
export const EXIT_COLOR = '#38bdf8'
export const WARNING_COLOR = '#fb7185'

export interface MemberSummary {
  id: number
  firstName: string
  lastName: string
  phone: string | null
  birthDate?: string | null
}

export interface DeskVisit {
  id: number
  memberId: number
  at: string
  direction: string
  source: string
  deviceId?: number | null
  warnings?: string[]
}

export interface VisitLine {
  visit: DeskVisit
  memberName: string
  phone: string | null
}

export interface DayView {
  visits: VisitLine[]
  inside: VisitLine[]
}

export interface Registered {
  visit: DeskVisit
  member: MemberSummary | null
  direction: string
  warnings: string[]
  duplicate: boolean
  /** The warnings behind which the member has a row that cannot be read (a membership whose days,
   *  a certificate whose expiry, an earlier version kept without a meaning). */
  unreadable?: string[]
}

/** What Enter does with the trimmed text, before any call. */
export type EnterPlan =
  | { kind: 'none' }
  | { kind: 'qr'; code: string }
  | { kind: 'pin'; pin: string }
  | { kind: 'search'; text: string }

const SIX_DIGITS = /^[0-9]{6}$/

export function isQrText(trimmed: string): boolean {
  return trimmed.startsWith(QR_PREFIX)
}

/** A QR text registers its whole text as the code; six digits are tried as a PIN only with the PIN switch on. */
export function planEnter(query: string, pinEnabled: boolean): EnterPlan {
  const text = query.trim()
  if (!text) return { kind: 'none' }
  if (isQrText(text)) return { kind: 'qr', code: text }
  if (pinEnabled && SIX_DIGITS.test(text)) return { kind: 'pin', pin: text }
  return { kind: 'search', text }
}

/** Whether a change of the query starts a search (else the results are cleared). */
export function searchesOnTyping(query: string): boolean {
  const text = query.trim()
  return text !== '' && !isQrText(text)
}

export interface Banner {
  /** Catalogue key of the note under the name, or empty. */
  note: string
  name: string
  /** Catalogue key of the direction label. */
  label: string
  color: string
  icon: string
  warnings: string[]
  /** Catalogue key of each warning's line: one with an unreadable row behind it says so, as the
   *  member's page shows that row. */
  lines: string[]
}

/** The banner of a registration answer; `fromExit` when the exit button of a line asked for it. */
export function bannerFor(answer: Registered, fromExit: boolean): Banner {
  const warnings = Array.isArray(answer.warnings) ? answer.warnings.filter((w) => typeof w === 'string') : []
  const entry = answer.direction === 'in'
  let note = ''
  if (answer.duplicate) note = fromExit && entry ? 'crm.visits.exitTooSoon' : 'crm.visits.duplicate'
  const m = answer.member
  const name = m ? `${m.firstName ?? ''} ${m.lastName ?? ''}`.trim() : ''
  let color = entry ? ENTRY_COLOR : EXIT_COLOR
  let icon = entry ? 'login' : 'logout'
  if (warnings.length) {
    color = WARNING_COLOR
    icon = 'warning'
  }
  const unreadable = Array.isArray(answer.unreadable) ? answer.unreadable : []
  const lines = warnings.map((w) => (unreadable.includes(w) ? `crm.kept.warning.${w}` : `crm.visits.warning.${w}`))
  return { note, name, label: entry ? 'crm.visits.in' : 'crm.visits.out', color, icon, warnings, lines }
}

/** HH:MM of a passage, characters 12 to 16 of its `at`. */
export function timeOf(at: unknown): string {
  return typeof at === 'string' ? at.slice(11, 16) : ''
}

const KNOWN_SOURCES: ReadonlySet<string> = new Set(['reception', 'qr', 'pin', 'tablet'])

/** Catalogue key of a known source, or null: an unknown source is shown as it is. */
export function sourceKey(source: unknown): string | null {
  return typeof source === 'string' && KNOWN_SOURCES.has(source) ? `crm.visits.source.${source}` : null
}

export function directionColor(direction: unknown): string {
  return direction === 'in' ? ENTRY_COLOR : EXIT_COLOR
}

/** Whether line `a` comes before line `b` in the day's order: newest `at` first, then higher id. */
function before(a: DeskVisit, b: DeskVisit): boolean {
  return a.at !== b.at ? a.at > b.at : a.id > b.id
}

/**
 * The day after a registration's answer, worked out from the lines on screen without reading the
 * day again: the new pass in its place among today's lines, and "inside" changed for its member
 * alone. A duplicate, or a pass the lines already show, leaves the day as it is. Null when the lines
 * on screen cannot tell the day: the answer has no visit; the duplicate is a pass they do not show;
 * the member has a later pass (the new one shifts the directions after it); or the answer's
 * direction is not the one that follows the member's last pass on screen (a pass made elsewhere
 * since the last reading). The day is then read again.
 */
export function dayWithRegistered(day: DayView, answer: Registered): DayView | null {
  const visit = answer.visit
  if (!visit || typeof visit.at !== 'string') return null
  const shown = day.visits.some((l) => l.visit.id === visit.id)
  if (answer.duplicate || shown) return shown ? day : null
  // The member's latest pass on screen (the list is newest first), which must come before the new one.
  const last = day.visits.find((l) => l.visit.memberId === visit.memberId)
  if (last && !before(visit, last.visit)) return null
  const follows = last?.visit.direction === 'in' ? 'out' : 'in'
  if (visit.direction !== follows) return null
  const m = answer.member
  const line: VisitLine = {
    visit,
    memberName: m ? `${m.lastName ?? ''} ${m.firstName ?? ''}` : '',
    phone: m?.phone ?? null,
  }
  const visits = insertInOrder(day.visits, line)
  const others = day.inside.filter((l) => l.visit.memberId !== visit.memberId)
  const inside = visit.direction === 'in' ? insertInOrder(others, line) : others
  return { visits, inside }
}

/** `lines` (newest first) with `line` in its place; a registration at the desk is the newest. */
function insertInOrder(lines: readonly VisitLine[], line: VisitLine): VisitLine[] {
  let at = lines.findIndex((l) => before(line.visit, l.visit))
  if (at < 0) at = lines.length
  return [...lines.slice(0, at), line, ...lines.slice(at)]
}
