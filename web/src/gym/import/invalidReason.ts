// Why the core judged an import row invalid, in the screen's language: the core's refusals of a
// member's data name the field by its JSON key ("testo troppo lungo in lastName: al massimo 200
// caratteri"); the ones that do are said again with the field's label of the member form
// ("Cognome", "Last name") and the number as the regional settings write it. A refusal of another
// form keeps the core's words.
import { formatCount } from '@/gym/format'

type Translate = (key: string, named?: Record<string, unknown>) => string
type Exists = (key: string) => boolean

interface Refusal {
  re: RegExp
  key: string
  named: (m: RegExpExecArray, field: (key: string) => string) => Record<string, unknown>
}

// The core's messages (crm::check_length, members::clean, crm::parse_date), word for word.
const REFUSALS: Refusal[] = [
  {
    re: /^testo troppo lungo in (\w+): al massimo ([\d.]+) caratteri$/,
    key: 'memberImport.reason.tooLong',
    named: (m, field) => ({ field: field(m[1]), max: formatCount(Number(m[2].replace(/\./g, ''))) }),
  },
  {
    re: /^carattere di controllo non ammesso in (\w+)$/,
    key: 'memberImport.reason.controlCharacter',
    named: (m, field) => ({ field: field(m[1]) }),
  },
  {
    re: /^data non valida in (\w+): «([\s\S]*)»$/,
    key: 'memberImport.reason.badDate',
    named: (m, field) => ({ field: field(m[1]), value: m[2] }),
  },
  {
    re: /^sesso non valido: «([\s\S]*)»$/,
    key: 'memberImport.reason.badSex',
    named: (m) => ({ value: m[1] }),
  },
]

/** The text inside "dati non validi (…)" for the core's message of an invalid row. */
export function invalidReason(message: string, t: Translate, exists: Exists): string {
  const field = (key: string) => (exists(`crm.member.${key}`) ? t(`crm.member.${key}`) : key)
  for (const r of REFUSALS) {
    const m = r.re.exec(message)
    if (m) return t(r.key, r.named(m, field))
  }
  return message
}
