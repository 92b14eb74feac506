// Small text helpers of the video-analysis panels.
import { formatNumber } from '../format'

/** The first letter in upper case. */
export const capitalise = (s: string): string => (s ? s.charAt(0).toUpperCase() + s.slice(1) : s)

/** A number with a fixed count of decimals. */
export const fixed = (v: number, digits: number): string => formatNumber(v, digits)

/** A whole number. */
export const whole = (v: number): string => formatNumber(v, 0)

/** The formatted value, or "–" when it is missing. */
export function dash<T>(v: T | null | undefined, f: (v: T) => string): string {
  return v === null || v === undefined ? '–' : f(v)
}
