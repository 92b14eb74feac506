// Whether a typed number is below zero, read as a person types it: a minus sign may be any of the
// hyphens and dashes a keyboard or autocorrect puts in its place.

/**
 * A text that begins with one or more minus signs before a number. The signs are hyphen-minus, the
 * hyphens and dashes a keyboard or autocorrect types in its place (U+2010 to U+2014: "–" and "—"
 * among them), the minus sign U+2212, and the small and full-width hyphen-minus.
 */
const BELOW_ZERO_TEXT = /^\s*[-\u2010-\u2014\u2212\uFE63\uFF0D](?:\s*[-\u2010-\u2014\u2212\uFE63\uFF0D])*\s*[.,]?\d/

/**
 * A number below zero, or a text that begins as one: one or more minus signs in any of their
 * forms before a number ("-5", "–5 kg", "−2.5", "--5"); ranges like "8-10" are not.
 */
export function isBelowZero(x: unknown): boolean {
  if (typeof x === 'number') return x < 0
  return typeof x === 'string' && BELOW_ZERO_TEXT.test(x)
}
