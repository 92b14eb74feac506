// Vault files, whole-database backups, and the merge and import of an athlete's entries.
export * from './errors'
export * from './hash'
export * from './crypto'
export * from './parse'
export * from './imports'
export * from './exportVault'
export * from './dashboardBackup'
export * from './backupJob'
