// What the vault import bench loads: the vault modules, the store handle and the in-memory core.
export * from '@/vault'
export { openDb, STORES, getEntries, putEntries } from '@/db'
export { MemoryCore } from '@/db/testing/memoryCore'
