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

type Loader = () => Promise<unknown>

/**
 * Every catalogue file as a loader. The build puts each language's files in one chunk of their own
 * (vite.config.ts), so a language is one fetch from the program's own assets.
 */
const LOADERS = import.meta.glob('../../locales/*/*.json', { import: 'default' }) as Record<string, Loader>

/** The catalogues of one language, namespace -> catalogue; empty for a language without files. */
export async function loadCatalogues(code: string): Promise<Record<string, Catalogue>> {
  const files: Record<string, unknown> = {}
  const wanted = Object.keys(LOADERS).filter((path) => CATALOGUE_PATH.exec(path)?.[1] === code)
  await Promise.all(wanted.map(async (path) => (files[path] = await LOADERS[path]!())))
  return assembleMessages(files)[code] ?? {}
}
