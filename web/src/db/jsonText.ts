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

/** The place after the text value that opens at `i` (its quotation mark). */
function afterString(text: string, i: number): number {
  for (;;) {
    const q = text.indexOf('"', i + 1)
    if (q < 0) throw new SyntaxError('Unterminated string in JSON')
    let backslashes = 0
    while (text.charCodeAt(q - 1 - backslashes) === BACKSLASH) backslashes++
    if (backslashes % 2 === 0) return q + 1
    i = q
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

/**
 * Adds the values of `text` from `a` to `b` (members or items, split by commas) to `open`'s
 * container. The part ends before a comma or the container's end, so it holds a value.
 */
function addPart(open: Open, text: string, a: number, b: number): void {
  if (blank(text, a, b)) throw new SyntaxError(`Unexpected token in JSON at position ${b}`)
  if (open.array) {
    const items = JSON.parse(`[${text.slice(a, b)}]`) as unknown[]
    const node = open.node as unknown[]
    for (let k = 0; k < items.length; k++) node.push(items[k])
    return
  }
  const members = JSON.parse(`{${text.slice(a, b)}}`) as Record<string, unknown>
  for (const key of Object.keys(members)) setMember(open.node, key, members[key])
}

/**
 * The value of a JSON text, equal to JSON.parse's (the same members in the same order, "__proto__"
 * an own member, a member given twice keeping its place and its last value; the same refusals, as
 * a SyntaxError), read a part at a time: the values inside a long array or object are read by
 * JSON.parse a batch at a time, and a value whose own text is long is opened and read the same
 * way. `turn` is awaited between parts with the share of the text read.
 */
export async function parseJsonInTurns(text: string, turn: Turn, sizes: JsonTextSizes = JSON_TEXT_SIZES): Promise<unknown> {
  let i = skipSpace(text, 0)
  const first = text.charCodeAt(i)
  if (text.length <= sizes.wholeChars || (first !== OPEN_ARRAY && first !== OPEN_OBJECT)) return JSON.parse(text)
  const root: Open = first === OPEN_ARRAY ? { node: [], array: true, close: CLOSE_ARRAY } : { node: {}, array: false, close: CLOSE_OBJECT }
  const stack: Open[] = [root]
  i++
  while (stack.length > 0) {
    const open = stack[stack.length - 1]
    // The values of the open container from `i`: a batch runs from `batch`; the value being
    // scanned began at `value`; `depth` counts the containers open inside the container.
    let batch = i
    let value = i
    let depth = 0
    let end = -1
    let big = -1
    while (end < 0 && big < 0) {
      if (i >= text.length) throw new SyntaxError('Unexpected end of JSON input')
      const c = text.charCodeAt(i)
      if (c === QUOTE) {
        i = afterString(text, i)
      } else {
        if (c === OPEN_ARRAY || c === OPEN_OBJECT) depth++
        else if (c === CLOSE_ARRAY || c === CLOSE_OBJECT) {
          if (depth === 0) {
            if (c !== open.close) throw new SyntaxError(`Unexpected token '${String.fromCharCode(c)}' in JSON at position ${i}`)
            end = i
          } else depth--
        } else if (c === COMMA && depth === 0) {
          if (i - batch >= sizes.batchChars) {
            addPart(open, text, batch, i)
            batch = i + 1
            await turn(i / text.length)
          }
          value = i + 1
        }
        i++
      }
      if (depth > 0 && i - value > sizes.bigChars) big = value
    }
    if (end >= 0) {
      // A comma before the end with nothing after it is refused, as JSON.parse refuses it.
      if (blank(text, batch, end)) {
        if (batch !== value || text.charCodeAt(batch - 1) === COMMA) throw new SyntaxError(`Unexpected token in JSON at position ${end}`)
      } else addPart(open, text, batch, end)
      stack.pop()
      i = skipSpace(text, end + 1)
      if (stack.length === 0) {
        if (i !== text.length) throw new SyntaxError(`Unexpected non-whitespace character after JSON at position ${i}`)
        break
      }
      const c = text.charCodeAt(i)
      if (c === COMMA) {
        i = skipSpace(text, i + 1)
        const next = text.charCodeAt(i)
        if (next === CLOSE_ARRAY || next === CLOSE_OBJECT) throw new SyntaxError(`Unexpected token in JSON at position ${i}`)
      } else if (c !== stack[stack.length - 1].close) throw new SyntaxError(`Unexpected token in JSON at position ${i}`)
      continue
    }
    // A long value: the values before it are read, then it is opened.
    if (big > batch) addPart(open, text, batch, big - 1)
    let at = skipSpace(text, big)
    let key = ''
    if (!open.array) {
      if (text.charCodeAt(at) !== QUOTE) throw new SyntaxError(`Unexpected token in JSON at position ${at}`)
      const after = afterString(text, at)
      key = JSON.parse(text.slice(at, after)) as string
      at = skipSpace(text, after)
      if (text.charCodeAt(at) !== COLON) throw new SyntaxError(`Unexpected token in JSON at position ${at}`)
      at = skipSpace(text, at + 1)
    }
    const c = text.charCodeAt(at)
    if (c !== OPEN_ARRAY && c !== OPEN_OBJECT) throw new SyntaxError(`Unexpected token in JSON at position ${at}`)
    const inner: Open = c === OPEN_ARRAY ? { node: [], array: true, close: CLOSE_ARRAY } : { node: {}, array: false, close: CLOSE_OBJECT }
    if (open.array) (open.node as unknown[]).push(inner.node)
    else setMember(open.node, key, inner.node)
    stack.push(inner)
    i = at + 1
    await turn(i / text.length)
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
