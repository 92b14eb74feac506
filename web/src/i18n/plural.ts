// Plural form selection. A plural message holds its forms separated by " | ".

/** Rule of every language but Russian: 2 forms (one / other) or 3 forms (zero / one / many). */
export function defaultPlural(choice: number, choicesLength: number): number {
  const n = Math.abs(choice)
  if (choicesLength === 2) return n === 1 ? 0 : 1
  return n === 0 ? 0 : Math.min(n, 2)
}

/**
 * Russian: 0 -> form 1; last digit 1 but not 11 -> form 2; last digit 2-4 but not 12-14 ->
 * form 3; anything else -> form 4. Gym messages keep their two English forms in the Russian
 * catalogue; for them (any message without four forms) the English-style rule applies, so the
 * text reads correctly and no count can reach a form that does not exist.
 */
export function russianPlural(choice: number, choicesLength: number): number {
  if (choicesLength !== 4) return Math.min(defaultPlural(choice, choicesLength), choicesLength - 1)
  const n = Math.abs(Math.trunc(choice))
  if (n === 0) return 0
  const last = n % 10
  const lastTwo = n % 100
  if (last === 1 && lastTwo !== 11) return 1
  if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return 2
  return 3
}
