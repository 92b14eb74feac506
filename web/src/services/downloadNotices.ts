// The desktop window saves the page's downloads itself, without a dialog; it then tells the page
// where each file went (or why it did not), and the page says so in a toast. In a browser the
// browser shows its own downloads, and nothing is listened to.
import { getListen, isDesktop } from '@/ipc'
import type { UnlistenFn } from '@/ipc'
import { useToast } from './toast'

/** The window's event at the end of a download: {percorso, errore}. */
export const DOWNLOAD_EVENT = 'download:finito'
/** A saved file's toast stays long enough to read its path. */
export const SAVED_TIMEOUT_MS = 8000

type Translate = (key: string, named?: Record<string, unknown>) => string

export interface DownloadNotice {
  type: 'success' | 'error'
  message: string
}

/** The toast for one event's payload; null when the payload says nothing usable. */
export function downloadNotice(t: Translate, payload: unknown): DownloadNotice | null {
  const p = (payload && typeof payload === 'object' ? payload : {}) as Record<string, unknown>
  const path = typeof p.percorso === 'string' ? p.percorso : ''
  if (typeof p.errore === 'string' && p.errore) {
    return { type: 'error', message: t('common.downloadFailed', { error: path ? `${path}: ${p.errore}` : p.errore }) }
  }
  return path ? { type: 'success', message: t('common.downloadSaved', { path }) } : null
}

/** Shows a toast for each download the window ends; resolves with the way to stop, or null in a browser. */
export async function watchDownloads(t: Translate): Promise<UnlistenFn | null> {
  if (!isDesktop()) return null
  const { toast } = useToast()
  const listen = await getListen()
  return listen(DOWNLOAD_EVENT, (event) => {
    const notice = downloadNotice(t, event.payload)
    if (notice) toast[notice.type](notice.message, notice.type === 'success' ? { timeout: SAVED_TIMEOUT_MS } : {})
  })
}
