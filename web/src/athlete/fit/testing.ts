// Test-side writer of small FIT files: a 14-byte header, definition and data messages in either
// byte order, raw bytes where a test wants a broken file, and 2 (unchecked) CRC bytes at the end.
// Used by the unit tests, the fuzz property, the bench and the browser test.

export const T = Object.freeze({
  enum: 0,
  sint8: 1,
  uint8: 2,
  uint8z: 10,
  byte: 13,
  sint16: 131,
  uint16: 132,
  sint32: 133,
  uint32: 134,
  float32: 136,
  float64: 137,
  uint16z: 139,
  uint32z: 140,
  string: 7,
})

const SIZE: Record<number, number> = { 0: 1, 1: 1, 2: 1, 10: 1, 13: 1, 131: 2, 132: 2, 139: 2, 133: 4, 134: 4, 140: 4, 136: 4, 137: 8, 7: 1 }
const INVALID: Record<number, number> = { 0: 0xff, 1: 0x7f, 2: 0xff, 10: 0, 13: 0xff, 131: 0x7fff, 132: 0xffff, 139: 0, 133: 0x7fffffff, 134: 0xffffffff, 140: 0, 7: 0 }

/** One field of a definition: number, base type, and the size in bytes (the base type's by default). */
export type FieldSpec = [num: number, baseType: number, size?: number]

interface Def {
  little: boolean
  fields: Required<{ num: number; baseType: number; size: number }>[]
  devSize: number
}

export class FitBuilder {
  private parts: number[] = []
  private defs = new Map<number, Def>()

  constructor(private readonly little = true) {}

  /** A definition message; `dev` lists the sizes of developer fields. */
  define(local: number, global: number, fields: FieldSpec[], dev: number[] = []): this {
    const header = 0x40 | (dev.length > 0 ? 0x20 : 0) | (local & 0x0f)
    this.parts.push(header, 0, this.little ? 0 : 1)
    this.put(2, global, this.little)
    this.parts.push(fields.length)
    const defFields = fields.map(([num, baseType, size]) => ({ num, baseType, size: size ?? SIZE[baseType] ?? 1 }))
    for (const f of defFields) this.parts.push(f.num, f.size, f.baseType)
    if (dev.length > 0) {
      this.parts.push(dev.length)
      dev.forEach((size, i) => this.parts.push(i, size, 0))
    }
    this.defs.set(local & 0x0f, { little: this.little, fields: defFields, devSize: dev.reduce((a, b) => a + b, 0) })
    return this
  }

  /** A data message: one value per field in definition order; null writes the invalid value. */
  data(local: number, values: (number | null)[]): this {
    const def = this.defs.get(local & 0x0f)
    if (!def) throw new Error(`no definition for local type ${local}`)
    this.parts.push(local & 0x0f)
    def.fields.forEach((f, i) => {
      const v = values[i] ?? null
      const one = SIZE[f.baseType] ?? 1
      // The first element carries the value; further array elements hold the invalid value.
      for (let at = 0; at < f.size; at += one) {
        const room = Math.min(one, f.size - at)
        if (room < one) this.parts.push(...new Array(room).fill(0xee))
        else this.value(f.baseType, at === 0 ? v : null, def.little)
      }
    })
    for (let i = 0; i < def.devSize; i++) this.parts.push(0xd0 + (i % 16))
    return this
  }

  raw(...bytes: number[]): this {
    this.parts.push(...bytes)
    return this
  }

  /** The file: header (size 14, data size = the messages' length unless given), messages, CRC. */
  build(options: { dataSize?: number; signature?: string } = {}): Uint8Array {
    const body = this.parts
    const out = new Uint8Array(14 + body.length + 2)
    const view = new DataView(out.buffer)
    out[0] = 14
    out[1] = 0x20
    view.setUint16(2, 2195, true)
    view.setUint32(4, options.dataSize ?? body.length, true)
    const sig = options.signature ?? '.FIT'
    for (let i = 0; i < 4; i++) out[8 + i] = sig.charCodeAt(i)
    out.set(body, 14)
    out[out.length - 2] = 0x12
    out[out.length - 1] = 0x34
    return out
  }

