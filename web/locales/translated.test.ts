// @vitest-environment node
// Every text of a translated catalogue is in its language: a key whose text equals the English one
// is a text left untranslated (one added to the program after its catalogues were translated, as
// the phone link's notice that WebRTC is missing once was), unless the text has no word to
// translate or its words are the same in both languages.
//
// Translated: Italian throughout; in the other twelve languages every namespace but the gym's,
// whose texts are the English ones by design (`crm`, `memberImport`, `postazioni`, the regional
// and appearance groups of `settings`, the updates group of `bravon` and the gym entries of `nav`:
// `ENGLISH_SUBTREES` of the catalogues' tool); the texts that are the same in all fourteen
// (`SAME_EVERYWHERE`) are not looked at.
import { describe, expect, it } from 'vitest'
import { LOCALES } from '../src/i18n/locales'
import { ENGLISH_SUBTREES, SAME_EVERYWHERE, leaves, loadLanguage } from '../scripts/locales.mjs'

/** Keys of the twelve languages that hold the English text by design, or the same text in all. */
const byDesign = (full: string, lang: string) =>
  SAME_EVERYWHERE.includes(full) || (lang !== 'it' && ENGLISH_SUBTREES.some((t: string) => full === t || full.startsWith(`${t}.`)))

/** Parts of the structured documents that are data, not text: section ids, dates, module names. */
const DATA_KEY = /(^|\.)(id|updated|source)$/

/**
 * Names that stay as they are: the product's (its tagline too), its features' and other programs'
 * and formats' own names.
 */
const NAMES = new Set(['coach analytics', 'Think Center', 'Readiness', 'Form-check', 'VO2max', 'WhatsApp', 'Markdown (.md)'].map((n) => n.toLowerCase()))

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

/** Each language's texts by namespace, then by the key's path inside it. */
const load = (lang: string): Record<string, Map<string, unknown>> =>
  Object.fromEntries(Object.entries(loadLanguage(lang) as Record<string, unknown>).map(([ns, tree]) => [ns, new Map(leaves(tree))]))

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
        if (typeof text !== 'string' || DATA_KEY.test(key) || byDesign(`${ns}.${key}`, lang)) continue
        if (own[ns]?.get(key) === text && !sameInBoth(text, lang)) left.push(`${ns}.${key}: ${JSON.stringify(text)}`)
      }
    }
    expect(left).toEqual([])
  })

  it('tells a text left in English from one that has nothing to translate', () => {
    const cases: [string, string, boolean][] = [
      ['Readiness', 'de', true],
      ['This window cannot open direct connections to the phone (WebRTC is missing).', 'de', false],
      ['Live', 'fr', false],
      ['Live', 'de', true],
      ['HRR 60 s (bpm)', 'hi', true],
      ['{from}–{to}× CTL', 'ja', true],
      ['~{n} min', 'ru', true],
      ['–', 'zh', true],
      ['Fatigue (ATL)', 'fr', true],
      ['Fatigue (ATL)', 'de', false],
    ]
    for (const [text, lang, same] of cases) expect([text, lang, sameInBoth(text, lang)]).toEqual([text, lang, same])
  })
})
