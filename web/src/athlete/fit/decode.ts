// A minimal reader of FIT activity files (the binary format of sports watches): normal record
// headers only, and of the messages only file_id, session, lap and record with the fields the
// cardio import uses. Every failure is a `FitError` with one of the codes of `FIT_ERRORS`: a file
// past the reader's bounds is "too large" (with the bound it passed), never "malformed", which is
// kept for a file that cannot be decoded.

export const FIT_ERRORS = Object.freeze({
  MALFORMED: 'fit/malformed',
  UNSUPPORTED: 'fit/unsupported',
  EMPTY: 'fit/empty',
  TOO_LARGE: 'fit/too-large',
} as const)

export type FitErrorCode = (typeof FIT_ERRORS)[keyof typeof FIT_ERRORS]

/**
 * Which bound a file passed: its size in bytes, the messages read from it, or (found once the
 * session is built, `import.ts`) the size of the session the store would have to keep as one
 * document. `max` is the bound in its own unit (bytes, messages, bytes).
 */
export interface FitLimitPassed {
  what: 'bytes' | 'messages' | 'session'
  max: number
}

export class FitError extends Error {
  readonly code: FitErrorCode
  /** With "fit/too-large": the bound the file passed. */
  readonly limit: FitLimitPassed | null
  constructor(code: FitErrorCode, detail?: string, limit: FitLimitPassed | null = null) {
    super(detail ? `${code}: ${detail}` : code)
    this.name = 'FitError'
    this.code = code
    this.limit = limit
  }
}

/**
 * The largest file read: a week recorded every second with every field a watch writes (about 40
 * bytes a record) takes 24 MB, so 32 MiB holds it with room while keeping a hostile file's cost
 * bounded (it is read whole into memory).
 */
export const FIT_MAX_BYTES = 32 * 1024 * 1024

/**
 * The most messages (definitions and data) read from one file. A week of one record a second is
 * 604,800 records: a walk or a multi-day race recorded whole is a sane file, so the bound holds a
 * week with its laps and definitions and a tenth more. What it stops is a file of one-byte
 * messages, which would otherwise make millions of records in memory (each decoded record and
 * each sample it becomes is an object; 700,000 of them take a few hundred MB while the session
 * is built).
 */
export const FIT_MAX_MESSAGES = 700_000

/** The bounds of one read: the page reads with `FIT_LIMITS`, tests give smaller ones. */
export interface FitLimits {
  maxBytes: number
  maxMessages: number
}

export const FIT_LIMITS: Readonly<FitLimits> = Object.freeze({ maxBytes: FIT_MAX_BYTES, maxMessages: FIT_MAX_MESSAGES })

/** Seconds from 1970-01-01 to the FIT epoch 1989-12-31 00:00:00 UTC. */
export const FIT_EPOCH_OFFSET_SEC = 631065600

export interface FitFileId {
  manufacturer: number | null
  product: number | null
  serialNumber: number | null
}

export interface FitSession {
  sport: number | null
  /** FIT seconds: start_time, else the message timestamp. */
  startTime: number | null
  totalElapsedSec: number | null
  totalDistanceM: number | null
  totalCalories: number | null
  avgHr: number | null
  maxHr: number | null
}

export interface FitRecord {
  timestamp: number | null
  lat: number | null
  lng: number | null
  hr: number | null
  cadence: number | null
  distanceM: number | null
  speedMs: number | null
  altitudeM: number | null
}

export interface FitLap {
  startTime: number | null
  totalElapsedSec: number | null
  totalDistanceM: number | null
}

export interface FitActivity {
  fileId: FitFileId | null
  session: FitSession | null
  records: FitRecord[]
  laps: FitLap[]
}

const MSG_FILE_ID = 0
const MSG_SESSION = 18
const MSG_LAP = 19
const MSG_RECORD = 20

interface FieldDef {
  num: number
  size: number
  baseType: number
}

/** A field this reader uses, at its offset inside the data message. */
interface ReadField extends FieldDef {
  offset: number
}

interface Definition {
  global: number
  little: boolean
  /** For a message read here, the last field of each number used (a later field of the same number wins). */
  read: ReadField[]
  /** The bytes of the fields and the developer data. */
  length: number
}

/** Byte size and reader of the base types read here; the others give no value. */
const BASE_SIZE: Readonly<Record<number, number>> = {
  0: 1, 2: 1, 13: 1, 10: 1, 1: 1,
  131: 2, 132: 2, 139: 2,
  133: 4, 134: 4, 140: 4, 136: 4,
  137: 8,
}

