// Date text in a regional format ("dd/mm/yyyy", "yyyy-mm-dd" ...): layout, display, typing mask
// and reading back to an ISO date.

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

/** An ISO date written in the format; anything else gives the empty text. */
export function displayDate(value: unknown, format: string): string {
  if (typeof value !== 'string') return ''
  const m = ISO.exec(value)
  if (!m) return ''
  return format.replace('yyyy', m[1]).replace('mm', m[2]).replace('dd', m[3])
}

/** Typing mask: up to 8 digits cut into the part lengths and joined by the separator. */
export function maskDate(text: string, format: string): string {
  const { separator, parts } = dateLayout(format)
  let digits = text.replace(/\D/g, '').slice(0, 8)
  const groups: string[] = []
  for (const p of parts) {
    if (!digits) break
    groups.push(digits.slice(0, p.length))
    digits = digits.slice(p.length)
  }
  return groups.join(separator)
}

function isRealDate(y: number, m: number, d: number): boolean {
  if (y < 1 || m < 1 || m > 12 || d < 1) return false
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1]
  return d <= days
}

/** The ISO date that the text spells in the format, or the empty text. */
export function readDate(text: string, format: string): string {
  const { separator, parts } = dateLayout(format)
  const pieces = text.split(separator)
  if (pieces.length !== parts.length || parts.length !== 3) return ''
  const value: Record<string, number> = {}
  for (let i = 0; i < 3; i++) {
    if (pieces[i].length !== parts[i].length || !/^\d+$/.test(pieces[i])) return ''
    value[parts[i].letter] = Number(pieces[i])
  }
  const { y, m, d } = value
  if (y === undefined || m === undefined || d === undefined || !isRealDate(y, m, d)) return ''
  const pad = (n: number, w: number) => String(n).padStart(w, '0')
  return `${pad(y, 4)}-${pad(m, 2)}-${pad(d, 2)}`
}
