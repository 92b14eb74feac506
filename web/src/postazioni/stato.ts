// The workstation state of this computer, on its own so that any module can read it without
// pulling in the workstation client.
import { computed, shallowRef } from 'vue'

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
  /** While the main refuses this computer's address: when the block ends (Unix seconds). */
  bloccataFino?: number | null
  /**
   * While the main's certificate is refused for its dates: what this computer's clock read, and
   * the dates the certificate is valid between (Unix seconds).
   */
  orologio?: number | null
  validoDal?: number | null
  validoAl?: number | null
}

export const EVENTO_STATO = 'postazione-stato'

const MODI: readonly string[] = ['autonomo', 'principale', 'postazione']

export const stato = shallowRef<StatoPostazione | null>(null)

/** The state of this computer; null until it has been read. */
export const postazione = computed(() => stato.value)

/** True while this computer works as a secondary workstation of a main one. */
export const inPostazione = computed(() => stato.value?.modo === 'postazione')

function testo(v: unknown): string | null {
  return typeof v === 'string' ? v : null
}

function numero(v: unknown): number | null {
  return typeof v === 'number' ? v : null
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
    ultimoContatto: numero(r.ultimoContatto),
    errore: testo(r.errore),
    versionePrincipale: testo(r.versionePrincipale),
    bloccataFino: numero(r.bloccataFino),
    orologio: numero(r.orologio),
    validoDal: numero(r.validoDal),
    validoAl: numero(r.validoAl),
  }
}

/** How the page reloads itself and goes to the settings; replaceable so that tests can watch it. */
export const pagina = {
  ricarica: (): void => window.location.reload(),
  impostazioni: (): void => {
    window.location.hash = '#/settings'
  },
}

/** Session storage key: the page reloads after leaving the main to pair this computer again. */
export const CHIAVE_RICOLLEGA = 'qv-bravon:ricollega'

let ricaricata = false

/**
 * Takes a new state. A move between secondary and non-secondary mode reloads the page (once):
 * every screen then starts again against the data source of the new mode.
 */
export function imposta(nuovo: StatoPostazione): void {
  const prima = stato.value
  stato.value = nuovo
  if (prima && (prima.modo === 'postazione') !== (nuovo.modo === 'postazione') && !ricaricata) {
    ricaricata = true
    pagina.ricarica()
  }
}

