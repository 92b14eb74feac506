// JSON text read and written a part at a time, so that a document of a hundred megabytes (a week
// at one sample a second) never holds the page's thread in one task: the engine's own JSON.parse
// and JSON.stringify do the work on parts of it, with the page's turn between the parts.
import type { Turn } from '@/services/turns'

/** Where the parts end: tests lower them to make small texts take every road. */
export interface JsonTextSizes {
  /** A text no longer than this is read by one JSON.parse. */
  wholeChars: number
  /** The characters of neighbouring values read by one JSON.parse. */
  batchChars: number
  /** A value whose text passes this is read a part at a time itself. */
  bigChars: number
  /** The values (counted as `nodes` counts them) of a part written by one JSON.stringify. */
  batchNodes: number
  /** A value of more values than this is written a part at a time itself. */
  smallNodes: number
}

export const JSON_TEXT_SIZES: Readonly<JsonTextSizes> = Object.freeze({
  wholeChars: 1 << 20,
  batchChars: 256 << 10,
  bigChars: 512 << 10,
  batchNodes: 16384,
  smallNodes: 4096,
})

const QUOTE = 34
const BACKSLASH = 92
const COMMA = 44
const COLON = 58
const OPEN_ARRAY = 91
const CLOSE_ARRAY = 93
const OPEN_OBJECT = 123
const CLOSE_OBJECT = 125

const isSpace = (c: number) => c === 32 || c === 10 || c === 13 || c === 9

function skipSpace(text: string, i: number): number {
  while (i < text.length && isSpace(text.charCodeAt(i))) i++
  return i
}

/**
 * The place after the text value that opens at `i` (its quotation mark), the search for its closing
 * mark starting at `from`; -1 when the text ends first.
 */
function afterString(text: string, i: number, from = i + 1): number {
  for (;;) {
    const q = text.indexOf('"', from)
    if (q < 0) return -1
    let backslashes = 0
    while (text.charCodeAt(q - 1 - backslashes) === BACKSLASH) backslashes++
    if (backslashes % 2 === 0) return q + 1
    from = q + 1
  }
}

/** A member as JSON.parse makes one: an own, writable, enumerable property, "__proto__" too. */
function setMember(target: object, key: string, value: unknown): void {
  Object.defineProperty(target, key, { value, writable: true, enumerable: true, configurable: true })
}

const blank = (text: string, a: number, b: number) => skipSpace(text, a) >= b

interface Open {
  node: unknown[] | Record<string, unknown>
  array: boolean
  close: number
}

const opened = (c: number): Open => (c === OPEN_ARRAY ? { node: [], array: true, close: CLOSE_ARRAY } : { node: {}, array: false, close: CLOSE_OBJECT })

/**
 * Adds the values of `text` from `a` to `b` (members or items, split by commas) to `open`'s
 * container. The part ends before a comma or the container's end, so it holds a value.
 */
function addPart(open: Open, text: string, a: number, b: number): void {
  if (blank(text, a, b)) throw new SyntaxError('Unexpected token in JSON')
  if (open.array) {
    const items = JSON.parse(`[${text.slice(a, b)}]`) as unknown[]
    const node = open.node as unknown[]
    for (let k = 0; k < items.length; k++) node.push(items[k])
    return
  }
  const members = JSON.parse(`{${text.slice(a, b)}}`) as Record<string, unknown>
  for (const key of Object.keys(members)) setMember(open.node, key, members[key])
}

const unexpected = () => new SyntaxError('Unexpected token in JSON')

/**
 * The value of a JSON text, given whole or in parts joined in order (as a long answer comes), equal
 * to JSON.parse's of the whole text (the same members in the same order, "__proto__" an own member,
 * a member given twice keeping its place and its last value; the same refusals, as a SyntaxError),
 * read a part at a time: the values inside a long array or object are read by JSON.parse a batch
 * at a time, and a value whose own text is long is opened and read the same way. Of the parts only
 * what the batch being read needs is held joined, never the whole text. `turn` is awaited between
 * batches with the share of the text read.
 */
