// Regional settings: how amounts, dates, times and weeks are written on every screen. They follow
// the interface language until a record is read from or written to the `meta` store; from then on
// they are the user's own for the life of the page.
import { reactive, ref } from 'vue'
import { getMeta, putMeta, type DbHandle } from '@/db'

export const DATE_FORMATS = [
  'dd/mm/yyyy',
  'mm/dd/yyyy',
  'yyyy-mm-dd',
  'dd.mm.yyyy',
  'dd-mm-yyyy',
] as const
export const THOUSANDS_SEPARATORS = ['.', ',', "'", ' ', ''] as const
export const WEEK_STARTS = ['MO', 'SU', 'SA'] as const
export const DECIMAL_SEPARATORS = [',', '.'] as const
export const CURRENCY_POSITIONS = ['before', 'after'] as const
export const TIME_FORMATS = ['24h', '12h'] as const

export type DateFormat = (typeof DATE_FORMATS)[number]
export type ThousandsSeparator = (typeof THOUSANDS_SEPARATORS)[number]
export type WeekStart = (typeof WEEK_STARTS)[number]

export interface RegionalSettings {
  currencySymbol: string
  currencyPosition: (typeof CURRENCY_POSITIONS)[number]
  decimalSeparator: (typeof DECIMAL_SEPARATORS)[number]
  thousandsSeparator: ThousandsSeparator
  dateFormat: DateFormat
  timeFormat: (typeof TIME_FORMATS)[number]
  weekStart: WeekStart
}

export const REGIONAL_META_KEY = 'regional'

const includes = <T extends string>(list: readonly T[], v: unknown): v is T =>
  typeof v === 'string' && (list as readonly string[]).includes(v)

function otherSeparator(decimal: string): ThousandsSeparator {
  return decimal === ',' ? '.' : ','
}

/** Defaults of a locale, from the web view's locale data. */
export function regionalDefaults(locale: string): RegionalSettings {
  const parts = new Intl.NumberFormat(locale).formatToParts(1234567.5)
  const decimal = parts.find((p) => p.type === 'decimal')?.value === ',' ? ',' : '.'

  let group = parts.find((p) => p.type === 'group')?.value ?? ''
  if (/^\s$/u.test(group)) group = ' '
  if (group === '\u2019') group = "'"
  const thousands: ThousandsSeparator =
    includes(THOUSANDS_SEPARATORS, group) && group !== decimal ? group : otherSeparator(decimal)

  const money = new Intl.NumberFormat(locale, { style: 'currency', currency: 'EUR' }).formatToParts(1)
  const currencyAt = money.findIndex((p) => p.type === 'currency')
  const integerAt = money.findIndex((p) => p.type === 'integer')
  const currencyPosition = currencyAt >= 0 && currencyAt < integerAt ? 'before' : 'after'

  const dateParts = new Intl.DateTimeFormat(locale, {
    day: '2-digit',
    month: '2-digit',
    year: 'numeric',
    timeZone: 'UTC',
  }).formatToParts(new Date(Date.UTC(2026, 9, 6)))
  const order = dateParts
    .filter((p) => p.type === 'day' || p.type === 'month' || p.type === 'year')
    .map((p) => p.type[0])
    .join('')
  const separator = dateParts.find((p) => p.type === 'literal')?.value.trim() || '/'
  let dateFormat: DateFormat
  if (order === 'mdy') dateFormat = 'mm/dd/yyyy'
  else if (order === 'ymd') dateFormat = 'yyyy-mm-dd'
  else if (separator === '.') dateFormat = 'dd.mm.yyyy'
  else if (separator === '-') dateFormat = 'dd-mm-yyyy'
  else dateFormat = 'dd/mm/yyyy'

  const hourCycle = new Intl.DateTimeFormat(locale, { hour: 'numeric' }).resolvedOptions().hourCycle
  const timeFormat = hourCycle === 'h12' || hourCycle === 'h11' ? '12h' : '24h'

  return {
    currencySymbol: '€',
    currencyPosition,
    decimalSeparator: decimal,
    thousandsSeparator: thousands,
    dateFormat,
    timeFormat,
    weekStart: 'MO',
  }
}

