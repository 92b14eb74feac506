import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { gzipSync } from 'node:zlib'
import { CostScan, MAX_PARSE_BYTES, PER_CHAR, coreCost, parseBounded, parseCost, parseFileText } from './boundedParse'
import { readMaybeGzip } from './crypto'
import { VAULT_ERRORS, VaultError } from './errors'

const list = (n: number, item: (i: number) => string) => '[' + Array.from({ length: n }, (_, i) => item(i)).join(',') + ']'

// What V8 takes for each shape, per item, measured (node --expose-gc, web/bench/parse-cost.bench.mjs):
// the estimate must not fall below it. A shape that multiplies its text is refused past the limit;
// numbers, as records of real files, are not.
const SHAPES: { name: string; text: (n: number) => string; heapPerItem: number; multiplies: boolean }[] = [
  { name: 'member names of one object', text: (n) => '{' + Array.from({ length: n }, (_, i) => `"k${i}":0`).join(',') + '}', heapPerItem: 74, multiplies: true },
  { name: 'empty objects', text: (n) => list(n, () => '{}'), heapPerItem: 64, multiplies: true },
  { name: 'empty arrays', text: (n) => list(n, () => '[]'), heapPerItem: 40, multiplies: true },
  { name: 'one-key objects of different keys', text: (n) => list(n, (i) => `{"k${i}":1}`), heapPerItem: 184, multiplies: true },
  { name: 'numbers', text: (n) => list(n, (i) => String(i % 100)), heapPerItem: 8, multiplies: false },
]

describe('parseBounded', () => {
  it('estimates every shape at least at what the engine takes, and refuses past the limit as an unreadable file', () => {
    const limit = 1 << 20
    for (const shape of SHAPES) {
      // Just past the limit by what the engine would take, and well within it.
      const over = shape.text(Math.ceil(limit / shape.heapPerItem) + 1)
      expect(parseCost(over, Infinity), shape.name).toBeGreaterThan(limit)
      if (shape.multiplies) expect(() => parseBounded(over, limit), shape.name).toThrowError(expect.objectContaining({ code: VAULT_ERRORS.MALFORMED }))
      else expect(parseBounded(over, limit), shape.name).toEqual(JSON.parse(over))
      const within = shape.text(Math.floor(limit / shape.heapPerItem / 16))
      expect(parseBounded(within, limit), shape.name).toEqual(JSON.parse(within))
    }
  })

  it('counts the names of one object past the first thousand as a hash table costs them', () => {
    const object = (n: number) => '{' + Array.from({ length: n }, (_, i) => `"k${i}":0`).join(',') + '}'
    const perName = (n: number) => (parseCost(object(2 * n), Infinity) - parseCost(object(n), Infinity)) / n
    expect(perName(4000)).toBeGreaterThan(perName(400) + 400)
    // Many names spread over small objects are not.
    const small = list(4000, (i) => `{"k${i}":0}`)
    expect(parseCost(small, Infinity)).toBeLessThan(parseCost(object(4000), Infinity))
  })

  it('reads records of real files past the limit, which cost a few bytes a character', () => {
    const session = (i: number) =>
      `{"key":"v1::cardio::s${i}","vaultId":"v1","kind":"cardio","startedAt":"2024-05-01T07:00:00.000Z","payload":{"distanceM":${8000 + i},"laps":[{"s":300,"hr":140,"m":1000}],"hr":[${Array.from({ length: 40 }, (_, k) => 120 + k).join(',')}]}}`
    const visit = (i: number) => `{"at":"2024-05-01T07:${String(i % 60).padStart(2, '0')}:00Z","id":${i},"member_id":${i % 997},"source":"reception"}`
    for (const [name, item] of [['sessions', session], ['visits', visit], ['digits', (i: number) => String(i % 10)]] as const) {
      const text = list(4000, item)
      const limit = 1 << 14
      expect(parseCost(text, Infinity), name).toBeGreaterThan(limit)
      expect(parseCost(text, Infinity), name).toBeLessThan(PER_CHAR * text.length)
      expect(parseBounded(text, limit), name).toEqual(JSON.parse(text))
    }
  })

  it('counts a member name met again as a slot of a known shape, and texts as they are long', () => {
    const doc = (i: number) => `{"key":"v1::e${i}","vaultId":"v1","kind":"cardio","payload":{"distanceM":${8000 + i},"laps":[{"s":300,"hr":140}]}}`
    const one = parseCost(list(1, doc), Infinity)
    const thousand = parseCost(list(1000, doc), Infinity)
    // The names' first meeting is paid once.
    expect(thousand).toBeLessThan(1000 * one / 2)
    expect(parseCost('["' + 'a'.repeat(1000) + '"]', Infinity)).toBeGreaterThanOrEqual(1000)
    expect(parseCost('["' + 'ā'.repeat(1000) + '"]', Infinity)).toBeGreaterThanOrEqual(2000)
    // Quotes and backslashes inside texts do not end them.
    expect(parseCost('["a\\"b:c", "\\\\"]', Infinity)).toBe(parseCost('["abcdef", "xy"]', Infinity))
  })

  it('answers as JSON.parse within the bound, malformed text included', () => {
    for (const text of ['{"a":[1,2,{"b":null}],"c":"d"}', '[]', '"x"', '12', 'true']) expect(parseBounded(text)).toEqual(JSON.parse(text))
    expect(() => parseBounded('{"a":')).toThrow(SyntaxError)
    expect(MAX_PARSE_BYTES).toBe(192 * 1024 * 1024)
    expect(() => parseBounded(list(10, () => '{}'), 100)).toThrow(VaultError)
  })
})

