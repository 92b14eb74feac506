// What the vault size bench loads: the vault modules.
export * from '@/vault'
