// @vitest-environment node
// JSON text read and written a part at a time: the same value as JSON.parse (members in the same
// order, "__proto__" an own member, a member given twice where JSON.parse keeps it) and the same
// refusals, the text given whole or in parts; the same text as JSON.stringify. Tiny sizes make short texts take every road (batches,
// long values opened at every depth); a fixed seed of random values and texts runs in the suite.
import fc from 'fast-check'
import { describe, expect, it } from 'vitest'
import { jsonPiecesInTurns, parseJsonInTurns, type JsonTextSizes } from './jsonText'

const TINY: JsonTextSizes = { wholeChars: 0, batchChars: 6, bigChars: 10, batchNodes: 3, smallNodes: 2 }
/** Every value long, every part one value. */
const ONE: JsonTextSizes = { wholeChars: 0, batchChars: 1, bigChars: 1, batchNodes: 1, smallNodes: 1 }
const noTurn = () => undefined

/** The same value, member order, prototypes and own "__proto__" members, -0 apart from 0. */
function same(a: unknown, b: unknown): boolean {
  if (typeof a !== 'object' || a === null || typeof b !== 'object' || b === null) return Object.is(a, b)
  if (Array.isArray(a) !== Array.isArray(b) || Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false
  const ka = Reflect.ownKeys(a)
  const kb = Reflect.ownKeys(b)
  if (ka.length !== kb.length || ka.some((k, i) => k !== kb[i])) return false
  return ka.every((k) => k === 'length' || same((a as Record<PropertyKey, unknown>)[k], (b as Record<PropertyKey, unknown>)[k]))
}

/** `text` cut every `n` characters (a long answer comes in parts). */
const cut = (text: string, n: number) => Array.from({ length: Math.ceil(text.length / n) }, (_, k) => text.slice(k * n, (k + 1) * n))

/** `text` read whole and in parts of 1, 3 and 50 characters, as JSON.parse reads it whole. */
async function bothRead(text: string, sizes = TINY): Promise<void> {
  let expected: unknown
  let refused = false
  try {
    expected = JSON.parse(text)
  } catch (e) {
    expect(e).toBeInstanceOf(SyntaxError)
    refused = true
  }
  for (const input of [text, cut(text, 1), cut(text, 3), cut(text, 50)]) {
    if (refused) await expect(parseJsonInTurns(input, noTurn, sizes), text).rejects.toBeInstanceOf(SyntaxError)
    else expect(same(await parseJsonInTurns(input, noTurn, sizes), expected), text).toBe(true)
  }
}

const long = JSON.stringify({ samples: Array.from({ length: 40 }, (_, i) => ({ t: i, hr: 100 + i, s: `a"[{\\${i}` })), n: [1, -0.5, 2e-7, 1e21] })

describe('parseJsonInTurns', () => {
  it('reads what JSON.parse reads, member order and odd members included', async () => {
    const texts = [
      long,
      JSON.stringify(long),
      `  [ ${long} , ${long} , [ [ [ ${long} ] ] ] , 1 , "x" ]  `,
      '{"b":1,"a":[1,2,3,4,5,6,7,8,9],"b":2,"10":[[1,2,3,4,5,6,7],[8,9]],"2":3}',
      '{"a":[[1,2,3,4,5,6,7,8,9,10,11]],"x":0,"a":5}',
      '{"x":0,"a":5,"a":[[1,2,3,4,5,6,7,8,9,10,11]]}',
      '{"__proto__":[1,2,3,4,5,6,7,8,9,10],"k":{"__proto__":{"x":[1,2,3,4,5,6,7,8,9]}},"__proto__":{"y":1}}',
      '["\\\\\\"]\\\\", "\\u005b{\\"", "é😀\\ud83d\\ude00", "a\\\\\\\\"]',
      '{"deep":[[[[[[[[[[[[[[[[[[[[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]]]]]]]]]]]]]]]]]]]}',
      '[[],{},[[]],{"a":{}},[1,2,3,4,5,6,7,8,9,10,11,12]]',
      '\t{\n "a" :\r [ 1 ,\n 2 , 3 , 4 , 5 , 6 , 7 , 8 , 9 , 10 ] , "b" : { } \n}\n',
      '[-0,0.0,1E400,-1e-400,12345678901234567890,"x"]',
      '"a long text, read whole"',
      '123456789',
    ]
    for (const text of texts) await bothRead(text)
    // The real sizes take the same roads on a text past a mebibyte.
    await bothRead(JSON.stringify({ ok: Array.from({ length: 30000 }, (_, i) => ({ t: i, lat: 46 + i / 1e6, s: '"]}' })) }), undefined)
  })

  it('refuses what JSON.parse refuses', async () => {
    const big = '[1,2,3,4,5,6,7,8,9,10,11,12]'
    const texts = [
      `[${big},]`,
      `[${big} ${big}]`,
      `[${big},${big}`,
      `{"a":${big},}`,
      `{"a" ${big}}`,
      `{1:${big}}`,
      `[${big}}`,
      `{"a":${big}]`,
      `[${big}] x`,
      `[,${big}]`,
      `[1,,2,3,4,5,6,7,8,9,10]`,
      `["abc\\"]`,
      `[1,2,3,4,5,6,7,8,9,10,11,12,]`,
      `{"a":[1,2,3,4,5,6,7,8,9,10],"b":}`,
      `[${big},{"a":1,"b":[1,2,3,4,5,6,7,8,9,10,11,12],}]`,
      '',
    ]
    for (const text of texts) await bothRead(text)
  })

  it('gives the page its turn with the share read', async () => {
    const shares: number[] = []
    const text = JSON.stringify(Array.from({ length: 200 }, (_, i) => [i, i]))
    await parseJsonInTurns(text, (s) => void shares.push(s), TINY)
    expect(shares.length).toBeGreaterThan(10)
    expect(shares.every((s, i) => s >= 0 && s <= 1 && (i === 0 || s >= shares[i - 1]))).toBe(true)
  })

  it('reads random values and random edits of their texts as JSON.parse does', async () => {
    const texts = fc.tuple(fc.jsonValue(), fc.constantFrom(0, 1, 2), fc.array(fc.tuple(fc.nat(), fc.constantFrom('', ',', ']', '}', '"', '\\', '[', '{', ' ', '1', ':')), { maxLength: 3 })).map(([v, space, edits]) => {
      let text = JSON.stringify(v, null, space)
      for (const [at, s] of edits) {
        const i = at % (text.length + 1)
        text = text.slice(0, i) + s + text.slice(i + (s === '' ? 1 : 0))
      }
      return text
    })
    for (const sizes of [TINY, ONE]) await fc.assert(fc.asyncProperty(texts, (text) => bothRead(text, sizes)), { seed: 20261218, numRuns: 400 })
  })
})

describe('jsonPiecesInTurns', () => {
  const write = async (v: unknown, sizes = TINY) => (await jsonPiecesInTurns(v, noTurn, sizes)).join('')

  it('writes what JSON.stringify writes', async () => {
    class Point {
      constructor(readonly x: number) {}
    }
    const sparse = [1, , 3, 4, 5, 6] // eslint-disable-line no-sparse-arrays
    const values: unknown[] = [
      JSON.parse(long),
      { a: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10], u: undefined, f: () => 1, s: Symbol('s'), [Symbol('k')]: [1, 2, 3, 4, 5, 6], d: new Date(0), p: new Point(2) },
      [undefined, () => 1, new Date(5), { toJSON: (k: string) => `key ${k}` }, [1, 2, 3, 4, 5, 6, 7], { toJSON: () => undefined }, sparse],
      { big: { toJSON: (k: string) => ({ k, list: [1, 2, 3, 4, 5, 6, 7, 8] }) }, n: [NaN, Infinity, -0, 1e21, 2e-7] },
      JSON.parse('{"__proto__":[1,2,3,4,5,6,7,8],"10":[1,2,3],"2":{"a":[1,2,3,4]},"é😀":"\\u0000\\n"}'),
      Object.assign(Object.create(null), { a: [1, 2, 3, 4, 5, 6] }),
      [[[[[[[1, 2, 3, 4, 5, 6, 7, 8]]]]]]],
      'text',
      7,
      null,
    ]
    for (const v of values) expect(await write(v)).toBe(JSON.stringify(v))
    expect(await jsonPiecesInTurns(undefined, noTurn, TINY)).toEqual([])
    expect(await write(JSON.parse(long), undefined)).toBe(long)
    for (const sizes of [TINY, ONE]) {
      await fc.assert(
        fc.asyncProperty(fc.jsonValue(), async (v) => {
          expect(await write(v, sizes)).toBe(JSON.stringify(v))
        }),
        { seed: 20261218, numRuns: 300 },
      )
    }
  })

  it('refuses a value that holds itself, as JSON.stringify does', async () => {
    const a: Record<string, unknown> = { list: [1, 2, 3, 4, 5] }
    ;(a.list as unknown[]).push({ back: a })
    await expect(jsonPiecesInTurns(a, noTurn, TINY)).rejects.toBeInstanceOf(TypeError)
  })

  it('writes a long list in many parts with the page given its turn between them', async () => {
    let turns = 0
    const pieces = await jsonPiecesInTurns({ samples: Array.from({ length: 100 }, (_, t) => t) }, () => void turns++, TINY)
    expect(pieces.length).toBeGreaterThan(30)
    expect(turns).toBeGreaterThan(30)
  })
})
