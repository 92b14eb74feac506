// Gym-side display of days and money. Days are YYYY-MM-DD texts handled in UTC day arithmetic, so
// no zone or daylight change can move them; money is integer cents, written and read digit by
// digit so that no binary fraction ever decides a cent.
import { regionalSettings } from '@/regional'
import { isBelowZero } from '@/regional/belowZero'

export interface IsoParts {
  y: number
  m: number
  d: number
}

const ISO_DAY = /^(\d{4})-(\d{2})-(\d{2})$/

/** Year, month and day of a YYYY-MM-DD text; only the shape is checked, not the calendar. */
export function parseIsoDate(text: unknown): IsoParts | null {
  if (typeof text !== 'string') return null
  const m = ISO_DAY.exec(text)
  return m ? { y: Number(m[1]), m: Number(m[2]), d: Number(m[3]) } : null
}

/** YYYY-MM-DD with the year padded to 4 digits and month and day to 2. */
export function isoDate(y: number, m: number, d: number): string {
  return `${String(y).padStart(4, '0')}-${String(m).padStart(2, '0')}-${String(d).padStart(2, '0')}`
}

/** The UTC day of y, m, d, overflowing days and months carried (years below 100 included). */
function utcDay(y: number, m: number, d: number): string {
  const t = new Date(0)
  t.setUTCFullYear(y, m - 1, d)
  return isoDate(t.getUTCFullYear(), t.getUTCMonth() + 1, t.getUTCDate())
}

/** The day n days after `day` (before, for negative n); the empty text for a malformed day. */
export function addDays(day: string, n: number): string {
  const p = parseIsoDate(day)
  if (!p) return ''
  return utcDay(p.y, p.m, p.d + n)
}

