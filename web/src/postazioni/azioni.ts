// The workstation state of this computer as the web UI sees it: standalone, main workstation, or
// secondary workstation of a main. Read once at start (`avvia`) and kept up to date by the core's
// "postazione-stato" event; every new state goes through `applica`, so the retry timer and the
// page reload follow from the data alone. Also the wrappers of the workstation commands.
import { getInvoke, getListen, isDesktop } from '@/ipc'
import type { UnlistenFn } from '@/ipc'
import { testoErrore as testoErroreCon, type StatoVersione } from '@/i18n/errors'
import { CHIAVE_RICOLLEGA, EVENTO_STATO, imposta, leggiStato, pagina, stato, type StatoPostazione } from './stato'

export { chiaveErrore, datiOf, principalePiuNuovo } from '@/i18n/errors'

/** Milliseconds between two retries of an unreachable main. */
export const CADENZA_RIPROVA = 5000

export const EVENTO_COLLEGATA = 'postazioni-collegata'

/** A workstation paired with this main, as `postazioni_elenco` lists it. */
export interface PostazioneCollegata {
  id: number
  name: string
  revokedAt?: string | null
  needsPairing?: boolean
  ip?: string | null
  lastSeenAt?: string | null
  appVersion?: string | null
  rejectedCount?: number
}

/** The pairing window opened on this main. */
export interface FinestraCollegamento {
  codice: string
  scade: number
}

/** What the entrance server reports of itself (the panel reads the addresses and the port). */
export interface StatoServer {
  indirizzi?: string[]
  porta?: number
  [k: string]: unknown
}

export interface AvvisoCollegata {
  id: number
  name: string
  ip: string | null
}

const AUTONOMO: StatoPostazione = Object.freeze({
  modo: 'autonomo',
  principale: null,
  raggiungibile: null,
  ultimoContatto: null,
  errore: null,
  versionePrincipale: null,
}) as StatoPostazione

let timer: ReturnType<typeof setInterval> | null = null

/**
 * The main's refusals of this workstation itself: it does not know it, runs another version, or
 * has workstations switched off. Retrying on a timer cannot help; the user retries, or, when the
 * main no longer knows this workstation, pairs it again.
 */
export const RIFIUTI_DELLA_POSTAZIONE: readonly string[] = [
  'postazione/non-autorizzata',
  'postazione/versione',
  'postazione/spente',
]

/**
 * The retry runs while this computer is a secondary that cannot reach its main; not with an
 * unreadable configuration, nor after the main refused this workstation.
 */
function deveRiprovare(s: StatoPostazione | null): boolean {
  return (
    s !== null &&
    s.modo === 'postazione' &&
    s.raggiungibile === false &&
    s.errore !== 'postazione/config-illeggibile' &&
    !RIFIUTI_DELLA_POSTAZIONE.includes(s.errore ?? '')
  )
}

function aggiornaTimer(): void {
  if (deveRiprovare(stato.value)) {
    timer ??= setInterval(() => void riprova(), CADENZA_RIPROVA)
  } else if (timer !== null) {
    clearInterval(timer)
    timer = null
  }
}

/** Takes a new state: stored, reload on a change of secondary mode, retry timer updated. */
function applica(nuovo: StatoPostazione): StatoPostazione {
  imposta(nuovo)
  aggiornaTimer()
  return nuovo
}

function comeStato(v: unknown): StatoPostazione {
  const s = leggiStato(v)
  if (!s) throw new Error('stato della postazione non valido')
  return s
}

/** States the core's "postazione-stato" event has brought so far. */
let eventi = 0

/**
 * Reads the state with `postazioni_stato`; outside the desktop shell it is standalone. An event
 * that came while the read was on its way is newer than its answer, which is then left aside (the
 * first call of a page whose main cannot be reached changes the state while the page starts).
 */
export async function leggiPostazione(): Promise<StatoPostazione | null> {
  if (!isDesktop()) return applica({ ...AUTONOMO })
  const prima = eventi
  try {
    const letto = comeStato(await getInvoke()('postazioni_stato', {}))
    return eventi === prima ? applica(letto) : stato.value
  } catch (err) {
    console.error('[qv-bravon] lettura dello stato della postazione fallita:', err)
    return stato.value
  }
}

/** Follows "postazione-stato"; the returned function stops listening and the retry timer. */
export async function ascoltaPostazione(): Promise<UnlistenFn> {
  const ferma = () => {
    if (timer !== null) clearInterval(timer)
    timer = null
  }
  if (!isDesktop()) return ferma
  aggiornaTimer()
  let smetti: UnlistenFn | null = null
  try {
    const listen = await getListen()
    smetti = await listen(EVENTO_STATO, (event) => {
      const nuovo = leggiStato(event?.payload)
      if (!nuovo) return
      eventi += 1
      applica(nuovo)
    })
  } catch (err) {
    console.error('[qv-bravon] impossibile ascoltare postazione-stato:', err)
  }
  return () => {
    smetti?.()
    ferma()
  }
}

let avvio: Promise<void> | null = null

/**
 * Follows the changes of this computer's state, then reads it once: a change made between the two
 * is then seen either by the read or by the event, never lost. Memoised; never rejects.
 */
export function avvia(): Promise<void> {
  avvio ??= (async () => {
    await ascoltaPostazione()
    await leggiPostazione()
  })().catch(() => undefined)
  return avvio
}

function codice(err: unknown): unknown {
  return err !== null && typeof err === 'object' && 'code' in err ? (err as { code: unknown }).code : undefined
}

