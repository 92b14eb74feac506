// @vitest-environment node
import { describe, expect, it } from 'vitest'
import {
  ROWS_PER_STEP,
  buildImportRows,
  guessMappingSteps,
  importRowSteps,
  capitalizeName,
  detectDateOrder,
  foldText,
  guessMapping,
  headerScore,
  looksLikeHeader,
  parseImportDate,
  sexParser,
  sniffColumn,
  splitFullName,
  type ImportField,
  type SheetRow,
} from './columns'
import { runSliced } from './sliced'

const TODAY = new Date(2025, 5, 15)

describe('foldText and headerScore', () => {
  it.each([
    ['Data di Nascita:', 'data di nascita'],
    ['E-mail', 'e mail'],
    ['C.A.P.', 'c a p'],
    ['Città', 'citta'],
    ['Straße', 'strasse'],
    [null, ''],
    ['  --  ', ''],
  ])('folds %j to %j', (value, folded) => expect(foldText(value)).toBe(folded))

  it.each<[string, ImportField, number]>([
    ['Nome', 'firstName', 1000],
    ['Codice Fiscale', 'taxCode', 1000],
    ['E-mail', 'email', 1000],
    ['Luogo di nascita', 'birthDate', 0],
    ['Luogo di nascita', 'city', 0],
    ['Città di nascita', 'city', 0],
    ['Telefono ufficio', 'phone', 8],
    ['Geburtsort', 'city', 0],
    ['Email del titolare', 'email', 5],
    ['', 'firstName', 0],
    ['cf', 'phone', 0],
  ])('%j scores %s for %s', (header, field, score) => expect(headerScore(header, field)).toBe(score))
})

describe('looksLikeHeader', () => {
  it.each<[string[], boolean]>([
    [['Nome', 'Cognome', 'Email'], true],
    [['Mario', 'Rossi', 'mario@example.it'], false],
    [['Mario', 'RSSMRA80A01H501U'], false],
    [['Mario', '12/05/1980'], false],
    [['Mario', '12345'], false],
    [['Qualcosa', 'Altro'], true],
  ])('%j -> %s', (cells, header) => expect(looksLikeHeader(cells, TODAY)).toBe(header))
})

describe('sexParser', () => {
  it('reads Spanish columns by their H', () => {
    const es = sexParser(['H', 'M', ''], 'it')
    expect([es('H'), es('M'), es('hombre'), es('mujer')]).toEqual(['M', 'F', 'M', 'F'])
    const it_ = sexParser(['M', 'F'], 'it')
    expect([it_('M'), it_('f'), it_('Donna'), it_('v'), it_('boh'), it_('  ')]).toEqual(['M', 'F', 'F', 'F', null, null])
    const vm = sexParser(['V', 'M'], 'es-ES')
    expect([vm('V'), vm('M')]).toEqual(['M', 'F'])
    expect(sexParser(['V', 'M'], 'it')('V')).toBe('F')
    expect(sexParser([], 'it')('Non binario')).toBe('X')
  })
})

describe('dates', () => {
  it.each<[string, 'dmy' | 'mdy', string | null]>([
    ['05/06/25', 'dmy', '2025-06-05'],
    ['05/06/26', 'dmy', '1926-06-05'],
    ['05/06/2025', 'mdy', '2025-05-06'],
    ['1980-1-2', 'dmy', '1980-01-02'],
    ['1980-01-02T00:00:00', 'dmy', '1980-01-02'],
    ['1980/01/02', 'mdy', '1980-01-02'],
    ['31/04/2020', 'dmy', null],
    ['29/02/2023', 'dmy', null],
    ['29.02.2024', 'dmy', '2024-02-29'],
    ['123/01/01', 'dmy', null],
    ['01/01/123', 'dmy', null],
    ['01/01/0999', 'dmy', null],
    ['  12 05 1980 ', 'dmy', '1980-05-12'],
    ['ieri', 'dmy', null],
    ['', 'dmy', null],
  ])('%j read %s is %s', (text, order, iso) => expect(parseImportDate(text, order, TODAY)).toBe(iso))

  it.each<[string[], 'dmy' | 'mdy', 'dmy' | 'mdy']>([
    [['13/01/1990', '02/03/1991'], 'mdy', 'dmy'],
    [['01/13/1990'], 'dmy', 'mdy'],
    [['01/02/1990'], 'mdy', 'mdy'],
    [['13/01/1990', '01/13/1990'], 'dmy', 'dmy'],
    [['1990/13/01'], 'mdy', 'mdy'],
  ])('%j votes with default %s for %s', (values, fallback, order) =>
    expect(detectDateOrder(values, fallback)).toBe(order),
  )
})

