// What the twin bench loads: the twin model and the daily-load pass it is measured against.
export * from '@/athlete/models/twinState'
export { dailyLoads, pmcSeries } from '@/athlete/models/pmc'
