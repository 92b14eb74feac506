// Date text in a regional format ("dd/mm/yyyy", "yyyy-mm-dd" ...): layout, display, typing mask,
// reading back to an ISO date, and what is wrong with a text that reads as none. Besides the
// regional format the field takes the ISO form "YYYY-MM-DD" (typed or pasted).

export interface DateLayout {
  separator: string
  parts: { letter: 'd' | 'm' | 'y'; length: number }[]
}

export function dateLayout(format: string): DateLayout {
  const separator = [...format].find((c) => c !== 'd' && c !== 'm' && c !== 'y') ?? '/'
  const parts = format.split(separator).map((p) => ({
    letter: p[0] as 'd' | 'm' | 'y',
    length: p.length,
  }))
  return { separator, parts }
}

const ISO = /^(\d{4})-(\d{2})-(\d{2})$/
/** The ISO form as a format: the field takes it besides the regional one, the native picker only it. */
export const ISO_FORMAT = 'yyyy-mm-dd'
/** Digits and the separators a date is written with: the mask's own ground. */
const DATE_CHARS = /^[\d/.\- ]*$/
const SEPARATOR = /[/.\- ]/

/** An ISO date written in the format; anything else gives the empty text. */
export function displayDate(value: unknown, format: string): string {
  if (typeof value !== 'string') return ''
  const m = ISO.exec(value)
  if (!m) return ''
  return format.replace('yyyy', m[1]).replace('mm', m[2]).replace('dd', m[3])
}

/**
 * Whether a text being typed is the ISO form: pasted whole ("1980-05-02"), or four digits with a
 * "-" just typed after them that cannot be the format's day and month ("19/80" then "-": 1980;
 * "02/05" then "-" stays a day and a month, typed with dashes).
 */
function typedIso(text: string, format: string): boolean {
  if (format === ISO_FORMAT) return false
  if (/^\d{4}-/.test(text)) return true
  if (!text.endsWith('-')) return false
  const digits = text.replace(/\D/g, '')
  if (digits.length !== 4) return false
  const { parts } = dateLayout(format)
  const first = Number(digits.slice(0, 2))
  const second = Number(digits.slice(2))
  const day = parts[0].letter === 'd' ? first : second
  const month = parts[0].letter === 'd' ? second : first
  return day > 31 || month > 12 || day === 0 || month === 0
}

/**
 * Typing mask over a text of digits and separators: the digits cut into the parts of the format
 * (of the ISO form when that is what is typed) and joined by its separator, a separator typed after
 * a one-digit day or month putting a 0 before it ("2/5/" -> "02/05/"), at most 8 digits; a
 * separator typed after a whole part stays. A text with anything else in it is left as typed: the
 * field then says it is no date.
 */
export function maskDate(text: string, format: string): string {
  if (!DATE_CHARS.test(text)) return text
  const iso = typedIso(text, format)
  // Four digits the mask had cut as a day and a month, then "-": the year of the ISO form.
  const source = iso && !/^\d{4}-/.test(text) ? `${text.replace(/\D/g, '')}-` : text
  const { separator, parts } = dateLayout(iso ? ISO_FORMAT : format)
  const groups: string[] = []
  let current = ''
  for (const ch of source) {
    const last = groups.length === parts.length - 1
    const part = parts[groups.length]
    if (!SEPARATOR.test(ch)) {
      if (current.length < part.length) current += ch
      if (!last && current.length === part.length) {
        groups.push(current)
        current = ''
      }
    } else if (current && !last) {
      groups.push(part.letter === 'y' ? current : current.padStart(part.length, '0'))
      current = ''
    }
  }
  const trailing = current === '' && groups.length > 0 && groups.length < parts.length && SEPARATOR.test(source.at(-1) ?? '')
  if (current) groups.push(current)
  return groups.join(separator) + (trailing ? separator : '')
}

function isRealDate(y: number, m: number, d: number): boolean {
  if (y < 1 || m < 1 || m > 12 || d < 1) return false
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1]
  return d <= days
}

const pad = (n: number, w: number) => String(n).padStart(w, '0')

/** The pieces of a text in the layout of `format`, each of its part's length; null otherwise. */
function pieces(text: string, format: string): Record<'d' | 'm' | 'y', number> | null {
  const { separator, parts } = dateLayout(format)
  const split = text.split(separator)
  if (split.length !== parts.length || parts.length !== 3) return null
  const value: Record<string, number> = {}
  for (let i = 0; i < 3; i++) {
    if (split[i].length !== parts[i].length || !/^\d+$/.test(split[i])) return null
    value[parts[i].letter] = Number(split[i])
  }
  return value as Record<'d' | 'm' | 'y', number>
}

/** The ISO date that the text spells, in the format or in the ISO form, or the empty text. */
export function readDate(text: string, format: string): string {
  const t = text.trim()
  const v = pieces(t, format) ?? pieces(t, ISO_FORMAT)
  if (!v || !isRealDate(v.y, v.m, v.d)) return ''
  return `${pad(v.y, 4)}-${pad(v.m, 2)}-${pad(v.d, 2)}`
}

/** Why a date field's text is not a date it can send; `missing`: a field that needs a date is empty. */
export type DateProblem = 'missing' | 'incomplete' | 'noSuchDay' | 'notADate'

/**
 * What is wrong with a typed text: nothing for an empty text (no date) or a date; `noSuchDay` for
 * a day, month and year written whole that no calendar has (31/02/1990, 02/13/1980); `incomplete`
 * for digits and separators short of one (02/05/198, 2/5/80); `notADate` for anything else (ieri).
 */
export function dateProblem(text: string, format: string): DateProblem | null {
  const t = text.trim()
  if (t === '' || readDate(t, format) !== '') return null
  if (!DATE_CHARS.test(t)) return 'notADate'
  return pieces(t, format) || pieces(t, ISO_FORMAT) ? 'noSuchDay' : 'incomplete'
}
