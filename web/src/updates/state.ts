// The page's update state and the two operations that drive the core's update commands.
import { ref, shallowRef } from 'vue'
import { getInvoke, getListen, isDesktop } from '@/ipc'
import { MAKER_SITE } from '@/manual/links'

export interface Disponibile {
  versione: string
  attuale: string
  note: string | null
  data: string | null
  /** False when this user cannot write the program's folder: the system's package manager updates it. */
  installabile?: boolean
}

export type UpdatePhase = 'riposo' | 'controllo' | 'disponibile' | 'aggiornato' | 'installazione' | 'errore'

export interface UpdateState {
  fase: UpdatePhase
  disponibile: Disponibile | null
  /** Download progress in percent; null when the core sent no total size. */
  progresso: number | null
  /** The code of the last failure. */
  errore: string | null
}

export interface CheckOptions {
  /** A failure leaves no trace on screen. */
  silenzioso?: boolean
}

interface Progresso {
  scaricati?: number
  totale?: number | null
}

const INITIAL: UpdateState = { fase: 'riposo', disponibile: null, progresso: null, errore: null }

/** One record for the whole page, replaced as a whole on every transition. */
export const updateState = shallowRef<UpdateState>({ ...INITIAL })

/** Set when the user closes the band; cleared by a check started from the settings panel. */
export const updateBannerDismissed = ref(false)

let listenerAttached = false

function codeOf(error: unknown, fallback: string): string {
  if (error && typeof error === 'object' && 'code' in error) {
    const code = (error as { code: unknown }).code
    if (typeof code === 'string' && code) return code
  }
  return fallback
}

/** Resolves the update found, or null (none, a failure, or not inside the desktop shell). */
export async function checkForUpdate(options: CheckOptions = {}): Promise<Disponibile | null> {
  if (!isDesktop()) return null
  const previous = updateState.value
  updateState.value = { ...previous, fase: 'controllo', errore: null }
  try {
    const reply = await getInvoke()<Disponibile | null>('aggiornamento_controlla', {})
    const found = reply ?? null
    updateState.value = {
      fase: found ? 'disponibile' : 'aggiornato',
      disponibile: found,
      progresso: null,
      errore: null,
    }
    return found
  } catch (error) {
    updateState.value = options.silenzioso
      ? { ...previous, fase: 'riposo' }
      : { ...previous, fase: 'errore', errore: codeOf(error, 'aggiornamento/rete') }
    return null
  }
}

/** The update goes through the system's package manager (the program's folder is not writable). */
export function viaPackageManager(d: Disponibile | null | undefined): boolean {
  return d?.installabile === false
}

/** Percentage of `scaricati` over `totale`, capped at 100; null without a usable total. */
export function percentOf(payload: Progresso | null | undefined): number | null {
  const { scaricati, totale } = payload ?? {}
  if (typeof totale !== 'number' || totale === 0) return null
  return Math.min(100, Math.round(((scaricati ?? 0) / totale) * 100))
}

async function attachListener(): Promise<void> {
  if (listenerAttached) return
  listenerAttached = true
  try {
    const listen = await getListen()
    await listen<Progresso | null>('aggiornamento:progresso', (event) => {
      updateState.value = { ...updateState.value, progresso: percentOf(event?.payload) }
    })
  } catch {
    // The installation goes on without progress.
  }
}

/** Downloads and installs the pending update; on success the core restarts the application. */
export async function installUpdate(): Promise<void> {
  await attachListener()
  updateState.value = { ...updateState.value, fase: 'installazione', progresso: 0, errore: null }
  try {
    await getInvoke()('aggiornamento_installa', {})
  } catch (error) {
    updateState.value = {
      ...updateState.value,
      fase: 'errore',
      errore: codeOf(error, 'aggiornamento/installazione'),
    }
  }
}

// The publisher's release-notes pages, on the maker's site that the manual links to.
const CHANGELOG_IT = `${MAKER_SITE}/bravon/novita`
const CHANGELOG_OTHER = `${MAKER_SITE}/bravon/{lang}/release-notes`

/** The release-notes page for a UI language ("pt-BR" reads as "pt"). */
export function changelogUrl(locale: string): string {
  const lang = (locale.split('-')[0] ?? '').toLowerCase()
  if (lang === 'it') return CHANGELOG_IT
  return CHANGELOG_OTHER.replace('{lang}', encodeURIComponent(lang || 'en'))
}

/** Back to the start of a page's life (tests). */
export function resetUpdatesForTest(): void {
  updateState.value = { ...INITIAL }
  updateBannerDismissed.value = false
  listenerAttached = false
}
