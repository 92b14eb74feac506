// The report engine's windows and its own failure codes, apart from the engine so that a screen
// that only words them (the settings' connection test) does not load it.

/** The window of a report when none is chosen, in days. */
export const DEFAULT_WINDOW_DAYS = 28
/** The bounds of a report's window, in whole days. */
export const WINDOW_MIN_DAYS = 7
export const WINDOW_MAX_DAYS = 365

/** Whether a value is a report's window: a whole number of days within its bounds. */
export function isWindowDays(v: unknown): v is number {
  return Number.isInteger(v) && (v as number) >= WINDOW_MIN_DAYS && (v as number) <= WINDOW_MAX_DAYS
}

/** The error of an answer that carried no text. */
export const EMPTY_ANSWER = 'llm/empty-answer'
/** The error of a window that is no whole number of days within its bounds (nothing is asked). */
export const BAD_WINDOW = 'think/bad-window'
