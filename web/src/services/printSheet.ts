// Prints a document of our own from the main page: its body goes into one sheet element that the
// print stylesheet (`.print-sheet` in main.css) shows alone, the page's title becomes the
// document's for the print job, and both are put back once printing is over. The window admits no
// frame, so a separate document cannot be printed from a frame of its own.

const SHEET_CLASS = 'print-sheet'

let restore: (() => void) | null = null

/** Removes the sheet of the last print and puts the page's title back. */
export function clearPrintSheet(): void {
  const r = restore
  restore = null
  r?.()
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
  const sheet = doc.createElement('div')
  sheet.className = SHEET_CLASS
  sheet.dataset.testid = 'print-sheet'
  sheet.setAttribute('aria-hidden', 'true')
  for (const node of Array.from(parsed.body.childNodes)) sheet.appendChild(doc.importNode(node, true))
  const title = doc.title
  const done = () => {
    win.removeEventListener('afterprint', onAfter)
    sheet.remove()
    doc.title = title
  }
  const onAfter = () => {
    if (restore === done) restore = null
    done()
  }
  restore = done
  doc.body.appendChild(sheet)
  if (parsed.title) doc.title = parsed.title
  win.addEventListener('afterprint', onAfter)
  try {
    win.print()
  } catch (e) {
    clearPrintSheet()
    throw e
  }
}
