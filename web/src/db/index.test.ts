// @vitest-environment node
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { openDB } from 'idb'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { DB_NAME, DB_VERSION, STORES } from './schema'

const g = globalThis as Record<string, unknown>

async function freshModule() {
  vi.resetModules()
  return import('./index')
}

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory()
})

afterEach(() => {
  delete g.__QV_FORCE_SQLITE__
  delete g.__QV_INVOKE__
})

describe('openDb and getDb', () => {
  it('chooses the back end on every open', async () => {
    const { openDb } = await freshModule()
    const invoke = vi.fn(async () => ({ key: 'theme', value: 'light' }))
    g.__QV_INVOKE__ = invoke
    g.__QV_FORCE_SQLITE__ = true
    expect(await (await openDb()).get(STORES.meta, 'theme')).toEqual({ key: 'theme', value: 'light' })
    expect(invoke).toHaveBeenCalledWith('db_get', { store: 'meta', key: 'theme' })

    g.__QV_FORCE_SQLITE__ = false
    expect(await (await openDb()).get(STORES.meta, 'theme')).toBeUndefined()
    expect(invoke).toHaveBeenCalledTimes(1)
  })

  it('keeps one handle, shared also by overlapping first calls', async () => {
    const { getDb } = await freshModule()
    const [a, b] = await Promise.all([getDb(), getDb()])
    expect(a).toBe(b)
    expect(await getDb()).toBe(a)
  })

  it('forgets an open that failed', async () => {
    const { getDb } = await freshModule()
    const factory = globalThis.indexedDB
    ;(globalThis as { indexedDB?: unknown }).indexedDB = undefined
    await expect(getDb()).rejects.toBeDefined()
    globalThis.indexedDB = factory
    const db = await getDb()
    expect(await getDb()).toBe(db)
  })
})

describe('the browser database', () => {
  it('is created with the eight stores, their key paths and indexes', async () => {
    const { openDb } = await freshModule()
    await openDb()
    const raw = await openDB(DB_NAME)
    expect(raw.version).toBe(DB_VERSION)
    const names = Object.values(STORES)
    expect([...raw.objectStoreNames].sort()).toEqual([...names].sort())
    const tx = raw.transaction(names, 'readonly')
    const layout = Object.fromEntries(
      names.map((n) => {
        const s = tx.objectStore(n)
        const indexes = [...s.indexNames].map((i) => [i, s.index(i).keyPath])
        return [n, { keyPath: s.keyPath, autoIncrement: s.autoIncrement, indexes }]
      }),
    )
    expect(layout).toEqual({
      athletes: { keyPath: 'vaultId', autoIncrement: false, indexes: [] },
      entries: {
        keyPath: 'key',
        autoIncrement: false,
        indexes: [
          ['byVault', 'vaultId'],
          ['byVaultStarted', ['vaultId', 'startedAt']],
        ],
      },
      sections: { keyPath: 'key', autoIncrement: false, indexes: [] },
      analyses: { keyPath: 'key', autoIncrement: false, indexes: [] },
      imports: { keyPath: 'id', autoIncrement: true, indexes: [['byVault', 'vaultId']] },
      meta: { keyPath: 'key', autoIncrement: false, indexes: [] },
      setLogs: { keyPath: 'key', autoIncrement: false, indexes: [['byVaultSession', ['vaultId', 'sessionId']]] },
      exerciseMap: { keyPath: 'key', autoIncrement: false, indexes: [] },
    })
    raw.close()
  })

  it('gains only the missing stores when an older database is opened', async () => {
    const old = await openDB(DB_NAME, 1, {
      upgrade(db) {
        db.createObjectStore('athletes', { keyPath: 'vaultId' })
        db.createObjectStore('entries', { keyPath: 'key' }).createIndex('byVault', 'vaultId')
        for (const n of ['sections', 'analyses', 'meta']) db.createObjectStore(n, { keyPath: 'key' })
        db.createObjectStore('imports', { keyPath: 'id', autoIncrement: true }).createIndex('byVault', 'vaultId')
      },
    })
    await old.put('athletes', { vaultId: 'v1', displayName: 'Old' })
    old.close()

    const { openDb, getAthlete } = await freshModule()
    const db = await openDb()
    expect((await getAthlete(db, 'v1'))?.displayName).toBe('Old')

    const raw = await openDB(DB_NAME)
    expect(raw.objectStoreNames).toHaveLength(8)
    const tx = raw.transaction(['entries', 'setLogs', 'exerciseMap'], 'readonly')
    expect([...tx.objectStore('entries').indexNames]).toEqual(['byVault'])
    expect([...tx.objectStore('setLogs').indexNames]).toEqual(['byVaultSession'])
    expect(tx.objectStore('exerciseMap').keyPath).toBe('key')
    raw.close()
  })
})