describe('sniffColumn and guessMapping', () => {
  it.each<[string[], boolean, ImportField | null]>([
    [['a@b.it', 'c@d.com', 'x'], false, 'email'],
    [['RSSMRA80A01H501U', 'bncnna 80a41 h501x'], true, 'taxCode'],
    [['M', 'F', 'F', 'm', 'Femmina'], true, 'sex'],
    [['12/05/1980', '01/01/1970'], true, null],
    [['12/05/1980', '01/01/1970'], false, 'birthDate'],
    [['12/05/2030 08:00', '01/01/2031 09:00'], false, null], // future years are no birth dates
    [['+39 333 1234567', '02-1234567'], false, 'phone'],
    [['', ' '], false, null],
  ])('%j (header text %s) -> %s', (values, header, field) =>
    expect(sniffColumn(values, 'dmy', header, TODAY)).toBe(field),
  )

  it('maps headers by synonyms, multi-column fields and the name rule', () => {
    const rows = [['Mario', 'Rossi', '12/05/1980', 'RSSMRA80A01H501U', 'm@x.it', '333 1234567']]
    expect(guessMapping(['Nome', 'Cognome', 'Data di nascita', 'Codice Fiscale', 'E-mail', 'Cellulare'], rows, true, 'dmy', TODAY)).toEqual(
      ['firstName', 'lastName', 'birthDate', 'taxCode', 'email', 'phone'],
    )
    expect(guessMapping(['Telefono', 'Cellulare', 'Email', 'Mail'], [], true, 'dmy', TODAY)).toEqual(['phone', 'phone', 'email', null])
    expect(guessMapping(['First name', 'Name'], [], true, 'dmy', TODAY)).toEqual(['firstName', 'lastName'])
    // Under a header dates are not sniffed; without one, content decides.
    expect(guessMapping(['Quando', 'Chi'], [['12/05/1980', 'a@b.it']], true, 'dmy', TODAY)).toEqual([null, 'email'])
    expect(guessMapping(null, [['Mario Rossi', '12/05/1980', 'RSSMRA80A01H501U', 'm@x.it']], false, 'dmy', TODAY)).toEqual(
      [null, 'birthDate', 'taxCode', 'email'],
    )
    // A sniffed field already used stays with its first column.
    expect(guessMapping(['Email', 'Altro'], [['a@b.it', 'c@d.it']], true, 'dmy', TODAY)).toEqual(['email', null])
  })
})

describe('names', () => {
  it.each([
    ['ROSSI', 'Rossi'],
    ["d'angelo", "D'Angelo"],
    ['MARIA-LUISA', 'Maria-Luisa'],
    ['McDonald', 'McDonald'],
    ['de luca', 'De Luca'],
  ])('capitalizeName(%j) = %j', (text, out) => expect(capitalizeName(text)).toBe(out))

  it.each<[string, boolean, [string, string]]>([
    ['ROSSI Mario', false, ['Mario', 'ROSSI']],
    ['Rossi, Mario', false, ['Mario', 'Rossi']],
    ['Rossi, Mario', true, ['Mario', 'Rossi']],
    ['De Luca Anna', true, ['Anna', 'De Luca']],
    ['Anna Maria  De Luca', false, ['Anna', 'Maria De Luca']],
    ['Rossi', true, ['', 'Rossi']],
    ['Mario', false, ['Mario', '']],
    ['   ', false, ['', '']],
  ])('splitFullName(%j, %s)', (text, reversed, pair) => expect(splitFullName(text, reversed)).toEqual(pair))
})

