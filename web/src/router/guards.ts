// The guards that every navigation passes.
import type { NavigationGuardWithThis, RouteLocationNormalized, RouteLocationRaw } from 'vue-router'
import { isDesktop } from '@/ipc'
import { avvia, inPostazione, inRicollegamento } from '@/postazioni'

type FirstRunModule = Pick<typeof import('./firstRun'), 'statoPrimoAvvio'>

/**
 * The first-run guard: an empty athletes store sends the user to the import page, once. Its flag
 * is set by the first certain answer, whatever it says, and lives as long as the guard (the page);
 * a navigation to the import page itself sets it without asking, since that is where the redirect
 * would lead: a page loaded again on the import page (a reload, the page's process ended) lets the
 * person's first click elsewhere through instead of taking it back to the import page.
 * A failed or uncertain check lets the navigation pass and asks again at the next navigation. A
 * page opened to pair this computer again with its main (which may leave it with an empty store
 * of its own) goes to the pairing form, not to the import.
 */
export function createFirstRunGuard(
  load: () => Promise<FirstRunModule> = () => import('./firstRun'),
): (to: RouteLocationNormalized) => Promise<true | RouteLocationRaw> {
  let decided = false
  return async (to) => {
    if (decided) return true
    if (to.name === 'import') {
      decided = true
      return true
    }
    if (inRicollegamento()) {
      decided = true
      return true
    }
    try {
      const { statoPrimoAvvio } = await load()
      const { primoAvvio, incerto } = await statoPrimoAvvio()
      if (!incerto) decided = true
      return primoAvvio ? { name: 'import' } : true
    } catch (err) {
      console.error('[qv-bravon] guardia del primo avvio fallita:', err)
      return true
    }
  }
}

/** Gym pages exist only inside the desktop shell. */
export const requireDesktop: NavigationGuardWithThis<undefined> = () =>
  isDesktop() ? true : { name: 'roster' }

/** The Think Center is not offered on a secondary workstation. */
export const thinkCenterGuard: NavigationGuardWithThis<undefined> = async () => {
  await avvia()
  return inPostazione.value ? '/' : true
}
