// The data layer's own failures, and the bounds both back ends hold documents to.

/** An error of the document store with a stable `code` ("db/..."). */
export class DbError extends Error {
  readonly code: string

  constructor(code: string, message: string) {
    super(message)
    this.name = 'DbError'
    this.code = code
  }
}

/** A value the store refuses as an argument: too deep or too large, or refused by the core's reader. */
export const INVALID_ARGUMENT = 'db/invalid-argument'

/**
 * A list read in pieces whose core answered a piece that does not move past the one before: asked
 * again, it would answer the same without end.
 */
export const PIECE_STUCK = 'db/piece-stuck'

/**
 * The deepest nesting of a stored document, the core's bound: containers inside containers, `{}`
 * and `[]` one level, `{"a": {}}` two.
 */
export const MAX_DOC_DEPTH = 512

/**
 * The largest stored document. On the desktop the core holds a document's JSON text, as it stores
 * it, to this bound (the page checks a count never above that text's size, `DocMeasure` 'text');
 * in the browser it is counted as the browser's database counts it (texts of Latin-1 characters
 * take one byte a character, any other text two: 'clone'): Chromium's IndexedDB refuses a value
 * above 127 MiB, and then aborts the whole batch.
 */
export const MAX_DOC_BYTES = 126 * 1024 * 1024

/**
 * How a handle counts a document against its bound: 'text', at most the bytes of the JSON text the
 * desktop's core stores (so that the page never refuses what the core keeps; the core measures
 * exactly); 'clone', about what the browser's database takes.
 */
export type DocMeasure = 'text' | 'clone'

const TOO_DEEP = `nesting deeper than ${MAX_DOC_DEPTH} levels`

/** A size in MiB or KiB when it is a whole number of them, else in bytes. */
function sizeText(bytes: number): string {
  if (bytes % (1024 * 1024) === 0) return `${bytes / 1024 / 1024} MiB`
  if (bytes % 1024 === 0) return `${bytes / 1024} KiB`
  return `${bytes} bytes`
}

const isContainer = (v: unknown): v is object => {
  if (typeof v !== 'object' || v === null) return false
  if (Array.isArray(v)) return true
  const proto = Object.getPrototypeOf(v)
  return proto === Object.prototype || proto === null
}

const WIDE = /[^\u0000-\u00ff]/

/** The bytes a text takes, at most two a character; scanned for wide characters only when `exact`. */
const textBytes = (s: string, exact: boolean) => 8 + s.length * (exact && !WIDE.test(s) ? 1 : 2)

/**
 * How deep `value` nests (counted up to `MAX_DOC_DEPTH + 1` at most) and about how many bytes it
 * takes, without recursion. An object met again at a level no deeper than before is not walked
 * again, so shared parts cost once. Texts count two bytes a character unless `exact`, which scans
 * them for characters beyond Latin-1.
 */
function measure(value: unknown, exact: boolean): { depth: number; bytes: number } {
  let depth = 0
  let bytes = 0
  const seen = new Map<object, number>()
  const todo: [unknown, number][] = [[value, 0]]
  while (todo.length > 0) {
    const [node, level] = todo.pop()!
    if (typeof node === 'string') {
      bytes += textBytes(node, exact)
      continue
    }
    if (!isContainer(node)) {
      bytes += 9
      continue
    }
    if (level + 1 > depth) depth = level + 1
    if (depth > MAX_DOC_DEPTH) break
    if ((seen.get(node) ?? 0) >= level + 1) continue
    seen.set(node, level + 1)
    bytes += 8
    for (const [key, item] of Object.entries(node)) {
      bytes += textBytes(key, false)
      todo.push([item, level + 1])
    }
  }
  return { depth, bytes }
}

/** The digits of a number as the core writes it, or fewer; 4 for a value JSON writes as null. */
function numberTextFloor(n: number): number {
  if (!Number.isFinite(n)) return 4
  const a = Math.abs(n)
  // Integers the core reads as integers, and values whose shortest digits both sides lay out alike.
  if (Number.isSafeInteger(n) || (a >= 1e-4 && a < 1e15)) return String(n).length
  return 1
}

