// The longest free texts the core stores, in characters: names and the other one-line texts; notes
// and descriptions. The forms stop typing there, and the core refuses anything longer.
export const TEXT_MAX = 200
export const NOTES_MAX = 10000

/** Characters (code points) of a text, as the core counts them. */
export function textLength(text: unknown): number {
  return typeof text === 'string' ? [...text.trim()].length : 0
}

/**
 * Whether a text is longer than the core takes. A form shows a stored text whole (a restore or an
 * earlier version kept it longer than the form writes): it says so under the field and its save
 * waits until the text is shortened, since the core would refuse it and cutting it would lose it.
 */
export function tooLong(text: unknown, max: number): boolean {
  return typeof text === 'string' && text.length > max && textLength(text) > max
}
