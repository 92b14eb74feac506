// The member list's filter chips and the colour rule of its certificate column.
import { addDays } from '../format'
import type { Certificate, MemberRow } from './types'

/** Quiet time after the last key before the list is searched again. */
export const SEARCH_DEBOUNCE_MS = 200

export const FILTERS = ['all', 'active', 'suspended', 'expired', 'none'] as const
export type Filter = (typeof FILTERS)[number]

/** Whether a row is kept by a chip; rows without a current subscription have no status. */
export function passesFilter(row: MemberRow, filter: Filter): boolean {
  const s = row.current?.status
  switch (filter) {
    case 'all':
      return true
    case 'none':
      return !s || s === 'cancelled'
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

/** Days are YYYY-MM-DD texts, so they compare as strings. */
export function certificateCell(cert: Pick<Certificate, 'expiresOn'> | null, today: string): CertificateCell {
  if (!cert) return { kind: 'missing', tone: 'red' }
  if (cert.expiresOn < today) return { kind: 'expired', tone: 'red' }
  return { kind: 'date', tone: cert.expiresOn <= addDays(today, 30) ? 'amber' : 'green' }
}
