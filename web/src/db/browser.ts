// The browser back end: the IndexedDB database opened through idb.
import { openDB } from 'idb'
import type { IDBPDatabase } from 'idb'
import { recordsOfKind, viewOfEntry } from './entryView'
import { MAX_DOC_BYTES, checkStorable } from './errors'
import { DB_NAME, DB_VERSION, KEY_PATHS, STORES } from './schema'
import type { Batch, DbHandle, Key, StoreLimits, StoreName } from './schema'

/** Creates every store (with its indexes) that the database lacks; existing stores stay as they are. */
export function upgradeStores(db: IDBPDatabase): void {
  const missing = (name: StoreName) => !db.objectStoreNames.contains(name)
  const plain = (name: StoreName) => {
    if (missing(name)) db.createObjectStore(name, { keyPath: KEY_PATHS[name] })
  }
  plain(STORES.athletes)
  if (missing(STORES.entries)) {
    const entries = db.createObjectStore(STORES.entries, { keyPath: 'key' })
    entries.createIndex('byVault', 'vaultId')
    entries.createIndex('byVaultStarted', ['vaultId', 'startedAt'])
  }
  plain(STORES.sections)
  plain(STORES.analyses)
  if (missing(STORES.imports)) {
    const imports = db.createObjectStore(STORES.imports, { keyPath: 'id', autoIncrement: true })
    imports.createIndex('byVault', 'vaultId')
  }
  plain(STORES.meta)
  if (missing(STORES.setLogs)) {
    const setLogs = db.createObjectStore(STORES.setLogs, { keyPath: 'key' })
    setLogs.createIndex('byVaultSession', ['vaultId', 'sessionId'])
  }
  plain(STORES.exerciseMap)
}

function wrap(db: IDBPDatabase, maxDocBytes: number): DbHandle {
  return {
    maxDocBytes,
    docMeasure: 'clone',
    get: (store, key) => db.get(store, key),
    getAll: (store) => db.getAll(store),
    async put(store, record) {
      checkStorable(record, maxDocBytes)
      await db.put(store, record)
    },
    async add(store, record) {
      checkStorable(record, maxDocBytes)
      return (await db.add(store, record)) as Key
    },
    delete: (store, key) => db.delete(store, key),
    getAllFromIndex: (store, index, query) => db.getAllFromIndex(store, index, query),
    getAllKeysFromIndex: (store, index, query) =>
      db.getAllKeysFromIndex(store, index, query) as Promise<Key[]>,
    async entries(vaultId, kind, view) {
      const records = await db.getAllFromIndex(STORES.entries, 'byVault', vaultId)
      return recordsOfKind(records, vaultId, kind).map((r) => viewOfEntry(r, view))
    },
    transaction(store, mode): Batch {
      const tx = db.transaction(store, mode)
      // A failing operation ends the whole batch: IndexedDB commits the requests already queued
      // unless the transaction is aborted, and a put of a record without a valid key throws at
      // once instead of failing its request.
      const abort = () => {
        try {
          tx.abort()
        } catch {
          // Already finished or aborting.
        }
      }
      const guarded = async <T>(run: () => Promise<T>): Promise<T> => {
        try {
          return await run()
        } catch (e) {
          abort()
          throw e
        }
      }
      return {
        store: {
          put: (record) => guarded(async () => {
            checkStorable(record, maxDocBytes)
            await tx.store.put!(record)
          }),
          delete: (key) => guarded(() => tx.store.delete!(key)),
          index: (name) => ({
            getAllKeys: (query) => tx.store.index(name).getAllKeys(query) as Promise<Key[]>,
          }),
        },
        done: tx.done,
      }
    },
  }
}

export async function openBrowserDb(limits: StoreLimits = {}): Promise<DbHandle> {
  const db = await openDB(DB_NAME, DB_VERSION, {
    upgrade: (database) => upgradeStores(database),
  })
  return wrap(db, limits.maxDocBytes ?? MAX_DOC_BYTES)
}
