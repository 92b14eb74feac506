// The forms a written report leaves the Think Center in: safe HTML on screen, a PDF laid out line
// by line, a Markdown file.
import { escapeHtml } from '@/services/html'
import { triggerDownload } from '@/vault/exportVault'

/** Math-mode commands a report may carry between dollar signs, and their symbols. */
export const MATH_SYMBOLS: Readonly<Record<string, string>> = Object.freeze({
  rightarrow: '→',
  to: '→',
  longrightarrow: '⟶',
  Rightarrow: '⇒',
  leftarrow: '←',
  gets: '←',
  Leftarrow: '⇐',
  leftrightarrow: '↔',
  uparrow: '↑',
  downarrow: '↓',
  times: '×',
  cdot: '·',
  div: '÷',
  approx: '≈',
  leq: '≤',
  le: '≤',
  geq: '≥',
  ge: '≥',
  neq: '≠',
  pm: '±',
  mp: '∓',
  infty: '∞',
  sim: '∼',
  Delta: 'Δ',
  delta: 'δ',
  degree: '°',
  bullet: '•',
})

/** "$\rightarrow$" (blanks allowed inside the dollars) becomes "→"; unknown commands stay. */
export function replaceMathSymbols(text: string): string {
  return text.replace(/\$[ \t]*\\([A-Za-z]+)[ \t]*\$/g, (whole, cmd: string) =>
    Object.prototype.hasOwnProperty.call(MATH_SYMBOLS, cmd) ? MATH_SYMBOLS[cmd] : whole,
  )
}

const bold = (s: string) => s.replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')

/**
 * The report as HTML: headings of three levels, bulleted lists of "- " lines, paragraphs, bold
 * "**text**". Everything the text holds is escaped first, so no markup of the text survives.
 */
export function renderReportHtml(markdown: string): string {
  const lines = escapeHtml(replaceMathSymbols(String(markdown ?? ''))).split('\n')
  const out: string[] = []
  let inList = false
  const closeList = () => {
    if (inList) out.push('</ul>')
    inList = false
  }
  for (const raw of lines) {
    const line = raw.replace(/\r$/, '')
    if (line.startsWith('- ')) {
      if (!inList) out.push('<ul>')
      inList = true
      out.push(`<li>${bold(line.slice(2))}</li>`)
      continue
    }
    closeList()
    if (line.trim() === '') continue
    if (line.startsWith('### ')) out.push(`<h3>${bold(line.slice(4))}</h3>`)
    else if (line.startsWith('## ')) out.push(`<h2>${bold(line.slice(3))}</h2>`)
    else if (line.startsWith('# ')) out.push(`<h1>${bold(line.slice(2))}</h1>`)
    else out.push(`<p>${bold(line)}</p>`)
  }
  closeList()
  return out.join('\n')
}

/**
 * Where a report is cut into the parts the screen draws one at a time: each at most `max`
 * characters, ending after a line feed where one falls within it (so that no line, list item or
 * bold run is cut), else at `max` without splitting a surrogate pair. Answers the start of each
 * part and, last, the text's length; one part for a text of at most `max` characters.
 */
export function reportPartStarts(text: string, max: number): number[] {
  const starts = [0]
  let at = 0
  while (text.length - at > max) {
    let end = text.lastIndexOf('\n', at + max - 1) + 1
    if (end <= at) {
      end = at + max
      const c = text.charCodeAt(end - 1)
      if (c >= 0xd800 && c <= 0xdbff) end -= 1
    }
    starts.push(end)
    at = end
  }
  starts.push(text.length)
  return starts
}

