// What the athlete-files bench loads: the FIT reader, the vault reader and importer, and the store.
export { decodeFit, fitToEntry } from '@/athlete/fit/import'
export { longRunFile, recordFloodFile } from '@/athlete/fit/testing'
export { parseVaultFile, previewAthleteImport, applyAthleteImport } from '@/vault'
export { openDb } from '@/db'
