// The views of an athlete's entries (`EntryView`) worked out on stored records: the browser's
// database reads them so, and the tests' stand-in for the core answers as the core does
// (store/entry_view): the lean view's list of samples travels apart, as columns of the members
// the view keeps, and the figures view's as the figures of those samples; the desktop adapter
// puts them back into each entry (`joinView`).
import { figuresFromWire, figuresToWire, keepFigures, sampleFigures, type WireFigures } from './sampleFigures'
import type { EntryView } from './schema'

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)

/** The members of a sample the lean view keeps. */
export const LEAN_SAMPLE_MEMBERS = Object.freeze(['t', 'hr', 'dM'] as const)

/**
 * The lean view's samples of one entry, a list per member; null where a sample lacks it. A sample
 * with none of the members (or no object) takes no place in the lists: when there is one, `n` is the
 * number of samples and `at` the places of those the lists hold.
 */
export type SampleColumns = Record<(typeof LEAN_SAMPLE_MEMBERS)[number], unknown[]> & { n?: number; at?: number[] }

/**
 * One entry as the core answers it: the entry, and when it has a list of samples their columns
 * (the lean view) or their figures (the figures view).
 */
export interface SplitEntry {
  entry: unknown
  columns: SampleColumns | WireFigures | null
}

/**
 * The object without the members `drop` names, the others in their order, each an own member (a
 * member named "__proto__" too, which an assignment would take for the object's prototype).
 */
function without(o: Obj, drop: (name: string) => boolean): Obj {
  return Object.fromEntries(Object.entries(o).filter(([name]) => !drop(name)))
}

function columnsOf(samples: readonly unknown[]): SampleColumns {
  const columns = { t: [], hr: [], dM: [] } as SampleColumns
  const at: number[] = []
  samples.forEach((s, i) => {
    if (!isObj(s) || !LEAN_SAMPLE_MEMBERS.some((m) => Object.hasOwn(s, m))) return
    at.push(i)
    for (const m of LEAN_SAMPLE_MEMBERS) columns[m].push(Object.hasOwn(s, m) ? s[m] : null)
  })
  if (at.length < samples.length) {
    columns.n = samples.length
    columns.at = at
  }
  return columns
}

/** The `entry` of one stored record seen through `view`, its samples as columns or figures apart. */
export function splitView(record: unknown, view: EntryView): SplitEntry {
  if (!isObj(record) || !Object.hasOwn(record, 'entry')) return { entry: null, columns: null }
  const entry = record.entry
  if (!isObj(entry) || !Object.hasOwn(entry, 'payload')) return { entry, columns: null }
  if (view === 'heads') return { entry: without(entry, (n) => n === 'payload'), columns: null }
  const payload = entry.payload
  if (!isObj(payload)) return { entry, columns: null }
  const list = Array.isArray(payload.samples) ? payload.samples : null
  // Samples that are no list stay in the lean view; the figures view leaves out whatever they hold.
  const lean = without(payload, (n) => n === 'gpsPoints' || (n === 'samples' && (list !== null || view === 'figures')))
  const apart = list === null ? null : view === 'figures' ? figuresToWire(sampleFigures(list)) : columnsOf(list)
  return { entry: { ...entry, payload: lean }, columns: apart }
}

/**
 * The entry with what its samples became in `view` back in its payload: the samples from the
 * columns, each {t, hr, dM} (null members for one that had none of them), or the figures.
 */
export function joinView({ entry, columns: apart }: SplitEntry, view: EntryView): unknown {
  if (!apart || !isObj(entry) || !isObj(entry.payload)) return entry
  if (view === 'figures') return { ...entry, payload: keepFigures({ ...entry.payload }, figuresFromWire(apart)) }
  const columns = apart as SampleColumns
  const kept = columns.t.map((t, i) => ({ t, hr: columns.hr[i], dM: columns.dM[i] }))
  let samples: unknown[] = kept
  if (typeof columns.n === 'number' && Array.isArray(columns.at)) {
    samples = Array.from({ length: columns.n }, () => ({ t: null, hr: null, dM: null }))
    columns.at.forEach((place, i) => (samples[place] = kept[i]))
  }
  return { ...entry, payload: { ...entry.payload, samples } }
}

/** The `entry` of one stored record seen through `view`; null without one. */
export function viewOfEntry(record: unknown, view: EntryView): unknown {
  return joinView(splitView(record, view), view)
}

/** The records of an athlete's entries of one kind ("<vaultId>::<kind>::" keys), or all of them. */
export function recordsOfKind<R>(records: readonly R[], vaultId: string, kind: string): R[] {
  if (kind === '') return [...records]
  const prefix = `${vaultId}::${kind}::`
  return records.filter((r) => isObj(r) && typeof r.key === 'string' && r.key.startsWith(prefix))
}
