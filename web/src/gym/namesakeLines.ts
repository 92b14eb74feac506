// The second line of namesakes in a list that carries its members as an id and a name text (the
// bookings of a class, the visits of the day, the members to tell of a freed seat): the members
// whose name another member of the list shares, and only they, are read as a list carries them
// (texts cut: a name of megabytes that a restore brought back costs no more than another) and get
// the line that tells them apart (tellApart: birth date and phone, else tax code, else e-mail), as
// the desk's search shows it.
import { computed, onScopeDispose, shallowRef, watch, type ShallowRef } from 'vue'
import { api } from './api'
import { formatDate } from './format'
import { namesakesByName, tellApart, type NamedMember, type PickedMember } from './memberName'

export interface NamesakeLines {
  /** The line of each namesake read so far, by member id. */
  lines: ShallowRef<ReadonlyMap<number, string>>
  /** Whether another member of the list has the member's name. */
  has(id: number): boolean
  /** The line of a member: null when no other member of the list has the name, or until it is read. */
  lineOf(id: number): string | null
}

export function useNamesakeLines(list: () => readonly NamedMember[]): NamesakeLines {
  const lines = shallowRef<ReadonlyMap<number, string>>(new Map())
  // A member is read once for the life of the list; a failed read is tried again with the next list.
  const read = new Map<number, Promise<string | null>>()
  let alive = true
  let asked = 0
  onScopeDispose(() => (alive = false))

  const lineOfMember = (id: number): Promise<string | null> => {
    let p = read.get(id)
    if (!p) {
      p = api.members.get<PickedMember>(id, true).then(
        (m) => (m ? tellApart(m, formatDate) : null),
        () => {
          read.delete(id)
          return null
        },
      )
      read.set(id, p)
    }
    return p
  }

  const namesakes = computed(() => namesakesByName(list()))
  watch(
    () => [...namesakes.value].sort((a, b) => a - b).join(','),
    async (key) => {
      const mine = ++asked
      const ids = key ? key.split(',').map(Number) : []
      const got = await Promise.all(ids.map(async (id) => [id, await lineOfMember(id)] as const))
      if (!alive || mine !== asked) return
      lines.value = new Map(got.filter((e): e is readonly [number, string] => e[1] !== null))
    },
    { immediate: true },
  )

  return {
    lines,
    has: (id) => namesakes.value.has(id),
    lineOf: (id) => (namesakes.value.has(id) ? (lines.value.get(id) ?? null) : null),
  }
}
