// The one translation instance of the UI and the language choice.
import { createI18n } from 'vue-i18n'
import { LOCALES, LOCALE_STORAGE_KEY, DEFAULT_LOCALE, isLocaleCode, type LocaleCode } from './locales'
import { bundledMessages } from './messages'
import { russianPlural } from './plural'

export { LOCALES, LOCALE_STORAGE_KEY, isLocaleCode, type LocaleCode } from './locales'
export { assembleMessages } from './messages'
export { russianPlural, defaultPlural } from './plural'

/**
 * Starting language: the stored choice when it is one of the UI languages, else the language part
 * of the browser's first language, else English. Nothing is written.
 */
export function detectLocale(): LocaleCode {
  try {
    const stored = localStorage.getItem(LOCALE_STORAGE_KEY)
    if (stored && isLocaleCode(stored)) return stored
  } catch {
    /* local storage unavailable: next step */
  }
  try {
    const browser = (navigator.language || '').slice(0, 2).toLowerCase()
    if (isLocaleCode(browser)) return browser
  } catch {
    /* navigator unavailable: next step */
  }
  return DEFAULT_LOCALE
}

/** `pt` falls back to Spanish, then English; every other language to English. */
export const FALLBACK_LOCALE = { pt: ['es', 'en'], default: ['en'] }

/** The languages searched for a key, in order, starting from `locale`. */
export function fallbackChain(locale: string): string[] {
  if (locale === 'en') return ['en']
  if (locale === 'pt') return ['pt', 'es', 'en']
  return [locale, 'en']
}

export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: detectLocale(),
  fallbackLocale: FALLBACK_LOCALE,
  pluralRules: { ru: russianPlural },
  messages: bundledMessages(),
  // A key found nowhere shows its key path, silently.
  missingWarn: false,
  fallbackWarn: false,
})

function setDocumentLang(code: string): void {
  try {
    document.documentElement.setAttribute('lang', code)
  } catch {
    /* no document */
  }
}

setDocumentLang(i18n.global.locale.value)

/** Current UI language. */
export function getLocale(): LocaleCode {
  return i18n.global.locale.value as LocaleCode
}

/** Switches the UI language; a code outside LOCALES is ignored. */
export function setLocale(code: string): void {
  if (!isLocaleCode(code)) return
  i18n.global.locale.value = code
  try {
    localStorage.setItem(LOCALE_STORAGE_KEY, code)
  } catch {
    /* the choice lasts until reload */
  }
  setDocumentLang(code)
}

/** Whether `key` has a text in the current language or along its fallback chain. */
export function hasText(key: string, locale: string = getLocale()): boolean {
  return fallbackChain(locale).some((l) => i18n.global.te(key, l))
}

export default i18n