/** A complete valid record: each missing or invalid field takes the locale's default. */
export function normalizeRegional(record: unknown, locale = 'it'): RegionalSettings {
  const d = regionalDefaults(locale)
  const r = (record !== null && typeof record === 'object' ? record : {}) as Record<string, unknown>
  const symbol =
    r.currencySymbol === undefined || r.currencySymbol === null
      ? ''
      : [...String(r.currencySymbol).trim()].slice(0, 5).join('')
  const out: RegionalSettings = {
    currencySymbol: symbol || d.currencySymbol,
    currencyPosition: includes(CURRENCY_POSITIONS, r.currencyPosition)
      ? r.currencyPosition
      : d.currencyPosition,
    decimalSeparator: includes(DECIMAL_SEPARATORS, r.decimalSeparator)
      ? r.decimalSeparator
      : d.decimalSeparator,
    thousandsSeparator: includes(THOUSANDS_SEPARATORS, r.thousandsSeparator)
      ? r.thousandsSeparator
      : d.thousandsSeparator,
    dateFormat: includes(DATE_FORMATS, r.dateFormat) ? r.dateFormat : d.dateFormat,
    timeFormat: includes(TIME_FORMATS, r.timeFormat) ? r.timeFormat : d.timeFormat,
    weekStart: includes(WEEK_STARTS, r.weekStart) ? r.weekStart : d.weekStart,
  }
  if (out.thousandsSeparator === out.decimalSeparator) {
    out.thousandsSeparator = otherSeparator(out.decimalSeparator)
  }
  return out
}

/** The settings every formatter reads. Italian defaults until something is loaded. */
export const regionalSettings = reactive<RegionalSettings>(regionalDefaults('it'))

/** Set once a stored record has been read or written: the settings stop following the language. */
export const regionalCustom = ref(false)

/** Copies the fields into the shared settings, without validation (live preview). */
export function applyRegional(record: Partial<RegionalSettings>): void {
  Object.assign(regionalSettings, record)
}

/** Follows the interface language while the user has no settings of their own. */
export function applyLocaleDefaults(locale: string): void {
  if (!regionalCustom.value) applyRegional(regionalDefaults(locale))
}

/** Reads the stored record; rejects when the store fails. */
export async function loadRegional(db: DbHandle, locale: string): Promise<void> {
  const stored = await getMeta(db, REGIONAL_META_KEY)
  const found = stored !== undefined && stored !== null
  regionalCustom.value = found
  applyRegional(found ? normalizeRegional(stored, locale) : regionalDefaults(locale))
}

/** Stores a record (normalised with the Italian defaults), then applies it; a failed write rejects and changes nothing. */
export async function saveRegional(db: DbHandle, record: unknown): Promise<void> {
  const normalized = normalizeRegional(record, 'it')
  await putMeta(db, REGIONAL_META_KEY, normalized)
  regionalCustom.value = true
  applyRegional(normalized)
}

const TIME = /^(\d{2}):(\d{2})$/

function hour12(h: number): string {
  return `${h % 12 === 0 ? 12 : h % 12}`
}

/** "HH:MM" in the current clock; anything else gives the empty text. */
export function formatTime(time: unknown): string {
  if (typeof time !== 'string') return ''
  const m = TIME.exec(time)
  if (!m) return ''
  if (regionalSettings.timeFormat !== '12h') return time
  const h = Number(m[1])
  return `${hour12(h)}:${m[2]} ${h < 12 ? 'AM' : 'PM'}`
}

/** An hour label (0-23) in the current clock: "07" or "7 AM". */
export function formatHour(hour: number): string {
  if (regionalSettings.timeFormat !== '12h') return String(hour).padStart(2, '0')
  return `${hour12(hour)} ${hour < 12 ? 'AM' : 'PM'}`
}

/** Placeholder of the date field: the date format, in Italian with g(iorno) and a(nno). */
export function datePlaceholder(locale: string): string {
  const f = regionalSettings.dateFormat
  return locale === 'it' ? f.replace(/d/g, 'g').replace(/y/g, 'a') : f
}
