// @vitest-environment node
import { createHash } from 'node:crypto'
import { gunzipSync, gzipSync } from 'node:zlib'
import { fc, test } from '@fast-check/vitest'
import { describe, expect, it } from 'vitest'
import { base64ToBytes, bytesToBase64, canonicalJson, sha256Hex, sha256HexBytes } from './hash'
import { decryptBytes, deriveKey, encryptBytes, gzipToBlob, readMaybeGzip } from './crypto'
import { blobBytes } from './testing/backends'

/** Key derivation at 600000 iterations is slow on a loaded machine. */
const SLOW = { timeout: 30_000 }

describe('canonicalJson', () => {
  it('is independent of key order and keeps undefined as null', () => {
    expect(canonicalJson({ b: 1, a: 2 })).toBe(canonicalJson({ a: 2, b: 1 }))
    expect(canonicalJson({ b: [1, undefined, { d: undefined, c: 'x' }], a: null })).toBe(
      '{"a":null,"b":[1,null,{"c":"x","d":null}]}',
    )
    // UTF-16 code-unit order: "Z" (0x5A) before "a", "é" after "z"; keys and texts escaped as JSON.
    expect(canonicalJson({ é: 1, z: 2, a: 3, Z: 4, 'q"': 5 })).toBe('{"Z":4,"a":3,"q\\"":5,"z":2,"é":1}')
    expect([NaN, Infinity, undefined, null, 'x', 1.5, true].map(canonicalJson)).toEqual([
      'null', 'null', 'null', 'null', '"x"', '1.5', 'true',
    ])
  })

  test.prop([fc.jsonValue()], { numRuns: 300 })('of any value read from JSON: members sorted at every depth, one by one', (v) => {
    // The definition, written member by member.
    const byHand = (x: unknown): string => {
      if (Array.isArray(x)) return `[${x.map(byHand).join(',')}]`
      if (typeof x === 'object' && x !== null) {
        return `{${Object.keys(x).sort().map((k) => `${JSON.stringify(k)}:${byHand((x as Record<string, unknown>)[k])}`).join(',')}}`
      }
      return JSON.stringify(x) ?? 'null'
    }
    const read = JSON.parse(JSON.stringify(v))
    expect(canonicalJson(read)).toBe(byHand(read))
  })
})

describe('hash and base64', () => {
  it('hashes UTF-8 text and bytes in lower-case hex', async () => {
    const text = 'abc è 😀'
    const expected = createHash('sha256').update(text, 'utf8').digest('hex')
    expect(await sha256Hex(text)).toBe(expected)
    expect(await sha256HexBytes(new Uint8Array(Buffer.from(text, 'utf8')))).toBe(expected)
  })

  it('round-trips standard base64 and refuses invalid text with an error without code', () => {
    const bytes = new Uint8Array(70000).map((_, i) => (i * 7919) % 256)
    const text = bytesToBase64(bytes)
    expect(text).toBe(Buffer.from(bytes).toString('base64'))
    expect(base64ToBytes(text)).toEqual(bytes)
    // A text long enough to be decoded in slices (4 MiB of text each), with one and two padding
    // characters; valid only as a whole: padding before the end, white space (which atob skips).
    for (const length of [3_500_001, 3_500_002]) {
      const large = new Uint8Array(length).map((_, i) => (i * 7919) % 251)
      expect(Buffer.from(base64ToBytes(Buffer.from(large).toString('base64'))).equals(large)).toBe(true)
    }
    const long = Buffer.from(new Uint8Array(3_500_001)).toString('base64')
    expect(base64ToBytes(`${long.slice(0, 4096)}\n${long.slice(4096)}`).length).toBe(3_500_001)
    for (const bad of ['@@@@', 'abc=d', '-_-_', `QQ==${long}`, `${long.slice(0, 4 * 1024 * 1024 - 4)}QQ==${long.slice(4 * 1024 * 1024)}`]) {
      let err: unknown
      try {
        base64ToBytes(bad)
      } catch (e) {
        err = e
      }
      expect(err).toBeInstanceOf(Error)
      expect((err as { code?: unknown }).code).toBeUndefined()
    }
  })
})

describe('gzip', () => {
  it('reads gzip and plain bytes alike, and writes standard gzip', async () => {
    const text = '{"a":"è"}'
    expect(await readMaybeGzip(new Uint8Array(gzipSync(Buffer.from(text))))).toBe(text)
    expect(await readMaybeGzip(new Uint8Array(Buffer.from(text)))).toBe(text)
    expect(await readMaybeGzip(new Uint8Array(Buffer.from(text)).buffer)).toBe(text)
    const blob = await gzipToBlob(text.repeat(5000))
    expect(blob.type).toBe('application/octet-stream')
    expect(gunzipSync(await blobBytes(blob)).toString('utf8')).toBe(text.repeat(5000))
    await expect(readMaybeGzip(new Uint8Array([0x1f, 0x8b, 1, 2, 3]))).rejects.toBeTruthy()
  })
})

describe('deriveKey and AES-GCM', () => {
  it('derives with 600000 iterations when the count is not finite, and caches per triple', SLOW, async () => {
    const salt = new Uint8Array(16).fill(3)
    const iv = new Uint8Array(12).fill(9)
    const data = new Uint8Array([1, 2, 3])
    const seal = async (k: CryptoKey) => bytesToBase64(await encryptBytes(k, data, iv))
    const nan = await deriveKey('pass', salt, NaN)
    expect(await seal(nan)).toBe(await seal(await deriveKey('pass', salt, 600000)))
    expect(await seal(await deriveKey('pass', salt, undefined))).toBe(await seal(nan))
    expect(deriveKey('pass', salt, 1000)).toBe(deriveKey('pass', salt, 1000))
    const k1000 = await deriveKey('pass', salt, 1000)
    expect(await seal(k1000)).not.toBe(await seal(nan))
    expect(k1000.extractable).toBe(false)
    expect(k1000.usages.sort()).toEqual(['decrypt', 'encrypt'])
    const sealed = await encryptBytes(k1000, data, iv)
    expect(sealed.length).toBe(data.length + 16)
    expect(await decryptBytes(k1000, sealed, iv)).toEqual(data)
    sealed[0] ^= 1
    await expect(decryptBytes(k1000, sealed, iv)).rejects.toBeTruthy()
  })
})

describe('SHA-256 fed in pieces', () => {
  it('equals the digest of the whole for every length around a block and any cut', async () => {
    const { Sha256, sha256HexOfPieces } = await import('./hash')
    const bytes = new Uint8Array(300).map((_, i) => (i * 131 + 7) & 255)
    for (const n of [0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 300]) {
      const whole = await sha256HexBytes(bytes.subarray(0, n))
      for (const cut of [1, 7, 64, 100]) {
        const sha = new Sha256()
        for (let at = 0; at < n; at += cut) sha.update(bytes.subarray(at, Math.min(n, at + cut)))
        expect(sha.hex(), `${n} in pieces of ${cut}`).toBe(whole)
      }
    }
    const pieces = ['{"a":"è€😀', '\u0000x', '', 'y'.repeat(70_000), '"}']
    expect(await sha256HexOfPieces(pieces, () => undefined)).toBe(await sha256Hex(pieces.join('')))
  })
})
