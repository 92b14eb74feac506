// JSON.parse of a file's text with a bound on what the parsed value may cost the page. The cost
// of JSON.parse depends on the shape more than on the length: millions of member names, empty
// objects or one-key objects of different keys cost the page's heap 6 to 20 times their text, so
// a file of a few tens of MiB could take gigabytes. Before parsing, one pass over the text
// estimates the heap of the value from its shape, on the high side of what the engines take
// (per object, array, member name, string and number); a text whose estimate passes the budget and
// whose shape multiplies its length (more than PER_CHAR estimated bytes a character) is refused as
// an unreadable file ("vault/malformed"), as a text above the size cap is. Texts of ordinary shape
// (records of names met again, texts, numbers: 2 to 8 estimated bytes a character, a list of
// single digits the most) are parsed as before up to the size cap, so a large file of real records
// is still read; a list of empty arrays comes to 33, of one-key objects of one name 16.5.
import { MAX_FILE_TEXT_BYTES, asBytes, isGzip, readMaybeGzip, streamPieces, type FileBytes } from './crypto'
import { VAULT_ERRORS, VaultError } from './errors'

/** The most heap a parsed file of any shape may be estimated to take, beyond its text. */
export const MAX_PARSE_BYTES = 192 * 1024 * 1024

/** Estimated bytes a character of text that no file of real records reaches. */
export const PER_CHAR = 10

// Estimated bytes of each part of the parsed value, on the high side of V8 and JavaScriptCore
// (the window's engine), each measured there (web/bench/parse-cost.bench.mjs, --engine jsc for
// the window's): an empty array or object takes 77 bytes with its slot in JavaScriptCore, and up
// to 99 in a value of a million of them, where the engine's heap has not grown into its stride
// yet; 40 and 64 in V8. A member name met for the first time, about 300 in JavaScriptCore (a
// structure of its own for the object), 120 in V8.
const OBJECT = 100 // an object and its slot in its container
const ARRAY = 100 // an array and its slot
const NAME_NEW = 320 // a member name not met before: its property entry and string, besides 2 bytes a character
const NAME_AGAIN = 16 // a member name met before: a slot of an object of a known shape
const STRING = 24 // a string value and its slot, besides 1 byte a character (2 when not Latin-1)
const NUMBER = 16 // a number and its slot
const LITERAL = 8 // true, false or null: a slot
// An object of many members becomes a hash table, each member costing far more room and time
// (JSON.parse of one object of a million names takes seconds): names past the first FEW_NAMES of
// one object count this much more.
const FEW_NAMES = 1024
const NAME_MANY = 512

// Member names are recognised again by a hash, in a table of at most TABLE_MOST slots: past three
// quarters full, every further name counts as new. A text has fewer names than a sixth of its
// length (`"a":0,` at least), so a short text gets a table of a third of its length, which it
// cannot fill, in place of the whole one: clearing 4 MiB would cost more than reading it.
const TABLE_MOST = 1 << 20
const TABLE_LEAST = 64

function isSpace(c: number): boolean {
  return c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d
}

/** The table size for a text of `length` characters: a third of it, a power of two, within bounds. */
function tableSizeFor(length: number): number {
  let size = TABLE_LEAST
  while (size < TABLE_MOST && size < length / 3) size *= 2
  return size
}

/**
 * The estimate of `parseCost`, taken over a text given in pieces: each piece is scanned once, a
 * string, member name or number that may go on into the next piece waiting for it. The cost at the
 * end is the one `parseCost` gives the whole text, when `tableLength` gives the same table (any
 * length of more than three million characters does).
 */
export class CostScan {
  private readonly tableSize: number
  private readonly tableFull: number
  private table: Int32Array | null = null
  private names = 0
  private cost = 0
  // The names of each open object so far, by depth (-1 for an array).
  private readonly open: number[] = []

  constructor(
    tableLength: number,
    private readonly limit: number,
  ) {
    this.tableSize = tableSizeFor(tableLength)
    this.tableFull = (this.tableSize * 3) / 4
  }

  /** Whether a text of `length` characters gets the table this scan has. */
  sameTable(length: number): boolean {
    return tableSizeFor(length) === this.tableSize
  }

  // The text not scanned yet (a token that may go on), and how much of the next text a literal
  // already took.
  private pending = ''
  private skip = 0

  /** The next piece of the text; the cost so far (`Infinity` once past the limit). */
  feed(piece: string): number {
    return this.run(this.pending + piece, false)
  }

  /** Characters kept for the next piece: a token that may go on into it. */
  waiting(): number {
    return this.pending.length
  }

  /** The cost of the whole text, once every piece has been fed. */
  finish(): number {
    return this.run(this.pending, true)
  }

