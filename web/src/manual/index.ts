// The two manuals and the functions that pick one. Imported by the manual's view only, so the
// text travels in that view's own chunk.
import { en } from './en'
import { it } from './it'
import { resolveIn, type ManualTarget } from './links'
import type { Manual, ManualLanguage } from './types'

export * from './links'
export type * from './types'

export const MANUALS: Record<ManualLanguage, Manual> = { it, en }

/** The manual for a UI language: Italian for "it", English for every other language. */
export function manualFor(code: string): { manual: Manual; lang: ManualLanguage } {
  const lang: ManualLanguage = code === 'it' ? 'it' : 'en'
  return { manual: MANUALS[lang], lang }
}

/** Where a link of the manual of `code`'s language leads. */
export function resolveManualLink(address: string, code: string): ManualTarget {
  const { manual, lang } = manualFor(code)
  return resolveIn(address, manual, lang)
}