/** The value of one field; null for an invalid value, an unread base type or a field too small. */
function readValue(view: DataView, at: number, size: number, baseType: number, little: boolean): number | null {
  const need = BASE_SIZE[baseType]
  if (need === undefined || size < need) return null
  switch (baseType) {
    case 0:
    case 2:
    case 13: {
      const v = view.getUint8(at)
      return v === 0xff ? null : v
    }
    case 10: {
      const v = view.getUint8(at)
      return v === 0 ? null : v
    }
    case 1: {
      const v = view.getInt8(at)
      return v === 0x7f ? null : v
    }
    case 131: {
      const v = view.getInt16(at, little)
      return v === 0x7fff ? null : v
    }
    case 132: {
      const v = view.getUint16(at, little)
      return v === 0xffff ? null : v
    }
    case 139: {
      const v = view.getUint16(at, little)
      return v === 0 ? null : v
    }
    case 133: {
      const v = view.getInt32(at, little)
      return v === 0x7fffffff ? null : v
    }
    case 134: {
      const v = view.getUint32(at, little)
      return v === 0xffffffff ? null : v
    }
    case 140: {
      const v = view.getUint32(at, little)
      return v === 0 ? null : v
    }
    case 136: {
      const v = view.getFloat32(at, little)
      return Number.isFinite(v) ? v : null
    }
    case 137: {
      const v = view.getFloat64(at, little)
      return Number.isFinite(v) ? v : null
    }
    default:
      return null
  }
}

const SEMICIRCLE = 180 / 2 ** 31
const scaled = (v: number | null | undefined, f: (x: number) => number): number | null => (v == null ? null : f(v))
const get = (m: Map<number, number | null>, n: number): number | null => m.get(n) ?? null
const either = (m: Map<number, number | null>, a: number, b: number): number | null => get(m, a) ?? get(m, b)

function toRecord(m: Map<number, number | null>): FitRecord {
  return {
    timestamp: get(m, 253),
    lat: scaled(get(m, 0), (v) => v * SEMICIRCLE),
    lng: scaled(get(m, 1), (v) => v * SEMICIRCLE),
    hr: get(m, 3),
    cadence: get(m, 4),
    distanceM: scaled(get(m, 5), (v) => v / 100),
    speedMs: scaled(either(m, 73, 6), (v) => v / 1000),
    altitudeM: scaled(either(m, 78, 2), (v) => v / 5 - 500),
  }
}

function toSession(m: Map<number, number | null>): FitSession {
  return {
    sport: get(m, 5),
    startTime: either(m, 2, 253),
    totalElapsedSec: scaled(get(m, 7), (v) => v / 1000),
    totalDistanceM: scaled(get(m, 9), (v) => v / 100),
    totalCalories: get(m, 11),
    avgHr: get(m, 16),
    maxHr: get(m, 17),
  }
}

function toLap(m: Map<number, number | null>): FitLap {
  return {
    startTime: get(m, 2),
    totalElapsedSec: scaled(get(m, 7), (v) => v / 1000),
    totalDistanceM: scaled(get(m, 9), (v) => v / 100),
  }
}

function toFileId(m: Map<number, number | null>): FitFileId {
  return { manufacturer: get(m, 1), product: get(m, 2), serialNumber: get(m, 3) }
}

const WANTED = new Set([MSG_FILE_ID, MSG_SESSION, MSG_LAP, MSG_RECORD])
/** Every field number the message readers above look at. */
const USED_FIELDS = new Set([0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 16, 17, 73, 78, 253])

/** The fields a data message of this definition is read by: the last one of each used number. */
function fieldsRead(global: number, fields: FieldDef[]): ReadField[] {
  if (!WANTED.has(global)) return []
  const last = new Map<number, ReadField>()
  let offset = 0
  for (const f of fields) {
    if (USED_FIELDS.has(f.num)) {
      last.delete(f.num)
      last.set(f.num, { ...f, offset })
    }
    offset += f.size
  }
  return [...last.values()]
}

/** Messages read between two looks at the clock of a read that gives the page its turns. */
const STEP_MESSAGES = 8192

/**
 * The read itself, stopping every `STEP_MESSAGES` messages with the share of the data read so
 * far, so that a caller may give the page its turn; answers the activity.
 */
