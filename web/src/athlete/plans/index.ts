// Training plans: the repository over the vault sections and the list and editor components.
export * from './usePlans'
export * from '../models/planModel'
