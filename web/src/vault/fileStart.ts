// Whether a file can be a backup or a vault at all, told from its first bytes: the text of both is
// one JSON object, plain or gzip-compressed as a whole, so its first byte that is not blank (after
// a UTF-8 byte-order mark) is "{" or the gzip mark 1F 8B, and a compressed one inflates to such a
// text. Anything else is refused before it is read whole, sent anywhere or parsed: a large file of
// another kind costs neither time nor memory. Which members come first decides nothing (a reader
// takes them in any order).
import type { FileStartCheck } from '@/services/filePicker'
import { isGzip } from './crypto'

/** Bytes read from the start of a file to tell. */
export const HEAD_BYTES = 64 * 1024

/** Inflated bytes looked at in a compressed file. */
const INFLATED_BYTES = 64 * 1024

const BOM = [0xef, 0xbb, 0xbf]
const OPEN = 0x7b // "{"

function blank(b: number): boolean {
  return b === 0x20 || b === 0x09 || b === 0x0a || b === 0x0d
}

/** The first byte past a byte-order mark and blanks; null when there is none. */
function firstByte(bytes: Uint8Array, atStart: boolean): number | null {
  let i = atStart && BOM.every((b, k) => bytes[k] === b) ? BOM.length : 0
  while (i < bytes.length && blank(bytes[i])) i++
  return i < bytes.length ? bytes[i] : null
}

/**
 * The first non-blank byte of the text a gzip start inflates to: looked for in the output as it
 * comes; null when the start holds none (only blanks so far); undefined when it is no gzip data.
 */
async function inflatedFirstByte(head: Uint8Array): Promise<number | null | undefined> {
  const stream = new DecompressionStream('gzip')
  const writer = stream.writable.getWriter()
  // A start cut short fails the stream at its end; what came before is read all the same.
  writer
    .write(head as BufferSource)
    .then(() => writer.close())
    .catch(() => undefined)
  const reader = stream.readable.getReader()
  let seen = 0
  try {
    while (seen < INFLATED_BYTES) {
      const { done, value } = await reader.read()
      if (done) return null
      const b = firstByte(value, seen === 0)
      if (b !== null) return b
      seen += value.length
    }
    return null
  } catch {
    return seen === 0 ? undefined : null
  } finally {
    await reader.cancel().catch(() => undefined)
  }
}

/**
 * Whether `head`, the first bytes of a file (`whole`: all of them), can start a backup or a vault.
 * False only when it certainly cannot; a start that does not tell yet (only blanks, or a compressed
 * start too short to inflate past them) is let through, unless it is the whole file.
 */
export async function startsLikeBackup(head: Uint8Array, whole: boolean): Promise<boolean> {
  if (isGzip(head)) {
    const b = await inflatedFirstByte(head)
    if (b === undefined) return false
    return b === null ? !whole : b === OPEN
  }
  const b = firstByte(head, true)
  return b === null ? !whole && head.length > 0 : b === OPEN
}

/** The check of a picked or dropped file that must be a backup or a vault. */
export const BACKUP_START: FileStartCheck = Object.freeze({ bytes: HEAD_BYTES, admits: startsLikeBackup })
