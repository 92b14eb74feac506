// What the long-activity bench loads in Node: the test-side writers of long FIT files.
export { longRunFile, longWalkFile, recordFloodFile } from '@/athlete/fit/testing'
