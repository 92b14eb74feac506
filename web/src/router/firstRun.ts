// Whether this installation starts for the first time: no athlete in the store yet. Loaded by the
// first-run guard on first use.
import { getInvoke, isDesktop } from '@/ipc'

export interface StatoPrimoAvvio {
  /** The store holds no athlete yet. */
  primoAvvio: boolean
  /** The check failed: the answer is open and the question should be asked again. */
  incerto: boolean
}

/** Outside the desktop shell never a first run; inside it, `db_is_empty` decides. */
export async function statoPrimoAvvio(): Promise<StatoPrimoAvvio> {
  if (!isDesktop()) return { primoAvvio: false, incerto: false }
  try {
    const vuoto = await getInvoke()('db_is_empty', {})
    return { primoAvvio: Boolean(vuoto), incerto: false }
  } catch (err) {
    console.error('[qv-bravon] controllo del primo avvio fallito:', err)
    return { primoAvvio: false, incerto: true }
  }
}

export async function isFirstRun(): Promise<boolean> {
  return (await statoPrimoAvvio()).primoAvvio
}
