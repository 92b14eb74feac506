import { vi } from 'vitest'

/**
 * How long a test waits for a condition before it fails with the last failed expectation. Vitest's
 * own default (1 s) fails tests that are only slow: on a busy two-core machine loading a page's
 * modules or a store's answer can take seconds. A condition that never comes still fails the test,
 * after this cap, well inside the test's own time limit.
 */
export const WAIT_CAP_MS = 15_000

type Options = Parameters<typeof vi.waitFor>[1]

function capped(options: Options): Options {
  if (typeof options === 'number') return options
  return { timeout: WAIT_CAP_MS, interval: 20, ...options }
}

const { waitFor, waitUntil } = vi
vi.waitFor = ((callback: Parameters<typeof waitFor>[0], options?: Options) => waitFor(callback, capped(options))) as typeof waitFor
vi.waitUntil = ((callback: Parameters<typeof waitUntil>[0], options?: Options) =>
  waitUntil(callback, capped(options))) as typeof waitUntil
