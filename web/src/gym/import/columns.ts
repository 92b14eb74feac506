// Column recognition of the member import: from the text cells of a sheet to the member field of
// each column, the header flag, the date order, and one member input per data row. Pure functions
// over texts; only `today` enters (injectable, for the two-digit years and the birth-year range).
// The word tables below are data: header synonyms in seven languages, birth and place words, sex
// words. Synonyms are written folded (see foldText).
import { birthDateProblem, isFormEmail, isPhone } from '../members/memberForm'

export const IMPORT_FIELDS = [
  'firstName',
  'lastName',
  'fullName',
  'fullNameReversed',
  'birthDate',
  'taxCode',
  'sex',
  'email',
  'phone',
  'street',
  'postalCode',
  'city',
  'province',
  'notes',
] as const

export type ImportField = (typeof IMPORT_FIELDS)[number]
export type DateOrder = 'dmy' | 'mdy'
export type Sex = 'M' | 'F' | 'X'
export type Mapping = (ImportField | null)[]

/** The text that joins several columns of one field; only these fields take several columns. */
export const FIELD_JOIN: Partial<Record<ImportField, string>> = {
  firstName: ' ',
  lastName: ' ',
  phone: ' / ',
  street: ' ',
  notes: '\n',
}

export const MULTI_COLUMN_FIELDS: ReadonlySet<ImportField> = new Set(
  IMPORT_FIELDS.filter((f) => FIELD_JOIN[f] !== undefined),
)

export const HEADER_SYNONYMS: Record<ImportField, readonly string[]> = {
  firstName: ['nome', 'primo nome', 'nome di battesimo', 'nome proprio', 'first name', 'firstname', 'given name', 'forename', 'fname', 'nombre', 'nombres', 'primer nombre', 'prenom', 'prenoms', 'vorname', 'rufname', 'primeiro nome', 'voornaam', 'roepnaam'],
  lastName: ['cognome', 'last name', 'lastname', 'surname', 'family name', 'lname', 'apellido', 'apellidos', 'primer apellido', 'segundo apellido', 'nom', 'nom de famille', 'nachname', 'familienname', 'zuname', 'sobrenome', 'apelido', 'ultimo nome', 'achternaam', 'familienaam'],
  fullName: ['nome e cognome', 'nome cognome', 'nome completo', 'full name', 'fullname', 'name', 'member', 'member name', 'customer name', 'client name', 'nombre completo', 'nombre y apellidos', 'nombre y apellido', 'nom complet', 'prenom nom', 'vollstandiger name', 'vor und nachname', 'volledige naam', 'naam'],
  fullNameReversed: ['cognome e nome', 'cognome nome', 'nominativo', 'last first', 'surname name', 'surname first name', 'last name first name', 'apellidos y nombre', 'apellidos nombre', 'nom prenom', 'nom et prenom', 'nachname vorname', 'name vorname', 'sobrenome nome', 'achternaam voornaam'],
  birthDate: ['data di nascita', 'data nascita', 'nato il', 'nata il', 'nato a il', 'nascita', 'dt nascita', 'birth date', 'birthdate', 'date of birth', 'dob', 'birthday', 'born', 'fecha de nacimiento', 'fecha nacimiento', 'nacimiento', 'f nacimiento', 'date de naissance', 'date naissance', 'naissance', 'ne le', 'nee le', 'geburtsdatum', 'geboren', 'geburtstag', 'geb datum', 'data de nascimento', 'data nascimento', 'nascimento', 'geboortedatum'],
  taxCode: ['codice fiscale', 'cod fiscale', 'codicefiscale', 'cod fisc', 'cf', 'c f', 'tax code', 'tax id', 'fiscal code', 'ssn', 'national id', 'tin', 'nif', 'dni', 'nie', 'numero fiscal', 'code fiscal', 'steuernummer', 'steuer id', 'steueridentifikationsnummer', 'cpf', 'numero de contribuinte', 'contribuinte', 'bsn', 'burgerservicenummer', 'fiscaal nummer'],
  sex: ['sesso', 'genere', 'sex', 'gender', 'sexo', 'genero', 'sexe', 'genre', 'geschlecht', 'geslacht'],
  email: ['email', 'e mail', 'mail', 'posta elettronica', 'indirizzo email', 'indirizzo e mail', 'email address', 'e mail address', 'correo', 'correo electronico', 'courriel', 'adresse mail', 'adresse e mail', 'adresse email', 'mel', 'e mail adresse', 'correio eletronico', 'emailadres', 'e mailadres'],
  phone: ['telefono', 'tel', 'cellulare', 'cell', 'numero di telefono', 'recapito telefonico', 'telefono cellulare', 'mobile', 'phone', 'telephone', 'cell phone', 'phone number', 'mobile phone', 'movil', 'celular', 'tlf', 'telefono movil', 'portable', 'numero de telephone', 'telefon', 'handy', 'mobil', 'mobilnummer', 'telefonnummer', 'telefone', 'telemovel', 'telefoon', 'mobiel', 'telefoonnummer', 'gsm'],
  street: ['indirizzo', 'via', 'residenza', 'indirizzo di residenza', 'civico', 'numero civico', 'n civico', 'address', 'street', 'street address', 'address line 1', 'address 1', 'house number', 'direccion', 'calle', 'domicilio', 'adresse', 'rue', 'numero de rue', 'strasse', 'anschrift', 'hausnummer', 'str', 'morada', 'endereco', 'rua', 'adres', 'straat', 'huisnummer'],
  postalCode: ['cap', 'c a p', 'codice postale', 'zip', 'zip code', 'zipcode', 'postcode', 'postal code', 'post code', 'codigo postal', 'cp', 'code postal', 'plz', 'postleitzahl', 'cep'],
  city: ['citta', 'comune', 'localita', 'paese', 'comune di residenza', 'citta di residenza', 'city', 'town', 'locality', 'ciudad', 'localidad', 'municipio', 'poblacion', 'ville', 'commune', 'localite', 'ort', 'stadt', 'wohnort', 'gemeinde', 'cidade', 'localidade', 'concelho', 'plaats', 'woonplaats', 'stad', 'gemeente'],
  province: ['provincia', 'prov', 'pr', 'sigla provincia', 'province', 'state', 'county', 'departement', 'bundesland', 'kanton', 'distrito', 'estado', 'provincie'],
  notes: ['note', 'notes', 'annotazioni', 'osservazioni', 'commenti', 'comments', 'remarks', 'notas', 'observaciones', 'comentarios', 'remarques', 'commentaires', 'observations', 'notizen', 'bemerkungen', 'anmerkungen', 'kommentar', 'observacoes', 'notities', 'opmerkingen'],
}

