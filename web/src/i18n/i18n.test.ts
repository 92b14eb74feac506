import { afterEach, describe, expect, it, vi } from 'vitest'
import { watchEffect } from 'vue'
import {
  LOCALES,
  assembleMessages,
  defaultPlural,
  detectLocale,
  fixedText,
  getLocale,
  i18n,
  russianPlural,
  setLocale,
} from './index'

const t = i18n.global.t as (key: string, ...args: unknown[]) => string

function browserLanguage(lang: string | undefined) {
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(lang as string)
}

afterEach(() => {
  vi.restoreAllMocks()
  localStorage.clear()
  i18n.global.locale.value = 'en'
})

describe('LOCALES', () => {
  it('lists the 14 languages in selector order', () => {
    expect(LOCALES.map((l) => l.code)).toEqual([
      'en', 'it', 'es', 'fr', 'de', 'zh', 'ja', 'ko', 'hi', 'bn', 'pt', 'ru', 'id', 'tr',
    ])
    expect(LOCALES[10]).toEqual({ code: 'pt', label: 'Português (BR)' })
  })
})

describe('detectLocale', () => {
  it.each([
    { stored: null, browser: 'fr-CA', want: 'fr' },
    { stored: null, browser: 'pt-PT', want: 'pt' },
    { stored: null, browser: 'zh-TW', want: 'zh' },
    { stored: null, browser: 'EN-us', want: 'en' },
    { stored: null, browser: 'nl-NL', want: 'en' },
    { stored: null, browser: undefined, want: 'en' },
    { stored: 'it', browser: 'de-DE', want: 'it' },
    { stored: 'xx', browser: 'de-DE', want: 'de' },
    { stored: 'IT', browser: 'es-ES', want: 'es' },
    { stored: '', browser: 'ja-JP', want: 'ja' },
  ])('stored $stored, browser $browser -> $want', ({ stored, browser, want }) => {
    if (stored !== null) localStorage.setItem('qv-locale', stored)
    browserLanguage(browser)
    expect(detectLocale()).toBe(want)
    // Detection never writes the choice.
    expect(localStorage.getItem('qv-locale')).toBe(stored)
  })

  it('falls through when local storage throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied')
    })
    browserLanguage('ko-KR')
    expect(detectLocale()).toBe('ko')
  })
})

describe('setLocale', () => {
  it.each(['pt-BR', 'EN', 'xx', ''])('ignores %j', (code) => {
    i18n.global.locale.value = 'it'
    document.documentElement.lang = 'it'
    setLocale(code)
    expect(getLocale()).toBe('it')
    expect(localStorage.getItem('qv-locale')).toBeNull()
    expect(document.documentElement.lang).toBe('it')
  })

  it('switches the language, stores the choice and sets the lang attribute', () => {
    setLocale('de')
    expect(getLocale()).toBe('de')
    expect(localStorage.getItem('qv-locale')).toBe('de')
    expect(document.documentElement.getAttribute('lang')).toBe('de')
  })

  it('still switches when local storage cannot be written', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota')
    })
    setLocale('it')
    expect(getLocale()).toBe('it')
    expect(t('common.cancel')).toBe('Annulla')
  })
})

