// Small numeric helpers shared by the athlete models.

/** A finite number (NaN and the infinities are not). */
export const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

/** A plain object (not an array, not null). */
export const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v)

/** The array itself, or an empty one for anything else. */
export const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : [])

/** Nearest integer, halves going up: 2.5 → 3, −4.5 → −4. */
export const round = (x: number): number => Math.round(x)

/** One decimal, halves going up: round(x × 10) / 10. */
export const round1 = (x: number): number => Math.round(x * 10) / 10

export const clamp = (x: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, x))

const DAY_MS = 86_400_000
const DAY_RE = /^(\d{4})-(\d{2})-(\d{2})$/

/** The UTC day number (days since 1970-01-01) of a YYYY-MM-DD text; null when it is not a real date. */
export function dayNumber(day: unknown): number | null {
  if (typeof day !== 'string') return null
  const m = DAY_RE.exec(day)
  if (!m) return null
  const y = Number(m[1])
  const mo = Number(m[2])
  const d = Number(m[3])
  const ms = Date.UTC(y, mo - 1, d)
  const back = new Date(ms)
  if (back.getUTCFullYear() !== y || back.getUTCMonth() !== mo - 1 || back.getUTCDate() !== d) return null
  return Math.round(ms / DAY_MS)
}

/** The YYYY-MM-DD text of a UTC day number. */
export function dayText(n: number): string {
  return new Date(n * DAY_MS).toISOString().slice(0, 10)
}

/**
 * What a stored value reads as in a name or a key: String() of anything but an object, and empty
 * for an object. An object read from a file may carry its own `toString` or `valueOf` that is not
 * a function, and String() throws on it.
 */
export const text = (v: unknown): string => (v !== null && typeof v === 'object' ? '' : String(v))
