import { requireBridge } from './bridge'
import type { OpenDialogOptions } from './bridge'

/** The shell's native open-file dialog: the chosen path(s), or null when the user cancels. */
export async function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const bridge = await requireBridge('open')
  return bridge.open(options)
}
