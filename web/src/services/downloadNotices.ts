// The desktop window saves the page's downloads itself, without a dialog; it then tells the page
// where each file went (or why it did not, by a code worded here in the screen's language), and
// the page says so in a toast and settles the save that waits for it (savedDownload). Anywhere
// else (a browser, or a test driver standing in for the shell's commands) the host shows its own
// downloads and never answers, so a save there is settled as soon as it is handed over.
import { getListen } from '@/ipc'
import { shellBridge } from '@/ipc/bridge'
import type { UnlistenFn } from '@/ipc'
import { useToast } from './toast'

/** The window's event at the end of a download: {percorso, nome, codice, errore}. */
export const DOWNLOAD_EVENT = 'download:finito'
/** A saved file's toast stays long enough to read its path. */
export const SAVED_TIMEOUT_MS = 8000

type Translate = (key: string, named?: Record<string, unknown>) => string

export interface DownloadNotice {
  type: 'success' | 'error'
  message: string
}

/** Why the window could not save a file: no space left, a folder it cannot write, a name it cannot use, anything else. */
export const DOWNLOAD_FAILURES = ['spazio', 'cartella', 'nome', 'errore'] as const
export type DownloadFailure = (typeof DOWNLOAD_FAILURES)[number]

/** A save the window did not make; `code` says why. */
export class DownloadError extends Error {
  constructor(readonly code: DownloadFailure) {
    super(`download non riuscito: ${code}`)
    this.name = 'DownloadError'
  }
}

interface Ended {
  path: string
  name: string
  failure: DownloadFailure | null
}

function ended(payload: unknown): Ended {
  const p = (payload && typeof payload === 'object' ? payload : {}) as Record<string, unknown>
  const path = typeof p.percorso === 'string' ? p.percorso : ''
  const name = typeof p.nome === 'string' ? p.nome : ''
  const code = p.codice
  const failed = (typeof code === 'string' && code !== '') || (typeof p.errore === 'string' && p.errore !== '')
  const failure = !failed ? null : (DOWNLOAD_FAILURES as readonly unknown[]).includes(code) ? (code as DownloadFailure) : 'errore'
  return { path, name, failure }
}

/** Why a save failed, in the screen's language. */
export function downloadFailureText(t: Translate, code: DownloadFailure): string {
  return t(`common.downloadFailure.${code}`)
}

/** The toast for one event's payload; null when the payload says nothing usable. */
export function downloadNotice(t: Translate, payload: unknown): DownloadNotice | null {
  const { path, failure } = ended(payload)
  if (failure) {
    const reason = downloadFailureText(t, failure)
    return { type: 'error', message: t('common.downloadFailed', { error: path ? `${path}: ${reason}` : reason }) }
  }
  return path ? { type: 'success', message: t('common.downloadSaved', { path }) } : null
}

/**
 * True when the desktop window saves the page's downloads and says how each ended: only the
 * window injects its bridge into the page. A host that serves the commands by other means has
 * no window that answers.
 */
export function windowSavesDownloads(): boolean {
  return shellBridge() !== undefined
}

interface Waiting {
  name: string
  resolve: () => void
  reject: (e: DownloadError) => void
}
const waiting: Waiting[] = []

/**
 * Resolves once the window has saved the file the page handed it under `fileName`, or rejects
 * with a DownloadError saying why it did not. The window names the file it is about; an end that
 * names none (or a name the web view changed) settles the oldest save still waiting.
 */
export function savedDownload(fileName: string): Promise<void> {
  return new Promise((resolve, reject) => waiting.push({ name: fileName, resolve, reject }))
}

/** Settles the save an event is about; false when no save waits. */
export function settleDownload(payload: unknown): boolean {
  const { name, failure } = ended(payload)
  let i = name ? waiting.findIndex((w) => w.name === name) : -1
  if (i < 0) i = waiting.length ? 0 : -1
  if (i < 0) return false
  const [w] = waiting.splice(i, 1)
  if (failure) w.reject(new DownloadError(failure))
  else w.resolve()
  return true
}

/** Shows a toast for each download the window ends; resolves with the way to stop, or null without a window. */
export async function watchDownloads(t: Translate): Promise<UnlistenFn | null> {
  if (!windowSavesDownloads()) return null
  const { toast } = useToast()
  const listen = await getListen()
  return listen(DOWNLOAD_EVENT, (event) => {
    const notice = downloadNotice(t, event.payload)
    if (notice) toast[notice.type](notice.message, notice.type === 'success' ? { timeout: SAVED_TIMEOUT_MS } : {})
    settleDownload(event.payload)
  })
}
