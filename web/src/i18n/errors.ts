// From core error codes ("area/kebab-word") to catalogue keys and texts. Each area has its error
// group and its own fallback.
import { i18n, hasText } from './index'
import { APP_VERSION } from '@/services/version'
import { formatDate } from '@/gym/format'
import { formatTime } from '@/regional'
import { stato as statoCorrente } from '@/postazioni/stato'

type Translate = (key: string, named?: Record<string, unknown>) => string

/** "tax-code-taken" -> "taxCodeTaken": each hyphen before a lower-case letter is dropped and the letter raised. */
export function codeWordToKey(word: string): string {
  return word.replace(/-([a-z])/g, (_, c: string) => c.toUpperCase())
}

function codeOf(err: unknown): unknown {
  return err !== null && typeof err === 'object' && 'code' in err
    ? (err as { code: unknown }).code
    : undefined
}

/** The fields a core error carries beside its code and message (`dati`), or null. */
export function datiOf(err: unknown): Record<string, unknown> | null {
  const d = err !== null && typeof err === 'object' && 'dati' in err ? (err as { dati: unknown }).dati : null
  return d !== null && typeof d === 'object' && !Array.isArray(d) ? (d as Record<string, unknown>) : null
}

/** A moment (Unix seconds) as the regional date and time, or null when it is not a number. */
export function dataOra(secondi: unknown): string | null {
  if (typeof secondi !== 'number' || !Number.isFinite(secondi)) return null
  const d = new Date(secondi * 1000)
  if (Number.isNaN(d.getTime())) return null
  const p = (n: number) => String(n).padStart(2, '0')
  const giorno = `${String(d.getFullYear()).padStart(4, '0')}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
  return `${formatDate(giorno)} ${formatTime(`${p(d.getHours())}:${p(d.getMinutes())}`)}`
}

/** Workstation codes: "postazione/<word>" -> `postazioni.errori.<camelCase>`, anything else null. */
export function chiaveErrore(code: unknown): string | null {
  if (typeof code !== 'string' || !code.startsWith('postazione/')) return null
  return `postazioni.errori.${codeWordToKey(code.slice('postazione/'.length))}`
}

/**
 * Key of an error shown on a gym screen: "crm/<word>" -> `crm.errors.<camelCase>`, a workstation
 * code -> its `postazioni.errori` key, "db/restore-running" -> `crm.errors.restoreRunning`,
 * anything else -> `crm.errors.generic`. The key is not
 * checked against the catalogue (see crmErrorText).
 */
export function crmErrorKey(err: unknown): string {
  const code = codeOf(err)
  if (typeof code === 'string') {
    if (code.startsWith('crm/')) return `crm.errors.${codeWordToKey(code.slice('crm/'.length))}`
    // The core refuses a write while a restore replaces the gym data.
    if (code === 'db/restore-running') return 'crm.errors.restoreRunning'
    const station = chiaveErrore(code)
    if (station) return station
  }
  return 'crm.errors.generic'
}

/**
 * Dotted versions compared part by part: each part is the integer of its leading digits ("10a" is
 * 10; a part without leading digits, or a missing one, counts as 0).
 */
export function principalePiuNuovo(
  versionePrincipale: string | null | undefined,
  versione: string = APP_VERSION,
): boolean {
  if (!versionePrincipale) return false
  const parts = (v: string) =>
    v.split('.').map((p) => {
      const digits = /^\d+/.exec(p)
      return digits ? Number(digits[0]) : 0
    })
  const a = parts(versionePrincipale)
  const b = parts(versione)
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0
    const y = b[i] ?? 0
    if (x !== y) return x > y
  }
  return false
}

/** What the texts of the workstation errors read of this computer's state. */
export interface StatoVersione {
  versionePrincipale?: string | null
  /**
   * While the main's certificate is refused for its dates: what this computer's clock read, and
   * the dates the certificate is valid between.
   */
  orologio?: number | null
  validoDal?: number | null
  validoAl?: number | null
  principale?: { indirizzo: string | null } | null
}

/**
 * Text of a workstation error, or null when the code is not one. `{quale}` names the side that
 * must be updated: this station when the main runs a newer version, else the main PC. The
 * workstation client passes its current state; without one the main counts as not newer. The
 * error's own fields (`dati`) say what the Italian message says, in the screen's language:
 * when a write ran ("postazione/forse-eseguita" with `eseguita`: an answer the page never got,
 * not a write without an answer), the date this computer's clock reads and the dates the main's
 * certificate is valid between ("postazione/orologio"),
 * the address where nothing listens ("postazione/non-in-ascolto"); the state stands in for a
 * status the dialog shows.
 */
export function testoErrore(
  t: Translate,
  code: unknown,
  stato: StatoVersione | null = null,
  dati: Record<string, unknown> | null = null,
): string | null {
  let key = chiaveErrore(code)
  if (!key) return null
  const quale = principalePiuNuovo(stato?.versionePrincipale)
    ? t('postazioni.quale.postazione')
    : t('postazioni.quale.principale')
  const named: Record<string, unknown> = { quale }
  if (code === 'postazione/forse-eseguita') {
    const quando = dataOra(dati?.eseguita)
    if (quando) {
      key = 'postazioni.errori.forseEseguitaAlle'
      named.quando = quando
    }
  } else if (code === 'postazione/orologio') {
    // The error's own dates, or else the status's: never one of each.
    const dalDato = dati !== null && typeof dati.orologio === 'number'
    named.data = dataOra(dalDato ? dati.orologio : stato?.orologio) ?? '—'
    named.dal = dataOra(dalDato ? dati.validoDal : stato?.validoDal) ?? '—'
    named.al = dataOra(dalDato ? dati.validoAl : stato?.validoAl) ?? '—'
  } else if (code === 'postazione/non-in-ascolto') {
    const indirizzo = dati?.indirizzo ?? stato?.principale?.indirizzo
    named.indirizzo = typeof indirizzo === 'string' && indirizzo !== '' ? indirizzo : '—'
  }
  return t(key, named)
}

/**
 * Text of an error on a gym screen. A CRM code whose key has no text in the catalogue shows the
 * generic text rather than a key path. A workstation code is judged on the given state, by default
 * the current state of this computer.
 */
export function crmErrorText(
  err: unknown,
  stato: StatoVersione | null = statoCorrente.value,
): string {
  const t = i18n.global.t as Translate
  const key = crmErrorKey(err)
  if (key.startsWith('postazioni.errori.')) {
    if (hasText(key)) return testoErrore(t, codeOf(err), stato, datiOf(err)) ?? t('crm.errors.generic')
    return t('crm.errors.generic')
  }
  return hasText(key) ? t(key) : t('crm.errors.generic')
}

/**
 * Text of a failure shown on a screen: a refusal from the main workstation or a restore in
 * progress is said in the screen's language from its code (the core's message is Italian); any
 * other failure keeps its own message.
 */
export function failureText(err: unknown, stato: StatoVersione | null = statoCorrente.value): string {
  const code = codeOf(err)
  if (typeof code === 'string' && (chiaveErrore(code) !== null || code === 'db/restore-running')) {
    return crmErrorText(err, stato)
  }
  return errorMessage(err)
}

/** The message a failure carries: an Error's, or the `message` member of a thrown object, else the value as text. */
export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message
  const message = err !== null && typeof err === 'object' && 'message' in err ? (err as { message: unknown }).message : undefined
  return message !== undefined ? String(message) : String(err)
}

/** Member import: "tabella/<word>" -> `memberImport.errors.<camelCase>`, any other failure -> `formato`. */
export function memberImportErrorKey(err: unknown): string {
  const code = codeOf(err)
  if (typeof code === 'string' && code.startsWith('tabella/')) {
    return `memberImport.errors.${codeWordToKey(code.slice('tabella/'.length))}`
  }
  return 'memberImport.errors.formato'
}

/** Entrance-server error kind (already camelCase): its catalogue text when there is one, else the server's message. */
export function serverErrorText(kind: string, message: string): string {
  const key = `crm.checkinSettings.serverErrors.${kind}`
  return kind && hasText(key) ? (i18n.global.t as Translate)(key) : message
}