export async function parseJsonInTurns(input: string | readonly string[], turn: Turn, sizes: JsonTextSizes = JSON_TEXT_SIZES): Promise<unknown> {
  const parts = typeof input === 'string' ? [input] : input
  let total = 0
  for (const part of parts) total += part.length
  if (total <= sizes.wholeChars) return JSON.parse(parts.length === 1 ? parts[0] : parts.join(''))
  // The text read so far from `before` on (what lies before it is read and let go), its next part.
  let text = ''
  let before = 0
  let next = 0
  // The place read up to; where the batch being read began; where the value being scanned began.
  let i = 0
  let batch = 0
  let value = 0
  /** Appends the next part, letting go of what lies before the batch; false when none is left. */
  const more = (): boolean => {
    if (next >= parts.length) return false
    const keep = Math.min(batch, value, i)
    text = text.slice(keep) + parts[next++]
    before += keep
    i -= keep
    batch -= keep
    value -= keep
    return true
  }
  /** The code at `i` once white space is passed, reading parts as needed; NaN past the end. */
  const space = (): number => {
    for (;;) {
      i = skipSpace(text, i)
      if (i < text.length) return text.charCodeAt(i)
      if (!more()) return NaN
    }
  }
  /** Moves `i` past the text value that opens at `i`. */
  const passString = (): void => {
    let from = i + 1
    for (;;) {
      const after = afterString(text, i, from)
      if (after >= 0) {
        i = after
        return
      }
      const read = text.length - i
      if (!more()) throw new SyntaxError('Unterminated string in JSON')
      from = i + read
    }
  }
  const share = () => (before + i) / total

  const first = space()
  if (first !== OPEN_ARRAY && first !== OPEN_OBJECT) return JSON.parse(parts.join(''))
  const root = opened(first)
  const stack: Open[] = [root]
  i++
  while (stack.length > 0) {
    const open = stack[stack.length - 1]
    // The values of the open container from `i`: a batch runs from `batch`; the value being
    // scanned began at `value`; `depth` counts the containers open inside the container.
    batch = i
    value = i
    let depth = 0
    let end = false
    let big = false
    // A comma of the container, with nothing but white space after it yet.
    let comma = false
    while (!end && !big) {
      if (i >= text.length) {
        if (!more()) throw new SyntaxError('Unexpected end of JSON input')
        continue
      }
      const c = text.charCodeAt(i)
      if (!isSpace(c) && c !== CLOSE_ARRAY && c !== CLOSE_OBJECT) comma = c === COMMA && depth === 0
      if (c === QUOTE) {
        passString()
      } else {
        if (c === OPEN_ARRAY || c === OPEN_OBJECT) depth++
        else if (c === CLOSE_ARRAY || c === CLOSE_OBJECT) {
          if (depth === 0) {
            if (c !== open.close) throw unexpected()
            end = true
            break
          }
          depth--
        } else if (c === COMMA && depth === 0) {
          if (i - batch >= sizes.batchChars) {
            addPart(open, text, batch, i)
            batch = i + 1
            await turn(share())
          }
          value = i + 1
        }
        i++
      }
      if (depth > 0 && i - value > sizes.bigChars) big = true
    }
    if (end) {
      // A comma before the end with nothing after it is refused, as JSON.parse refuses it.
      if (blank(text, batch, i)) {
        if (comma) throw unexpected()
      } else addPart(open, text, batch, i)
      stack.pop()
      i++
      batch = value = i
      const c = space()
      if (stack.length === 0) {
        if (!Number.isNaN(c)) throw new SyntaxError('Unexpected non-whitespace character after JSON')
        break
      }
      if (c === COMMA) {
        i++
        const after = space()
        if (after === CLOSE_ARRAY || after === CLOSE_OBJECT) throw unexpected()
      } else if (c !== stack[stack.length - 1].close) throw unexpected()
      continue
    }
    // A long value: the values before it are read, then it is opened.
    if (value > batch) addPart(open, text, batch, value - 1)
    i = value
    batch = value = i
    let c = space()
    let key = ''
    if (!open.array) {
      if (c !== QUOTE) throw unexpected()
      batch = value = i
      passString()
      key = JSON.parse(text.slice(batch, i)) as string
      batch = value = i
      if (space() !== COLON) throw unexpected()
      i++
      batch = value = i
      c = space()
    }
    if (c !== OPEN_ARRAY && c !== OPEN_OBJECT) throw unexpected()
    const inner = opened(c)
    if (open.array) (open.node as unknown[]).push(inner.node)
    else setMember(open.node, key, inner.node)
    stack.push(inner)
    i++
    await turn(share())
  }
  return root.node
}

const isPlainContainer = (v: object): boolean => {
  if (Array.isArray(v)) return true
  const proto = Object.getPrototypeOf(v)
  return proto === Object.prototype || proto === null
}

