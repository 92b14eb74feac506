// The workstation state of this computer as the web UI sees it: standalone, main workstation, or
// secondary workstation of a main. Read once at start (`avvia`) and kept up to date by the core's
// "postazione-stato" event.
import { computed, shallowRef } from 'vue'
import { getInvoke, getListen, isDesktop } from '@/ipc'
import { testoErrore as testoErroreCon, type StatoVersione } from '@/i18n/errors'

export { chiaveErrore, principalePiuNuovo } from '@/i18n/errors'
export { default as PostazioneBanner } from './PostazioneBanner.vue'

export type ModoPostazione = 'autonomo' | 'principale' | 'postazione'

export interface PrincipaleRiferimento {
  nome: string | null
  indirizzo: string | null
}

/** The status record that `postazioni_stato` answers and "postazione-stato" carries. */
export interface StatoPostazione {
  modo: ModoPostazione
  principale: PrincipaleRiferimento | null
  raggiungibile: boolean | null
  ultimoContatto: number | null
  errore: string | null
  versionePrincipale: string | null
}

export const EVENTO_STATO = 'postazione-stato'

const MODI: readonly string[] = ['autonomo', 'principale', 'postazione']

const stato = shallowRef<StatoPostazione | null>(null)

/** The state of this computer; null until it has been read. */
export const postazione = computed(() => stato.value)

/** True while this computer works as a secondary workstation of a main one. */
export const inPostazione = computed(() => stato.value?.modo === 'postazione')

function testo(v: unknown): string | null {
  return typeof v === 'string' ? v : null
}

/** The record from a core answer, or null when the answer is not a status record. */
export function leggiStato(v: unknown): StatoPostazione | null {
  if (v === null || typeof v !== 'object') return null
  const r = v as Record<string, unknown>
  if (typeof r.modo !== 'string' || !MODI.includes(r.modo)) return null
  const p = r.principale
  const principale =
    p !== null && typeof p === 'object'
      ? {
          nome: testo((p as Record<string, unknown>).nome),
          indirizzo: testo((p as Record<string, unknown>).indirizzo),
        }
      : null
  return {
    modo: r.modo as ModoPostazione,
    principale,
    raggiungibile: typeof r.raggiungibile === 'boolean' ? r.raggiungibile : null,
    ultimoContatto: typeof r.ultimoContatto === 'number' ? r.ultimoContatto : null,
    errore: testo(r.errore),
    versionePrincipale: testo(r.versionePrincipale),
  }
}

/** How the page reloads itself; replaceable so that tests can watch it. */
export const pagina = {
  ricarica: (): void => window.location.reload(),
}

let ricaricata = false

/**
 * Takes a new state. A move between secondary and non-secondary mode reloads the page (once):
 * every screen then starts again against the data source of the new mode.
 */
function imposta(nuovo: StatoPostazione): void {
  const prima = stato.value
  stato.value = nuovo
  if (prima && (prima.modo === 'postazione') !== (nuovo.modo === 'postazione') && !ricaricata) {
    ricaricata = true
    pagina.ricarica()
  }
}

const AUTONOMO: StatoPostazione = Object.freeze({
  modo: 'autonomo',
  principale: null,
  raggiungibile: null,
  ultimoContatto: null,
  errore: null,
  versionePrincipale: null,
}) as StatoPostazione

async function leggi(): Promise<void> {
  if (!isDesktop()) {
    imposta({ ...AUTONOMO })
    return
  }
  try {
    const letto = leggiStato(await getInvoke()('postazioni_stato', {}))
    if (!letto) throw new Error('stato della postazione non valido')
    imposta(letto)
  } catch (err) {
    console.error('[qv-bravon] lettura dello stato della postazione fallita:', err)
  }
  try {
    const listen = await getListen()
    await listen(EVENTO_STATO, (event) => {
      const nuovo = leggiStato(event.payload)
      if (nuovo) imposta(nuovo)
    })
  } catch {
    // Without the event the state read above stays until the next start.
  }
}

let avvio: Promise<void> | null = null

/** Reads the state of this computer once and then follows its changes. Memoised; never rejects. */
export function avvia(): Promise<void> {
  avvio ??= leggi().catch(() => undefined)
  return avvio
}

type Translate = (key: string, named?: Record<string, unknown>) => string

/**
 * Text of a workstation error code, or null when the code is not one. `{quale}` names the side to
 * update, judged on the given state (by default the current one).
 */
export function testoErrore(
  t: Translate,
  code: unknown,
  statoVersione: StatoVersione | null = stato.value,
): string | null {
  return testoErroreCon(t, code, statoVersione)
}
