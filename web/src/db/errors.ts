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
 * The largest stored document, as the browser's database counts it (texts of Latin-1 characters
 * take one byte a character, any other text two): Chromium's IndexedDB refuses a value above
 * 127 MiB, and then aborts the whole batch. Both back ends hold documents to the same bound.
 */
export const MAX_DOC_BYTES = 126 * 1024 * 1024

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

/**
 * Refuses, with "db/invalid-argument", a document the store does not keep: nested deeper than
 * `MAX_DOC_DEPTH` or larger than `maxBytes` (a handle's `maxDocBytes`, `MAX_DOC_BYTES` unless a
 * test opened it with a smaller one).
 */
export function checkStorable(doc: unknown, maxBytes: number = MAX_DOC_BYTES): void {
  const rough = measure(doc, false)
  if (rough.depth > MAX_DOC_DEPTH) throw new DbError(INVALID_ARGUMENT, TOO_DEEP)
  // Only a document that might be too large has its texts scanned.
  if (rough.bytes > maxBytes && measure(doc, true).bytes > maxBytes) {
    throw new DbError(INVALID_ARGUMENT, `document larger than ${sizeText(maxBytes)}`)
  }
}
