// Small text helpers of the video-analysis panels.

/** The first letter in upper case. */
export const capitalise = (s: string): string => (s ? s.charAt(0).toUpperCase() + s.slice(1) : s)

/** A number with a fixed count of decimals. */
export const fixed = (v: number, digits: number): string => v.toFixed(digits)

/** A whole number. */
export const whole = (v: number): string => String(Math.round(v))

/** The formatted value, or "–" when it is missing. */
export function dash<T>(v: T | null | undefined, f: (v: T) => string): string {
  return v === null || v === undefined ? '–' : f(v)
}
