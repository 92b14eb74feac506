// Shared pieces of the athlete side: profile, anchors, sport classes, formatting and small charts.
export * from './format'
export * from './profile'
export * from './anchors'
export * from './sport'
export { default as KpiStat } from './components/KpiStat.vue'
export { default as Sparkline } from './components/Sparkline.vue'
export { default as SeriesChart } from './components/SeriesChart.vue'
export { default as ImportForAthlete } from './import/ImportForAthlete.vue'
