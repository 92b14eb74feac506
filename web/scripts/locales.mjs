#!/usr/bin/env node
// Message catalogue maintenance.
//
//   node scripts/locales.mjs check [--strict]   key counts and differences of every language against English
//   node scripts/locales.mjs sync               write the texts every language shares with English
//
// English (locales/en) is the reference: every language carries its namespaces and keys, with the same
// placeholders. The gym screens, the regional and appearance settings and the update banner show the
// English text in every language but Italian; a few texts are the same in all languages. `sync` copies
// those texts from English into the twelve other languages and keeps everything else a file already
// holds (the translations), so it is re-run whenever an English text of those parts changes.
// The `errors` and `remove` groups of crm.json are written by the gym client's own tooling: `sync`
// keeps them as the target file has them.
import { readdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = join(dirname(fileURLToPath(import.meta.url)), '..', 'locales')

export const LANGS = ['en', 'it', 'es', 'fr', 'de', 'zh', 'ja', 'ko', 'hi', 'bn', 'pt', 'ru', 'id', 'tr']
/** Languages whose gym texts are the English ones. */
export const ENGLISH_GYM_LANGS = LANGS.filter((l) => l !== 'en' && l !== 'it')

/** Subtrees (namespace, then path) holding the English text in the twelve languages. */
export const ENGLISH_SUBTREES = [
  'crm',
  'memberImport',
  'postazioni',
  'settings.regional',
  'settings.appearance',
  'bravon.aggiornamenti',
  'nav.gym',
  'nav.crmHome',
  'nav.members',
  'nav.plans',
  'nav.courses',
  'nav.rooms',
  'nav.report',
  'nav.visits',
]

/** Texts that are the same in all fourteen languages (English and Italian included). */
export const SAME_EVERYWHERE = [
  'common.appName',
  'common.tagline',
  'common.na',
  'common.readiness_unknown',
  'nav.thinkCenter',
  'think.title',
  'nav.digitalTwin',
  'twin.title',
  'nav.vbt',
  'video.tabVbt',
  'athleteOverview.vbt',
  'plans.isHIIT',
  'think.exportPdf',
  'calendar.loadBandBetween',
  'disclaimer.updated',
  'privacy.updated',
  'math.updated',
]

/** Texts of the twelve languages that differ from English but are fixed. */
export const FIXED = { 'nav.agenda': 'Agenda' }

/** Groups of crm.json owned by the gym client: kept as the target file has them. */
const KEPT_GROUPS = ['crm.errors', 'crm.remove']

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v)

export function loadLanguage(lang) {
  const dir = join(root, lang)
  const out = {}
  if (!existsSync(dir)) return out
  for (const f of readdirSync(dir).filter((f) => f.endsWith('.json')).sort()) {
    out[f.slice(0, -5)] = JSON.parse(readFileSync(join(dir, f), 'utf8'))
  }
  return out
}

/**
 * Every text of a tree as [path, text]: a string leaf is one key, and so is each string of an array
 * (structured documents); objects inside arrays are walked with their index in the path.
 */
export function leaves(tree, prefix = '') {
  const out = []
  if (typeof tree === 'string') out.push([prefix, tree])
  else if (Array.isArray(tree)) tree.forEach((v, i) => out.push(...leaves(v, `${prefix}[${i}]`)))
  else if (isObject(tree)) {
    for (const [k, v] of Object.entries(tree)) out.push(...leaves(v, prefix ? `${prefix}.${k}` : k))
  } else out.push([prefix, tree])
  return out
}

