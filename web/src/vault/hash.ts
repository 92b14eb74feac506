// Hashing and encoding helpers shared by the vault files, the whole-database backup and the entry
// merge: a canonical JSON text (stable whatever the key order), SHA-256 in lower-case hex and
// standard base64.

/**
 * JSON text with every object's own keys sorted by UTF-16 code units. Unlike `JSON.stringify`, a
 * property whose value is undefined is kept, as null, and so is an undefined array item. A member
 * named "__proto__" (as `JSON.parse` makes it: an own member) is a member like any other.
 */
export function canonicalJson(value: unknown): string {
  return withSortedNames(value) ?? slowCanonicalJson(value)
}

/**
 * The text of a value as JSON reads it (plain objects, arrays, texts, numbers, booleans, null)
 * through the engine's own writer, given every member name of the value sorted: `JSON.stringify`
 * writes each object's members in the order of that list, which is the sorted order. The payload of
 * a long run is several times quicker so than member by member. Anything else answers null, and so
 * does a value with a member named "__proto__": the writer reads each listed name through the
 * object, inherited ones too, and every object without its own "__proto__" would be written with
 * the one it inherits (`Object.prototype`).
 */
function withSortedNames(value: unknown): string | null {
  const names = new Set<string>()
  const todo: unknown[] = [value]
  while (todo.length > 0) {
    const v = todo.pop()
    if (typeof v !== 'object') {
      if (typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean') continue
      return null
    }
    if (v === null) continue
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i++) todo.push(v[i])
      continue
    }
    const proto = Object.getPrototypeOf(v)
    if (proto !== Object.prototype && proto !== null) return null
    for (const k of Object.keys(v)) {
      if (k === '__proto__') return null
      names.add(k)
      todo.push((v as Record<string, unknown>)[k])
    }
  }
  return JSON.stringify(value, [...names].sort()) as string
}

function slowCanonicalJson(value: unknown): string {
  if (value === null || value === undefined) return 'null'
  if (typeof value !== 'object') {
    const text = JSON.stringify(value) as string | undefined
    return text === undefined ? 'null' : text
  }
  if (Array.isArray(value)) return `[${value.map(slowCanonicalJson).join(',')}]`
  // Own members only: `Object.entries` reads an own "__proto__" as the member it is.
  const members = Object.entries(value).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
  return `{${members.map(([k, v]) => `${JSON.stringify(k)}:${slowCanonicalJson(v)}`).join(',')}}`
}

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'))

function hex(buffer: ArrayBuffer): string {
  const bytes = new Uint8Array(buffer)
  let out = ''
  for (let i = 0; i < bytes.length; i++) out += HEX[bytes[i]]
  return out
}

/** Items of a long array written at once by `canonicalPiecesInTurns`. */
const PIECE_ITEMS = 8192

/**
 * The text of `canonicalJson(value)` for a plain object, in pieces whose join is that text, made in
 * many short tasks: `turn` is awaited between them with the share done. The object's long arrays
 * are written a slice at a time. Anything `withSortedNames` leaves to the slow path answers the
 * whole text as one piece.
 */
export async function canonicalPiecesInTurns(value: Record<string, unknown>, turn: (share: number) => unknown): Promise<string[]> {
  const names = new Set<string>()
  const todo: unknown[] = [value]
  let seen = 0
  while (todo.length > 0) {
    if (++seen % 65536 === 0) await turn(0)
    const v = todo.pop()
    if (typeof v !== 'object') {
      if (typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean') continue
      return [canonicalJson(value)]
    }
    if (v === null) continue
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i++) todo.push(v[i])
      continue
    }
    const proto = Object.getPrototypeOf(v)
    if (proto !== Object.prototype && proto !== null) return [canonicalJson(value)]
    for (const k of Object.keys(v)) {
      if (k === '__proto__') return [canonicalJson(value)]
      names.add(k)
      todo.push((v as Record<string, unknown>)[k])
    }
  }
  const sorted = [...names].sort()
  // As JSON.stringify(value, sorted) writes the object: its members in the list's order, those
  // without a JSON text left out.
  const pieces: string[] = []
  const total = Math.max(1, seen)
  let done = 0
  let first = true
  pieces.push('{')
  for (const name of sorted) {
    const member = value[name]
    if (Array.isArray(member) && member.length > PIECE_ITEMS) {
      pieces.push(`${first ? '' : ','}${JSON.stringify(name)}:[`)
      for (let at = 0; at < member.length; at += PIECE_ITEMS) {
        const slice = JSON.stringify(member.slice(at, at + PIECE_ITEMS), sorted)
        pieces.push(at === 0 ? slice.slice(1, -1) : `,${slice.slice(1, -1)}`)
        done += PIECE_ITEMS
        await turn(Math.min(1, done / total))
      }
      pieces.push(']')
      first = false
      continue
    }
    const text = JSON.stringify(member, sorted) as string | undefined
    if (text === undefined) continue
    pieces.push(`${first ? '' : ','}${JSON.stringify(name)}:${text}`)
    first = false
  }
  pieces.push('}')
  return pieces
}

