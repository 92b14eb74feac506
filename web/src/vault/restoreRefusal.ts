// Why a restore was refused, in the screen's language: worded from the core's error code and the
// fields it gives beside it (`dati`: the table, column, row and value of a refused value, why it
// is refused, the bound it passed...), never from the core's Italian message. The export uses the
// same words for the values its file's restore would refuse.
import { formatCount } from '@/gym/format'
import { datiOf } from '@/i18n/errors'

type Translate = (key: string, named?: Record<string, unknown>, plural?: number) => string

/** The core's refusal of a confirmation that came after the question lapsed: nothing changed. */
export const QUESTION_EXPIRED = 'backup/domanda-scaduta'

/** The fields of a refusal as the core gives them (every member optional). */
export type RefusalFields = Record<string, unknown>

/** The page's words for the core's reasons (`motivo`) a value is refused. */
const VALUE_REASONS: Record<string, string> = {
  data: 'date',
  ora: 'time',
  giorni: 'weekdays',
  istante: 'instant',
  intero: 'number',
  tipo: 'type',
  scelta: 'choice',
}

/** The constraints a row breaks, as the core names them (`vincolo`). */
const CONSTRAINTS: Record<string, string> = {
  'not null': 'notNull',
  check: 'check',
  unique: 'unique',
  'foreign key': 'foreignKey',
}

/** Why a folder cannot be written (`causa`, from the system's error). */
const CAUSES = [
  'permesso',
  'sola-lettura',
  'cartella-assente',
  'file-nel-percorso',
  'spazio',
  'disco',
  'percorso-lungo',
  'collegamenti',
  'file-aperti',
  'file-grande',
] as const

/** What a store's record is refused for (`causa` of a refused document). */
const DOCUMENT_CAUSES = ['annidato', 'grande', 'identita', 'chiave'] as const

/**
 * Characters that would act on the sentence instead of showing in it: controls (ESC, a line feed,
 * a NUL…), the marks, embeddings, overrides and isolates of the writing direction (U+202E…), and
 * the line and paragraph separators.
 */
const UNSEEN = /[\p{Cc}\p{Bidi_Control}\u2028\u2029]/gu

/** A field's text with each such character written as a visible escape ("\u202E", "\u001B"). */
function shown(s: string): string {
  return s.replace(UNSEEN, (c) => `\\u${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}`)
}

function text(v: unknown): string {
  return typeof v === 'string' ? shown(v) : typeof v === 'number' && Number.isFinite(v) ? String(v) : ''
}

function count(v: unknown): string {
  return typeof v === 'number' && Number.isFinite(v) ? formatCount(v) : text(v)
}

/** A size in bytes as the page writes it: MiB when it is a whole number of them. */
function size(v: unknown): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return text(v)
  const mib = 1024 * 1024
  return v % mib === 0 ? `${formatCount(v / mib)} MiB` : `${formatCount(v)} B`
}

/** Where a value stands: its table, column and row (with the row's id when known). */
function place(t: Translate, f: RefusalFields): string {
  const named = { table: text(f.tabella), column: text(f.colonna), row: count(f.riga), id: text(f.id) }
  return t(named.id === '' ? 'import.refusal.place' : 'import.refusal.placeId', named)
}

/**
 * A refused value in the screen's language ("members, column birth_date, row 2 (id 2): «1990-02-30»
 * is not a calendar date."), or null when the fields are not those of a value.
 */
export function refusedValueText(t: Translate, f: RefusalFields): string | null {
  const motivo = text(f.motivo)
  const reason = VALUE_REASONS[motivo]
  if (reason !== undefined) return t(`import.refusal.value.${reason}`, { place: place(t, f), value: text(f.valore) })
  if (motivo === 'testo-lungo') return t('import.refusal.tooLong', { place: place(t, f), max: size(f.massimo) })
  // A whole number outside its column's range (a series' interval of 0, a capacity of 1000).
  if (motivo === 'limiti') {
    const named = { place: place(t, f), value: text(f.valore), min: count(f.minimo), max: count(f.massimo) }
    return t(f.massimo === undefined ? 'import.refusal.value.atLeast' : 'import.refusal.value.range', named)
  }
  return null
}

/** The sentence for the fields of any refusal of the gym data or of a store's record; null for others. */
export function refusalFieldsText(t: Translate, f: RefusalFields): string | null {
  const value = refusedValueText(t, f)
  if (value !== null) return value
  const table = text(f.tabella)
  switch (text(f.motivo)) {
    case 'impostazioni':
      return t('import.refusal.tooManySettings', { max: count(f.massimo) })
    case 'vincolo': {
      const kind = CONSTRAINTS[text(f.vincolo)] ?? 'other'
      return t(`import.refusal.constraint.${kind}`, { table, row: count(f.riga), detail: text(f.dettaglio) })
    }
    case 'riferimento':
      return t('import.refusal.reference', { table, column: text(f.colonna), id: text(f.id), value: text(f.valore) })
    case 'non-elenco':
      return t('import.refusal.notAList', { table })
    case 'versione':
      return t('import.refusal.version')
    case 'senza-tabelle':
      return t('import.refusal.noTables')
    case 'documento': {
      const cause = text(f.causa)
      if (!(DOCUMENT_CAUSES as readonly string[]).includes(cause)) return null
      const max = cause === 'grande' ? size(f.massimo) : count(f.massimo)
      return t(`import.refusal.document.${cause}`, { store: text(f.negozio), element: count(f.elemento), max })
    }
    case 'cartella': {
      const cause = text(f.causa)
      const why = (CAUSES as readonly string[]).includes(cause) ? t(`import.refusal.cause.${cause}`) : t('import.refusal.cause.sistema')
      return t('import.refusal.folder', { folder: text(f.cartella), cause: why })
    }
    default:
      return null
  }
}

/**
 * Why the core refused a restore, in the screen's language, from the error's code and fields: a
 * value of the gym data (named by table, column, row and value), a row breaking the schema, a
 * store's record, the disk, memory, a question answered too late. A code it has no words for is
 * named as it is, inside the screen's own sentence.
 */
export function restoreRefusalText(t: Translate, error: unknown): string {
  const code = text(error !== null && typeof error === 'object' ? (error as { code?: unknown }).code : undefined)
  const fields = datiOf(error)
  const worded = fields ? refusalFieldsText(t, fields) : null
  if (worded !== null) return worded
  switch (code) {
    case QUESTION_EXPIRED:
      return t('import.questionExpired')
    case 'backup/spazio':
      return t('import.refusal.space')
    case 'app/memoria':
      return t('import.refusal.memory')
    default:
      return t('import.refusal.other', { code: code || '?' })
  }
}
