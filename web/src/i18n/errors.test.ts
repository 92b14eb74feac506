// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest'
import { i18n } from './index'
import { stato } from '@/postazioni/stato'
import { applyLocaleDefaults } from '@/regional'
import { CrmError } from '@/gym/api'
import {
  chiaveErrore,
  crmErrorKey,
  crmErrorText,
  failureText,
  memberImportErrorKey,
  principalePiuNuovo,
  serverErrorText,
  testoErrore,
} from './errors'

const t = i18n.global.t as (key: string, named?: Record<string, unknown>) => string

afterEach(() => {
  i18n.global.locale.value = 'en'
  applyLocaleDefaults('it')
  stato.value = null
})

describe('error codes to keys', () => {
  it.each([
    [{ code: 'crm/room-archived' }, 'crm.errors.roomArchived'],
    [{ code: 'crm/tax-code-taken', message: 'x' }, 'crm.errors.taxCodeTaken'],
    [{ code: 'postazione/codice-non-valido' }, 'postazioni.errori.codiceNonValido'],
    [{ code: 'db/io' }, 'crm.errors.generic'],
    [{ code: 42 }, 'crm.errors.generic'],
    [new Error('boom'), 'crm.errors.generic'],
    ['crm/room-archived', 'crm.errors.generic'],
    [null, 'crm.errors.generic'],
  ])('crmErrorKey(%j) = %s', (err, key) => {
    expect(crmErrorKey(err)).toBe(key)
  })

  it('returns a CRM key even when the catalogue lacks it', () => {
    expect(crmErrorKey({ code: 'crm/station-mch-taken' })).toBe('crm.errors.stationMchTaken')
  })

  it('chiaveErrore only knows workstation codes', () => {
    expect(chiaveErrore('postazione/solo-principale')).toBe('postazioni.errori.soloPrincipale')
    expect(chiaveErrore('crm/solo-principale')).toBeNull()
    expect(chiaveErrore(undefined)).toBeNull()
  })

  it.each([
    [{ code: 'tabella/vuota' }, 'memberImport.errors.vuota'],
    [{ code: 'tabella/troppo-grande' }, 'memberImport.errors.troppoGrande'],
    [{ code: 'db/io' }, 'memberImport.errors.formato'],
    ['whatever', 'memberImport.errors.formato'],
  ])('member import %j -> %s', (err, key) => {
    expect(memberImportErrorKey(err)).toBe(key)
  })
})

