// Paths, inline markup and link targets of the manual. Nothing here carries the manual's text,
// so the functions can be used (and tested) without loading it.
import { escapeHtml } from '@/services/html'
import type { Manual, ManualLanguage } from './types'

/** The maker's web site: site paths of the manual open here. */
export const MAKER_SITE = 'https://quorvi.invalid'

/** The on-line manual, printed on the PDFs' title pages. */
export const ONLINE_MANUAL: Record<ManualLanguage, string> = {
  it: `${MAKER_SITE}/bravon/manuale/`,
  en: `${MAKER_SITE}/en/bravon/manual/`,
}

/** Where the support address of the help box points. */
export const SUPPORT_MAIL = 'supporto@quorvi.invalid'

/** Base path of the on-line manual in each language; links between chapters are written so. */
export const MANUAL_BASE: Record<ManualLanguage, string> = {
  it: '/bravon/manuale/',
  en: '/en/bravon/manual/',
}

/** The manual's language for a UI language: Italian for "it", English for every other. */
export function manualLanguage(code: string): ManualLanguage {
  return code === 'it' ? 'it' : 'en'
}

export function manualPdfPath(code: string): string {
  return manualLanguage(code) === 'it' ? '/manuale/quorvi-bravon-manuale.pdf' : '/manuale/quorvi-bravon-manual.pdf'
}

/** The file a download link saves to: the path's last segment. */
export function downloadName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1)
}

const SCREENSHOT = /^\/screenshots\/([A-Za-z0-9_-]+)\.png$/

/** A screenshot of the data ("/screenshots/<name>.png") as the file served with the UI. */
export function screenshotPath(src: string): string {
  const m = SCREENSHOT.exec(src)
  return m ? `/manuale/img/${m[1]}.webp` : src
}

/**
 * A text of the manual as markup: `code`, **bold** and [label](address). The text is escaped
 * first, so only the markup made here reaches the page; a link goes nowhere by itself and keeps
 * its address in `data-href` for the view's click handler.
 */
export function renderInline(text: string): string {
  return escapeHtml(text)
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
    .replace(/\[([^\]]+)\]\(([^\s)]+)\)/g, '<a href="#" class="man-link" data-href="$2">$1</a>')
}

export type ManualTarget =
  | { kind: 'section'; section: string }
  | { kind: 'chapter'; chapter: string; slug: string; section?: string }
  | { kind: 'external'; url: string }
  | { kind: 'none' }

const OPENABLE = /^(https?:\/\/|mailto:)/i

/**
 * Where a link of the manual leads, for the manual of one language: a section of the chapter on
 * show, a chapter (and section) of the manual, or an address to open outside. Chapter paths of a
 * slug this manual lacks go to the maker's site; only web and mail addresses are opened.
 */
export function resolveIn(address: string, manual: Manual, lang: ManualLanguage): ManualTarget {
  if (address.startsWith('#')) return { kind: 'section', section: address.slice(1) }
  const base = MANUAL_BASE[lang]
  if (address.startsWith(base)) {
    const rest = address.slice(base.length)
    const hash = rest.indexOf('#')
    let slug = hash < 0 ? rest : rest.slice(0, hash)
    const section = hash < 0 ? '' : rest.slice(hash + 1)
    if (slug.endsWith('/')) slug = slug.slice(0, -1)
    const chapter = manual.chapters.find((c) => c.slug === slug)
    if (chapter) return section ? { kind: 'chapter', chapter: chapter.id, slug, section } : { kind: 'chapter', chapter: chapter.id, slug }
  }
  if (address.startsWith('/') && !address.startsWith('//')) return { kind: 'external', url: MAKER_SITE + address }
  if (OPENABLE.test(address)) return { kind: 'external', url: address }
  return { kind: 'none' }
}