export const placeholders = (s) =>
  typeof s === 'string' ? [...new Set([...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort().join(',') : ''

const pluralForms = (s) => (typeof s === 'string' ? s.split(' | ').length : 0)

function covered(path, list) {
  return list.some((p) => path === p || path.startsWith(p + '.'))
}

/** Builds a namespace of `lang` in English order from the English tree and the file's current content. */
function mergeNamespace(ns, enTree, current, stats, path = ns) {
  if (KEPT_GROUPS.includes(path)) return current
  if (Array.isArray(enTree)) return current
  if (!isObject(enTree)) {
    if (path in FIXED) return FIXED[path]
    if (covered(path, ENGLISH_SUBTREES) || SAME_EVERYWHERE.includes(path)) {
      if (current !== enTree) stats.copied++
      return enTree
    }
    return current
  }
  const out = {}
  const cur = isObject(current) ? current : {}
  for (const [k, v] of Object.entries(enTree)) {
    const merged = mergeNamespace(ns, v, cur[k], stats, `${path}.${k}`)
    if (merged !== undefined && !(isObject(merged) && Object.keys(merged).length === 0)) out[k] = merged
  }
  for (const k of Object.keys(cur)) if (!(k in enTree)) stats.dropped.push(`${path}.${k}`)
  return out
}

function sync() {
  const en = loadLanguage('en')
  for (const lang of ENGLISH_GYM_LANGS) {
    const cur = loadLanguage(lang)
    const stats = { copied: 0, dropped: [] }
    for (const [ns, enTree] of Object.entries(en)) {
      const merged = mergeNamespace(ns, enTree, cur[ns], stats)
      const file = join(root, lang, `${ns}.json`)
      if (merged === undefined || Object.keys(merged).length === 0) continue
      const text = JSON.stringify(merged, null, 2) + '\n'
      if (!existsSync(file) || readFileSync(file, 'utf8') !== text) writeFileSync(file, text)
    }
    for (const ns of Object.keys(cur)) if (!(ns in en)) stats.dropped.push(`${ns} (namespace)`)
    console.log(`${lang}: ${stats.copied} texts set from English${stats.dropped.length ? `; not in English: ${stats.dropped.join(', ')}` : ''}`)
  }
}

function check(strict) {
  const en = loadLanguage('en')
  const enLeaves = new Map(Object.entries(en).flatMap(([ns, t]) => leaves(t, ns)))
  let failed = false
  console.log(`en: ${enLeaves.size} keys in ${Object.keys(en).length} namespaces`)
  for (const lang of LANGS.filter((l) => l !== 'en')) {
    const cat = loadLanguage(lang)
    const own = new Map(Object.entries(cat).flatMap(([ns, t]) => leaves(t, ns)))
    const missing = [...enLeaves.keys()].filter((k) => !own.has(k))
    const extra = [...own.keys()].filter((k) => !enLeaves.has(k))
    const problems = []
    for (const [k, v] of own) {
      if (!enLeaves.has(k)) continue
      const ref = enLeaves.get(k)
      if (typeof v !== 'string' || !v.trim()) problems.push(`${k}: empty or not a text`)
      else if (placeholders(v) !== placeholders(ref)) problems.push(`${k}: placeholders {${placeholders(v)}} ≠ {${placeholders(ref)}}`)
      else if (/(^|\.)id$/.test(k) && v !== ref) problems.push(`${k}: section id ${v} ≠ ${ref}`)
      else if (pluralForms(ref) > 1 && pluralForms(v) !== pluralForms(ref) && !(lang === 'ru' && pluralForms(v) === 4))
        problems.push(`${k}: ${pluralForms(v)} plural forms, English has ${pluralForms(ref)}`)
    }
    const byNs = {}
    for (const k of missing) {
      const ns = k.split(/[.[]/)[0]
      byNs[ns] = (byNs[ns] ?? 0) + 1
    }
    console.log(
      `${lang}: ${own.size - extra.length}/${enLeaves.size} keys` +
        (missing.length ? `, missing ${missing.length} (${Object.entries(byNs).map(([n, c]) => `${n} ${c}`).join(', ')})` : '') +
        (extra.length ? `, not in English: ${extra.slice(0, 10).join(', ')}${extra.length > 10 ? ' …' : ''}` : ''),
    )
    for (const p of problems) console.log(`  ${p}`)
    if (problems.length || extra.length || (strict && missing.length)) failed = true
  }
  if (failed) process.exitCode = 1
}

function main() {
  const [cmd, ...rest] = process.argv.slice(2)
  if (cmd === 'sync') sync()
  else if (cmd === 'check') check(rest.includes('--strict'))
  else {
    console.error('usage: node scripts/locales.mjs check [--strict] | sync')
    process.exitCode = 2
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main()