/**
 * Depth and a count of the bytes of `value`'s JSON text never above the core's stored text: a
 * text's UTF-16 units (each at least one byte of UTF-8) and its quotes, a member's name with its
 * quotes and colon, numbers by `numberTextFloor`, brackets and commas. A value JSON leaves out
 * (undefined, a function) and anything but plain objects and arrays count nothing more.
 */
function measureText(value: unknown): Measure {
  const steps = measureTextSteps(value)
  for (;;) {
    const step = steps.next()
    if (step.done) return step.value
  }
}

interface Measure {
  depth: number
  bytes: number
}

/**
 * Values whose `measureText` is known (measured in turns before a write): met again, they count
 * at once.
 */
const measured = new WeakMap<object, Measure>()

/** Nodes `measureTextSteps` walks between two stops. */
const STEP_NODES = 65536

/** `measureText`'s walk, stopping every `STEP_NODES` values so that a caller may give the page its turn. */
function* measureTextSteps(value: unknown): Generator<void, Measure, void> {
  let depth = 0
  let bytes = 0
  let walked = 0
  const seen = new Map<object, number>()
  const todo: [unknown, number][] = [[value, 0]]
  while (todo.length > 0) {
    if (++walked % STEP_NODES === 0) yield
    const [node, level] = todo.pop()!
    switch (typeof node) {
      case 'string':
        bytes += node.length + 2
        continue
      case 'number':
        bytes += numberTextFloor(node)
        continue
      case 'boolean':
        bytes += node ? 4 : 5
        continue
      case 'object':
        break
      default:
        continue
    }
    if (node === null) {
      bytes += 4
      continue
    }
    if (!isContainer(node)) continue
    const known = measured.get(node)
    if (known) {
      bytes += known.bytes
      depth = Math.max(depth, level + known.depth)
      if (depth > MAX_DOC_DEPTH) break
      continue
    }
    if (level + 1 > depth) depth = level + 1
    if (depth > MAX_DOC_DEPTH) break
    if ((seen.get(node) ?? 0) >= level + 1) continue
    seen.set(node, level + 1)
    bytes += 2
    if (Array.isArray(node)) {
      bytes += Math.max(0, node.length - 1)
      for (const item of node) todo.push([item, level + 1])
      continue
    }
    let members = 0
    for (const key in node) {
      if (!Object.hasOwn(node, key)) continue
      const item = (node as Record<string, unknown>)[key]
      if (item === undefined || typeof item === 'function') continue
      bytes += key.length + 3 + (members++ > 0 ? 1 : 0)
      todo.push([item, level + 1])
    }
  }
  return { depth, bytes }
}

/**
 * Measures `value` as `checkStorable` counts for the desktop's core ('text'), in many short tasks
 * (`turn` awaited between them), and remembers the count: a document holding it is then checked
 * without walking it again.
 */
export async function measureTextInTurns(value: object, turn: () => unknown): Promise<void> {
  const steps = measureTextSteps(value)
  for (;;) {
    const step = steps.next()
    if (step.done) {
      measured.set(value, step.value)
      return
    }
    await turn()
  }
}

/**
 * Refuses, with "db/invalid-argument", a document the store does not keep: nested deeper than
 * `MAX_DOC_DEPTH` or larger than `maxBytes` (a handle's `maxDocBytes`, `MAX_DOC_BYTES` unless a
 * test opened it with a smaller one), counted as `how` says (the handle's `docMeasure`).
 */
export function checkStorable(doc: unknown, maxBytes: number = MAX_DOC_BYTES, how: DocMeasure = 'clone'): void {
  if (how === 'text') {
    const m = measureText(doc)
    if (m.depth > MAX_DOC_DEPTH) throw new DbError(INVALID_ARGUMENT, TOO_DEEP)
    if (m.bytes > maxBytes) throw new DbError(INVALID_ARGUMENT, `document larger than ${sizeText(maxBytes)}`)
    return
  }
  const rough = measure(doc, false)
  if (rough.depth > MAX_DOC_DEPTH) throw new DbError(INVALID_ARGUMENT, TOO_DEEP)
  // Only a document that might be too large has its texts scanned.
  if (rough.bytes > maxBytes && measure(doc, true).bytes > maxBytes) {
    throw new DbError(INVALID_ARGUMENT, `document larger than ${sizeText(maxBytes)}`)
  }
}
