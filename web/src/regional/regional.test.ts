// @vitest-environment node
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { DbHandle } from '@/db'

async function fresh() {
  vi.resetModules()
  const regional = await import('./index')
  const db = await import('@/db')
  return { ...regional, db, handle: await db.openDb() }
}

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory()
})

describe('regionalDefaults', () => {
  it.each([
    [
      'it',
      { decimalSeparator: ',', thousandsSeparator: '.', currencyPosition: 'after', dateFormat: 'dd/mm/yyyy', timeFormat: '24h' },
    ],
    [
      'en',
      { decimalSeparator: '.', thousandsSeparator: ',', currencyPosition: 'before', dateFormat: 'mm/dd/yyyy', timeFormat: '12h' },
    ],
    ['de', { decimalSeparator: ',', thousandsSeparator: '.', dateFormat: 'dd.mm.yyyy', timeFormat: '24h' }],
    ['fr', { decimalSeparator: ',', thousandsSeparator: ' ', currencyPosition: 'after', dateFormat: 'dd/mm/yyyy' }],
    ['ja', { decimalSeparator: '.', thousandsSeparator: ',', dateFormat: 'yyyy-mm-dd' }],
  ])('%s', async (locale, want) => {
    const { regionalDefaults } = await fresh()
    const d = regionalDefaults(locale)
    expect(d).toMatchObject({ ...want, currencySymbol: '€', weekStart: 'MO' })
    expect(d.thousandsSeparator).not.toBe(d.decimalSeparator)
  })
})

describe('normalizeRegional', () => {
  it('repairs each invalid field from the locale defaults', async () => {
    const { normalizeRegional } = await fresh()
    expect(
      normalizeRegional({
        currencySymbol: '  CHF francs',
        currencyPosition: 'middle',
        decimalSeparator: ',',
        thousandsSeparator: ',',
        dateFormat: 'd/m/y',
        timeFormat: '12h',
        weekStart: 'SU',
      }),
    ).toEqual({
      currencySymbol: 'CHF f',
      currencyPosition: 'after',
      decimalSeparator: ',',
      thousandsSeparator: '.',
      dateFormat: 'dd/mm/yyyy',
      timeFormat: '12h',
      weekStart: 'SU',
    })
    expect(normalizeRegional({ currencySymbol: '   ', decimalSeparator: '.', thousandsSeparator: '.' }, 'en'))
      .toMatchObject({ currencySymbol: '€', thousandsSeparator: ',', dateFormat: 'mm/dd/yyyy' })
    expect(normalizeRegional(undefined, 'it')).toMatchObject({ currencySymbol: '€', thousandsSeparator: '.' })
  })
})

describe('state and storage', () => {
  it('follows the language until a record is read, then stays', async () => {
    const { regionalSettings, regionalCustom, applyLocaleDefaults, loadRegional, handle, db } = await fresh()
    expect(regionalSettings.dateFormat).toBe('dd/mm/yyyy')
    await loadRegional(handle, 'it')
    expect(regionalCustom.value).toBe(false)
    applyLocaleDefaults('en')
    expect(regionalSettings).toMatchObject({ decimalSeparator: '.', timeFormat: '12h' })

    await db.putMeta(handle, 'regional', { decimalSeparator: ',', thousandsSeparator: ',', dateFormat: 'yyyy-mm-dd' })
    await loadRegional(handle, 'en')
    expect(regionalCustom.value).toBe(true)
    expect(regionalSettings).toMatchObject({ decimalSeparator: ',', thousandsSeparator: '.', dateFormat: 'yyyy-mm-dd', timeFormat: '12h' })
    applyLocaleDefaults('it')
    expect(regionalSettings.timeFormat).toBe('12h')
  })

  it('saving marks the settings custom; a failed save changes nothing', async () => {
    const { regionalSettings, regionalCustom, saveRegional, applyLocaleDefaults, handle, db } = await fresh()
    const broken: DbHandle = { ...handle, put: () => Promise.reject({ code: 'db/io' }) }
    await expect(saveRegional(broken, { dateFormat: 'yyyy-mm-dd' })).rejects.toMatchObject({ code: 'db/io' })
    expect(regionalCustom.value).toBe(false)
    expect(regionalSettings.dateFormat).toBe('dd/mm/yyyy')

    await saveRegional(handle, { ...regionalSettings, dateFormat: 'dd.mm.yyyy', currencySymbol: ' $ ' })
    expect(await db.getMeta(handle, 'regional')).toMatchObject({ dateFormat: 'dd.mm.yyyy', currencySymbol: '$' })
    applyLocaleDefaults('en')
    expect(regionalSettings).toMatchObject({ dateFormat: 'dd.mm.yyyy', decimalSeparator: ',' })
  })
})

describe('formatters', () => {
  it.each([
    ['24h', '13:30', '13:30'],
    ['12h', '13:30', '1:30 PM'],
    ['12h', '00:05', '12:05 AM'],
    ['12h', '00:00', '12:00 AM'],
    ['12h', '12:00', '12:00 PM'],
    ['24h', '9:30', ''],
    ['12h', '9:30', ''],
    ['24h', undefined, ''],
  ])('formatTime %s %s -> %j', async (clock, time, want) => {
    const { formatTime, applyRegional } = await fresh()
    applyRegional({ timeFormat: clock as '12h' | '24h' })
    expect(formatTime(time)).toBe(want)
  })

  it('formatHour and datePlaceholder', async () => {
    const { formatHour, datePlaceholder, applyRegional } = await fresh()
    expect([formatHour(7), formatHour(0), formatHour(23)]).toEqual(['07', '00', '23'])
    applyRegional({ timeFormat: '12h' })
    expect([formatHour(7), formatHour(0), formatHour(12), formatHour(23)]).toEqual(['7 AM', '12 AM', '12 PM', '11 PM'])
    expect(datePlaceholder('it')).toBe('gg/mm/aaaa')
    expect(datePlaceholder('en')).toBe('dd/mm/yyyy')
    applyRegional({ dateFormat: 'yyyy-mm-dd' })
    expect(datePlaceholder('it')).toBe('aaaa-mm-gg')
  })
})
