// The one translation instance of the UI and the language choice.
import { computed, type ComputedRef } from 'vue'
import { createI18n } from 'vue-i18n'
import { LOCALES, LOCALE_STORAGE_KEY, DEFAULT_LOCALE, isLocaleCode, type LocaleCode } from './locales'
import { assembleMessages, loadCatalogues, type Messages } from './messages'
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

/** Every language without texts yet: each one's catalogues arrive with `loadLanguages`. */
function emptyMessages(): Messages {
  return Object.fromEntries(LOCALES.map(({ code }) => [code, {}]))
}

export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: detectLocale(),
  fallbackLocale: FALLBACK_LOCALE,
  pluralRules: { ru: russianPlural },
  messages: emptyMessages(),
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

// Languages whose catalogues are in the instance, and those on their way.
const loaded = new Set<string>()
const loading = new Map<string, Promise<void>>()

function loadLanguage(code: string): Promise<void> {
  if (loaded.has(code)) return Promise.resolve()
  let pending = loading.get(code)
  if (!pending) {
    pending = loadCatalogues(code).then((catalogues) => {
      i18n.global.setLocaleMessage(code, catalogues as never)
      loaded.add(code)
      loading.delete(code)
    })
    loading.set(code, pending)
  }
  return pending
}

// Tests, and the single-file bundles of modules that browser tests and benches build, read every
// language at once, as screens did when all catalogues were in the entry module.
if (import.meta.env.MODE === 'test' || import.meta.env.QV_ALL_LANGUAGES) {
  const all = assembleMessages(import.meta.glob('../../locales/*/*.json', { eager: true, import: 'default' }))
  for (const [code, catalogues] of Object.entries(all)) {
    i18n.global.setLocaleMessage(code, catalogues as never)
    loaded.add(code)
  }
}

/** Puts the catalogues of these languages in the instance (each language once). */
export async function loadLanguages(codes: readonly string[]): Promise<void> {
  await Promise.all(codes.map(loadLanguage))
}

/** The texts the first screen needs: the current language and the languages it falls back to. */
export function loadCurrentLanguage(): Promise<void> {
  return loadLanguages(fallbackChain(getLocale()))
}

/** Every language, so that a later change of language finds its texts in memory. */
export function loadAllLanguages(): Promise<void> {
  return loadLanguages(LOCALES.map(({ code }) => code))
}

/**
 * Switches the UI language; a code outside LOCALES is ignored. A language whose catalogues are
 * not in memory yet is switched to once they are (the returned promise), the others at once.
 */
export function setLocale(code: string): Promise<void> {
  if (!isLocaleCode(code)) return Promise.resolve()
  const asked = ++choices
  const chain = fallbackChain(code)
  if (chain.every((l) => loaded.has(l))) {
    applyLocale(code)
    return Promise.resolve()
  }
  // A later choice made while these texts were on their way wins.
  return loadLanguages(chain).then(() => {
    if (asked === choices) applyLocale(code)
  })
}

let choices = 0

function applyLocale(code: LocaleCode): void {
  i18n.global.locale.value = code
  try {
    localStorage.setItem(LOCALE_STORAGE_KEY, code)
  } catch {
    /* the choice lasts until reload */
  }
  setDocumentLang(code)
}

const fixedTexts = new Map<string, ComputedRef<string>>()

/**
 * The text of a key without parameters, looked up once per language and catalogue: for screens
 * that show the same text hundreds of times (a lookup costs some microseconds). A render that reads
 * it is drawn again when the language or its texts change, as with `t`.
 */
export function fixedText(key: string): string {
  let text = fixedTexts.get(key)
  if (!text) {
    // The language is passed, not left to `t`: `t` reads the language the instance holds, which
    // a change of language updates only after telling the readers of `locale`, and a reader that
    // ran in between would keep the old language's text.
    text = computed(() => i18n.global.t(key, {}, { locale: i18n.global.locale.value }))
    fixedTexts.set(key, text)
  }
  return text.value
}

/** Whether `key` has a text in the current language or along its fallback chain. */
export function hasText(key: string, locale: string = getLocale()): boolean {
  return fallbackChain(locale).some((l) => i18n.global.te(key, l))
}

export default i18n