/** Whole words of a folded header that speak of birth; `prefix` words match any word they begin. */
export const BIRTH_WORDS: readonly { word: string; prefix?: true }[] = [
  { word: 'nascita' },
  { word: 'nato' },
  { word: 'nata' },
  { word: 'birth' },
  { word: 'born' },
  { word: 'nacimiento' },
  { word: 'naissance' },
  { word: 'geburt', prefix: true },
  { word: 'geb' },
  { word: 'nascimento' },
  { word: 'geboorte', prefix: true },
]

export const PLACE_WORDS: ReadonlySet<string> = new Set(['comune', 'luogo', 'citta', 'paese', 'provincia', 'stato', 'nazione', 'place', 'city', 'town', 'country', 'state', 'lugar', 'ciudad', 'pais', 'lieu', 'ville', 'pays', 'ort', 'land', 'local', 'cidade', 'plaats'])

/** Folded cell values and the sex they mean, looked up in this order. */
export const SEX_WORDS: readonly [Sex, readonly string[]][] = [
  ['M', ['m', 'maschio', 'maschile', 'uomo', 'male', 'man', 'masculino', 'masculin', 'homme', 'hombre', 'h', 'mannlich', 'mann', 'varon', 'masc']],
  ['F', ['f', 'femmina', 'femminile', 'donna', 'female', 'woman', 'femenino', 'feminino', 'femme', 'feminin', 'mujer', 'weiblich', 'frau', 'w', 'vrouw', 'fem']],
  ['X', ['x', 'altro', 'other', 'non binario', 'non binary', 'nonbinary', 'divers', 'diverse', 'd', 'otro', 'autre', 'outro', 'anders']],
]

