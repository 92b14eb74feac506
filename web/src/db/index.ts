// The web UI's only road to the athlete-side document database.
import { isDesktop } from '@/ipc'
import { openBrowserDb } from './browser'
import { STORES } from './schema'
import type { DbHandle, StoreLimits } from './schema'

export { isDesktop } from '@/ipc'
export * from './schema'
export * from './errors'
export * from './entries'
export * from './sections'
export * from './athletes'
export * from './pendingImport'

/**
 * Opens a new handle: over the core's `db_*` commands on the desktop, over the browser's IndexedDB
 * elsewhere. The choice is made anew on every call. `limits` are for tests (the page keeps the
 * real bounds).
 */
export async function openDb(limits: StoreLimits = {}): Promise<DbHandle> {
  if (isDesktop()) {
    const { openSqlite } = await import('./sqlite')
    return openSqlite(limits)
  }
  return openBrowserDb(limits)
}

let memo: Promise<DbHandle> | null = null

/** The page's one handle. Overlapping first calls share one open; a failed open is forgotten. */
export function getDb(): Promise<DbHandle> {
  if (!memo) {
    const opening = openDb()
    memo = opening
    opening.catch(() => {
      if (memo === opening) memo = null
    })
  }
  return memo
}

interface MetaRecord {
  key: string
  value: unknown
}

/** The `value` of a settings record in `meta`, or undefined when there is none. */
export async function getMeta<T = unknown>(db: DbHandle, key: string): Promise<T | undefined> {
  const record = await db.get<MetaRecord>(STORES.meta, key)
  return record?.value as T | undefined
}

export async function putMeta(db: DbHandle, key: string, value: unknown): Promise<void> {
  await db.put(STORES.meta, { key, value })
}
