// The desktop store handle of a bench entry pointed, from Node, at a core: the entry's in-memory
// core or the real one behind build/qv-ipc-bridge (BUILD=<dir> for another build folder).

let bridge = null

/**
 * Sets globalThis.__QV_FORCE_SQLITE__ and __QV_INVOKE__ for the core `name`: "memory" (a new
 * `m.MemoryCore`) or "bridge" (a new bridge with an empty database; the previous one is stopped).
 */
export async function useCore(name, m) {
  const g = globalThis
  g.__QV_FORCE_SQLITE__ = true
  if (name === 'memory') {
    const core = new m.MemoryCore()
    g.__QV_INVOKE__ = core.invoke
  } else if (name === 'bridge') {
    const { startBridge } = await import('../e2e/harness.mjs')
    if (bridge) await bridge.stop()
    bridge = await startBridge()
    g.__QV_INVOKE__ = async (cmd, args) => {
      const r = await fetch(`${bridge.url}/invoke`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd, args: args ?? {} }),
      })
      if (r.status !== 200) throw new Error(`qv-ipc-bridge: HTTP ${r.status}`)
      const envelope = await r.json()
      if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok
      throw envelope.error
    }
  } else throw new Error(`unknown back end ${name}`)
}

/** Stops the last bridge `useCore` started, if any. */
export async function stopBridge() {
  if (bridge) await bridge.stop()
  bridge = null
}