const EMAIL = /^[^@\s]+@[^@\s]+\.[^@\s]+$/
const TAX_CODE = /^[a-z]{6}[0-9lmnpqrstuv]{2}[a-z][0-9lmnpqrstuv]{2}[a-z][0-9lmnpqrstuv]{3}[a-z]$/i
const ISO_DATE = /^(\d{4})-(\d{1,2})-(\d{1,2})(?:[T ][\s\S]*)?$/
const GENERAL_DATE = /^(\d{1,4})[/.\- ](\d{1,2})[/.\- ](\d{1,4})(?:[ T][\s\S]*)?$/

const digits = (s: string) => (s.match(/\d/g) ?? []).length

export const isEmail = (v: string) => EMAIL.test(v.trim())
/** White space anywhere is dropped first. */
export const isTaxCode = (v: string) => TAX_CODE.test(v.replace(/\s/g, ''))
/** The phone rule the member form and the core share. */
export { isPhone }

/** NFD, no combining marks, lower case, ß as ss, runs of anything but a-z and 0-9 as one blank, trimmed. */
export function foldText(value: unknown): string {
  const text = value === null || value === undefined ? '' : String(value)
  return text
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/ß/g, 'ss')
    .replace(/[^a-z0-9]+/g, ' ')
    .trim()
}

function hasBirthWord(words: string[]): boolean {
  return words.some((w) => BIRTH_WORDS.some((b) => (b.prefix ? w.startsWith(b.word) : w === b.word)))
}

/** 0, the length of the longest synonym found as whole words, or 1000 for an exact synonym. */
export function headerScore(header: unknown, field: ImportField): number {
  const folded = foldText(header)
  if (!folded) return 0
  const synonyms = HEADER_SYNONYMS[field]
  if (synonyms.includes(folded)) return 1000
  const words = folded.split(' ')
  if (field !== 'birthDate' && hasBirthWord(words)) return 0
  if (field === 'birthDate' && words.some((w) => PLACE_WORDS.has(w))) return 0
  const padded = ` ${folded} `
  let best = 0
  for (const s of synonyms) if (s.length >= 3 && s.length > best && padded.includes(` ${s} `)) best = s.length
  return best
}

export function looksLikeHeader(cells: readonly string[], today: Date = new Date()): boolean {
  if (cells.some((c) => IMPORT_FIELDS.some((f) => headerScore(c, f) === 1000))) return true
  return !cells.some((c) => {
    const t = String(c ?? '').trim()
    return EMAIL.test(t) || TAX_CODE.test(t) || parseImportDate(t, 'dmy', today) !== null || digits(t) >= 5
  })
}

export function sexParser(values: readonly string[], locale: string): (value: string) => Sex | null {
  const set = new Set(values.map(foldText).filter((v) => v !== ''))
  const spanish = set.has('h') || set.has('hombre') || (set.has('v') && set.has('m') && locale.startsWith('es'))
  return (value) => {
    const f = foldText(value)
    if (!f) return null
    if (spanish && f === 'm') return 'F'
    if (f === 'v') return spanish ? 'M' : 'F'
    for (const [sex, words] of SEX_WORDS) if (words.includes(f)) return sex
    return null
  }
}

const pad2 = (n: number) => String(n).padStart(2, '0')

function realDate(y: number, m: number, d: number): string | null {
  if (y < 1000 || y > 9999 || m < 1 || m > 12 || d < 1) return null
  const last = new Date(Date.UTC(y, m, 0)).getUTCDate()
  if (d > last) return null
  return `${y}-${pad2(m)}-${pad2(d)}`
}

