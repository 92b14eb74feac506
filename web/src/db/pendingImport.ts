// A one-slot hand-off of a file picked elsewhere (window drop, backup button, per-athlete import)
// to the import page.
import { readonly, shallowRef } from 'vue'

const pendingFile = shallowRef<File | null>(null)
const pendingVaultId = shallowRef<string | null>(null)

export interface PendingImport {
  file: File | null
  vaultId: string | null
}

/** Fills the slot; a second call before the import page takes it replaces the first. */
export function setPendingImport(file: File | null, vaultId: string | null = null): void {
  pendingFile.value = file
  pendingVaultId.value = vaultId
}

/** Answers the slot's content and empties it. */
export function takePendingImport(): PendingImport {
  const taken = { file: pendingFile.value, vaultId: pendingVaultId.value }
  pendingFile.value = null
  pendingVaultId.value = null
  return taken
}

/** The file waiting in the slot, for a page that is open when one is handed over. */
export const pendingImportFile = readonly(pendingFile)
