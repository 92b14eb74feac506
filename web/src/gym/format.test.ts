// @vitest-environment node
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { applyRegional, regionalDefaults, type RegionalSettings } from '@/regional'
import { addDays, amountProblem, centsToInput, formatCount, formatDate, formatMoney, isoDate, parseIsoDate, parseMoney, periodEnd } from './format'

// "." grouping, "," decimals, symbol before: the Italian shape with the symbol moved in front.
const EU: Partial<RegionalSettings> = {
  currencySymbol: '€',
  currencyPosition: 'before',
  decimalSeparator: ',',
  thousandsSeparator: '.',
  dateFormat: 'dd/mm/yyyy',
}

beforeEach(() => applyRegional(EU))
afterEach(() => applyRegional(regionalDefaults('it')))

describe('days', () => {
  interface Case {
    start: string
    n: number
    unit: string
    end: string
  }
  // The same table checks the core's period end, so the preview and the sale agree.
  const { cases } = JSON.parse(
    readFileSync(resolve(__dirname, '../../../tests/fixtures/period_end_cases.json'), 'utf8'),
  ) as { cases: Case[] }

  it.each(cases)('periodEnd($start, $n, $unit) = $end', ({ start, n, unit, end }) => {
    expect(periodEnd(start, n, unit)).toBe(end)
  })

  it('any unit other than "day" counts months', () => {
    expect(periodEnd('2025-01-31', 1, 'months')).toBe('2025-02-28')
  })

  it('addDays carries across months, years and leap days', () => {
    expect(addDays('2024-02-28', 1)).toBe('2024-02-29')
    expect(addDays('2023-12-31', 1)).toBe('2024-01-01')
    expect(addDays('2025-03-01', -1)).toBe('2025-02-28')
    expect(addDays('0050-01-01', 0)).toBe('0050-01-01')
  })

  it('parseIsoDate checks the shape only; isoDate pads', () => {
    expect(parseIsoDate('2025-13-45')).toEqual({ y: 2025, m: 13, d: 45 })
    for (const bad of ['2025-1-05', ' 2025-01-05', '2025-01-05T00:00', '', null, 20250105]) {
      expect(parseIsoDate(bad)).toBeNull()
    }
    expect(isoDate(7, 3, 1)).toBe('0007-03-01')
  })

  it.each([
    ['dd/mm/yyyy', '2025-03-01', '01/03/2025'],
    ['mm/dd/yyyy', '2025-03-01', '03/01/2025'],
    ['yyyy-mm-dd', '2025-03-01', '2025-03-01'],
    ['dd.mm.yyyy', '2025-13-45', '45.13.2025'],
    ['dd-mm-yyyy', '', '—'],
    ['dd/mm/yyyy', undefined, '—'],
    ['dd/mm/yyyy', '2025-03-01T10:00:00Z', '—'],
  ] as const)('formatDate with %s: %s -> %s', (dateFormat, text, want) => {
    applyRegional({ dateFormat })
    expect(formatDate(text)).toBe(want)
  })
})

describe('money out', () => {
  it.each([
    [123456, {}, '€1.234,56'],
    [123456, { currencyPosition: 'after' }, '1.234,56 €'],
    [-500, {}, '-€5,00'],
    [-500, { currencyPosition: 'after' }, '-5,00 €'],
    [5, { currencyPosition: 'after' }, '0,05 €'],
    [0, { currencyPosition: 'after' }, '0,00 €'],
    [null, {}, '€0,00'],
    [123456, { thousandsSeparator: '', currencyPosition: 'after' }, '1234,56 €'],
    [123456789012, { thousandsSeparator: "'", decimalSeparator: '.' }, "€1'234'567'890.12"],
    [100000, { thousandsSeparator: ' ' }, '€1 000,00'],
    [1234.5, {}, '€12,35'],
    [-0.4, {}, '€0,00'],
    [-1234.5, {}, '-€12,34'],
  ] as const)('formatMoney(%j) with %j = %s', (cents, settings, want) => {
    applyRegional(settings)
    expect(formatMoney(cents)).toBe(want)
  })

  it('puts a blank after a symbol longer than one character', () => {
    expect(formatMoney(123456, 'CHF')).toBe('CHF 1.234,56')
    expect(formatMoney(-123456, 'R$')).toBe('-R$ 1.234,56')
  })

  it('formatCount groups whole numbers with the thousands separator', () => {
    expect([8272, 999, 10000, 1234567, -1500, 0].map(formatCount)).toEqual(['8.272', '999', '10.000', '1.234.567', '-1.500', '0'])
    applyRegional({ thousandsSeparator: '' })
    expect(formatCount(8272)).toBe('8272')
  })

  it('centsToInput writes plain units and cents with the decimal separator', () => {
    expect(centsToInput(123456)).toBe('1234,56')
    expect(centsToInput(5)).toBe('0,05')
    expect(centsToInput(-350)).toBe('-3,50')
    expect(centsToInput(undefined)).toBe('0,00')
    applyRegional({ decimalSeparator: '.', thousandsSeparator: ',' })
    expect(centsToInput(100)).toBe('1.00')
  })
})

