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
// is still read; the least costly shape refused, a list of empty arrays, comes to 13.
import { VAULT_ERRORS, VaultError } from './errors'

/** The most heap a parsed file of any shape may be estimated to take, beyond its text. */
export const MAX_PARSE_BYTES = 192 * 1024 * 1024

/** Estimated bytes a character of text that no file of real records reaches. */
export const PER_CHAR = 10

// Estimated bytes of each part of the parsed value, on the high side of V8 and JavaScriptCore.
const OBJECT = 72 // an object and its slot in its container
const ARRAY = 40 // an array and its slot
const NAME_NEW = 128 // a member name not met before: its property entry and string, besides 2 bytes a character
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

/**
 * The estimated heap of `JSON.parse(text)` beyond the text, in bytes; `Infinity` as soon as it
 * passes `limit`. Any text is scanned; one that is not JSON gets some estimate, and JSON.parse
 * refuses it afterwards.
 */
export function parseCost(text: string, limit = MAX_PARSE_BYTES): number {
  const n = text.length
  let tableSize = TABLE_LEAST
  while (tableSize < TABLE_MOST && tableSize < n / 3) tableSize *= 2
  const tableFull = (tableSize * 3) / 4
  let table: Int32Array | null = null
  let names = 0
  let cost = 0
  let i = 0
  // The names of each open object so far, by depth (-1 for an array).
  const open: number[] = []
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
      const length = j - start
      i = j + 1
      let k = i
      while (k < n && isSpace(text.charCodeAt(k))) k++
      if (text.charCodeAt(k) === 0x3a) {
        // A member name.
        let h = 0x811c9dc5
        for (let m = start; m < j; m++) h = Math.imul(h ^ text.charCodeAt(m), 0x01000193)
        h = (h | 1) >>> 0
        let met = false
        if (names < tableFull) {
          table ??= new Int32Array(tableSize)
          let slot = h & (tableSize - 1)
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
            slot = (slot + 1) & (tableSize - 1)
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
      cost += NUMBER
      i++
      while (i < n) {
        const d = text.charCodeAt(i)
        if (!((d >= 0x30 && d <= 0x39) || d === 0x2e || d === 0x65 || d === 0x45 || d === 0x2b || d === 0x2d)) break
        i++
      }
    } else if (c === 0x74 || c === 0x66 || c === 0x6e) {
      cost += LITERAL
      i += c === 0x66 ? 5 : 4
    } else {
      i++
    }
    if (cost > limit) return Infinity
  }
  return cost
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
