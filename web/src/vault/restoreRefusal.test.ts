import { afterEach, describe, expect, it } from 'vitest'
import { i18n } from '@/i18n'
import { CrmError, toCrmError } from '@/gym/api'
import { restoreRefusalText } from './restoreRefusal'

const t = i18n.global.t

// The core's rejections as the command table writes them: {code, message, dati}. The message is
// the core's Italian text, which the page never shows.
const refused = (code: string, dati?: Record<string, unknown>) =>
  toCrmError({ code, message: 'testo italiano del nucleo: valore non ammesso', dati })

describe('a restore refused, in the screen\'s language', () => {
  afterEach(() => {
    i18n.global.locale.value = 'en'
  })

  it.each([
    [
      'a date of the gym data with no meaning',
      refused('crm/invalid-input', { motivo: 'data', tabella: 'subscriptions', colonna: 'end_date', riga: 3, id: 3, valore: '2027-02-30' }),
      'subscriptions, column end_date, row 3 (id 3): «2027-02-30» is not a calendar date.',
      'subscriptions, Spalte end_date, Zeile 3 (ID 3): „2027-02-30“ ist kein Kalenderdatum.',
    ],
    [
      'weekday codes the program does not know',
      refused('crm/invalid-input', { motivo: 'giorni', tabella: 'agenda_series', colonna: 'by_weekday', riga: 1, valore: 'MO,XX' }),
      'agenda_series, column by_weekday, row 1: «MO,XX» is not a list of weekdays.',
      'agenda_series, Spalte by_weekday, Zeile 1: „MO,XX“ ist keine Liste von Wochentagen.',
    ],
    [
      'a whole number outside its column\'s range',
      refused('crm/invalid-input', { motivo: 'limiti', tabella: 'agenda_series', colonna: 'interval', riga: 2, id: 4, valore: '0', minimo: 1, massimo: 99 }),
      'agenda_series, column interval, row 2 (id 4): «0» is outside 1–99.',
      'agenda_series, Spalte interval, Zeile 2 (ID 4): „0“ liegt außerhalb von 1–99.',
    ],
    [
      'an amount below zero',
      refused('crm/invalid-input', { motivo: 'limiti', tabella: 'plans', colonna: 'price_cents', riga: 1, id: 1, valore: '-5', minimo: 0 }),
      'plans, column price_cents, row 1 (id 1): «-5» is less than 0.',
      'plans, Spalte price_cents, Zeile 1 (ID 1): „-5“ ist kleiner als 0.',
    ],
    [
      'a value none of its column\'s',
      refused('crm/invalid-input', { motivo: 'scelta', tabella: 'members', colonna: 'sex', riga: 1, id: 1, valore: 'Q' }),
      'members, column sex, row 1 (id 1): «Q» is not one of the values this column holds.',
      'members, Spalte sex, Zeile 1 (ID 1): „Q“ ist keiner der Werte, die diese Spalte enthält.',
    ],
    [
      'a value no column can hold',
      refused('crm/invalid-input', { motivo: 'tipo', tabella: 'plans', colonna: 'active', riga: 1, id: 1, valore: 'true' }),
      'plans, column active, row 1 (id 1): the value true cannot be stored.',
      'plans, Spalte active, Zeile 1 (ID 1): Der Wert true kann nicht gespeichert werden.',
    ],
    [
      'a text past the ceiling',
      refused('crm/invalid-input', { motivo: 'testo-lungo', tabella: 'members', colonna: 'notes', riga: 2, massimo: 4 * 1024 * 1024 }),
      'members, column notes, row 2: the text is longer than 4 MiB.',
      'members, Spalte notes, Zeile 2: Der Text ist länger als 4 MiB.',
    ],
    [
      'a row breaking the schema',
      refused('db/constraint', { motivo: 'vincolo', vincolo: 'not null', tabella: 'members', riga: 2, dettaglio: 'members.notes' }),
      'members, row 2: a required value is missing (members.notes).',
      'members, Zeile 2: Ein Pflichtwert fehlt (members.notes).',
    ],
    [
      'a reference without its row',
      refused('crm/invalid-input', { motivo: 'riferimento', tabella: 'crm_bookings', colonna: 'member_id', id: '50', valore: '99' }),
      'crm_bookings, column member_id (id 50): it refers to 99, which is not in the file.',
      'crm_bookings, Spalte member_id (ID 50): Sie verweist auf 99, das nicht in der Datei steht.',
    ],
    [
      'a store\'s record without its key',
      refused('db/missing-key', { motivo: 'documento', negozio: 'athletes', elemento: 1, causa: 'chiave' }),
      'athletes, item 1: it has no valid key.',
      'athletes, Element 1: Es hat keinen gültigen Schlüssel.',
    ],
    [
      'a folder that cannot be written',
      refused('backup/scrittura', { motivo: 'cartella', cartella: '/home/ada/dati', causa: 'sola-lettura' }),
      'the folder /home/ada/dati cannot be written: the disk is read-only.',
      'In den Ordner /home/ada/dati kann nicht geschrieben werden: der Datenträger ist schreibgeschützt.',
    ],
    ['the disk', refused('backup/spazio'), 'not enough disk space in the data folder.', 'Nicht genug Speicherplatz im Datenordner.'],
    [
      'a confirmation after the question lapsed',
      refused('backup/domanda-scaduta'),
      'The question expired: nothing changed. Load the file again to restore it.',
      'Die Frage ist abgelaufen: Es wurde nichts geändert. Lade die Datei erneut, um sie wiederherzustellen.',
    ],
    [
      'a code without words names the code',
      refused('db/io'),
      'the program could not complete it (db/io).',
      'Das Programm konnte sie nicht abschließen (db/io).',
    ],
    [
      'controls and direction characters in the fields show as escapes',
      refused('crm/invalid-input', { motivo: 'data', tabella: 'members\u202E', colonna: 'birth\u2066_date', riga: 2, valore: '1990\x1B[2J\u200F-02-30\n\u2028\x00\x9B' }),
      'members\\u202E, column birth\\u2066_date, row 2: «1990\\u001B[2J\\u200F-02-30\\u000A\\u2028\\u0000\\u009B» is not a calendar date.',
      'members\\u202E, Spalte birth\\u2066_date, Zeile 2: „1990\\u001B[2J\\u200F-02-30\\u000A\\u2028\\u0000\\u009B“ ist kein Kalenderdatum.',
    ],
    [
      'and in a code without words',
      refused('db/\u202Eoi\x1B'),
      'the program could not complete it (db/\\u202Eoi\\u001B).',
      'Das Programm konnte sie nicht abschließen (db/\\u202Eoi\\u001B).',
    ],
  ])('%s', (_name, error, english, german) => {
    i18n.global.locale.value = 'en'
    expect(t('import.errRestoreRefused', { reason: restoreRefusalText(t, error) })).toBe(`Restore failed: ${english}`)
    i18n.global.locale.value = 'de'
    expect(restoreRefusalText(t, error)).toBe(german)
    expect(restoreRefusalText(t, error)).not.toContain('italiano')
  })

  it('the fields travel on the error from a command\'s rejection, and only an object is fields', () => {
    const e = toCrmError({ code: 'crm/invalid-input', message: 'x', dati: { motivo: 'ora', riga: 1 } })
    expect(e).toBeInstanceOf(CrmError)
    expect(e.dati).toEqual({ motivo: 'ora', riga: 1 })
    expect(toCrmError({ code: 'db/io', message: 'x', dati: [1] }).dati).toBeUndefined()
    expect(toCrmError({ code: 'db/io', message: 'x' }).dati).toBeUndefined()
  })
})
