// Day keys and the duration, distance and pace texts of the athlete screens.

/** The day key of a timestamp: its first ten characters, no time-zone conversion; '' for a non-text. */
export function isoDay(timestamp: unknown): string {
  return typeof timestamp === 'string' ? timestamp.slice(0, 10) : ''
}

const pad2 = (n: number) => String(n).padStart(2, '0')

/** The sign of every number below zero on the athlete pages: U+2212, never the hyphen-minus. */
export const MINUS_SIGN = '\u2212'

/**
 * A number as the athlete pages write it: with `digits` decimals (halves going up), or as short as
 * the number itself when `digits` is left out; below zero after the minus sign U+2212, which never
 * stands before a zero ("−0.0" is "0.0"); with `plus`, "+" before zero and above. "–" when it is not
 * a finite number.
 */
export function formatNumber(v: unknown, digits?: number, plus = false): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '–'
  let text: string
  let below: boolean
  if (digits === undefined) {
    text = String(Math.abs(v))
    below = v < 0
  } else {
    const f = 10 ** digits
    const r = Math.round(v * f) / f
    text = Math.abs(r).toFixed(digits)
    below = r < 0
  }
  if (below && /[1-9]/.test(text)) return MINUS_SIGN + text
  return (plus ? '+' : '') + text
}

/** "H:MM:SS" from one hour up, else "M:SS"; "–" for a negative or non-finite value. */
export function formatDuration(seconds: unknown): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '–'
  const total = Math.round(seconds)
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`
}

/** Metres as kilometres with two decimals, "–" when not finite. */
export function formatKm(metres: unknown): string {
  if (typeof metres !== 'number' || !Number.isFinite(metres)) return '–'
  return `${(metres / 1000).toFixed(2)} km`
}

/** Seconds per km as "M:SS/km", "–" when not finite or not positive. */
export function formatPace(secPerKm: unknown): string {
  if (typeof secPerKm !== 'number' || !Number.isFinite(secPerKm) || secPerKm <= 0) return '–'
  const total = Math.round(secPerKm)
  return `${Math.floor(total / 60)}:${pad2(total % 60)}/km`
}
