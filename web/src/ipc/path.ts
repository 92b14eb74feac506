import { requireBridge } from './bridge'

/** The user's home directory. */
export async function homeDir(): Promise<string> {
  const bridge = await requireBridge('homeDir')
  return bridge.homeDir()
}
