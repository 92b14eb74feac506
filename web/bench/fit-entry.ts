// What the FIT import bench loads: the reader, the entry builder and the test-side file writer.
export { decodeFit, fitToEntry } from '@/athlete/fit/import'
export { FIT_MAX_BYTES, FIT_MAX_MESSAGES } from '@/athlete/fit/decode'
export { longRunFile, recordFloodFile } from '@/athlete/fit/testing'
