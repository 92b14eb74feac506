// The second line of namesakes in a list that carries its members as an id and a name text (the
// bookings of a class, the visits of the day, the members to tell of a freed seat, the desk's
// search): the members whose name another member of the list shares, and only they, get the line
// that tells them apart (tellApart: birth date and phone, else tax code, else e-mail), as the
// desk's search shows it.
//
// The lines of a list cost one read, whatever its size: the namesakes not read yet go together in
// one `crm_members_apart` call (texts cut as a list carries them), never one call per member, so a
// busy day's thousands of namesakes neither queue thousands of calls in the core nor keep a
// check-in waiting behind them. A change of the list reads only the namesakes it adds.
//
// Any list of members can have them: `useNamesakeLines(() => rows.map((r) => ({ id, name })))`
// inside a component's setup (or an effect scope), then `lineOf(id)` under the name.
import { computed, onScopeDispose, shallowRef, watch, type ShallowRef } from 'vue'
import { api } from './api'
import { formatDate } from './format'
import { namesakesByName, tellApart, type NamedMember } from './memberName'

export interface NamesakeLines {
  /** The line of each namesake read so far, by member id. */
  lines: ShallowRef<ReadonlyMap<number, string>>
  /** Whether another member of the list has the member's name. */
  has(id: number): boolean
  /** The line of a member: null when no other member of the list has the name, or until it is read. */
  lineOf(id: number): string | null
}

/** What `crm_members_apart` answers for one member. */
export interface ApartRow {
  id: number
  birthDate?: string | null
  phone?: string | null
  taxCode?: string | null
  email?: string | null
}

/**
 * The lines of `ids` in one call: id -> line (empty when nothing tells the member apart); an id of
 * nobody has none. Rejects as the call does.
 */
export async function readNamesakeLines(ids: readonly number[]): Promise<Map<number, string>> {
  const out = new Map<number, string>()
  if (!ids.length) return out
  const rows = await api.members.apart<ApartRow[]>(ids)
  for (const row of Array.isArray(rows) ? rows : []) {
    if (typeof row?.id === 'number') out.set(row.id, tellApart({ ...row, firstName: '', lastName: '' }, formatDate))
  }
  return out
}

export function useNamesakeLines(list: () => readonly NamedMember[]): NamesakeLines {
  const lines = shallowRef<ReadonlyMap<number, string>>(new Map())
  // What was read for the life of the list: the line of each member asked (null: no such member).
  // A failed read leaves its members out, so they are asked again with the next list.
  const known = new Map<number, string | null>()
  const asking = new Set<number>()
  let alive = true
  onScopeDispose(() => (alive = false))

  const namesakes = computed(() => namesakesByName(list()))
  const key = computed(() => [...namesakes.value].sort((a, b) => a - b).join(','))

  const show = () => {
    const shown = new Map<number, string>()
    for (const id of namesakes.value) {
      const line = known.get(id)
      if (line != null) shown.set(id, line)
    }
    lines.value = shown
  }

  watch(
    key,
    async () => {
      show()
      const missing = [...namesakes.value].filter((id) => !known.has(id) && !asking.has(id))
      if (!missing.length) return
      for (const id of missing) asking.add(id)
      try {
        const read = await readNamesakeLines(missing)
        for (const id of missing) known.set(id, read.get(id) ?? null)
      } catch {
        // Asked again when the list next changes.
      } finally {
        for (const id of missing) asking.delete(id)
      }
      if (alive) show()
    },
    { immediate: true },
  )

  return {
    lines,
    has: (id) => namesakes.value.has(id),
    lineOf: (id) => (namesakes.value.has(id) ? (lines.value.get(id) ?? null) : null),
  }
}
