// Shape checks of the message catalogue files: valid JSON trees, the same keys in Italian and
// English, no key in another language that English lacks, the same placeholders everywhere, and
// messages that the message compiler accepts.
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
// The compiler that vue-i18n runs on every message.
import { baseCompile } from '@intlify/message-compiler'

const root = __dirname
const langs = readdirSync(root, { withFileTypes: true })
  .filter((d) => d.isDirectory())
  .map((d) => d.name)

type Tree = Record<string, unknown>

function load(lang: string): Record<string, Tree> {
  const out: Record<string, Tree> = {}
  for (const f of readdirSync(join(root, lang)).filter((f) => f.endsWith('.json'))) {
    out[f.slice(0, -5)] = JSON.parse(readFileSync(join(root, lang, f), 'utf8')) as Tree
  }
  return out
}

function leaves(tree: unknown, prefix = ''): Map<string, unknown> {
  const out = new Map<string, unknown>()
  if (tree !== null && typeof tree === 'object' && !Array.isArray(tree)) {
    for (const [k, v] of Object.entries(tree)) {
      for (const [p, leaf] of leaves(v, prefix ? `${prefix}.${k}` : k)) out.set(p, leaf)
    }
  } else {
    out.set(prefix, tree)
  }
  return out
}

const placeholders = (s: unknown) =>
  typeof s === 'string' ? [...new Set([...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort() : []

const all = Object.fromEntries(langs.map((l) => [l, load(l)]))
const en = all.en ?? {}

describe('catalogues', () => {
  it('Italian and English carry the same namespaces and keys', () => {
    expect(Object.keys(all.it ?? {}).sort()).toEqual(Object.keys(en).sort())
    for (const ns of Object.keys(en)) {
      expect([...leaves(all.it[ns]).keys()].sort(), ns).toEqual([...leaves(en[ns]).keys()].sort())
    }
  })

  it.each(langs.filter((l) => l !== 'en'))('%s: keys exist in English with the same placeholders', (lang) => {
    for (const [ns, tree] of Object.entries(all[lang])) {
      const ref = leaves(en[ns])
      for (const [key, text] of leaves(tree)) {
        expect(ref.has(key), `${lang}/${ns}: ${key}`).toBe(true)
        expect(placeholders(text), `${lang}/${ns}: ${key}`).toEqual(placeholders(ref.get(key)))
      }
    }
  })

  it('every message compiles', () => {
    const errors: string[] = []
    for (const [lang, namespaces] of Object.entries(all)) {
      for (const [ns, tree] of Object.entries(namespaces)) {
        for (const [key, text] of leaves(tree)) {
          if (typeof text !== 'string') continue
          baseCompile(text, { onError: (e) => errors.push(`${lang}/${ns}.${key}: ${e.message}`) })
        }
      }
    }
    expect(errors).toEqual([])
  })
})
