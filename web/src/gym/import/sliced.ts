// Long work of the import screen in slices: steps (a generator that yields between pieces of work)
// run until a slice's time is spent, then the page gets the event loop back before the next slice,
// so that no task of a 20,000-row sheet keeps the page from drawing or answering.

/** The longest run of steps before the page gets the event loop back, in ms. */
export const SLICE_MS = 12

/** Resolves on the next turn of the event loop, after what the page has queued meanwhile. */
export function nextTurn(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel()
    channel.port1.onmessage = () => {
      channel.port1.close()
      resolve()
    }
    channel.port2.postMessage(null)
  })
}

/**
 * The steps' value, run in slices of SLICE_MS. `current()` is asked between slices: once it
 * answers false (a newer run has begun, the page has left) the steps stop and the promise
 * resolves to null.
 */
export async function runSliced<T>(
  steps: Generator<void, T>,
  current: () => boolean = () => true,
  sliceMs = SLICE_MS,
): Promise<T | null> {
  for (;;) {
    const end = performance.now() + sliceMs
    for (;;) {
      const next = steps.next()
      if (next.done) return next.value
      if (performance.now() >= end) break
    }
    await nextTurn()
    if (!current()) return null
  }
}
