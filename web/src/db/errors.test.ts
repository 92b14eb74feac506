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
