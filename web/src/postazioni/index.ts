// The workstation state of this computer as the web UI sees it: standalone, main workstation, or
// secondary workstation of a main. Read once at start (`avvia`) and kept up to date by the core's
// "postazione-stato" event.
import { getInvoke, getListen, isDesktop } from '@/ipc'
import { testoErrore as testoErroreCon, type StatoVersione } from '@/i18n/errors'
import { EVENTO_STATO, imposta, leggiStato, stato, type StatoPostazione } from './stato'

export { chiaveErrore, principalePiuNuovo } from '@/i18n/errors'
export { default as PostazioneBanner } from './PostazioneBanner.vue'
export {
  EVENTO_STATO,
  inPostazione,
  leggiStato,
  pagina,
  postazione,
  type ModoPostazione,
  type PrincipaleRiferimento,
  type StatoPostazione,
} from './stato'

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