  private run(text: string, whole: boolean): number {
    if (this.cost === Infinity) return Infinity
    const n = text.length
    const open = this.open
    const limit = this.limit
    const size = this.tableSize
    const full = this.tableFull
    let cost = this.cost
    let names = this.names
    let i = this.skip
    while (i < n) {
      const c = text.charCodeAt(i)
      if (c === 0x22) {
        // A string: to its closing quote.
        const start = i + 1
        let j = start
        let wide = false
        while (j < n) {
          const d = text.charCodeAt(j)
          if (d === 0x22) break
          if (d === 0x5c) j++
          else if (d > 0xff) wide = true
          j++
        }
        let k = j + 1
        while (k < n && isSpace(text.charCodeAt(k))) k++
        // Not yet known whether it ends here, or whether a name's colon follows.
        if (!whole && k >= n) break
        const length = j - start
        i = j + 1
        if (text.charCodeAt(k) === 0x3a) {
          // A member name.
          let h = 0x811c9dc5
          for (let m = start; m < j; m++) h = Math.imul(h ^ text.charCodeAt(m), 0x01000193)
          h = (h | 1) >>> 0
          let met = false
          if (names < full) {
            const table = (this.table ??= new Int32Array(size))
            let slot = h & (size - 1)
            for (;;) {
              const v = table[slot] >>> 0
              if (v === 0) {
                table[slot] = h | 0
                names++
                break
              }
              if (v === h) {
                met = true
                break
              }
              slot = (slot + 1) & (size - 1)
            }
          }
          cost += met ? NAME_AGAIN : NAME_NEW + 2 * length
          const depth = open.length - 1
          if (depth >= 0 && ++open[depth] > FEW_NAMES) cost += NAME_MANY
        } else {
          cost += STRING + (wide ? 2 : 1) * length
        }
      } else if (c === 0x7b) {
        cost += OBJECT
        open.push(0)
        i++
      } else if (c === 0x5b) {
        cost += ARRAY
        open.push(-1)
        i++
      } else if (c === 0x7d || c === 0x5d) {
        open.pop()
        i++
      } else if (c === 0x2d || (c >= 0x30 && c <= 0x39)) {
        let j = i + 1
        while (j < n) {
          const d = text.charCodeAt(j)
          if (!((d >= 0x30 && d <= 0x39) || d === 0x2e || d === 0x65 || d === 0x45 || d === 0x2b || d === 0x2d)) break
          j++
        }
        // A number at the end may go on in the next text.
        if (!whole && j >= n) break
        cost += NUMBER
        i = j
      } else if (c === 0x74 || c === 0x66 || c === 0x6e) {
        cost += LITERAL
        i += c === 0x66 ? 5 : 4
      } else {
        i++
      }
      if (cost > limit) {
        this.cost = Infinity
        this.pending = ''
        return Infinity
      }
    }
    this.cost = cost
    this.names = names
    this.pending = i < n ? text.slice(i) : ''
    this.skip = i > n ? i - n : 0
    return cost
  }
}

/**
 * The estimated heap of `JSON.parse(text)` beyond the text, in bytes; `Infinity` as soon as it
 * passes `limit`. Any text is scanned; one that is not JSON gets some estimate, and JSON.parse
 * refuses it afterwards.
 */
export function parseCost(text: string, limit = MAX_PARSE_BYTES): number {
  const scan = new CostScan(text.length, limit)
  scan.feed(text)
  return scan.finish()
}

/**
 * JSON.parse of a file's text, refused with "vault/malformed" when its value would cost more than
 * `limit` and more than PER_CHAR bytes a character of the text.
 */
export function parseBounded(text: string, limit = MAX_PARSE_BYTES): unknown {
  const bound = Math.max(limit, PER_CHAR * text.length)
  if (parseCost(text, bound) > bound) throw new VaultError(VAULT_ERRORS.MALFORMED)
  return JSON.parse(text)
}

/**
 * `parseBounded` of a file's text, the file gunzipped first when it is gzip (at most `maxText`
 * bytes of text, else "vault/malformed", as `readMaybeGzip`). A gzip file's text is estimated while
 * it inflates, against the bound its whole text could have (from the length its trailer gives, which
 * the inflater checks at the end): a shape that multiplies its text is refused without inflating the
 * rest. What is read and what is refused are what `parseBounded` decides on the whole text.
 * `inflated` is told the bytes inflated so far.
 */
