// @vitest-environment node
// Every text of a translated catalogue is in its language: a key whose text equals the English one
// is a text left untranslated (one added to the program after its catalogues were translated, as
// the phone link's notice that WebRTC is missing once was), unless the text has no word to
// translate or its words are the same in both languages.
//
// Translated: Italian throughout; in the other twelve languages every namespace but the gym's,
// whose texts are the English ones by design (`crm`, `memberImport`, `postazioni`, the regional
// and appearance groups of `settings`, the updates group of `bravon` and the gym entries of `nav`).
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { LOCALES } from '../src/i18n/locales'

const root = __dirname

/** Keys of the twelve languages that hold the English text by design. */
function englishByDesign(ns: string, key: string): boolean {
  if (ns === 'crm' || ns === 'memberImport' || ns === 'postazioni') return true
  if (ns === 'settings') return key.startsWith('regional.') || key.startsWith('appearance.')
  if (ns === 'bravon') return key.startsWith('aggiornamenti.')
  if (ns === 'nav') return ['gym', 'crmHome', 'members', 'plans', 'courses', 'rooms', 'report', 'visits'].includes(key)
  return false
}

/** Parts of the structured documents that are data, not text: section ids, dates, module names. */
const DATA_KEY = /(^|\.)(id|updated|source)$/

/**
 * Names that stay as they are in every language: the product's, its features' and other
 * programs' and formats' own names.
 */
const NAMES = new Set(
  ['quorvi·bravon', 'coach analytics', 'Think Center', 'Digital Twin', 'Readiness', 'Form-check', 'VO2max', 'WhatsApp', 'Markdown (.md)'].map(
    (n) => n.toLowerCase(),
  ),
)

/** Units, written the same in every language. */
const UNITS = new Set(['km', 'cm', 'kg', 'ms', 'bpm', 's', 'kcal', 'min', 'q', 'md'])

/**
 * Words each language shares with English: the same word, with the same meaning, in that
 * language's own sport and computer vocabulary. Compared without case.
 */
const SHARED_WORDS: Record<string, string[]> = {
  it: ['base', 'cardio', 'coach', 'community', 'disclaimer', 'email', 'fitness', 'file', 'info', 'live', 'menu', 'passphrase', 'personal', 'trainer', 'privacy', 'scenario', 'tablet', 'volume', 'auto'],
  es: ['abdomen', 'auto', 'cardio', 'error', 'fitness', 'general', 'manual', 'plan'],
  fr: ['abdomen', 'auto', 'cadence', 'calibration', 'calories', 'cardio', 'coach', 'date', 'description', 'distance', 'fatigue', 'horizon', 'menu', 'mile', 'mode', 'notes', 'performance', 'phase', 'plan', 'plans', 'progression', 'questions', 'records', 'tonnage', 'volume', 'zone'],
  de: ['auto', 'block', 'cardio', 'coach', 'community', 'detail', 'fitness', 'form', 'info', 'live', 'name', 'pace', 'passphrase', 'phase', 'plan', 'tonnage', 'zone'],
  pt: ['auto', 'bike', 'cardio', 'manual', 'menu', 'volume'],
  id: ['file', 'info', 'manual', 'menu', 'mode', 'model', 'set', 'treadmill', 'volume'],
  tr: ['form', 'model', 'plan', 'set'],
}

/** Every leaf by its dotted path; arrays are walked by index. */
function leaves(tree: unknown, prefix = '', out = new Map<string, unknown>()): Map<string, unknown> {
  if (tree !== null && typeof tree === 'object') {
    for (const [k, v] of Object.entries(tree)) leaves(v, prefix ? `${prefix}.${k}` : k, out)
  } else out.set(prefix, tree)
  return out
}

function load(lang: string): Record<string, Map<string, unknown>> {
  const dir = join(root, lang)
  const out: Record<string, Map<string, unknown>> = {}
  for (const f of readdirSync(dir).filter((f) => f.endsWith('.json'))) out[f.slice(0, -5)] = leaves(JSON.parse(readFileSync(join(dir, f), 'utf8')))
  return out
}

/** Whether a text equal to English is right as it is in `lang`. */
function sameInBoth(text: string, lang: string): boolean {
  if (NAMES.has(text.trim().toLowerCase())) return true
  const shared = new Set(SHARED_WORDS[lang] ?? [])
  const words = text.replace(/\{\w+\}/g, ' ').match(/[\p{L}\p{N}]+/gu) ?? []
  // Each word: an abbreviation (two or more capitals and digits: RMSSD, 1RM), a unit, a number or
  // a word the language shares with English.
  return words.every((w) => /^(?=.*\p{Lu})[\p{Lu}\p{N}]{2,}$/u.test(w) || /^\p{N}+$/u.test(w) || UNITS.has(w.toLowerCase()) || shared.has(w.toLowerCase()))
}

const en = load('en')
const translated = LOCALES.map((l) => l.code).filter((c) => c !== 'en')

describe('translated catalogues', () => {
  it.each(translated)('%s: no text left in English', (lang) => {
    const own = load(lang)
    const left: string[] = []
    for (const [ns, keys] of Object.entries(en)) {
      for (const [key, text] of keys) {
        if (typeof text !== 'string' || DATA_KEY.test(key)) continue
        if (lang !== 'it' && englishByDesign(ns, key)) continue
        if (own[ns]?.get(key) === text && !sameInBoth(text, lang)) left.push(`${ns}.${key}: ${JSON.stringify(text)}`)
      }
    }
    expect(left).toEqual([])
  })

  it('tells a text left in English from one that has nothing to translate', () => {
    const cases: [string, string, boolean][] = [
      ['This window cannot open direct connections to the phone (WebRTC is missing).', 'de', false],
      ['Live', 'fr', false],
      ['Live', 'de', true],
      ['HRR 60 s (bpm)', 'hi', true],
      ['{from}–{to}× CTL', 'ja', true],
      ['~{n} min', 'ru', true],
      ['–', 'zh', true],
      ['Think Center', 'ko', true],
      ['Fatigue (ATL)', 'fr', true],
      ['Fatigue (ATL)', 'de', false],
    ]
    for (const [text, lang, same] of cases) expect([text, lang, sameInBoth(text, lang)]).toEqual([text, lang, same])
  })
})