describe('plural forms', () => {
  it('Russian rule picks forms 2, 3, 4, 4, 2, 3, 4 for 1, 3, 5, 11, 21, 22, 112', () => {
    const forms = [1, 3, 5, 11, 21, 22, 112].map((n) => russianPlural(n, 4) + 1)
    expect(forms).toEqual([2, 3, 4, 4, 2, 3, 4])
    expect(russianPlural(0, 4)).toBe(0)
    expect(russianPlural(14, 4)).toBe(3)
    expect(russianPlural(-2, 4)).toBe(2)
  })

  it('Russian roster count renders through the catalogue', () => {
    i18n.global.locale.value = 'ru'
    expect(t('roster.followed', { n: 21 }, 21)).toBe('21 спортсмен')
    expect(t('roster.followed', { n: 22 }, 22)).toBe('22 спортсмена')
    expect(t('roster.followed', { n: 112 }, 112)).toBe('112 спортсменов')
  })

  it('two-form messages with a Russian count never fail', () => {
    i18n.global.locale.value = 'ru'
    for (const n of [0, 1, 2, 5, 11, 21, 22, 112]) {
      const text = t('postazioni.riquadro.rifiutate', { n }, n)
      expect(text).toBe(n === 1 ? '1 request refused' : `${n} requests refused`)
    }
  })

  it('Italian roster reads none / one / many', () => {
    i18n.global.locale.value = 'it'
    expect([0, 1, 5].map((n) => t('roster.followed', { n }, n))).toEqual([
      'nessun atleta seguito',
      '1 atleta seguito',
      '5 atleti seguiti',
    ])
  })

  it.each([
    ['it', 'crm.plans.durationMonths', 1, '1 mese'],
    ['it', 'crm.plans.durationMonths', 3, '3 mesi'],
    ['it', 'crm.plans.durationDays', 1, '1 giorno'],
    ['it', 'crm.plans.entriesCount', 1, '1 ingresso'],
    ['it', 'crm.report.months', 1, '1 mese'],
    ['it', 'crm.agenda.more', 1, '+1 altro'],
    ['it', 'crm.classes.places', 1, '1 posto'],
    ['it', 'crm.booking.impact', 1, '1 prenotazione verrà disdetta.'],
    ['en', 'crm.plans.durationMonths', 1, '1 month'],
    ['en', 'crm.plans.durationDays', 30, '30 days'],
    ['en', 'crm.report.months', 12, '12 months'],
    ['de', 'crm.plans.entriesCount', 1, '1 entry'],
    ['ru', 'crm.plans.durationMonths', 21, '21 months'],
  ])('%s %s with %i reads "%s"', (locale, key, n, text) => {
    i18n.global.locale.value = locale
    expect(t(key, { n }, n)).toBe(text)
  })

  it('default rule: two forms split at exactly 1, three forms at 0 / 1 / more', () => {
    expect([0, 1, 2, -1].map((n) => defaultPlural(n, 2))).toEqual([1, 0, 1, 0])
    expect([0, 1, 2, 7].map((n) => defaultPlural(n, 3))).toEqual([0, 1, 2, 2])
    i18n.global.locale.value = 'en'
    expect(t('postazioni.riquadro.rifiutate', { n: 0 }, 0)).toBe('0 requests refused')
  })
})

describe('key resolution', () => {
  it('follows pt -> es -> en, and shows a key found nowhere as its path', () => {
    i18n.global.mergeLocaleMessage('es', { zzTest: { onlyEs: 'solo es' } })
    i18n.global.mergeLocaleMessage('en', { zzTest: { onlyEs: 'only en', onlyEn: 'only en' } })
    i18n.global.locale.value = 'pt'
    expect(t('zzTest.onlyEs')).toBe('solo es')
    expect(t('zzTest.onlyEn')).toBe('only en')
    i18n.global.locale.value = 'fr'
    expect(t('zzTest.onlyEs')).toBe('only en')
    expect(t('zzTest.nowhere')).toBe('zzTest.nowhere')
  })

  it('a text looked up once follows the language and catalogues that come later, and tells a render that reads it', () => {
    i18n.global.locale.value = 'it'
    const seen: string[] = []
    const stop = watchEffect(() => seen.push(fixedText('zzTest.fixed')), { flush: 'sync' })
    i18n.global.mergeLocaleMessage('it', { zzTest: { fixed: 'fisso' } })
    i18n.global.mergeLocaleMessage('en', { zzTest: { fixed: 'fixed' } })
    i18n.global.locale.value = 'en'
    stop()
    expect(seen).toEqual(['zzTest.fixed', 'fisso', 'fixed'])
  })

  it('a missing named value renders as empty text', () => {
    i18n.global.locale.value = 'en'
    expect(t('common.updated')).toBe('Last updated: ')
  })
})

describe('assembleMessages', () => {
  it('gives every language an entry and files land under language and namespace', () => {
    const messages = assembleMessages({
      '../../locales/it/common.json': { cancel: 'Annulla' },
      '../../locales/en/bravon.json': { default: { errFileRead: 'x' } },
      '../../locales/it/sub/deep.json': { skipped: true },
      '../../elsewhere/it/common.json': { skipped: true },
      '../../locales/xx/nav.json': { extra: 'kept' },
    })
    expect(Object.keys(messages)).toEqual([...LOCALES.map((l) => l.code), 'xx'])
    expect(messages.it).toEqual({ common: { cancel: 'Annulla' } })
    expect(messages.en).toEqual({ bravon: { errFileRead: 'x' } })
    expect(messages.ja).toEqual({})
    expect(messages.xx).toEqual({ nav: { extra: 'kept' } })
  })
})

describe('catalogues by language', () => {
  it('loads one language as the entry module used to hold it: every namespace, nothing of another', async () => {
    const { loadCatalogues } = await import('./messages')
    const every = assembleMessages(import.meta.glob('../../locales/*/*.json', { eager: true, import: 'default' }))
    for (const code of ['it', 'pt', 'bn']) expect(await loadCatalogues(code)).toEqual(every[code])
    expect(await loadCatalogues('xx')).toEqual({})
  })
})