/**
 * Refusals a retry expects while the main is away or not listening, blocks this address, restores
 * a backup, or the dates of the two computers disagree: no console line for them (the state, or the
 * banner, says them).
 */
const RIPROVA_ATTESE: readonly string[] = [
  'postazione/irraggiungibile',
  'postazione/non-in-ascolto',
  'postazione/bloccata',
  'postazione/ripristino',
  'postazione/orologio',
]

/** How a retry ended: the new state, or the failure (null state). */
export interface EsitoRiprova {
  stato: StatoPostazione | null
  errore: unknown
}

let inVolo: { esito: Promise<EsitoRiprova>; stato: Promise<StatoPostazione | null> } | null = null

function inCorso(): NonNullable<typeof inVolo> {
  if (inVolo) return inVolo
  const esito = (async (): Promise<EsitoRiprova> => {
    try {
      return { stato: applica(comeStato(await getInvoke()('postazione_riprova', {}))), errore: null }
    } catch (err) {
      if (!RIPROVA_ATTESE.includes(String(codice(err)))) console.error('[qv-bravon] riprova della postazione:', err)
      return { stato: null, errore: err }
    } finally {
      inVolo = null
    }
  })()
  inVolo = { esito, stato: esito.then((e) => e.stato) }
  return inVolo
}

/** One retry of the main (`postazione_riprova`) with its failure; a call while one runs shares it. */
export function tentaRiprova(): Promise<EsitoRiprova> {
  return inCorso().esito
}

/** One retry of the main (`postazione_riprova`); a call while one runs shares it. Null on failure. */
export function riprova(): Promise<StatoPostazione | null> {
  return inCorso().stato
}

/** Pairs this computer as a secondary of the main named by the code. */
export async function collega(codiceCollegamento: string, nome: string): Promise<StatoPostazione> {
  const nuovo = comeStato(await getInvoke()('postazione_collega', { codice: codiceCollegamento, nome }))
  sessione()?.removeItem(CHIAVE_RICOLLEGA)
  return applica(nuovo)
}

/** Leaves secondary mode. */
export async function scollega(): Promise<StatoPostazione> {
  return applica(comeStato(await getInvoke()('postazione_scollega', {})))
}

/**
 * Pairing again after the main refused this workstation: it leaves the main (`scollega`) and the
 * page comes back on the settings, where the pairing form takes a new code. Leaving keeps the
 * writes left uncertain; the core sends each again under its id, or refuses it as possibly run.
 */
export async function ricollega(): Promise<StatoPostazione> {
  sessione()?.setItem(CHIAVE_RICOLLEGA, '1')
  pagina.impostazioni()
  try {
    return await scollega()
  } catch (e) {
    // Forgotten only while this computer is still a secondary: once the core has said it left the
    // main, the page reloads, which may end the call before its answer comes.
    if (stato.value?.modo === 'postazione') sessione()?.removeItem(CHIAVE_RICOLLEGA)
    throw e
  }
}

/** The page's session storage; none where there is no page. */
function sessione(): Storage | null {
  return typeof sessionStorage === 'undefined' ? null : sessionStorage
}

/**
 * Whether this computer left its main to pair again in this session and has not paired since: the
 * pairing form says so and has the focus, and the first-run guard keeps to it.
 */
export function inRicollegamento(): boolean {
  return sessione()?.getItem(CHIAVE_RICOLLEGA) === '1'
}

/** Whether the local store holds athletes or members. */
export async function datiLocali(): Promise<boolean> {
  return (await getInvoke()<unknown>('postazione_dati_locali', {})) === true
}

/** Turns serving workstations on or off; answers the entrance server's state. */
export async function impostaPostazioni(attivo: boolean): Promise<StatoServer> {
  const risposta = await getInvoke()<StatoServer>('postazioni_imposta', { attivo })
  const s = stato.value
  if (s && s.modo !== 'postazione') applica({ ...s, modo: attivo ? 'principale' : 'autonomo' })
  return risposta
}

export function apriCollegamento(): Promise<FinestraCollegamento> {
  return getInvoke()<FinestraCollegamento>('postazioni_collega', {})
}

export async function chiudiCollegamento(): Promise<void> {
  await getInvoke()('postazioni_chiudi_collegamento', {})
}

export async function elencoPostazioni(): Promise<PostazioneCollegata[]> {
  const v = await getInvoke()<unknown>('postazioni_elenco', {})
  return Array.isArray(v) ? (v as PostazioneCollegata[]) : []
}

export async function scollegaPostazione(id: number): Promise<void> {
  await getInvoke()('postazioni_scollega', { id })
}

/** Follows "postazioni-collegata"; the stop function, or null when listening fails. */
export async function ascoltaCollegamenti(callback: (avviso: AvvisoCollegata) => void): Promise<UnlistenFn | null> {
  try {
    const listen = await getListen()
    return await listen<AvvisoCollegata>(EVENTO_COLLEGATA, (event) => {
      if (event?.payload) callback(event.payload)
    })
  } catch {
    return null
  }
}

type Translate = (key: string, named?: Record<string, unknown>) => string

/**
 * Text of a workstation error code, or null when the code is not one. `{quale}` names the side to
 * update, judged on the given state (by default the current one); the error's fields (`dati`) say
 * the rest (i18n/errors.ts).
 */
export function testoErrore(
  t: Translate,
  code: unknown,
  statoVersione: StatoVersione | null = stato.value,
  dati: Record<string, unknown> | null = null,
): string | null {
  return testoErroreCon(t, code, statoVersione, dati)
}
