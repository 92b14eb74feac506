// The UI languages, in the order of the language selector. `pt` holds Brazilian Portuguese and
// `zh` Simplified Chinese; no regional variant has a code of its own.
export const LOCALES = [
  { code: 'en', label: 'English' },
  { code: 'it', label: 'Italiano' },
  { code: 'es', label: 'Español' },
  { code: 'fr', label: 'Français' },
  { code: 'de', label: 'Deutsch' },
  { code: 'zh', label: '简体中文' },
  { code: 'ja', label: '日本語' },
  { code: 'ko', label: '한국어' },
  { code: 'hi', label: 'हिन्दी' },
  { code: 'bn', label: 'বাংলা' },
  { code: 'pt', label: 'Português (BR)' },
  { code: 'ru', label: 'Русский' },
  { code: 'id', label: 'Bahasa Indonesia' },
  { code: 'tr', label: 'Türkçe' },
] as const

export type LocaleCode = (typeof LOCALES)[number]['code']

export const LOCALE_CODES: readonly string[] = LOCALES.map((l) => l.code)

export const DEFAULT_LOCALE: LocaleCode = 'en'

/** Local-storage key of the language the user last chose. */
export const LOCALE_STORAGE_KEY = 'qv-locale'

export function isLocaleCode(code: unknown): code is LocaleCode {
  return typeof code === 'string' && LOCALE_CODES.includes(code)
}
