// Values of the gym data the core names for the person to correct: those the restore of the last
// exported file would refuse (kept for every page until dismissed, since an export goes on when
// its page is left), and those the opening of the database kept with no meaning (the core's
// `crm_unread_values`: a list dismissed stays so until it changes).
import { shallowRef } from 'vue'
import type { RefusalFields } from './restoreRefusal'

export interface NamedValues {
  /** The fields of each value named (as a refused restore gives them). */
  fields: RefusalFields[]
  /** How many there are in all: more than the fields when only the first ones are named. */
  count: number
}

/** The values the last export's restore would refuse, until the person dismisses the list. */
export const exportRefused = shallowRef<NamedValues | null>(null)

/** Local storage: the mark of the list of the opening's values last dismissed. */
export const UNREAD_DISMISSED_KEY = 'qv-bravon:valori-non-letti-chiusi'

/** The named values of a core's answer ({n, valori} or {nRifiutati, rifiutati}); none: count 0. */
export function namedValuesOf(list: unknown, n: unknown): NamedValues {
  const fields = Array.isArray(list)
    ? list.filter((f): f is RefusalFields => f !== null && typeof f === 'object' && !Array.isArray(f))
    : []
  return { fields, count: typeof n === 'number' && Number.isFinite(n) ? Math.max(n, fields.length) : fields.length }
}

/** A short mark of a list (FNV-1a of its text): the same values give the same mark. */
export function markOf(v: NamedValues): string {
  const text = `${v.count}:${JSON.stringify(v.fields)}`
  let h = 0x811c9dc5
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i)
    h = Math.imul(h, 0x01000193) >>> 0
  }
  return `${v.count}:${h.toString(16)}`
}

function stored(): string | null {
  try {
    return localStorage.getItem(UNREAD_DISMISSED_KEY)
  } catch {
    return null
  }
}

/** Whether this list of the opening's values was dismissed already. */
export function unreadDismissed(v: NamedValues): boolean {
  return stored() === markOf(v)
}

/** The person dismissed this list of the opening's values: it is not shown again unchanged. */
export function dismissUnread(v: NamedValues): void {
  try {
    localStorage.setItem(UNREAD_DISMISSED_KEY, markOf(v))
  } catch {
    /* a storage that refuses: shown again next time */
  }
}
