// Assembly of the message catalogues: language code -> namespace -> the namespace file's object.
import { LOCALES } from './locales'

export type Catalogue = Record<string, unknown>
export type Messages = Record<string, Record<string, Catalogue>>

const CATALOGUE_PATH = /(?:^|\/)locales\/([^/]+)\/([^/]+)\.json$/

/**
 * Builds `messages` from catalogue files keyed by path. Every language of LOCALES gets an entry,
 * even without files, so a missing language or namespace only means missing keys (which fall back
 * along the chain) and never a crash. A path of another shape is skipped.
 */
export function assembleMessages(files: Record<string, unknown>): Messages {
  const messages: Messages = {}
  for (const { code } of LOCALES) messages[code] = {}
  for (const [path, content] of Object.entries(files)) {
    const m = CATALOGUE_PATH.exec(path)
    if (!m) continue
    const [, lang, ns] = m
    const value = unwrapModule(content)
    if (value === null || typeof value !== 'object' || Array.isArray(value)) continue
    ;(messages[lang] ??= {})[ns] = value as Catalogue
  }
  return messages
}

function unwrapModule(content: unknown): unknown {
  // An eager glob without `import: 'default'` yields the module namespace object.
  if (content && typeof content === 'object' && 'default' in content) {
    return (content as { default: unknown }).default
  }
  return content
}

/** Every catalogue file, part of the entry bundle (nothing is fetched later). */
export function bundledMessages(): Messages {
  return assembleMessages(
    import.meta.glob('../../locales/*/*.json', { eager: true, import: 'default' }),
  )
}
