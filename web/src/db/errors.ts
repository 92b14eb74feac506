// The data layer's own failures, and the one bound both back ends hold documents to.

/** An error of the document store with a stable `code` ("db/..."). */
export class DbError extends Error {
  readonly code: string

  constructor(code: string, message: string) {
    super(message)
    this.name = 'DbError'
    this.code = code
  }
}

/** A value the store refuses as an argument: too deeply nested, or refused by the core's reader. */
export const INVALID_ARGUMENT = 'db/invalid-argument'

/**
 * The deepest nesting of a stored document, the core's bound: containers inside containers, `{}`
 * and `[]` one level, `{"a": {}}` two.
 */
export const MAX_DOC_DEPTH = 512

const TOO_DEEP = `nesting deeper than ${MAX_DOC_DEPTH} levels`

const isContainer = (v: unknown): v is object => {
  if (typeof v !== 'object' || v === null) return false
  if (Array.isArray(v)) return true
  const proto = Object.getPrototypeOf(v)
  return proto === Object.prototype || proto === null
}

/**
 * How deep `value` nests, counted up to `stop + 1` at most, without recursion. An object met again
 * at a level no deeper than before is not walked again, so shared parts cost once.
 */
export function nestingDepth(value: unknown, stop = MAX_DOC_DEPTH): number {
  if (!isContainer(value)) return 0
  let deepest = 0
  const seen = new Map<object, number>()
  const todo: [object, number][] = [[value, 1]]
  while (todo.length > 0) {
    const [node, level] = todo.pop()!
    if (level > deepest) deepest = level
    if (deepest > stop) break
    if ((seen.get(node) ?? 0) >= level) continue
    seen.set(node, level)
    for (const item of Object.values(node)) if (isContainer(item)) todo.push([item, level + 1])
  }
  return deepest
}

/** Refuses a document nested deeper than the store keeps, with "db/invalid-argument". */
export function checkStorable(doc: unknown): void {
  if (nestingDepth(doc) > MAX_DOC_DEPTH) throw new DbError(INVALID_ARGUMENT, TOO_DEEP)
}
