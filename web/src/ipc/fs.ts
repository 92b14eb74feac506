import { requireBridge } from './bridge'

/** The bytes of a file the user picked or dropped; with `max`, only its first `max` bytes. */
export async function readFile(path: string, options?: { max?: number }): Promise<Uint8Array> {
  const bridge = await requireBridge('readFile')
  return options === undefined ? bridge.readFile(path) : bridge.readFile(path, options)
}