describe('texts', () => {
  it('gym screens show the code text, and the generic text for unknown or keyless codes', () => {
    i18n.global.locale.value = 'it'
    expect(crmErrorText({ code: 'crm/room-archived' })).toBe(
      "La sala è archiviata: ripristinala o scegline un'altra.",
    )
    expect(crmErrorText({ code: 'db/io' })).toBe('Qualcosa è andato storto.')
    expect(crmErrorText({ code: 'crm/station-mch-taken' })).toBe('Qualcosa è andato storto.')
    expect(crmErrorText({ code: 'postazione/sconosciuto-nuovo' })).toBe('Qualcosa è andato storto.')
  })

  it('the version error names the side to update', () => {
    i18n.global.locale.value = 'it'
    expect(testoErrore(t, 'postazione/versione', { versionePrincipale: '1.1' })).toBe(
      'Bravon ha versioni diverse qui e sul principale: aggiorna questa postazione.',
    )
    i18n.global.locale.value = 'en'
    expect(testoErrore(t, 'postazione/versione', { versionePrincipale: '1.0.3' })).toBe(
      'Bravon has different versions here and on the main PC: update the main PC.',
    )
    expect(crmErrorText({ code: 'postazione/versione' }, { versionePrincipale: '2' })).toBe(
      'Bravon has different versions here and on the main PC: update this station.',
    )
    expect(testoErrore(t, 'crm/versione')).toBeNull()
  })

  it('a gym screen judges the version error on the current workstation state', () => {
    i18n.global.locale.value = 'en'
    const base = { modo: 'postazione', principale: null, raggiungibile: true, ultimoContatto: null, errore: null } as const
    stato.value = { ...base, versionePrincipale: '9.0' }
    expect(crmErrorText({ code: 'postazione/versione' })).toBe(
      'Bravon has different versions here and on the main PC: update this station.',
    )
    stato.value = { ...base, versionePrincipale: '1.0.2' }
    expect(crmErrorText({ code: 'postazione/versione' })).toBe(
      'Bravon has different versions here and on the main PC: update the main PC.',
    )
  })

  it.each([
    ['1.0.4', '1.0.3', true],
    ['1.1', '1.0.9', true],
    ['1.0', '1.0.0', false],
    ['1.0.3', '1.0.3', false],
    ['1.x.9', '1.0.3', true],
    ['0.9.9', '1.0.3', false],
    ['', '1.0.3', false],
    // A part reads as its leading digits.
    ['1.10a', '1.9', true],
    ['1.0.3-beta', '1.0.3', false],
    ['1.0.4rc1', '1.0.3', true],
  ])('principalePiuNuovo(%s, %s) = %s', (main, mine, want) => {
    expect(principalePiuNuovo(main, mine)).toBe(want)
  })

  it.each([
    ['en', { code: 'postazione/non-autorizzata', message: 'il principale non riconosce questa postazione' }, 'The main PC no longer recognises this station'],
    ['it', { code: 'postazione/non-autorizzata', message: 'x' }, 'Il principale non riconosce più questa postazione'],
    ['en', { code: 'db/restore-running', message: 'ripristino in corso: riprova tra poco' }, 'A restore is in progress'],
    ['en', { code: 'db/io', message: 'disco pieno' }, 'disco pieno'],
    ['en', new Error('boom'), 'boom'],
    ['en', 'testo', 'testo'],
  ])('a failure on a screen (%s): a refusal of the main in the screen language, else its own message', (lang, err, atteso) => {
    i18n.global.locale.value = lang
    expect(failureText(err)).toContain(atteso)
  })

  // A write refused as possibly run: one the main ran, whose answer this page never got (the core
  // says when, in `dati`), or one sent without an answer the main has no trace of.
  it.each([
    [
      'it',
      "Un'operazione identica è stata eseguita sul principale il 17/12/2026 11:51, ma la risposta non è arrivata a " +
        'questa pagina prima che Bravon si chiudesse. Controlla che ci sia: se manca, ripetila e verrà eseguita.',
      "L'operazione inviata prima, rimasta senza risposta, potrebbe essere già stata eseguita sul principale, che non " +
        'ne ha più traccia',
    ],
    [
      'de',
      'An identical operation was carried out on the main PC on 17.12.2026 11:51, but its reply did not reach this ' +
        'page before Bravon closed. Check that it is there: if it is missing, do it again and it will be carried out.',
      'The earlier attempt, which got no reply, may already have run on the main PC, which no longer has a record of it',
    ],
  ])('possibly run (%s): when it ran, or no trace of it', (lang, eseguita, senzaTraccia) => {
    i18n.global.locale.value = lang
    applyLocaleDefaults(lang)
    const quando = Math.floor(new Date(2026, 11, 17, 11, 51, 9).getTime() / 1000)
    const risposta = { code: 'postazione/forse-eseguita', message: 'alle 11:51:09 del 17/12', dati: { eseguita: quando } }
    expect(crmErrorText(risposta)).toBe(eseguita)
    expect(failureText(risposta)).toBe(eseguita)
    expect(crmErrorText(new CrmError(risposta.code, risposta.message, risposta.dati))).toBe(eseguita)
    expect(crmErrorText({ code: 'postazione/forse-eseguita', message: 'nessuna traccia' })).toContain(senzaTraccia)
  })

  it('the clock and the address come from the error, or from the state the dialog shows', () => {
    i18n.global.locale.value = 'it'
    applyLocaleDefaults('it')
    const nel2001 = Math.floor(new Date(2001, 0, 1, 12, 0).getTime() / 1000)
    const dal = Math.floor(new Date(2026, 11, 16, 1, 0).getTime() / 1000)
    const al = Math.floor(new Date(2029, 1, 24, 1, 0).getTime() / 1000)
    const date = /^Questo computer segna 01\/01\/2001 12:00, ma il certificato del principale vale dal 16\/12\/2026 01:00 al 24\/02\/2029 01:00: /
    expect(testoErrore(t, 'postazione/orologio', null, { orologio: nel2001, validoDal: dal, validoAl: al })).toMatch(date)
    expect(testoErrore(t, 'postazione/orologio', { orologio: nel2001, validoDal: dal, validoAl: al })).toMatch(date)
    // The error's own dates win over the status's, all three together.
    expect(
      testoErrore(t, 'postazione/orologio', { orologio: 0, validoDal: 0, validoAl: 0 }, { orologio: nel2001, validoDal: dal, validoAl: al }),
    ).toMatch(date)
    i18n.global.locale.value = 'en'
    applyLocaleDefaults('en')
    expect(testoErrore(t, 'postazione/orologio', { orologio: nel2001, validoDal: dal, validoAl: al })).toBe(
      "This computer reads 01/01/2001 12:00 PM, but the main PC's certificate is valid from 12/16/2026 1:00 AM to " +
        "02/24/2029 1:00 AM: the two computers' dates disagree. Check the date and time of this computer and of the " +
        'main PC, then try again: a new pairing code will not help.',
    )
    i18n.global.locale.value = 'it'
    applyLocaleDefaults('it')
    expect(testoErrore(t, 'postazione/non-in-ascolto', null, { indirizzo: '192.168.1.20:8787' })).toMatch(
      /^Il computer all'indirizzo 192\.168\.1\.20:8787 risponde, ma Bravon non è in ascolto lì/,
    )
    expect(testoErrore(t, 'postazione/non-in-ascolto', { principale: { indirizzo: '192.168.1.20' } })).toContain(
      "all'indirizzo 192.168.1.20 risponde",
    )
  })

  it('entrance-server kinds use the catalogue when it has the key, else the server message', () => {
    i18n.global.locale.value = 'en'
    expect(serverErrorText('portBusy', 'EADDRINUSE')).toBe(
      'the port is already used by another program. Choose another one below.',
    )
    expect(serverErrorText('other', 'raw message')).toBe('raw message')
  })
})
