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

const K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
  0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
  0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
  0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
])

/**
 * SHA-256 fed a piece at a time (FIPS 180-4), for a text too long to be encoded and hashed at once
 * on the page's thread: the browser's digest takes its input whole, and copies it there.
 */
export class Sha256 {
  private readonly h = new Int32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19])
  private readonly w = new Int32Array(64)
  private readonly block = new Uint8Array(64)
  private filled = 0
  private length = 0

  update(bytes: Uint8Array): void {
    this.length += bytes.length
    let at = 0
    if (this.filled > 0) {
      const take = Math.min(64 - this.filled, bytes.length)
      this.block.set(bytes.subarray(0, take), this.filled)
      this.filled += take
      at = take
      if (this.filled < 64) return
      this.compress(this.block, 0)
      this.filled = 0
    }
    for (; at + 64 <= bytes.length; at += 64) this.compress(bytes, at)
    if (at < bytes.length) {
      this.block.set(bytes.subarray(at), 0)
      this.filled = bytes.length - at
    }
  }

  hex(): string {
    const bits = this.length * 8
    const tail = new Uint8Array(this.filled + 9 <= 64 ? 64 : 128)
    tail.set(this.block.subarray(0, this.filled))
    tail[this.filled] = 0x80
    const view = new DataView(tail.buffer)
    view.setUint32(tail.length - 8, Math.floor(bits / 0x100000000))
    view.setUint32(tail.length - 4, bits >>> 0)
    for (let at = 0; at < tail.length; at += 64) this.compress(tail, at)
    let out = ''
    for (const v of this.h) out += (v >>> 0).toString(16).padStart(8, '0')
    return out
  }

  private compress(b: Uint8Array, at: number): void {
    const w = this.w
    for (let i = 0; i < 16; i++, at += 4) w[i] = (b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]
    for (let i = 16; i < 64; i++) {
      const x = w[i - 15]
      const y = w[i - 2]
      const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3)
      const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10)
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0
    }
    const h = this.h
    let a = h[0], b2 = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7]
    for (let i = 0; i < 64; i++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7))
      const t1 = (k + S1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10))
      const t2 = (S0 + ((a & b2) ^ (a & c) ^ (b2 & c))) | 0
      k = g
      g = f
      f = e
      e = (d + t1) | 0
      d = c
      c = b2
      b2 = a
      a = (t1 + t2) | 0
    }
    h[0] = (h[0] + a) | 0
    h[1] = (h[1] + b2) | 0
    h[2] = (h[2] + c) | 0
    h[3] = (h[3] + d) | 0
    h[4] = (h[4] + e) | 0
    h[5] = (h[5] + f) | 0
    h[6] = (h[6] + g) | 0
    h[7] = (h[7] + k) | 0
  }
}

/**
 * Lower-case hex SHA-256 of the UTF-8 bytes of texts one after the other, each encoded and hashed
 * on its own, `turn` awaited between them: neither the whole text's bytes nor a copy of them is
 * ever held.
 */
export async function sha256HexOfPieces(pieces: readonly string[], turn: (share: number) => unknown): Promise<string> {
  const encoder = new TextEncoder()
  const sha = new Sha256()
  for (const [i, piece] of pieces.entries()) {
    sha.update(encoder.encode(piece))
    await turn(i / pieces.length)
  }
  return sha.hex()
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
