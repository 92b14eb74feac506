// Links the person follows to a mail or web address (the manual's, the check-in card's) are opened
// by the desktop's own programs. When none can (no mail program, no browser), the window tells the
// page, and the page says so in a toast in the screen's language, with the address to copy.
// Anywhere else (a browser) the host opens links itself and nothing is told.
import { getListen, type UnlistenFn } from '@/ipc'
import { shellBridge } from '@/ipc/bridge'
import { useToast, type ToastOptions } from './toast'

/** The window's event for a link no program opened: {indirizzo, errore}. */
export const LINK_EVENT = 'link:non-aperto'
/** Long enough to copy the address; the toast can be closed before. */
export const LINK_TIMEOUT_MS = 15000

type Translate = (key: string, named?: Record<string, unknown>) => string

/**
 * What the person copies of a link: the mail address of a mailto: link (without its subject and
 * body), the number of a tel: link, the whole address of any other.
 */
export function linkAddress(url: string): string {
  const m = /^(mailto|tel):([^?#]*)/iu.exec(url)
  if (!m) return url
  try {
    return decodeURIComponent(m[2])
  } catch {
    return m[2]
  }
}

/** The toast for one event's payload; null when the payload names no address. */
export function linkNotice(t: Translate, payload: unknown): { message: string; options: ToastOptions } | null {
  const p = (payload && typeof payload === 'object' ? payload : {}) as Record<string, unknown>
  const url = typeof p.indirizzo === 'string' ? p.indirizzo : ''
  if (!url) return null
  const address = linkAddress(url)
  return {
    message: t('common.linkNotOpened', { address }),
    options: { timeout: LINK_TIMEOUT_MS, copy: { text: address, label: t('common.copy'), done: t('common.copied') } },
  }
}

/** Shows a toast for each link the window could not open; resolves with the way to stop, or null without a window. */
export async function watchLinks(t: Translate): Promise<UnlistenFn | null> {
  if (shellBridge() === undefined) return null
  const { toast } = useToast()
  const listen = await getListen()
  return listen(LINK_EVENT, (event) => {
    const notice = linkNotice(t, event.payload)
    if (notice) toast.error(notice.message, notice.options)
  })
}
