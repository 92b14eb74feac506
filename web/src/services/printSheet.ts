// Prints a document of our own from the main page: its body goes into one sheet element that the
// print stylesheet (`.print-sheet` in main.css) shows alone, and the page's title becomes the
// document's for the print job. The window admits no frame, so a separate document cannot be
// printed from a frame of its own.
//
// The sheet stays (hidden on screen) until the next print or clearPrintSheet, which its screen
// calls when it goes: the print dialog's pages are drawn when the engine gets to them, which is not
// tied to `afterprint` nor to the return of print(), so the sheet must not depend on either. The
// title is the page's again as soon as print() returns (the job has taken its name by then).

const SHEET_CLASS = 'print-sheet'

let sheet: HTMLElement | null = null

/** Removes the sheet of the last print. */
export function clearPrintSheet(): void {
  sheet?.remove()
  sheet = null
}

/**
 * Prints `html` (a complete document; its scripts and styles are left out) through the page's
 * print. Throws when the page cannot print; the sheet is then gone again.
 */
export function printSheet(html: string, win: Window = window): void {
  clearPrintSheet()
  const doc = win.document
  const parsed = new DOMParser().parseFromString(html, 'text/html')
  parsed.querySelectorAll('script, style, link').forEach((n) => n.remove())
  const el = doc.createElement('div')
  el.className = SHEET_CLASS
  el.dataset.testid = 'print-sheet'
  el.setAttribute('aria-hidden', 'true')
  for (const node of Array.from(parsed.body.childNodes)) el.appendChild(doc.importNode(node, true))
  const title = doc.title
  sheet = el
  doc.body.appendChild(el)
  if (parsed.title) doc.title = parsed.title
  try {
    win.print()
  } catch (e) {
    clearPrintSheet()
    throw e
  } finally {
    doc.title = title
  }
}