describe('money in', () => {
  it.each([
    ['1.234,5', 123450],
    ['12.5', 1250],
    ['12,5', 1250],
    ['1.234', 123400],
    ['1 234,56', 123456],
    ["1'234,56", 123456],
    ['1\u00a0234,56', 123456],
    ['-3,5', -350],
    ['  7 ', 700],
    ['5,', 500],
    [',5', 50],
    ['1.234.567', 123456700],
    ['0,01', 1],
    ['-0,10', -10],
    [12.5, 1250],
    // More decimals than cents: refused, never rounded (12,345 was kept as 12,35, 0,001 as 0,00),
    // trailing zeros included.
    ['12,345', NaN],
    ['0,001', NaN],
    ['-0,001', NaN],
    ['1,005', NaN],
    ['0,999', NaN],
    ['1,500', NaN],
    ['-1,00500', NaN],
    ['1.234,567', NaN],
    ['12,3,4', NaN],
    ['12 €', NaN],
    ['', NaN],
    ['   ', NaN],
    [null, NaN],
    ['-', NaN],
    [',', NaN],
    ['1e5', NaN],
    ['--1', NaN],
    ['1.2.3,4,5', NaN],
    ['1.000.000,00', 100000000],
    ["1'000 000,5", 100000050],
    ['- 5', -500],
    // One amount or none: a grouping mark after the decimal mark, a second decimal mark, a group
    // of other than three digits, an empty one or a first group with a leading zero is refused,
    // never read as another amount (1,200.50 was read as 1,20).
    ['1,200.50', NaN],
    ['1,2,3', NaN],
    ['1.23,45', NaN],
    ['1.2345', NaN],
    ['12.34.56', NaN],
    ['1 23', NaN],
    ["12'34,5", NaN],
    ['1..234', NaN],
    ['1234.567', NaN],
    ['0.500', NaN],
    ['.234', NaN],
  ] as const)('parseMoney(%j) = %s', (text, want) => {
    expect(parseMoney(text)).toBe(want)
  })

  it('follows a "." decimal separator', () => {
    applyRegional({ decimalSeparator: '.', thousandsSeparator: ',' })
    expect(parseMoney('1,234.5')).toBe(123450)
    expect(parseMoney('12,5')).toBe(1250)
    expect(parseMoney('1,234')).toBe(123400)
    expect(parseMoney('2.675')).toBeNaN()
    expect(parseMoney('2.67')).toBe(267)
    expect(parseMoney('1.200,50')).toBeNaN()
    expect(parseMoney('1,23.45')).toBeNaN()
    expect(parseMoney("1'234.50")).toBe(123450)
    // Grouped as in India: twos before the last three, commas only.
    expect(parseMoney('1,50,000')).toBe(15000000)
    expect(parseMoney('12,34,567.5')).toBe(123456750)
    expect(parseMoney('1,00,00,000.50')).toBe(1000000050)
    for (const text of ['1,5,000', '1,50,00', '123,45,678', '01,50,000', "1'50'000", '1 50 000']) expect(parseMoney(text)).toBeNaN()
    applyRegional({ decimalSeparator: ',', thousandsSeparator: '.' })
    expect(parseMoney('1.50.000')).toBeNaN()
  })

  it.each([
    ['45,00', false, null],
    ['0', false, null],
    ['', false, 'missing'],
    ['  ', true, null],
    ['-5', true, 'negative'],
    ['\u22125', true, 'negative'],
    ['\u20135,50', true, 'negative'],
    ['--5', true, 'negative'],
    ['- 5', false, 'negative'],
    ['-0,001', true, 'negative'],
    ['abc', true, 'unreadable'],
    ['5-', true, 'unreadable'],
    ['8-10', true, 'unreadable'],
    ['12 \u20ac', true, 'unreadable'],
    ['99999999999999999999', true, 'unreadable'],
    ['1,200.50', false, 'unreadable'],
    ['12,345', false, 'decimals'],
    ['0,001', true, 'decimals'],
    ['1.234,500', false, 'decimals'],
    ['12,34', false, null],
    ['abc,123', true, 'unreadable'],
  ] as const)('amountProblem(%j, blank allowed %s) = %s', (text, blankAllowed, want) => {
    expect(amountProblem(text, blankAllowed)).toBe(want)
  })

  it('reads back what formatMoney and centsToInput write', () => {
    for (const cents of [0, 1, 99, 100, 123456, -350, 987654321]) {
      expect(parseMoney(centsToInput(cents))).toBe(cents)
      expect(parseMoney(formatMoney(cents, ''))).toBe(cents)
    }
  })
})
