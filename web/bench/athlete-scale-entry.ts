// What the athlete-scale bench loads in Node: the store handle, the writers of a history and the
// vault file's writer.
export { openDb, putEntries, upsertAthlete } from '@/db'
export { buildEnvelope, gzipToBlob, normalizeEntry } from '@/vault'
export { putSessionSetLogs } from '@/athlete/models/strengthLoad'
