import { afterEach, describe, expect, it } from 'vitest'
import { i18n } from '@/i18n'
import { regionalSettings } from '@/regional'
import { invalidReason } from './invalidReason'

const said = (lang: 'it' | 'en', message: string) => {
  i18n.global.locale.value = lang
  const { t, te } = i18n.global
  return t('memberImport.reason.invalid', { message: invalidReason(message, t, te) })
}

afterEach(() => {
  i18n.global.locale.value = 'it'
  regionalSettings.thousandsSeparator = '.'
})

describe('the reason of an invalid import row', () => {
  it.each([
    ['testo troppo lungo in lastName: al massimo 200 caratteri', 'dati non validi (testo troppo lungo in «Cognome»: al massimo 200 caratteri)', 'invalid data (text too long in “Last name”: at most 200 characters)'],
    ['testo troppo lungo in notes: al massimo 10.000 caratteri', 'dati non validi (testo troppo lungo in «Note»: al massimo 10.000 caratteri)', 'invalid data (text too long in “Notes”: at most 10.000 characters)'],
    ['testo troppo lungo in email: al massimo 200 caratteri', 'dati non validi (testo troppo lungo in «Email»: al massimo 200 caratteri)', 'invalid data (text too long in “Email”: at most 200 characters)'],
    ['carattere di controllo non ammesso in firstName', 'dati non validi (carattere non ammesso in «Nome»)', 'invalid data (character not allowed in “First name”)'],
    ['data non valida in birthDate: «1990-02-30»', 'dati non validi (data non valida in «Data di nascita»: 1990-02-30)', 'invalid data (date not valid in “Date of birth”: 1990-02-30)'],
    ['sesso non valido: «Q»', 'dati non validi (sesso non valido: Q)', 'invalid data (sex not valid: Q)'],
    // A field the form does not know keeps its key; another refusal keeps the core's words.
    ['testo troppo lungo in athleteKey: al massimo 200 caratteri', 'dati non validi (testo troppo lungo in «athleteKey»: al massimo 200 caratteri)', 'invalid data (text too long in “athleteKey”: at most 200 characters)'],
    ['nome e cognome sono obbligatori', 'dati non validi (nome e cognome sono obbligatori)', 'invalid data (nome e cognome sono obbligatori)'],
  ])('%s', (message, italian, english) => {
    expect(said('it', message)).toBe(italian)
    expect(said('en', message)).toBe(english)
  })

  it('writes the longest length with the regional thousands separator', () => {
    regionalSettings.thousandsSeparator = ','
    expect(said('en', 'testo troppo lungo in notes: al massimo 10.000 caratteri')).toBe('invalid data (text too long in “Notes”: at most 10,000 characters)')
    regionalSettings.thousandsSeparator = ''
    expect(said('it', 'testo troppo lungo in notes: al massimo 10.000 caratteri')).toContain('al massimo 10000 caratteri')
  })
})
