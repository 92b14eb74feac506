// Update check of the desktop application. The frame calls `checkForUpdate` silently a few seconds
// after start and mounts `UpdateBanner` above the shell.
export { default as UpdateBanner } from './UpdateBanner.vue'

export interface Disponibile {
  versione: string
  attuale?: string
  note?: string
  data?: string
}

export interface CheckOptions {
  /** A failure leaves no trace on screen. */
  silenzioso?: boolean
}

/** Resolves the update found, or null. No check is made yet: it always resolves null. */
export async function checkForUpdate(_options: CheckOptions = {}): Promise<Disponibile | null> {
  return null
}