/** YYYY-MM-DD of a typed date, or null. Two-digit years above today's are of the 1900s. */
export function parseImportDate(text: string, order: DateOrder, today: Date = new Date()): string | null {
  const t = String(text ?? '').trim()
  if (!t) return null
  const iso = ISO_DATE.exec(t)
  if (iso) return realDate(Number(iso[1]), Number(iso[2]), Number(iso[3]))
  const g = GENERAL_DATE.exec(t)
  if (!g) return null
  const [a, b, c] = [g[1], g[2], g[3]]
  if (a.length === 4) return realDate(Number(a), Number(b), Number(c))
  if (a.length === 3) return null
  const day = Number(order === 'dmy' ? a : b)
  const month = Number(order === 'dmy' ? b : a)
  let year: number
  if (c.length === 4) year = Number(c)
  else if (c.length === 2) {
    const yy = Number(c)
    year = yy > today.getFullYear() % 100 ? 1900 + yy : 2000 + yy
  } else return null
  return realDate(year, month, day)
}

export function detectDateOrder(values: readonly string[], fallback: DateOrder): DateOrder {
  let dmy = false
  let mdy = false
  for (const v of values) {
    const g = GENERAL_DATE.exec(String(v ?? '').trim())
    if (!g || g[1].length > 2) continue
    if (Number(g[1]) > 12) dmy = true
    else if (Number(g[2]) > 12) mdy = true
  }
  if (dmy && !mdy) return 'dmy'
  if (mdy && !dmy) return 'mdy'
  return fallback
}

/** The field a column's values show by themselves, or null. Under a header only e-mail, tax code and sex. */
export function sniffColumn(
  values: readonly string[],
  order: DateOrder,
  hasHeaderText: boolean,
  today: Date = new Date(),
): ImportField | null {
  const filled = values.map((v) => String(v ?? '')).filter((v) => v.trim() !== '')
  const share = (test: (v: string) => boolean) =>
    filled.length === 0 ? 0 : filled.filter(test).length / filled.length
  if (share(isEmail) >= 0.6) return 'email'
  if (share(isTaxCode) >= 0.6) return 'taxCode'
  const sex = sexParser(filled, 'it')
  if (share((v) => v.trim().length <= 9 && sex(v) !== null) >= 0.8) return 'sex'
  if (hasHeaderText) return null
  const year = today.getFullYear()
  const birth = (v: string) => {
    const d = parseImportDate(v, order, today)
    if (!d) return false
    const y = Number(d.slice(0, 4))
    return y >= 1900 && y <= year
  }
  if (share(birth) >= 0.6) return 'birthDate'
  if (share(isPhone) >= 0.6) return 'phone'
  return null
}

export function guessMapping(
  header: readonly string[] | null,
  rows: readonly (readonly string[])[],
  hasHeader: boolean,
  order: DateOrder,
  today: Date = new Date(),
): Mapping {
  return finish(guessMappingSteps(header, rows, hasHeader, order, today))
}

/**
 * `guessMapping` as steps: it yields after each column it looks through, so that a large sheet
 * can be guessed in slices (`runSliced`); the generator's value is the mapping.
 */
export function* guessMappingSteps(
  header: readonly string[] | null,
  rows: readonly (readonly string[])[],
  hasHeader: boolean,
  order: DateOrder,
  today: Date = new Date(),
): Generator<void, Mapping> {
  const head = header ?? []
  let columns = head.length
  for (const r of rows) if (r.length > columns) columns = r.length
  const mapping: Mapping = Array.from({ length: columns }, () => null)
  const used = new Set<ImportField>()
  const assign = (col: number, field: ImportField, forced: boolean) => {
    if (mapping[col] !== null) return
    if (used.has(field) && !(forced && MULTI_COLUMN_FIELDS.has(field))) return
    mapping[col] = field
    used.add(field)
  }
  if (hasHeader) {
    const candidates: { col: number; field: ImportField; score: number }[] = []
    for (let col = 0; col < columns; col++)
      for (const field of IMPORT_FIELDS) {
        const score = headerScore(head[col], field)
        if (score > 0) candidates.push({ col, field, score })
      }
    candidates.sort((a, b) => b.score - a.score || a.col - b.col)
    for (const c of candidates) assign(c.col, c.field, c.score === 1000)
    const nameCol = mapping.findIndex((f, col) => f === 'fullName' && foldText(head[col]) === 'name')
    if (nameCol >= 0 && used.has('firstName') && !mapping.includes('lastName')) {
      mapping[nameCol] = 'lastName'
      used.add('lastName')
      if (!mapping.includes('fullName')) used.delete('fullName')
    }
  }
  for (let col = 0; col < columns; col++) {
    if (mapping[col] !== null) continue
    yield
    const values = rows.map((r) => r[col] ?? '')
    const field = sniffColumn(values, order, hasHeader && foldText(head[col]) !== '', today)
    if (field) assign(col, field, false)
  }
  return mapping
}