/** File name of a PDF export: the title as a slug of at most 80 characters, or "report". */
export function pdfFileName(title: string): string {
  const slug = String(title ?? '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 80)
  return `${slug || 'report'}.pdf`
}

/** File name of a Markdown export: "report-<type>-<day>.md". */
export function markdownFileName(type: string, day: string): string {
  return `report-${type}-${day}.md`
}

/** Saves the report text as a Markdown file; resolves with its name once it is saved. */
export async function exportMarkdown(markdown: string, type: string, day: string): Promise<string> {
  const name = markdownFileName(type, day)
  await triggerDownload(new Blob([markdown], { type: 'text/markdown' }), name)
  return name
}

/** The part of a jsPDF document the layout uses. */
export interface PdfDoc {
  internal: { pageSize: { getWidth(): number; getHeight(): number } }
  addPage(): unknown
  setFont(family: string, style: string): unknown
  setFontSize(size: number): unknown
  getTextWidth(text: string): number
  text(text: string, x: number, y: number, options?: Record<string, unknown>): unknown
  setDrawColor(gray: number): unknown
  line(x1: number, y1: number, x2: number, y2: number): unknown
  save(name: string): unknown
}

/** One thing placed on a page, in the order placed. */
export interface PdfPlacement {
  page: number
  kind: 'text' | 'bullet' | 'rule'
  x: number
  y: number
  text: string
  bold: boolean
  size: number
}

export const PDF_MARGIN = 48
const LINE_FACTOR = 1.38
const BODY_SIZE = 10.5

interface Piece {
  text: string
  bold: boolean
}

/** The words of a line, each made of normal and bold pieces ("**" switches). */
function wordsOf(text: string, allBold: boolean): Piece[][] {
  const words: Piece[][] = []
  let current: Piece[] = []
  let isBold = false
  const parts = text.split('**')
  parts.forEach((part, i) => {
    if (i > 0) isBold = !isBold
    for (const chunk of part.split(/(\s+)/)) {
      if (chunk === '') continue
      if (/^\s+$/.test(chunk)) {
        if (current.length) words.push(current)
        current = []
      } else current.push({ text: chunk, bold: allBold || isBold })
    }
  })
  if (current.length) words.push(current)
  return words
}

/** Lays the report out on the document; answers what was placed where. */
export function layoutReportPdf(doc: PdfDoc, markdown: string): PdfPlacement[] {
  const placed: PdfPlacement[] = []
  const pageW = doc.internal.pageSize.getWidth()
  const pageH = doc.internal.pageSize.getHeight()
  const bottom = pageH - PDF_MARGIN
  const right = pageW - PDF_MARGIN
  let page = 1
  let y = PDF_MARGIN
  const room = (h: number) => {
    if (y + h > bottom) {
      doc.addPage()
      page += 1
      y = PDF_MARGIN
    }
  }
  const font = (isBold: boolean, size: number) => {
    doc.setFont('helvetica', isBold ? 'bold' : 'normal')
    doc.setFontSize(size)
  }
  const put = (kind: PdfPlacement['kind'], text: string, x: number, isBold: boolean, size: number) => {
    font(isBold, size)
    doc.text(text, x, y, { baseline: 'top' })
    placed.push({ page, kind, x, y, text, bold: isBold, size })
  }
  const write = (text: string, size: number, allBold: boolean, indent: number, gap: number, bullet: boolean) => {
    const lh = size * LINE_FACTOR
    font(false, size)
    const space = doc.getTextWidth(' ')
    const left = PDF_MARGIN + indent
    room(lh)
    if (bullet) put('bullet', '•', PDF_MARGIN + 6, false, size)
    let x = left
    let lineHasWord = false
    for (const word of wordsOf(text, allBold)) {
      let w = 0
      for (const p of word) {
        font(p.bold, size)
        w += doc.getTextWidth(p.text)
      }
      const start = lineHasWord ? x + space : x
      if (lineHasWord && start + w > right) {
        y += lh
        room(lh)
        x = left
      } else x = start
      for (const p of word) {
        put('text', p.text, x, p.bold, size)
        font(p.bold, size)
        x += doc.getTextWidth(p.text)
      }
      lineHasWord = true
    }
    y += lh + gap
  }

  let prev: 'start' | 'blank' | 'rule' | 'other' = 'start'
  for (const raw of replaceMathSymbols(String(markdown ?? '')).split('\n')) {
    const line = raw.replace(/\s+$/, '')
    if (line === '') {
      y += 6
      prev = 'blank'
      continue
    }
    const calm = prev === 'start' || prev === 'blank' || prev === 'rule'
    if (line.startsWith('# ')) {
      room(26)
      write(line.slice(2), 18, true, 0, 8, false)
    } else if (line.startsWith('## ')) {
      if (!calm) y += 8
      write(line.slice(3), 14, true, 0, 4, false)
    } else if (line.startsWith('### ')) {
      if (!calm) y += 6
      write(line.slice(4), 12, true, 0, 3, false)
    } else if (/^---\s*$/.test(line)) {
      room(14)
      doc.setDrawColor(210)
      doc.line(PDF_MARGIN, y, right, y)
      placed.push({ page, kind: 'rule', x: PDF_MARGIN, y, text: '', bold: false, size: 0 })
      y += 14
      prev = 'rule'
      continue
    } else if (line.startsWith('- ') || line.startsWith('* ')) {
      write(line.slice(2), BODY_SIZE, false, 18, 1, true)
    } else {
      write(line, BODY_SIZE, false, 0, 2, false)
    }
    prev = 'other'
  }
  return placed
}

type JsPdfCtor = new (options: Record<string, unknown>) => PdfDoc
let jsPdfModule: Promise<JsPdfCtor> | null = null

/** The PDF library, loaded on the first export and kept. */
function loadJsPdf(): Promise<JsPdfCtor> {
  if (!jsPdfModule) {
    const loading = import('jspdf').then((m) => m.jsPDF as unknown as JsPdfCtor)
    jsPdfModule = loading
    loading.catch(() => {
      if (jsPdfModule === loading) jsPdfModule = null
    })
  }
  return jsPdfModule
}

/** Makes an A4 PDF of the report and saves it under the slug of the title. */
export async function exportPdf(title: string, markdown: string): Promise<{ fileName: string; placed: PdfPlacement[] }> {
  const JsPdf = await loadJsPdf()
  const doc = new JsPdf({ orientation: 'portrait', unit: 'pt', format: 'a4' })
  const placed = layoutReportPdf(doc, markdown)
  const fileName = pdfFileName(title)
  doc.save(fileName)
  return { fileName, placed }
}
