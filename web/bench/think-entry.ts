// What the Think Center bench loads: the store handle, the in-memory core and the engine.
export { openDb, getEntries, putEntries, putSection, upsertAthlete, listAthletes } from '@/db'
export { MemoryCore } from '@/db/testing/memoryCore'
export { loadThinkData, thinkDataStamp } from '@/athlete/think/engine'
export { squadStatus } from '@/athlete/think/squad'