/** Runs steps to their end at once. */
export function finish<T>(steps: Generator<void, T>): T {
  for (;;) {
    const next = steps.next()
    if (next.done) return next.value
  }
}

export function capitalizeName(text: string): string {
  if (/\p{Lu}/u.test(text) && /\p{Ll}/u.test(text)) return text
  return text.toLowerCase().replace(/(^|[\s'’-])(\p{L})/gu, (_, before: string, letter: string) => before + letter.toUpperCase())
}

/** [first name, last name] of a name written in one cell. */
export function splitFullName(text: string, reversed: boolean): [string, string] {
  const t = String(text ?? '').trim().replace(/\s+/g, ' ')
  if (!t) return ['', '']
  const comma = t.indexOf(',')
  if (comma >= 0) return [t.slice(comma + 1).trim(), t.slice(0, comma).trim()]
  const words = t.split(' ')
  const capital = (w: string) => w.length > 1 && /\p{L}/u.test(w) && w === w.toUpperCase()
  const caps = words.filter(capital)
  if (caps.length > 0 && caps.length < words.length)
    return [words.filter((w) => !capital(w)).join(' '), caps.join(' ')]
  if (words.length === 1) return reversed ? ['', words[0]] : [words[0], '']
  if (reversed) return [words[words.length - 1], words.slice(0, -1).join(' ')]
  return [words[0], words.slice(1).join(' ')]
}

export interface ImportInput {
  firstName: string
  lastName: string
  birthDate: string | null
  taxCode: string | null
  sex: Sex | null
  email: string | null
  phone: string | null
  street: string | null
  postalCode: string | null
  city: string | null
  province: string | null
  notes: string
}

export interface ImportRow {
  n: number
  input: ImportInput
  /**
   * Fields whose cell held a value that was not recognised, so it is not imported; a birth date
   * that the member form refuses (after today, before 1900) says which of the two it is.
   */
  warnings: ('birthDate' | 'birthFuture' | 'birthTooOld' | 'sex' | 'email' | 'phone')[]
}

export interface SheetRow {
  n: number
  celle: string[]
}

/**
 * The import row of each data row, one at a time: what depends on the whole sheet (the columns of
 * each field, the sex words of the sex columns) is worked out once, so that a caller can build the
 * rows of a large sheet in slices (`rowOf`) between which the page stays responsive.
 */
export function importRowBuilder(
  rows: readonly SheetRow[],
  mapping: Mapping,
  hasHeader: boolean,
  order: DateOrder,
  locale: string,
  today: Date = new Date(),
): { data: readonly SheetRow[]; rowOf: (row: SheetRow) => ImportRow | null } {
  const headerRow = hasHeader && rows.length > 0 ? rows[0] : null
  const data = hasHeader ? rows.slice(1) : rows
  // The columns of each field, found once for the whole sheet.
  const columns = new Map<ImportField, number[]>(IMPORT_FIELDS.map((f) => [f, []]))
  const mapped: number[] = []
  mapping.forEach((f, col) => {
    if (!f) return
    columns.get(f)?.push(col)
    mapped.push(col)
  })
  const columnsOf = (field: ImportField) => columns.get(field) ?? []
  const cell = (row: SheetRow, col: number) => String(row.celle[col] ?? '').trim()
  const sexColumns = columnsOf('sex')
  const sexValues: string[] = []
  if (sexColumns.length) for (const r of data) for (const col of sexColumns) sexValues.push(r.celle[col] ?? '')
  const sexOf = sexParser(sexValues, locale)
  const notesCols = columnsOf('notes')
  const notesTitles = notesCols.map((col) => String(headerRow?.celle[col] ?? '').trim())
  const todayIso = `${today.getFullYear()}-${pad2(today.getMonth() + 1)}-${pad2(today.getDate())}`

  const rowOf = (row: SheetRow): ImportRow | null => {
    if (!mapped.some((col) => cell(row, col) !== '')) return null
    const read = (field: ImportField) => {
      const cols = columnsOf(field)
      const join = FIELD_JOIN[field]
      if (join === undefined) {
        for (const col of cols) {
          const v = cell(row, col)
          if (v !== '') return v
        }
        return ''
      }
      const values: string[] = []
      for (const col of cols) {
        const v = cell(row, col)
        if (v !== '') values.push(v)
      }
      return values.join(join)
    }
    let first = read('firstName')
    let last = read('lastName')
    for (const [field, reversed] of [['fullName', false], ['fullNameReversed', true]] as const) {
      const [f, l] = splitFullName(read(field), reversed)
      if (!first) first = f
      if (!last) last = l
    }
    const warnings: ImportRow['warnings'] = []
    const birthText = read('birthDate')
    let birthDate: string | null = null
    if (birthText) {
      birthDate = parseImportDate(birthText, order, today)
      // The member form refuses a birth date after today or before 1900, and so does the core's
      // import: such a date is left out, as an e-mail the form refuses is.
      const problem = birthDate ? birthDateProblem(birthDate, todayIso) : null
      if (!birthDate) warnings.push('birthDate')
      else if (problem) {
        birthDate = null
        warnings.push(problem === 'future' ? 'birthFuture' : 'birthTooOld')
      }
    }
    const sexText = read('sex')
    let sex: Sex | null = null
    if (sexText) {
      sex = sexOf(sexText)
      if (!sex) warnings.push('sex')
    }
    // The member form would refuse an e-mail its field does not accept, and the member could not
    // be saved again; a phone must look like one. Values that fail are not imported.
    let email: string | null = read('email').toLowerCase() || null
    if (email && !isFormEmail(email)) {
      email = null
      warnings.push('email')
    }
    const phones = columnsOf('phone')
      .map((col) => cell(row, col))
      .filter((v) => v !== '')
    const goodPhones = phones.filter(isPhone)
    if (goodPhones.length < phones.length) warnings.push('phone')
    let notes: string
    if (notesCols.length > 1 && headerRow) {
      const lines: string[] = []
      notesCols.forEach((col, i) => {
        const v = cell(row, col)
        if (v !== '') lines.push(notesTitles[i] ? `${notesTitles[i]}: ${v}` : v)
      })
      notes = lines.join('\n')
    } else notes = read('notes')
    const orNull = (v: string) => (v === '' ? null : v)
    const city = read('city')
    return {
      n: row.n,
      input: {
        firstName: capitalizeName(first),
        lastName: capitalizeName(last),
        birthDate,
        taxCode: orNull(read('taxCode').replace(/\s/g, '').toUpperCase()),
        sex,
        email,
        phone: orNull(goodPhones.join(FIELD_JOIN.phone as string)),
        street: orNull(read('street')),
        postalCode: orNull(read('postalCode')),
        city: city ? capitalizeName(city) : null,
        province: orNull(read('province')),
        notes,
      },
      warnings,
    }
  }
  return { data, rowOf }
}

export function buildImportRows(
  rows: readonly SheetRow[],
  mapping: Mapping,
  hasHeader: boolean,
  order: DateOrder,
  locale: string,
  today: Date = new Date(),
): ImportRow[] {
  return finish(importRowSteps(rows, mapping, hasHeader, order, locale, today))
}

/** Rows built between two yields of `importRowSteps`. */
export const ROWS_PER_STEP = 500

/** `buildImportRows` as steps of ROWS_PER_STEP rows (see `guessMappingSteps`). */
export function* importRowSteps(
  rows: readonly SheetRow[],
  mapping: Mapping,
  hasHeader: boolean,
  order: DateOrder,
  locale: string,
  today: Date = new Date(),
): Generator<void, ImportRow[]> {
  const { data, rowOf } = importRowBuilder(rows, mapping, hasHeader, order, locale, today)
  const out: ImportRow[] = []
  for (let i = 0; i < data.length; i++) {
    if (i > 0 && i % ROWS_PER_STEP === 0) yield
    const r = rowOf(data[i])
    if (r) out.push(r)
  }
  return out
}