describe('parseFileText', () => {
  // Texts whose tokens a cut may split anywhere: names met again and new, escapes, long and
  // non-Latin-1 texts, numbers, literals, nesting.
  const texts = [
    list(300, (i) => `{"k${i % 7}":${i * 1.5e3},"s":"a\\\"b ${'x'.repeat(i % 40)}","t":true,"n":null,"f":false,"u":"ā${i}","e":-1.25e-7}`),
    '{' + Array.from({ length: 3000 }, (_, i) => `"n${i}" : [ ${i} , "v" ]`).join(',') + '}',
    list(500, () => '[]'),
  ]

  it('scanned in pieces, estimates as the whole text at once', () => {
    for (const text of texts)
      for (const piece of [1, 3, 7, 64, 1000]) {
        const scan = new CostScan(text.length, Infinity)
        for (let at = 0; at < text.length; at += piece) scan.feed(text.slice(at, at + piece))
        expect(scan.finish(), `pieces of ${piece}`).toBe(parseCost(text, Infinity))
      }
  })

  it('reads and refuses as parseBounded of the whole text, whatever the file', async () => {
    const outcome = (p: Promise<unknown>) => p.then((v) => JSON.stringify(v), (e) => (e instanceof VaultError ? e.code : 'other'))
    const limit = 1 << 15
    const member = (text: string) => new Uint8Array(gzipSync(Buffer.from(text)))
    const joined = (a: Uint8Array, b: Uint8Array) => new Uint8Array([...a, ...b])
    const hostile = '{' + Array.from({ length: 4000 }, (_, i) => `"k${i}":0`).join(',') + '}'
    const files: [string, Uint8Array][] = [
      ...texts.map((t, i): [string, Uint8Array] => [`text ${i}`, member(t)]),
      ['hostile', member(hostile)],
      ['plain text', new TextEncoder().encode(texts[0])],
      ['cut', member(texts[0]).subarray(0, 500)],
      ['trailer too small', (() => { const b = member(hostile); b[b.length - 4] = 1; b[b.length - 3] = 0; b[b.length - 2] = 0; b[b.length - 1] = 0; return b })()],
      ['two members', joined(member(hostile.slice(0, hostile.length - 10)), member(hostile.slice(-10)))],
    ]
    for (const [name, bytes] of files) {
      const before = await outcome(readMaybeGzip(bytes, 1 << 20).then((t) => parseBounded(t, limit)))
      expect(await outcome(parseFileText(bytes, 1 << 20, limit)), name).toBe(before)
    }
    expect(await outcome(parseFileText(member(hostile), 1 << 20, limit))).toBe(VAULT_ERRORS.MALFORMED)
  })

  it('refuses a file whose shape multiplies its text before inflating the rest', async () => {
    const hostile = '{' + Array.from({ length: 1_500_000 }, (_, i) => `"k${i}":0`).join(',') + '}'
    const bytes = new Uint8Array(gzipSync(Buffer.from(hostile)))
    let inflated = 0
    await expect(parseFileText(bytes, hostile.length, MAX_PARSE_BYTES, (n) => (inflated = n))).rejects.toThrowError(
      expect.objectContaining({ code: VAULT_ERRORS.MALFORMED }),
    )
    expect(inflated).toBeGreaterThan(0)
    expect(inflated).toBeLessThan(hostile.length / 2)
    // The same text, inflated whole first, is refused as well.
    expect(() => parseBounded(hostile)).toThrow(VaultError)
  })
})

describe('coreCost', () => {
  // The same table checks the core's own count (tests/util/json_limitato_test.cpp), so the page
  // refuses what the core would.
  const cases = JSON.parse(readFileSync(resolve(__dirname, '../../../tests/fixtures/core_cost_cases.json'), 'utf8')) as {
    text: string
    cost: number
  }[]

  it.each(cases)('$text counts $cost', ({ text, cost }) => {
    expect(coreCost(JSON.parse(text))).toBe(cost)
  })

  it('stops past its limit, and counts what wraps each item of a list', () => {
    const digits = new Array(100_000).fill(7)
    const whole = coreCost(digits)
    expect(whole).toBe(32 + 16 * 131072 + 16)
    expect(coreCost(digits, whole - 1)).toBe(Infinity)
    expect(coreCost(digits, Infinity, 100)).toBe(whole + 100 * 100_000)
  })
})
