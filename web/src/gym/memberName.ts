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