function isLeap(y: number): boolean {
  return (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0
}

function monthLength(y: number, m: number): number {
  if (m === 2) return isLeap(y) ? 29 : 28
  return m === 4 || m === 6 || m === 9 || m === 11 ? 30 : 31
}

/**
 * Last day of a period of n days (unit "day") or n months (any other unit) from `start`. A month
 * period ends the day before the same day of the target month, or on the target month's last day
 * when that month is too short for the start's day.
 */
export function periodEnd(start: string, n: number, unit: string): string {
  if (unit === 'day') return addDays(start, n - 1)
  const p = parseIsoDate(start)
  if (!p) return ''
  const k = p.y * 12 + (p.m - 1) + n
  const ty = Math.floor(k / 12)
  const tm = k - ty * 12 + 1
  const len = monthLength(ty, tm)
  return p.d <= len ? utcDay(ty, tm, p.d - 1) : isoDate(ty, tm, len)
}

/** The day in the regional date format, or "—" when the text is not a YYYY-MM-DD day. */
export function formatDate(text: unknown): string {
  const p = parseIsoDate(text)
  if (!p) return '—'
  const [y, m, d] = (text as string).split('-')
  return regionalSettings.dateFormat
    .replace('dd', () => d)
    .replace('mm', () => m)
    .replace('yyyy', () => y)
}

/** Whole cents of an amount, halves going up; a missing or unreadable value counts as 0. */
function wholeCents(cents: unknown): number {
  const n = cents === null || cents === undefined ? 0 : Number(cents)
  if (!Number.isFinite(n)) return 0
  const r = Math.round(n)
  return r === 0 ? 0 : r
}

/** Units and two-digit cents of a non-negative whole number of cents, as digit texts. */
function splitCents(abs: number): [string, string] {
  const digits = BigInt(abs).toString().padStart(3, '0')
  return [digits.slice(0, -2), digits.slice(-2)]
}

function group(units: string, sep: string): string {
  if (!sep) return units
  let out = ''
  for (let i = units.length; i > 0; i -= 3) {
    const part = units.slice(Math.max(0, i - 3), i)
    out = out ? `${part}${sep}${out}` : part
  }
  return out
}

/** A whole number with the regional thousands separator ("8.272"). */
export function formatCount(n: number): string {
  const whole = Math.trunc(n)
  return `${whole < 0 ? '-' : ''}${group(String(Math.abs(whole)), regionalSettings.thousandsSeparator)}`
}

/** Money text of an amount in cents with the regional separators, symbol and its position. */
export function formatMoney(cents: unknown, symbol: string = regionalSettings.currencySymbol): string {
  const c = wholeCents(cents)
  const [units, rest] = splitCents(Math.abs(c))
  const number = `${group(units, regionalSettings.thousandsSeparator)}${regionalSettings.decimalSeparator}${rest}`
  const minus = c < 0 ? '-' : ''
  if (regionalSettings.currencyPosition === 'before') {
    const gap = [...symbol].length > 1 ? ' ' : ''
    return `${minus}${symbol}${gap}${number}`
  }
  return `${minus}${number} ${symbol}`
}

/** Editable amount: units, the regional decimal separator and two cents digits, no grouping. */
export function centsToInput(cents: unknown): string {
  const c = wholeCents(cents)
  const [units, rest] = splitCents(Math.abs(c))
  return `${c < 0 ? '-' : ''}${units}${regionalSettings.decimalSeparator}${rest}`
}

const DIGITS = /^\d*$/

/** Decimals of the money the gym keeps: amounts are whole cents. */
export const MONEY_DECIMALS = 2

/** A typed amount read: its cents, or why it is none. */
type ReadAmount = { cents: number } | { refused: 'unreadable' | 'decimals' }

/**
 * Reads a typed amount. Blanks and apostrophes are grouping marks; the separator that is not the
 * regional decimal one is grouping too, except when it is the only mark and is followed by one or
 * two final digits ("12.5" with "," decimals is 12,50). Grouping stands only between groups of
 * three digits before the decimal mark, the first group of one to three digits not starting with
 * 0: "1,200.50", "1.23,45", "1.2345" or "0.500" with "," decimals is no amount a person means, and
 * is refused rather than read as another one. With "." decimals, commas may also group as in
 * India, by two digits before the last three ("1,50,000" is 150.000). More decimals than the cents
 * hold ("12,345", "0,001", "1,500") are refused, never rounded: the amount typed is not one the gym
 * can keep, and a rounded one would be kept without a word.
 */
function readAmount(text: unknown): ReadAmount {
  const unreadable = { refused: 'unreadable' } as const
  let s = String(text ?? '').trim()
  if (!s) return unreadable
  const dec = regionalSettings.decimalSeparator === '.' ? '.' : ','
  const other = dec === ',' ? '.' : ','
  const negative = s.startsWith('-')
  if (negative) s = s.slice(1).trimStart()
  if (!s.includes(dec) && s.split(other).length === 2 && new RegExp(`\\${other}\\d{1,2}$`).test(s)) {
    s = s.replace(other, dec)
  }
  const parts = s.split(dec)
  if (parts.length > 2) return unreadable
  const [grouped, frac = ''] = parts
  if (!DIGITS.test(frac)) return unreadable
  // One mark, blanks around it allowed, or a run of blanks: "1..234" has an empty group.
  const marks = new RegExp(`\\s*['\u2019${other}]\\s*|\\s+`, 'gu')
  const groups = grouped.split(marks)
  const byThrees = /^[1-9]\d{0,2}$/.test(groups[0]) && groups.slice(1).every((g) => /^\d{3}$/.test(g))
  const indian = other === ',' && /^[1-9]\d?(?:,\d{2})+,\d{3}$/.test(grouped)
  if (groups.length > 1 && !byThrees && !indian) return unreadable
  const int = groups.join('')
  if (!DIGITS.test(int) || (!int && !frac)) return unreadable
  if (frac.length > MONEY_DECIMALS) return { refused: 'decimals' }

  const value = Number(BigInt(int || '0') * 100n + BigInt(frac.padEnd(MONEY_DECIMALS, '0')))
  return { cents: negative && value !== 0 ? -value : value }
}

/** Cents of a typed amount, or NaN when it cannot be read as one amount of whole cents (`readAmount`). */
export function parseMoney(text: unknown): number {
  const read = readAmount(text)
  return 'cents' in read ? read.cents : NaN
}

/** What keeps a typed amount from being sent: none, missing, below zero, not an amount, or more decimals than cents. */
export type AmountProblem = 'missing' | 'negative' | 'unreadable' | 'decimals'

/**
 * The problem of a typed amount, or null when it reads as cents the core takes (zero or more).
 * `blankAllowed`: an empty field means no amount (a refund) or zero (a first sale's fee); else it
 * is missing. A text that begins with minus signs of any form ("-5", "−5", "–5", "--5") is below
 * zero even where it does not read as a number; an amount past what a number holds to the cent is
 * not an amount.
 */
export function amountProblem(text: unknown, blankAllowed: boolean): AmountProblem | null {
  if (String(text ?? '').trim() === '') return blankAllowed ? null : 'missing'
  if (isBelowZero(text)) return 'negative'
  const read = readAmount(text)
  if ('refused' in read) return read.refused
  if (!Number.isSafeInteger(read.cents)) return 'unreadable'
  return read.cents < 0 ? 'negative' : null
}
