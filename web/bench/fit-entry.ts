// What the FIT import bench loads: the reader, the entry builder and the test-side file writer.
export { decodeFit, fitToEntry } from '@/athlete/fit/import'
export { longRunFile } from '@/athlete/fit/testing'
