// Long work on the page's one thread done in many short tasks: a loop awaits its `Turn` now and
// then, which gives the page its turn (to draw the progress it is told, to answer a click) once
// `TURN_MS` have passed since the last.

/** Awaited now and then by long work with the share done so far (0 to 1). */
export type Turn = (share: number) => Promise<void> | void

/** The longest stretch of work between two turns of the page. */
export const TURN_MS = 40

/** A `Turn` that tells `onProgress` the share done, then lets the page have its turn. */
export function pageTurns(onProgress?: (share: number) => void, budgetMs = TURN_MS): Turn {
  let since = performance.now()
  return (share) => {
    if (performance.now() - since < budgetMs) return
    onProgress?.(share)
    return new Promise<void>((resolve) =>
      setTimeout(() => {
        since = performance.now()
        resolve()
      }, 0),
    )
  }
}

/** The part of a longer piece of work from `from` to `to`: its shares told as shares of the whole. */
export const phase =
  (turn: Turn, from: number, to: number): Turn =>
  (share) =>
    turn(from + (to - from) * Math.min(1, Math.max(0, share)))

/** Runs `work` once the page has painted what it shows now: a frame, then the first task after it (at once without frames). */
export function afterPaint(work: () => void): void {
  if (typeof requestAnimationFrame !== 'function') return void setTimeout(work, 0)
  requestAnimationFrame(() => setTimeout(work, 0))
}

/** Settles once the page has painted what it shows now (`afterPaint`). */
export const painted = (): Promise<void> => new Promise((resolve) => afterPaint(resolve))

/** A `Turn` that never stops the work (tests, and callers that need no progress). */
export const noTurns: Turn = () => undefined