describe('buildImportRows', () => {
  const sheet = (rows: string[][]): SheetRow[] => rows.map((celle, i) => ({ n: i + 3, celle }))

  it('turns data rows into inputs with warnings, joins and header notes', () => {
    const rows = sheet([
      ['Nominativo', 'Nato il', 'Sesso', 'CF', 'Tel', 'Cell', 'Note', 'Allergie', 'Email', 'Comune', 'Extra'],
      ['ROSSI Mario', '12/05/1980', 'H', 'rss mra 80a01h501u', '02 123456', '333 1234567', 'ok', 'nessuna', 'M@X.IT', 'SAN DONÀ', 'x'],
      ['De Luca Anna', '31/02/1980', 'M', '', '', '', '', '', '', '', ''],
      ['', '', '', '', '', '', '', '', '', '', 'solo non mappata'],
      ['Bianchi', '', 'boh', '', '', '', 'n', '', '', '', ''],
    ])
    const mapping: (ImportField | null)[] = ['fullNameReversed', 'birthDate', 'sex', 'taxCode', 'phone', 'phone', 'notes', 'notes', 'email', 'city', null]
    const out = buildImportRows(rows, mapping, true, 'dmy', 'it', TODAY)
    expect(out.map((r) => r.n)).toEqual([4, 5, 7])
    expect(out[0]).toEqual({
      n: 4,
      input: {
        firstName: 'Mario',
        lastName: 'Rossi',
        birthDate: '1980-05-12',
        taxCode: 'RSSMRA80A01H501U',
        sex: 'M',
        email: 'm@x.it',
        phone: '02 123456 / 333 1234567',
        street: null,
        postalCode: null,
        city: 'San Donà',
        province: null,
        notes: 'Note: ok\nAllergie: nessuna',
      },
      warnings: [],
    })
    // Spanish column: M is a woman.
    expect(out[1].input).toMatchObject({ firstName: 'Anna', lastName: 'De Luca', birthDate: null, sex: 'F' })
    expect(out[1].warnings).toEqual(['birthDate'])
    expect(out[2].input).toMatchObject({ firstName: '', lastName: 'Bianchi', sex: null, notes: 'Note: n' })
    expect(out[2].warnings).toEqual(['sex'])
  })

  it.each<[string, string, string[], string | null, string | null, string[]]>([
    // [case, e-mail cell, phone cells, e-mail, phone, warnings]
    ['neither is one', 'not-an-email', ['abc', ''], null, null, ['email', 'phone']],
    ['both are', 'Anna.Bianchi+gym@Example.IT', ['+39 333 123 4567', '(02) 1234-5678'], 'anna.bianchi+gym@example.it', '+39 333 123 4567 / (02) 1234-5678', []],
    ['an address without a dot, as the form takes it', 'anna@localhost', [], 'anna@localhost', null, []],
    ['a blank in the address', 'anna bianchi@example.it', [], null, null, ['email']],
    ['an empty label', 'anna@example..it', [], null, null, ['email']],
    ['a label that begins with a hyphen', 'anna@-example.it', [], null, null, ['email']],
    ['quotes in the local part', '"anna"@example.it', [], null, null, ['email']],
    ['one good phone of two: the good one stays', '', ['333 1234567', 'casa'], null, '333 1234567', ['phone']],
    ['five digits are not a phone', '', ['12345'], null, null, ['phone']],
  ])('judges e-mails as the member form does and phones by their pattern: %s', (_what, mail, phones, email, phone, warnings) => {
    const rows = sheet([['Anna', 'Bianchi', mail, phones[0] ?? '', phones[1] ?? '']])
    const [row] = buildImportRows(rows, ['firstName', 'lastName', 'email', 'phone', 'phone'], false, 'dmy', 'it', TODAY)
    expect(row.input).toMatchObject({ firstName: 'Anna', lastName: 'Bianchi', email, phone })
    expect(row.warnings).toEqual(warnings)
  })

  it('a birth date the member form refuses is left out with the reason, as a refused e-mail is', () => {
    // TODAY is 2025-06-15.
    const rows = sheet([
      ['Uno', 'Futuro', '01/01/2031'],
      ['Due', 'Domani', '16/06/2025'],
      ['Tre', 'Oggi', '15/06/2025'],
      ['Quattro', 'Antico', '1899-12-31'],
      ['Cinque', 'Primo', '01/01/1900'],
    ])
    const out = buildImportRows(rows, ['firstName', 'lastName', 'birthDate'], false, 'dmy', 'it', TODAY)
    expect(out.map((r) => [r.input.birthDate, r.warnings])).toEqual([
      [null, ['birthFuture']],
      [null, ['birthFuture']],
      ['2025-06-15', []],
      [null, ['birthTooOld']],
      ['1900-01-01', []],
    ])
  })

  it('without header every row is data; one notes column is its value', () => {
    const out = buildImportRows(sheet([['anna', 'bianchi', 'nota']]), ['firstName', 'lastName', 'notes'], false, 'dmy', 'it', TODAY)
    expect(out).toEqual([
      {
        n: 3,
        input: expect.objectContaining({ firstName: 'Anna', lastName: 'Bianchi', notes: 'nota', taxCode: null }),
        warnings: [],
      },
    ])
    expect(Object.keys(out[0].input)).toEqual([
      'firstName', 'lastName', 'birthDate', 'taxCode', 'sex', 'email', 'phone', 'street', 'postalCode', 'city', 'province', 'notes',
    ])
  })
})

