// @vitest-environment node
// The message catalogues: every UI language carries the same 36 namespaces with the same 1863 keys
// and the same named placeholders, leaves are texts, and every message that goes through the
// message compiler compiles. A text inside an array of a structured document counts as one key,
// addressed by its index (`sections.0.body.1`).
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
// The compiler that vue-i18n runs on every message.
import { baseCompile } from '@intlify/message-compiler'
import { LOCALES } from '../src/i18n/locales'

const root = __dirname
const CODES = LOCALES.map((l) => l.code)

/** Keys per namespace, in every language. */
const NAMESPACE_KEYS: Record<string, number> = {
  athleteImport: 2,
  athleteOverview: 29,
  athleteSettings: 39,
  athleteSync: 31,
  calendar: 26,
  cardio: 26,
  cardioImport: 18,
  cardioOverview: 15,
  common: 60,
  components: 23,
  crm: 590,
  disclaimer: 20,
  exerciseProgress: 7,
  formcheck: 15,
  home: 8,
  hrv: 14,
  import: 104,
  live: 35,
  load: 13,
  math: 100,
  measurements: 34,
  memberImport: 59,
  nav: 36,
  plans: 65,
  postazioni: 83,
  privacy: 30,
  records: 10,
  roster: 10,
  settings: 58,
  strength: 52,
  strengthCompare: 12,
  bravon: 28,
  think: 74,
  twin: 116,
  vbt: 18,
  video: 3,
}
const NAMESPACES = Object.keys(NAMESPACE_KEYS).sort()
const KEYS_PER_LANGUAGE = 1863

/** Read raw by its page, never through the message compiler (it holds at signs). */
const RAW_NAMESPACES = new Set(['math'])

/** The documents whose sections are the same in every language. */
const DOCUMENTS = ['disclaimer', 'privacy', 'math']

type Tree = Record<string, unknown>

function load(lang: string): Record<string, Tree> {
  const dir = join(root, lang)
  const out: Record<string, Tree> = {}
  if (!existsSync(dir)) return out
  for (const f of readdirSync(dir).filter((f) => f.endsWith('.json'))) {
    out[f.slice(0, -5)] = JSON.parse(readFileSync(join(dir, f), 'utf8')) as Tree
  }
  return out
}

/** Every leaf by its dotted path; arrays are walked by index. */
function leaves(tree: unknown, prefix = '', out = new Map<string, unknown>()): Map<string, unknown> {
  if (tree !== null && typeof tree === 'object') {
    for (const [k, v] of Object.entries(tree)) leaves(v, prefix ? `${prefix}.${k}` : k, out)
  } else {
    out.set(prefix, tree)
  }
  return out
}

const placeholders = (s: unknown) =>
  typeof s === 'string' ? [...new Set([...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort().join(',') : ''

const folders = readdirSync(root, { withFileTypes: true })
  .filter((d) => d.isDirectory())
  .map((d) => d.name)
const all = Object.fromEntries(CODES.map((l) => [l, load(l)]))
const en = all.en

describe('catalogues', () => {
  it('has one folder per UI language and no other', () => {
    expect(folders.sort()).toEqual([...CODES].sort())
  })

  it('English holds the 36 namespaces with their key counts, 1863 keys in all', () => {
    expect(Object.keys(en).sort()).toEqual(NAMESPACES)
    const counts = Object.fromEntries(NAMESPACES.map((ns) => [ns, leaves(en[ns]).size]))
    expect(counts).toEqual(NAMESPACE_KEYS)
    expect(Object.values(counts).reduce((a, b) => a + b, 0)).toBe(KEYS_PER_LANGUAGE)
  })

  it.each(CODES)('%s: the same namespaces, keys and placeholders as English', (lang) => {
    const namespaces = all[lang]
    expect(Object.keys(namespaces).sort(), `${lang}: namespaces`).toEqual(NAMESPACES)

    const problems: string[] = []
    let total = 0
    for (const ns of NAMESPACES) {
      const ref = leaves(en[ns])
      const own = leaves(namespaces[ns])
      total += own.size
      for (const key of ref.keys()) if (!own.has(key)) problems.push(`missing ${ns}.${key}`)
      for (const [key, text] of own) {
        if (!ref.has(key)) problems.push(`extra ${ns}.${key}`)
        else if (typeof text !== 'string') problems.push(`not a text ${ns}.${key}`)
        else if (placeholders(text) !== placeholders(ref.get(key)))
          problems.push(`placeholders ${ns}.${key}: {${placeholders(text)}} vs English {${placeholders(ref.get(key))}}`)
      }
    }
    expect(problems).toEqual([])
    expect(total, `${lang}: keys`).toBe(KEYS_PER_LANGUAGE)
  })

  it('the structured documents have the same sections, paragraphs, formulas and date in every language', () => {
    const count = (v: unknown) => (Array.isArray(v) ? v.length : null)
    // Per section: its id, the number of paragraphs, and the formulas by their source (the
    // captions are translated, the formula itself is not).
    const shape = (t: Tree | undefined) => ({
      updated: t?.updated,
      sections: Array.isArray(t?.sections)
        ? (t.sections as Tree[]).map((s) => ({
            id: s.id,
            paragraphs: count(s.body),
            formulas: Array.isArray(s.formulas) ? (s.formulas as Tree[]).map((f) => f.source) : null,
          }))
        : null,
    })
    for (const doc of DOCUMENTS) {
      for (const lang of CODES) expect(shape(all[lang][doc]), `${lang}/${doc}`).toEqual(shape(en[doc]))
    }
  })

  it('no message carries the "%{" spelling, which vue-i18n 9 shows without its percent sign', () => {
    const found: string[] = []
    for (const [lang, namespaces] of Object.entries(all)) {
      for (const [ns, tree] of Object.entries(namespaces)) {
        for (const [key, text] of leaves(tree)) {
          if (typeof text === 'string' && text.includes('%{')) found.push(`${lang}/${ns}.${key}: ${text}`)
        }
      }
    }
    expect(found).toEqual([])
  })

  it('every message compiles', () => {
    const errors: string[] = []
    for (const [lang, namespaces] of Object.entries(all)) {
      for (const [ns, tree] of Object.entries(namespaces)) {
        if (RAW_NAMESPACES.has(ns)) continue
        for (const [key, text] of leaves(tree)) {
          if (typeof text !== 'string') continue
          baseCompile(text, { onError: (e) => errors.push(`${lang}/${ns}.${key}: ${e.message}`) })
        }
      }
    }
    expect(errors).toEqual([])
  })
})
