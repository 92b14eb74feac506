import { requireBridge } from './bridge'

/** The bytes of a file the user picked through the open-file dialog. */
export async function readFile(path: string): Promise<Uint8Array> {
  const bridge = await requireBridge('readFile')
  return bridge.readFile(path)
}
