// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest'
import { i18n } from './index'
import { stato } from '@/postazioni/stato'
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
    stato.value = { ...base, versionePrincipale: '1.0.5' }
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

  it('entrance-server kinds use the catalogue when it has the key, else the server message', () => {
    i18n.global.locale.value = 'en'
    expect(serverErrorText('portBusy', 'EADDRINUSE')).toBe(
      'the port is already used by another program. Choose another one below.',
    )
    expect(serverErrorText('other', 'raw message')).toBe('raw message')
  })
})