export async function parseFileText(
  input: FileBytes,
  maxText = MAX_FILE_TEXT_BYTES,
  limit = MAX_PARSE_BYTES,
  inflated?: (bytes: number) => void,
): Promise<unknown> {
  const bytes = asBytes(input)
  if (!isGzip(bytes) || bytes.length < 18) return parseBounded(await readMaybeGzip(bytes, maxText), limit)
  // The trailer's length is the whole text's only for a file of one gzip member (as every writer
  // of these files makes it): below what has already been inflated it is not, and decides nothing.
  const trailer = new DataView(bytes.buffer, bytes.byteOffset + bytes.length - 4, 4).getUint32(0, true)
  const early = Math.max(limit, PER_CHAR * trailer)
  const scan = new CostScan(trailer, Infinity)
  const decoder = new TextDecoder()
  // The inflated bytes go into one buffer of the trailer's length (grown if the trailer was
  // wrong) and are decoded once at the end; each piece is scanned as it comes (while a token
  // waits, once as much text again has come, so a long token is not scanned over and over).
  let whole = new Uint8Array(Math.min(trailer, maxText))
  let fresh: string[] = []
  let freshLength = 0
  let size = 0
  for await (const value of streamPieces(bytes, new DecompressionStream('gzip'))) {
    if (size + value.length > maxText) throw new VaultError(VAULT_ERRORS.MALFORMED)
    if (size + value.length > whole.length) {
      const grown = new Uint8Array(Math.min(maxText, Math.max(2 * whole.length, size + value.length)))
      grown.set(whole.subarray(0, size))
      whole = grown
    }
    whole.set(value, size)
    size += value.length
    inflated?.(size)
    const piece = decoder.decode(value, { stream: true })
    fresh.push(piece)
    freshLength += piece.length
    if (freshLength >= scan.waiting()) {
      if (scan.feed(fresh.join('')) > early && trailer >= size) throw new VaultError(VAULT_ERRORS.MALFORMED)
      fresh = []
      freshLength = 0
    }
  }
  fresh.push(decoder.decode())
  const text = new TextDecoder().decode(whole.subarray(0, size))
  const bound = Math.max(limit, PER_CHAR * text.length)
  let cost: number
  if (scan.sameTable(text.length)) {
    scan.feed(fresh.join(''))
    cost = scan.finish()
  } else {
    // A text of other characters than its bytes, near the size where the table changes.
    cost = parseCost(text, bound)
  }
  if (cost > bound) throw new VaultError(VAULT_ERRORS.MALFORMED)
  return JSON.parse(text)
}

/**
 * The most the core takes for the arguments of one call (`commands::LIMITE_ARGOMENTI`): it counts
 * their tree while it reads their text and refuses one past this, "app/memoria".
 */
export const CORE_ARGS_BYTES = 1536 * 1024 * 1024

// The core's count of a tree (util/json_limitato.hpp): an array's block of 16-byte slots, doubling
// as it grows, with its header; an array, an object, a member, a string value; a text's own block
// past 15 bytes.
const CORE_SLOT = 16
const CORE_BLOCK = 16
const CORE_ARRAY = 32
const CORE_OBJECT = 64
const CORE_MEMBER = 96
const CORE_STRING = 48

/** Bytes of `s` in UTF-8. */
function utf8Length(s: string): number {
  let n = s.length
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i)
    if (c >= 0x80) n += c >= 0x800 && (c < 0xd800 || c > 0xdfff) ? 2 : 1
  }
  return n
}

function coreText(s: string): number {
  if (s.length <= 5) return 0
  const n = utf8Length(s)
  return n > 15 ? n + 24 : 0
}

/**
 * What the core counts for the tree of `value` as JSON.stringify writes it (a call's argument),
 * `Infinity` as soon as it passes `limit`; `extra` more for each item of a top-level array (what
 * each is wrapped in on the way, as a batch's put operation).
 */
export function coreCost(value: unknown, limit = CORE_ARGS_BYTES, extra = 0): number {
  let cost = 0
  const todo: unknown[] = [value]
  if (Array.isArray(value)) cost += extra * value.length
  while (todo.length > 0) {
    const v = todo.pop()
    if (typeof v === 'string') {
      cost += CORE_STRING + coreText(v)
    } else if (Array.isArray(v)) {
      cost += CORE_ARRAY
      if (v.length > 0) cost += CORE_SLOT * 2 ** Math.ceil(Math.log2(v.length)) + CORE_BLOCK
      for (const item of v) todo.push(item)
    } else if (v !== null && typeof v === 'object') {
      cost += CORE_OBJECT
      for (const [name, item] of Object.entries(v)) {
        if (item === undefined || typeof item === 'function') continue
        cost += CORE_MEMBER + coreText(name)
        todo.push(item)
      }
    }
    if (cost > limit) return Infinity
  }
  return cost
}

/** A batch's put operation around each document: {"op": "put", "doc": ...}. */
export const CORE_PUT_OP = CORE_OBJECT + 2 * CORE_MEMBER + CORE_STRING
