// The measurement cards: body weight, circumferences, HRV and heart-rate recovery.
export * from './series'
export { default as MeasurementCard } from './MeasurementCard.vue'
export { default as WeightMeasurement } from './WeightMeasurement.vue'
export { default as CircumferenceMeasurement } from './CircumferenceMeasurement.vue'
export { default as HrvMeasurement } from './HrvMeasurement.vue'
export { default as RecoveryMeasurement } from './RecoveryMeasurement.vue'
