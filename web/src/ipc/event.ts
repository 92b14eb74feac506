import { requireBridge } from './bridge'
import type { EventHandler, UnlistenFn } from './bridge'

/**
 * Subscribes to a named event of the core. The handler receives the event object; its `payload`
 * is the emitted JSON value (null included). Resolves with the function that ends the subscription.
 */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const bridge = await requireBridge(`listen ${event}`)
  return bridge.listen(event, handler as EventHandler)
}
