// The views of an athlete's entries (`EntryView`) worked out on stored records: the browser's
// database and the tests' stand-in for the core use it; on the desktop the core does the same work
// on the stored text (store/entry_view).
import type { EntryView } from './schema'

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)

/** The members of a sample the lean view keeps. */
export const LEAN_SAMPLE_MEMBERS: readonly string[] = Object.freeze(['t', 'hr', 'dM'])

/** An object with the members `keep` says, each as `keep` writes it, in their order. */
function pick(o: Obj, keep: (name: string, value: unknown) => [boolean, unknown?]): Obj {
  const out: Obj = {}
  for (const [name, value] of Object.entries(o)) {
    const [kept, written = value] = keep(name, value)
    if (kept) out[name] = written
  }
  return out
}

const leanSample = (s: unknown) => (isObj(s) ? pick(s, (name) => [LEAN_SAMPLE_MEMBERS.includes(name)]) : s)

const leanPayload = (p: unknown) =>
  isObj(p)
    ? pick(p, (name, value) => {
        if (name === 'gpsPoints') return [false]
        if (name === 'samples' && Array.isArray(value)) return [true, value.map(leanSample)]
        return [true]
      })
    : p

/** The `entry` of one stored record of the entries store seen through `view`; null without one. */
export function viewOfEntry(record: unknown, view: EntryView): unknown {
  if (!isObj(record) || !('entry' in record)) return null
  const entry = record.entry
  if (!isObj(entry)) return entry
  return pick(entry, (name, value) => {
    if (name !== 'payload') return [true]
    return view === 'heads' ? [false] : [true, leanPayload(value)]
  })
}

/** The records of an athlete's entries of one kind ("<vaultId>::<kind>::" keys), or all of them. */
export function recordsOfKind<R>(records: readonly R[], vaultId: string, kind: string): R[] {
  if (kind === '') return [...records]
  const prefix = `${vaultId}::${kind}::`
  return records.filter((r) => isObj(r) && typeof r.key === 'string' && r.key.startsWith(prefix))
}
