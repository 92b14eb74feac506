// The member list's filter chips, the colour rule of its certificate column, the click rule of its
// member links and the place it is left at.
import { addDays } from '../format'
import type { Certificate, MemberRow } from './types'

/** Quiet time after the last key before the list is searched again. */
export const SEARCH_DEBOUNCE_MS = 200

export const FILTERS = ['all', 'active', 'suspended', 'expired', 'none', 'unreadable'] as const
export type Filter = (typeof FILTERS)[number]

/**
 * Whether a row is kept by a chip; rows without a current subscription have no status. A member
 * with a membership whose days cannot be read has one (the desk says so): never "none", and with
 * the others to correct under "unreadable".
 */
export function passesFilter(row: MemberRow, filter: Filter): boolean {
  const s = row.current?.status
  switch (filter) {
    case 'all':
      return true
    case 'unreadable':
      return (row.unreadable ?? 0) > 0
    case 'none':
      return (!s || s === 'cancelled') && !(row.unreadable ?? 0)
    case 'expired':
      return s === 'expired' || s === 'exhausted'
    default:
      return s === filter
  }
}

export type CertificateTone = 'red' | 'amber' | 'green'

export interface CertificateCell {
  /** "missing" and "expired" show their catalogue text; "date" shows the expiry. */
  kind: 'missing' | 'expired' | 'date'
  tone: CertificateTone
}

// The list asks for every row with the same day: its amber limit is worked out once per day.
let soonFor = { today: '', limit: '' }

function amberLimit(today: string): string {
  if (soonFor.today !== today) soonFor = { today, limit: addDays(today, 30) }
  return soonFor.limit
}

/** Days are YYYY-MM-DD texts, so they compare as strings. */
export function certificateCell(cert: Pick<Certificate, 'expiresOn'> | null, today: string): CertificateCell {
  if (!cert) return { kind: 'missing', tone: 'red' }
  if (cert.expiresOn < today) return { kind: 'expired', tone: 'red' }
  return { kind: 'date', tone: cert.expiresOn <= amberLimit(today) ? 'amber' : 'green' }
}

/**
 * Whether a click on a member link is the app's to follow, by the rules of the router's own links:
 * a plain primary-button click not already handled; with a modifier key, another button or a
 * `_blank` target the browser keeps it.
 */
export function followsInApp(e: MouseEvent): boolean {
  if (e.metaKey || e.altKey || e.ctrlKey || e.shiftKey || e.defaultPrevented) return false
  if (e.button !== undefined && e.button !== 0) return false
  const target = (e.currentTarget as Element | null)?.getAttribute?.('target')
  return !(target && /\b_blank\b/i.test(target))
}

/**
 * Where the list was scrolled to when it was left, kept while the app runs. The list is rebuilt
 * each time it opens; coming back from the page it was left for, it returns to the same place when
 * it was left unfiltered (as it is rebuilt), and otherwise starts at the top.
 */
export function scrollMemory() {
  let left: { to: string; offset: number } | null = null
  let from = ''
  return {
    /** The list is being entered from `path` (its route guard, before it is built). */
    enter(path: string): void {
      from = path
    },
    /** The list is left for `to`, scrolled by `offset`; null when there is no place to keep. */
    leave(to: string, offset: number | null): void {
      left = offset === null ? null : { to, offset }
    },
    /** The offset to return to on this visit, once; null to start at the top. */
    take(): number | null {
      const back = left !== null && left.to === from ? left.offset : null
      left = null
      return back
    },
  }
}
