// Training-science models of the athlete side: pure functions over entries and sections, plus the
// five strength store functions that read and write through the document-store handle.
export { round, round1 } from './num'
export * from './trainingLoad'
export * from './pmc'
export * from './hrv'
export * from './readiness'
export * from './muscleMap'
export * from './exerciseMap'
export * from './strengthSession'
export * from './strengthLoad'
export * from './strengthProgress'
