// @vitest-environment node
// Telling from a file's first bytes whether it can be a backup or a vault: the cases of the start,
// plain and compressed, and that a large file is only read as far as its start.
import { gzipSync } from 'node:zlib'
import { describe, expect, it, vi } from 'vitest'
import { admitted } from '@/services/filePicker'
import { BACKUP_START, HEAD_BYTES, startsLikeBackup } from './fileStart'

const text = (s: string) => new TextEncoder().encode(s)
const bytes = (...b: number[]) => new Uint8Array(b)
const gz = (s: string) => new Uint8Array(gzipSync(s))
/** Random bytes that do not start with a blank, "{" or the gzip mark. */
function noise(n: number): Uint8Array {
  const out = new Uint8Array(n)
  for (let i = 0; i < n; i++) out[i] = (i * 2654435761) >>> 24
  out[0] = 0x42
  return out
}

describe('a file that can be a backup or a vault, told from its start', () => {
  const big = JSON.stringify({ format: 'quorvi.dashboardBackup', payload: { rows: Array.from({ length: 20000 }, (_, i) => ({ i, s: `riga ${i}` })) } })
  const cases: Array<[string, Uint8Array, boolean, boolean]> = [
    ['an object', text('{"format":"x"}'), true, true],
    ['blanks first', text(' \r\n\t{"a":1}'), true, true],
    ['a byte-order mark first', bytes(0xef, 0xbb, 0xbf, 0x7b, 0x7d), true, true],
    ['an array', text('[{"format":"x"}]'), true, false],
    ['a text', text('"quorvi"'), true, false],
    ['a zip file', bytes(0x50, 0x4b, 0x03, 0x04, 0x14, 0x00), true, false],
    ['random bytes', noise(4096), false, false],
    ['an empty file', bytes(), true, false],
    ['blanks only, the whole file', text('   \n'), true, false],
    ['blanks only so far', text('   \n'), false, true],
    ['the gzip of an object', gz('{"format":"x"}'), true, true],
    ['the gzip of blanks and an object', gz('\n\n  {"a":1}'), true, true],
    ['the gzip of an array', gz('[1,2,3]'), true, false],
    ['the gzip mark and no gzip data', bytes(0x1f, 0x8b, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09), true, false],
    ['the gzip mark after a blank', bytes(0x20, ...gz('{}')), true, false],
    ['the start of a large compressed backup', gz(big).subarray(0, 512), false, true],
    ['the start of large compressed noise', new Uint8Array(gzipSync(noise(1 << 20))).subarray(0, 512), false, false],
  ]
  it.each(cases)('%s', async (_name, head, whole, can) => {
    expect(await startsLikeBackup(head, whole)).toBe(can)
  })

  it('a file of any size is read only as far as its start', async () => {
    const slice = vi.fn((start: number, end: number) => new Blob([noise(end - start) as BlobPart]))
    const huge = { size: 5 * 1024 ** 3, slice } as unknown as Blob
    expect(await admitted(huge, BACKUP_START)).toBe(false)
    expect(slice.mock.calls).toEqual([[0, HEAD_BYTES]])
  })
})
