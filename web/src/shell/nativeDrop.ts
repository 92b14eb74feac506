// The file of a drop. In a browser it comes with the drop event. The desktop window's web view
// gives a page no file of a drop, so the window reads the drop itself: right after the page's drop
// event it sends the dropped paths in DROP_EVENT and lets the page read them like picked files.
import { getListen, isDesktop } from '@/ipc'
import { FileRefused, LiveDatabaseRefused, admitted, shellFile, type FileStartCheck } from '@/services/filePicker'

/** The window's event with the paths of a drop from another program: {percorsi}. */
export const DROP_EVENT = 'file:rilasciati'
/** How long a drop without files waits for the window's paths. */
export const DROP_WAIT_MS = 3000

let subscribed: Promise<unknown> | null = null
let waiting: Array<(paths: string[]) => void> = []
let early: { paths: string[]; at: number } | null = null

function pathsOf(payload: unknown): string[] {
  const list = payload && typeof payload === 'object' ? (payload as { percorsi?: unknown }).percorsi : null
  return Array.isArray(list) ? list.filter((p): p is string => typeof p === 'string' && p !== '') : []
}

function subscribe(): Promise<unknown> {
  subscribed ??= getListen()
    .then((listen) =>
      listen(DROP_EVENT, (e) => {
        const paths = pathsOf(e.payload)
        const ready = waiting
        waiting = []
        if (ready.length) for (const r of ready) r(paths)
        else early = { paths, at: Date.now() }
      }),
    )
    .catch((e: unknown) => {
      subscribed = null
      throw e
    })
  return subscribed
}

/** In the window, listens from now on, so that paths sent before a drop handler waits are kept. */
export function watchNativeDrops(): void {
  if (isDesktop()) subscribe().catch(() => undefined)
}

function nextPaths(): Promise<string[]> {
  if (early && Date.now() - early.at < DROP_WAIT_MS) {
    const { paths } = early
    early = null
    return Promise.resolve(paths)
  }
  return new Promise((resolve) => {
    const take = (paths: string[]) => {
      clearTimeout(timer)
      resolve(paths)
    }
    const timer = setTimeout(() => {
      waiting = waiting.filter((r) => r !== take)
      resolve([])
    }, DROP_WAIT_MS)
    waiting.push(take)
  })
}

/**
 * The first file of a drop: the event's own, else in the window the first path the window sends
 * for it, read through the shell. Null when the drop carries no file or the file cannot be read.
 * With `check`, a file it refuses from its first bytes rejects with FileRefused, and is not read
 * whole; the program's live database rejects with LiveDatabaseRefused, unread.
 */
export async function droppedFile(e: DragEvent, check?: FileStartCheck): Promise<File | null> {
  const own = e.dataTransfer?.files?.[0]
  if (own) {
    if (check && !(await admitted(own, check).catch(() => false))) throw new FileRefused()
    return own
  }
  if (!isDesktop() || !Array.from(e.dataTransfer?.types ?? []).includes('text/uri-list')) return null
  try {
    await subscribe()
    const [path] = await nextPaths()
    if (!path) return null
    return await shellFile(path, check)
  } catch (err) {
    if (err instanceof FileRefused || err instanceof LiveDatabaseRefused) throw err
    return null
  }
}