describe('work in slices', () => {
  const big = (n: number): SheetRow[] => [
    { n: 1, celle: ['Nome', 'Cognome', 'Nato il', 'Contatto'] },
    ...Array.from({ length: n }, (_, i) => ({
      n: i + 2,
      celle: [`nome${i}`, `COGNOME ${i}`, `${1 + (i % 28)}/0${1 + (i % 9)}/1980`, i % 3 ? `socio${i}@example.it` : ''],
    })),
  ]
  const steps = <T>(gen: Generator<void, T>) => {
    let yields = 0
    for (;;) {
      const next = gen.next()
      if (next.done) return { value: next.value, yields }
      yields++
    }
  }

  it('the steps give what the whole calls give, pausing every ROWS_PER_STEP rows and before each column it sniffs', () => {
    const rows = big(2 * ROWS_PER_STEP + 7)
    const mapping = guessMapping(rows[0].celle, rows.slice(1).map((r) => r.celle), true, 'dmy', TODAY)
    expect(mapping).toEqual(['firstName', 'lastName', 'birthDate', 'email'])
    const guessed = steps(guessMappingSteps(rows[0].celle, rows.slice(1).map((r) => r.celle), true, 'dmy', TODAY))
    expect(guessed).toEqual({ value: mapping, yields: 1 }) // only "Contatto" is looked through
    const built = steps(importRowSteps(rows, mapping, true, 'dmy', 'it', TODAY))
    expect(built.value).toEqual(buildImportRows(rows, mapping, true, 'dmy', 'it', TODAY))
    expect(built.value).toHaveLength(2 * ROWS_PER_STEP + 7)
    expect(built.yields).toBe(2)
  })

  it('a sliced run hands the event loop back between slices and stops once it is no longer current', async () => {
    const rows = big(3 * ROWS_PER_STEP)
    const mapping: (ImportField | null)[] = ['firstName', 'lastName', 'birthDate', 'email']
    // Slices of no time: every step is a slice of its own, with a turn of the loop after it.
    let turns = 0
    const all = await runSliced(importRowSteps(rows, mapping, true, 'dmy', 'it', TODAY), () => ++turns > 0, 0)
    expect(all).toHaveLength(3 * ROWS_PER_STEP)
    expect(turns).toBe(2)
    let asked = 0
    const dropped = await runSliced(importRowSteps(rows, mapping, true, 'dmy', 'it', TODAY), () => ++asked < 2, 0)
    expect(dropped).toBeNull()
    expect(asked).toBe(2)
  })
})
