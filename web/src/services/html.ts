// Text placed inside markup: chart tooltips, printed cards, the manual's and the reports' rendered
// texts. Everything that reaches HTML from data (names from imported files above all) goes
// through `escapeHtml`, so a text can never become an element.

const ENTITIES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }

/** The text of `value` (null and undefined as the empty text) with the five markup characters as entities. */
export function escapeHtml(value: unknown): string {
  return String(value ?? '').replace(/[&<>"']/gu, (c) => ENTITIES[c])
}