/**
 * The values `v` holds, itself included, up to `budget`; -1 past it. Only plain arrays and
 * objects without `toJSON` are walked: anything else counts one, JSON.stringify writing it whole.
 */
function nodes(v: unknown, budget: number): number {
  if (typeof v !== 'object' || v === null || !isPlainContainer(v) || typeof (v as { toJSON?: unknown }).toJSON === 'function') return 1
  let n = 1
  if (Array.isArray(v)) {
    if (v.length >= budget) return -1
    for (let k = 0; k < v.length; k++) {
      const item: unknown = v[k]
      const m = typeof item === 'object' && item !== null ? nodes(item, budget - n) : 1
      if (m < 0) return -1
      n += m
      if (n >= budget) return -1
    }
    return n
  }
  for (const key in v) {
    if (!Object.hasOwn(v, key)) continue
    const item = (v as Record<string, unknown>)[key]
    const m = typeof item === 'object' && item !== null ? nodes(item, budget - n) : 1
    if (m < 0) return -1
    n += m
    if (n >= budget) return -1
  }
  return n
}

/** The text JSON.stringify gives `value` as the member `key` of an object: '{"key":...}', or '{}' when it gives none. */
const memberText = (key: string, value: unknown): string => JSON.stringify({ [key]: value })

/**
 * JSON.stringify's text of `value`, in parts whose joining is that text: a long array is written
 * a batch of items at a time, and a long array or object among them, or among an object's members,
 * is written the same way. `turn` is awaited between parts. For values as JSON reads them (plain
 * objects and arrays, texts, numbers, booleans, null) and anything JSON.stringify takes whole: an
 * object with `toJSON`, a Date, a class's instance is written by JSON.stringify itself. A value
 * that holds itself is refused, as JSON.stringify refuses it. Empty when JSON.stringify gives
 * nothing (undefined, a function).
 */
export async function jsonPiecesInTurns(value: unknown, turn: Turn, sizes: JsonTextSizes = JSON_TEXT_SIZES): Promise<string[]> {
  const out: string[] = []
  const inside = new Set<object>()
  // Walked by the caller's JSON.stringify from here on: `v` is a plain array or object of more
  // than `smallNodes` values.
  async function write(v: unknown[] | Record<string, unknown>): Promise<void> {
    if (inside.has(v)) throw new TypeError('Converting circular structure to JSON')
    inside.add(v)
    let first = true
    const comma = () => {
      if (first) first = false
      else out.push(',')
    }
    if (Array.isArray(v)) {
      out.push('[')
      let from = -1
      let counted = 0
      const flush = async (to: number) => {
        if (from < 0) return
        comma()
        const text = JSON.stringify(v.slice(from, to))
        out.push(text.slice(1, -1))
        from = -1
        counted = 0
        await turn(to / v.length)
      }
      for (let k = 0; k < v.length; k++) {
        const item: unknown = v[k]
        // An item with toJSON is given its own index, as JSON.stringify gives it.
        const own = typeof item === 'object' && item !== null && typeof (item as { toJSON?: unknown }).toJSON === 'function'
        const n = own ? -1 : typeof item === 'object' && item !== null ? nodes(item, sizes.smallNodes) : 1
        if (n >= 0) {
          if (from < 0) from = k
          counted += n
          if (counted >= sizes.batchNodes) await flush(k + 1)
          continue
        }
        await flush(k)
        comma()
        if (own) {
          const text = memberText(String(k), item)
          out.push(text === '{}' ? 'null' : text.slice(text.indexOf(':') + 1, -1))
        } else await write(item as unknown[] | Record<string, unknown>)
      }
      await flush(v.length)
      out.push(']')
    } else {
      out.push('{')
      let since = 0
      for (const key of Object.keys(v)) {
        const item = v[key]
        if (typeof item === 'object' && item !== null && nodes(item, sizes.smallNodes) < 0) {
          comma()
          out.push(`${JSON.stringify(key)}:`)
          await write(item as unknown[] | Record<string, unknown>)
          continue
        }
        const text = memberText(key, item)
        if (text !== '{}') {
          comma()
          out.push(text.slice(1, -1))
        }
        if (++since >= sizes.batchNodes) {
          since = 0
          await turn(0)
        }
      }
      out.push('}')
    }
    inside.delete(v)
  }
  if (nodes(value, sizes.smallNodes) >= 0) {
    const text = JSON.stringify(value) as string | undefined
    return text === undefined ? [] : [text]
  }
  await write(value as unknown[] | Record<string, unknown>)
  return out
}