  private value(baseType: number, v: number | null, little: boolean) {
    const size = SIZE[baseType] ?? 1
    const b = new Uint8Array(size)
    const view = new DataView(b.buffer)
    if (v === null && (baseType === T.float32 || baseType === T.float64)) b.fill(0xff)
    else {
      const x = v ?? INVALID[baseType] ?? 0
      switch (baseType) {
        case T.sint8:
          view.setInt8(0, x)
          break
        case T.sint16:
          view.setInt16(0, x, little)
          break
        case T.uint16:
        case T.uint16z:
          view.setUint16(0, x, little)
          break
        case T.sint32:
          view.setInt32(0, x, little)
          break
        case T.uint32:
        case T.uint32z:
          view.setUint32(0, x, little)
          break
        case T.float32:
          view.setFloat32(0, x, little)
          break
        case T.float64:
          view.setFloat64(0, x, little)
          break
        default:
          view.setUint8(0, x)
      }
    }
    this.parts.push(...b)
  }

  private put(size: 2 | 4, v: number, little: boolean) {
    const b = new Uint8Array(size)
    const view = new DataView(b.buffer)
    if (size === 2) view.setUint16(0, v, little)
    else view.setUint32(0, v, little)
    this.parts.push(...b)
  }
}

/** Degrees as FIT semicircles. */
export const semicircles = (deg: number) => Math.round((deg / 180) * 2 ** 31)

export const RUN_START = 1117695600
export const RECORD_FIELDS: FieldSpec[] = [
  [253, T.uint32],
  [0, T.sint32],
  [1, T.sint32],
  [3, T.uint8],
  [4, T.uint8],
  [5, T.uint32],
  [6, T.uint16],
  [73, T.uint32],
  [2, T.uint16],
  [78, T.uint32],
]

/**
 * The reference run: file_id (manufacturer 1, product 3121, serial 123456789, then a second file_id
 * 255/7 that must not count), a session (running, 30 min, 5 km), one lap and 4 records with
 * positions (one with an invalid heart rate, both speeds and both altitudes), developer fields on
 * the records, and an unknown message in between.
 */
export function runFile(little = true): Uint8Array {
  const b = new FitBuilder(little)
  b.define(0, 0, [[0, T.enum], [1, T.uint16], [2, T.uint16], [3, T.uint32z]])
  b.data(0, [4, 1, 3121, 123456789])
  b.data(0, [4, 255, 7, 42])
  b.define(1, 20, RECORD_FIELDS, [3, 1])
  const lat0 = 46.07
  const lng0 = 11.12
  const rows: (number | null)[][] = [
    [RUN_START, semicircles(lat0), semicircles(lng0), 140, 84, 0, 2700, null, 2600, null],
    [RUN_START + 10, semicircles(lat0 + 0.0002), semicircles(lng0 + 0.0001), 255, 85, 3000, 2800, 3000, 2600, 2750],
    [RUN_START + 20, semicircles(lat0 + 0.0004), semicircles(lng0 + 0.0002), 150, 86, 6000, 2900, null, 2610, null],
  ]
  b.data(1, rows[0])
  b.define(2, 21, [[0, T.enum], [1, T.enum]])
  b.data(2, [0, 4])
  b.data(1, rows[1])
  b.data(1, rows[2])
  b.define(3, 19, [[254, T.uint16], [2, T.uint32], [7, T.uint32], [9, T.uint32]])
  b.data(3, [0, RUN_START, 1800000, 500000])
  b.define(4, 18, [[2, T.uint32], [5, T.enum], [7, T.uint32], [9, T.uint32], [11, T.uint16], [16, T.uint8], [17, T.uint8], [253, T.uint32]])
  b.data(4, [RUN_START, 1, 1800000, 500000, 420, 152, 171, RUN_START + 1800])
  return b.build()
}

/** Records only (no file_id, no session), without positions. */
export function recordsOnlyFile(): Uint8Array {
  const b = new FitBuilder()
  b.define(0, 20, [[253, T.uint32], [3, T.uint8], [6, T.uint16]])
  b.data(0, [RUN_START + 5, 120, 2500])
  b.data(0, [RUN_START + 6, 124, 2600])
  return b.build()
}

/**
 * A long outdoor run at 1 Hz: `seconds` records with timestamp, position, heart rate, distance,
 * enhanced speed and enhanced altitude, and its session. Used by the bench.
 */
