// The lists of the desk and of the reports carry a member as one text, the last name, a space and
// the first name ("Rossi Anna", "De Luca Marco" reads as last name "De"). The avatars take the
// first word as the last name and the rest as the first name.

export interface NameParts {
  first: string
  last: string
}

/** "Rossi Anna Maria" -> {last: "Rossi", first: "Anna Maria"}; a one-word name has an empty first name. */
export function splitMemberName(memberName: unknown): NameParts {
  const words = typeof memberName === 'string' ? memberName.trim().split(/\s+/u).filter(Boolean) : []
  return { last: words[0] ?? '', first: words.slice(1).join(' ') }
}

/** A member as the pickers list one: the name, and what can tell namesakes apart. */
export interface PickedMember {
  id: number
  firstName: string
  lastName: string
  birthDate?: string | null
  phone?: string | null
  taxCode?: string | null
  email?: string | null
}

const nameKey = (m: PickedMember) => `${m.lastName}\u0000${m.firstName}`.toLocaleLowerCase().replace(/\s+/gu, ' ').trim()

/** The ids of the members that share their last and first name (case and spacing aside) with another of the list. */
export function namesakeIds(list: readonly PickedMember[]): Set<number> {
  const seen = new Map<string, number[]>()
  for (const m of list) {
    const key = nameKey(m)
    const ids = seen.get(key)
    if (ids) ids.push(m.id)
    else seen.set(key, [m.id])
  }
  const out = new Set<number>()
  for (const ids of seen.values()) if (ids.length > 1) for (const id of ids) out.add(id)
  return out
}

/**
 * The second line that tells a member apart from namesakes: the birth date and the phone, those
 * known; without either the tax code, else the e-mail; empty when nothing is known.
 */
export function tellApart(m: PickedMember, formatDate: (iso: string) => string): string {
  const parts = [m.birthDate ? formatDate(m.birthDate) : '', m.phone?.trim() ?? ''].filter(Boolean)
  if (parts.length) return parts.join(' · ')
  return m.taxCode?.trim() || m.email?.trim() || ''
}

/** A member as a list carries one: the id and the name as one text ("Rossi Mario"). */
export interface NamedMember {
  id: number
  name: string
}

const textKey = (name: string) => name.toLocaleLowerCase().replace(/\s+/gu, ' ').trim()

/** The ids of the members whose name text (case and spacing aside) another member of the list shares. */
export function namesakesByName(list: readonly NamedMember[]): Set<number> {
  const seen = new Map<string, Set<number>>()
  for (const m of list) {
    const key = textKey(m.name)
    const ids = seen.get(key)
    if (ids) ids.add(m.id)
    else seen.set(key, new Set([m.id]))
  }
  const out = new Set<number>()
  for (const ids of seen.values()) if (ids.size > 1) for (const id of ids) out.add(id)
  return out
}