function* decode(u8: Uint8Array, limits: Readonly<FitLimits>): Generator<number, FitActivity, void> {
  const len = u8.length
  if (len < 12) throw new FitError(FIT_ERRORS.MALFORMED, 'too short')
  if (len > limits.maxBytes) throw new FitError(FIT_ERRORS.TOO_LARGE, 'file too large', { what: 'bytes', max: limits.maxBytes })
  if (u8[8] !== 0x2e || u8[9] !== 0x46 || u8[10] !== 0x49 || u8[11] !== 0x54) throw new FitError(FIT_ERRORS.MALFORMED, 'no signature')
  const view = new DataView(u8.buffer, u8.byteOffset, u8.byteLength)
  const headerSize = u8[0]
  const dataSize = view.getUint32(4, true)
  const end = Math.min(headerSize + dataSize, len)
  const need = (at: number, n: number) => {
    if (at + n > len) throw new FitError(FIT_ERRORS.MALFORMED, 'read past the end')
  }

  const defs: (Definition | undefined)[] = new Array(16)
  const out: FitActivity = { fileId: null, session: null, records: [], laps: [] }
  let pos = headerSize
  let messages = 0
  while (pos < end) {
    if (messages % STEP_MESSAGES === 0 && messages > 0) yield (pos - headerSize) / Math.max(1, end - headerSize)
    if (++messages > limits.maxMessages) throw new FitError(FIT_ERRORS.TOO_LARGE, 'too many messages', { what: 'messages', max: limits.maxMessages })
    const header = u8[pos]
    pos += 1
    if (header & 0x80) throw new FitError(FIT_ERRORS.UNSUPPORTED, 'compressed timestamp header')
    const local = header & 0x0f
    if (header & 0x40) {
      need(pos, 5)
      const little = u8[pos + 1] === 0
      const global = view.getUint16(pos + 2, little)
      const count = u8[pos + 4]
      pos += 5
      need(pos, count * 3)
      const fields: FieldDef[] = []
      let length = 0
      for (let i = 0; i < count; i++, pos += 3) {
        fields.push({ num: u8[pos], size: u8[pos + 1], baseType: u8[pos + 2] })
        length += u8[pos + 1]
      }
      if (header & 0x20) {
        need(pos, 1)
        const devCount = u8[pos]
        pos += 1
        need(pos, devCount * 3)
        for (let i = 0; i < devCount; i++, pos += 3) length += u8[pos + 1]
      }
      defs[local] = { global, little, read: fieldsRead(global, fields), length }
      continue
    }
    const def = defs[local]
    if (!def) throw new FitError(FIT_ERRORS.MALFORMED, 'data message without definition')
    need(pos, def.length)
    const values = new Map<number, number | null>()
    for (const f of def.read) values.set(f.num, readValue(view, pos + f.offset, f.size, f.baseType, def.little))
    pos += def.length
    if (!WANTED.has(def.global)) continue
    switch (def.global) {
      case MSG_RECORD:
        out.records.push(toRecord(values))
        break
      case MSG_SESSION:
        out.session ??= toSession(values)
        break
      case MSG_LAP:
        out.laps.push(toLap(values))
        break
      case MSG_FILE_ID:
        out.fileId ??= toFileId(values)
        break
    }
  }
  if (!out.session && out.records.length === 0) throw new FitError(FIT_ERRORS.EMPTY, 'no session and no record')
  return out
}

const malformed = (e: unknown) => (e instanceof FitError ? e : new FitError(FIT_ERRORS.MALFORMED, e instanceof Error ? e.message : String(e)))

/** The activity of a FIT file's bytes, read within `limits`; fails only with a `FitError`. */
export function decodeFit(bytes: Uint8Array | ArrayBuffer, limits: Readonly<FitLimits> = FIT_LIMITS): FitActivity {
  try {
    const steps = decode(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes), limits)
    for (;;) {
      const step = steps.next()
      if (step.done) return step.value
    }
  } catch (e) {
    throw malformed(e)
  }
}

/**
 * `decodeFit`, with `turn` awaited now and then with the share of the file read so far (0 to 1):
 * a long file is read in many tasks, the page drawing its progress between them.
 */
export async function decodeFitInTurns(bytes: Uint8Array | ArrayBuffer, turn: (share: number) => unknown, limits: Readonly<FitLimits> = FIT_LIMITS): Promise<FitActivity> {
  try {
    const steps = decode(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes), limits)
    for (;;) {
      const step = steps.next()
      if (step.done) return step.value
      await turn(step.value)
    }
  } catch (e) {
    throw malformed(e)
  }
}