/** Lower-case hex SHA-256 of the UTF-8 bytes of texts one after the other, each encoded on its own. */
export async function sha256HexOfPieces(pieces: readonly string[], turn: (share: number) => unknown): Promise<string> {
  const encoder = new TextEncoder()
  const parts: Uint8Array[] = []
  let size = 0
  for (const [i, piece] of pieces.entries()) {
    const bytes = encoder.encode(piece)
    parts.push(bytes)
    size += bytes.length
    await turn(i / pieces.length)
  }
  const all = new Uint8Array(size)
  let at = 0
  for (const p of parts) {
    all.set(p, at)
    at += p.length
  }
  return sha256HexBytes(all)
}

/** UTF-8 bytes of a text. */
export function utf8(text: string): Uint8Array {
  return new TextEncoder().encode(text)
}

/** Lower-case hex SHA-256 of raw bytes. */
export async function sha256HexBytes(bytes: Uint8Array): Promise<string> {
  return hex(await globalThis.crypto.subtle.digest('SHA-256', bytes as BufferSource))
}

/** Lower-case hex SHA-256 of the UTF-8 bytes of a text. */
export function sha256Hex(text: string): Promise<string> {
  return sha256HexBytes(utf8(text))
}

const CHUNK = 0x8000

/** Standard base64 (RFC 4648, section 4) of bytes. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = ''
  for (let i = 0; i < bytes.length; i += CHUNK) {
    binary += String.fromCharCode(...bytes.subarray(i, i + CHUNK))
  }
  return btoa(binary)
}

/** Base64 text decoded at a time: a multiple of 4 characters, so that slices keep their groups. */
const BASE64_SLICE = 4 * 1024 * 1024

/** The binary text `atob` gives, as its error: a plain Error without a `code`. */
function atobOrFail(text: string): string {
  try {
    return atob(text)
  } catch {
    throw new Error('base64 non valido')
  }
}

/**
 * The bytes of a standard base64 text. A text that is not valid base64 throws a plain Error (one
 * without a `code`, unlike the DOMException that `atob` raises). A long one is decoded in slices,
 * so that the whole binary text is never held beside the bytes.
 */
export function base64ToBytes(text: string): Uint8Array {
  if (typeof text !== 'string') throw new Error('base64 non valido')
  // White space (which atob skips) or padding before the end would not survive the slicing.
  const padAt = text.indexOf('=')
  const sliced = text.length > BASE64_SLICE && text.length % 4 === 0 && (padAt < 0 || padAt >= text.length - 2) && !/[^A-Za-z0-9+/=]/.test(text)
  if (!sliced) {
    const binary = atobOrFail(text)
    const bytes = new Uint8Array(binary.length)
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
    return bytes
  }
  const padding = padAt < 0 ? 0 : text.length - padAt
  const bytes = new Uint8Array((text.length / 4) * 3 - padding)
  let at = 0
  for (let from = 0; from < text.length; from += BASE64_SLICE) {
    const binary = atobOrFail(text.slice(from, from + BASE64_SLICE))
    for (let i = 0; i < binary.length; i++) bytes[at++] = binary.charCodeAt(i)
  }
  return bytes
}
