// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { MAX_DOC_DEPTH, checkStorable } from './errors'

const nested = (levels: number): unknown => JSON.parse('['.repeat(levels) + ']'.repeat(levels))

/** Levels of objects each holding the level below twice: 2^levels paths, `levels` + 1 objects. */
function shared(levels: number): unknown {
  let v: unknown = {}
  for (let i = 0; i < levels; i++) v = { a: v, b: v }
  return v
}

/** The size bound the cases run against, given in place of the store's (a handle's `maxDocBytes`). */
const MAX_BYTES = 1024 * 1024

describe('checkStorable', () => {
  it.each<[string, () => unknown, boolean]>([
    ['512 levels', () => nested(MAX_DOC_DEPTH), true],
    ['513 levels', () => nested(MAX_DOC_DEPTH + 1), false],
    ['100 000 levels', () => nested(100_000), false],
    ['a shared object 400 levels deep', () => shared(400), true],
    ['a Latin-1 text just below the size', () => ({ t: 'é'.repeat(MAX_BYTES - 100) }), true],
    ['a Latin-1 text above the size', () => ({ t: 'x'.repeat(MAX_BYTES + 1) }), false],
    ['a wide text of half the size, less a little', () => ({ t: `€${'x'.repeat(MAX_BYTES / 2 - 100)}` }), true],
    ['a wide text of half the size and more', () => ({ t: `€${'x'.repeat(MAX_BYTES / 2 + 1)}` }), false],
    ['a wide text split over many properties', () => Object.fromEntries(Array.from({ length: 64 }, (_, i) => [`k${i}`, '€'.repeat(MAX_BYTES / 128 + 1)])), false],
  ])('%s: kept %s', (_name, make, kept) => {
    const doc = make()
    let code: unknown = null
    try {
      checkStorable(doc, MAX_BYTES)
    } catch (e) {
      code = (e as { code?: unknown }).code
    }
    expect(code).toBe(kept ? null : 'db/invalid-argument')
  })
})

describe("checkStorable as the desktop's core counts: the JSON text it stores", () => {
  const utf8 = (doc: unknown) => new TextEncoder().encode(JSON.stringify(doc)).length
  const refused = (doc: unknown, max: number) => {
    try {
      checkStorable(doc, max, 'text')
      return false
    } catch (e) {
      return (e as { code?: unknown }).code === 'db/invalid-argument'
    }
  }
  const sample = (i: number) => ({ t: i, hr: 120 + (i % 40), paceSec: 300 + (i % 7), vKmh: 12.345, cadence: 170, alt: 101.5, dM: i * 3.25 })
  // Texts of ASCII and numbers both sides write alike: counted exactly.
  it.each<[string, unknown]>([
    ['a session of samples and positions', { key: 'v::cardio::fit-1', vaultId: 'v', entry: { payload: { samples: Array.from({ length: 500 }, (_, i) => sample(i)), gpsPoints: [{ lat: 45.123456789, lng: -9.87654321, alt: null, ts: 1_700_000_000_000 }] } } }],
    ['nesting, empty containers, booleans, nulls', { key: 'k', a: [[], {}, [null, true, false, [1, -2.5, 0.001]]], b: { c: { d: '' } } }],
  ])('%s: kept at its text size, refused a byte below', (_name, doc) => {
    const size = utf8(doc)
    expect(refused(doc, size)).toBe(false)
    expect(refused(doc, size - 1)).toBe(true)
  })
  // Never above the text: what JSON writes longer or leaves out counts less or nothing.
  it.each<[string, unknown]>([
    ['wide characters and escapes', { key: 'k', t: 'è€😀\n"\\\u0001' }],
    ['numbers in exponent form', { key: 'k', n: [1e-7, 1e300, -2.5e-5, 2 ** 60, Number.NaN, Infinity] }],
    ['undefined members and a function', { key: 'k', u: undefined, f: () => 1, a: [undefined] }],
    ['a shared part written twice', (() => { const s = { x: 'y'.repeat(100) }; return { key: 'k', a: s, b: s } })()],
  ])('%s: never counted above its text', (_name, doc) => {
    expect(refused(doc, utf8(doc))).toBe(false)
  })
})
