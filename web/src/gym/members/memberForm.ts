// The values of the member form and what it sends: every key trimmed, the optional ones null when
// left empty.
import type { Member, MemberInput } from './types'

export const MEMBER_KEYS = [
  'firstName',
  'lastName',
  'birthDate',
  'taxCode',
  'sex',
  'email',
  'phone',
  'street',
  'postalCode',
  'city',
  'province',
  'notes',
] as const

export type MemberKey = (typeof MEMBER_KEYS)[number]
export type MemberFormValues = Record<MemberKey, string>

/**
 * The browser's rule for an e-mail field, which the member form applies: a local part of letters,
 * digits and .!#$%&'*+/=?^_`{|}~- , "@", then dot-separated labels of letters, digits and inner
 * hyphens, each at most 63 characters. Upper and lower case alike.
 */
const FORM_EMAIL =
  /^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$/

/** Whether the member form's e-mail field accepts the text (blanks around it aside). */
export function isFormEmail(text: string): boolean {
  return FORM_EMAIL.test(text.trim())
}

const PHONE = /^\+?[\d\s\-./()]{6,}$/

/**
 * Whether a text is taken as a phone number (blanks around it aside): an optional "+", then at
 * least six of digits, blanks, "-", ".", "/", "(" and ")", with at least six digits. The member
 * import leaves out a phone that fails; the member form and the core refuse it.
 */
export function isPhone(text: string): boolean {
  const t = text.trim()
  return PHONE.test(t) && (t.match(/\d/g) ?? []).length >= 6
}

/** The earliest birth date the import and the form take. */
export const BIRTH_MIN = '1900-01-01'

/** What is wrong with a birth date (YYYY-MM-DD) against today (YYYY-MM-DD): after today, before 1900, or nothing. */
export function birthDateProblem(iso: string, today: string): 'future' | 'tooOld' | null {
  if (!/^\d{4}-\d{2}-\d{2}$/u.test(iso)) return null
  if (iso > today) return 'future'
  if (iso < BIRTH_MIN) return 'tooOld'
  return null
}

/** Keys that stay texts (possibly empty) instead of becoming null. */
const ALWAYS_TEXT: ReadonlySet<MemberKey> = new Set(['firstName', 'lastName', 'notes'])

/** The form's starting values: each key from `initial`, the empty text when absent or null. */
export function formValues(initial: Partial<Member> | Record<string, unknown> = {}): MemberFormValues {
  const source = initial as Record<string, unknown>
  const out = {} as MemberFormValues
  for (const key of MEMBER_KEYS) {
    const v = source[key]
    out[key] = v === undefined || v === null ? '' : String(v)
  }
  return out
}

export function memberPayload(values: MemberFormValues): MemberInput {
  const out: Record<string, string | null> = {}
  for (const key of MEMBER_KEYS) {
    const text = String(values[key] ?? '').trim()
    out[key] = text === '' && !ALWAYS_TEXT.has(key) ? null : text
  }
  return out as unknown as MemberInput
}

/** First word as first name, the other words joined by one space as last name. */
export function splitDisplayName(displayName: unknown): { firstName: string; lastName: string } {
  const words = String(displayName ?? '')
    .trim()
    .split(/\s+/u)
    .filter(Boolean)
  if (words.length === 0) return { firstName: '', lastName: '' }
  return { firstName: words[0], lastName: words.slice(1).join(' ') }
}