export function longRunFile(seconds: number): Uint8Array {
  const b = new FitBuilder()
  b.define(0, 0, [[1, T.uint16], [2, T.uint16], [3, T.uint32z]])
  b.data(0, [1, 3121, 99])
  b.define(1, 20, [[253, T.uint32], [0, T.sint32], [1, T.sint32], [3, T.uint8], [5, T.uint32], [73, T.uint32], [78, T.uint32]])
  for (let i = 0; i < seconds; i++) {
    const lat = 46 + 0.2 * Math.sin(i / 2000)
    const lng = 11 + 0.00003 * i
    b.data(1, [RUN_START + i, semicircles(lat), semicircles(lng), 120 + (i % 50), i * 300, 3000 + (i % 400), 2600 + (i % 100)])
  }
  b.define(2, 18, [[2, T.uint32], [5, T.enum], [7, T.uint32], [9, T.uint32]])
  b.data(2, [RUN_START, 1, seconds * 1000, seconds * 300])
  return b.build()
}

/**
 * A file of `totalBytes` bytes (header and CRC included) whose data is one record definition
 * followed by as many records as fit: with `timestamps`, records of one uint32 timestamp (5 bytes
 * each); without, a definition without fields and one-byte records. Built directly, not through
 * `FitBuilder`, since these files run to megabytes.
 */
export function recordFloodFile(totalBytes: number, timestamps = false): Uint8Array {
  const def = timestamps ? [0x40, 0, 0, 20, 0, 1, 253, 4, T.uint32] : [0x40, 0, 0, 20, 0, 0]
  const recordSize = timestamps ? 5 : 1
  const count = Math.max(0, Math.floor((totalBytes - 16 - def.length) / recordSize))
  const out = new Uint8Array(16 + def.length + count * recordSize)
  const view = new DataView(out.buffer)
  out[0] = 14
  view.setUint32(4, def.length + count * recordSize, true)
  out.set([0x2e, 0x46, 0x49, 0x54], 8)
  out.set(def, 14)
  if (timestamps) for (let i = 0, at = 14 + def.length; i < count; i++, at += 5) view.setUint32(at + 1, RUN_START + i, true)
  return out
}

/**
 * A long walk at 1 Hz as a watch writes it without positions: file_id, `seconds` records of
 * timestamp, heart rate and distance (10 bytes each with their header), and a walking session.
 * Built directly, not through `FitBuilder`, since these files run to megabytes: 510,000 records,
 * about six days, take 5.1 MB.
 */
export function longWalkFile(seconds: number): Uint8Array {
  const fileId = [0x40, 0, 0, 0, 0, 3, 1, 2, T.uint16, 2, 2, T.uint16, 3, 4, T.uint32z, 0, 1, 0, 0x31, 0x0c, 99, 0, 0, 0]
  const recordDef = [0x41, 0, 0, 20, 0, 3, 253, 4, T.uint32, 3, 1, T.uint8, 5, 4, T.uint32]
  const sessionDef = [0x42, 0, 0, 18, 0, 4, 2, 4, T.uint32, 5, 1, T.enum, 7, 4, T.uint32, 9, 4, T.uint32]
  const head = fileId.length + recordDef.length
  const size = head + seconds * 10 + sessionDef.length + 14
  const out = new Uint8Array(14 + size + 2)
  const view = new DataView(out.buffer)
  out[0] = 14
  view.setUint32(4, size, true)
  out.set([0x2e, 0x46, 0x49, 0x54], 8)
  out.set(fileId, 14)
  out.set(recordDef, 14 + fileId.length)
  let at = 14 + head
  for (let i = 0; i < seconds; i++, at += 10) {
    out[at] = 1
    view.setUint32(at + 1, RUN_START + i, true)
    out[at + 5] = 90 + (i % 40)
    view.setUint32(at + 6, i * 130, true)
  }
  out.set(sessionDef, at)
  at += sessionDef.length
  out[at] = 2
  view.setUint32(at + 1, RUN_START, true)
  out[at + 5] = 11
  view.setUint32(at + 6, seconds * 1000, true)
  view.setUint32(at + 10, seconds * 130, true)
  return out
}
