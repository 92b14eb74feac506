// Values the program keeps without a meaning (a date an earlier version's restore took as
// "1980-02-30", a number stored as "un mese"): the core reads each as missing and answers its
// stored text beside the meaning (`kept`, by field). A form shows that text in its field and sends
// it back untouched (`keep`: the fields the person did not edit), so saving another field never
// changes it; a kept value shown unchanged is no reason under its field and never holds Save.

/** The stored texts of a record's values without a meaning, by field. */
export type Kept = Record<string, string>

/** A record's kept values, or none. */
export function keptOf(record: unknown): Kept {
  const k = record !== null && typeof record === 'object' ? (record as { kept?: unknown }).kept : undefined
  if (k === null || typeof k !== 'object' || Array.isArray(k)) return {}
  const out: Kept = {}
  for (const [field, text] of Object.entries(k as Record<string, unknown>)) if (typeof text === 'string') out[field] = text
  return out
}

/** The form's value of each field: its stored text when kept, else its value. */
export function withKept<T extends Record<string, unknown>>(values: T, kept: Kept, fields: readonly (keyof T & string)[]): T {
  const out = { ...values }
  for (const f of fields) if (f in kept) (out as Record<string, unknown>)[f] = kept[f]
  return out
}

/** The kept fields whose value is still the stored text: what a save leaves as stored. */
export function keepList(kept: Kept, values: Record<string, unknown>): string[] {
  return Object.keys(kept).filter((f) => isKept(kept, f, values[f]))
}

/** Whether a field shows a stored value without a meaning, untouched. */
export function isKept(kept: Kept, field: string, value: unknown): boolean {
  return field in kept && String(value ?? '') === kept[field]
}
