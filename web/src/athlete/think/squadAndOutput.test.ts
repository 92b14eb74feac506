// Squad rows of the Think Center and the report's screen, PDF and Markdown forms.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { squadList, squadStatus, squadSummary, type SquadPackLike } from './squad'
import { exportMarkdown, exportPdf, markdownFileName, pdfFileName, renderReportHtml, replaceMathSymbols, reportPartStarts } from './reportOutput'

const saved = vi.hoisted(() => [] as string[])
vi.mock('jspdf', async (importOriginal) => {
  const real = await importOriginal<typeof import('jspdf')>()
  function jsPDF(this: unknown, options: Record<string, unknown>) {
    const doc = new real.jsPDF(options)
    doc.save = ((name: string) => {
      saved.push(name)
      return doc
    }) as typeof doc.save
    return doc
  }
  return { jsPDF }
})

afterEach(() => {
  saved.length = 0
  vi.restoreAllMocks()
})

const TODAY = '2025-06-01'
const run = (day: string) => ({ kind: 'cardio', startedAt: `${day}T07:00:00.000Z` })

function pack(over: Partial<SquadPackLike> & { lastDay?: string } = {}): SquadPackLike {
  const { lastDay, ...rest } = over
  return {
    vaultId: 'v',
    name: 'Anna',
    cardio: lastDay ? [run(lastDay)] : [],
    strength: [],
    daily: [],
    pmc: [],
    readiness: { level: 'green', label: 'Pronto' },
    acwrNow: 1.0,
    ...rest,
  }
}

describe('squad status', () => {
  it.each([
    ['last session 8 days ago', pack({ lastDay: '2025-05-24' }), 'red'],
    ['never trained, green readiness, ACWR 1.0', pack(), 'red'],
    ['4 days ago, green readiness, ACWR 1.0', pack({ lastDay: '2025-05-28' }), 'amber'],
    ['yesterday, ACWR 1.6', pack({ lastDay: '2025-05-31', acwrNow: 1.6 }), 'red'],
    ['yesterday, ACWR 0.7', pack({ lastDay: '2025-05-31', acwrNow: 0.7 }), 'amber'],
    ['yesterday, ACWR 1.31', pack({ lastDay: '2025-05-31', acwrNow: 1.31 }), 'amber'],
    ['yesterday, red readiness', pack({ lastDay: '2025-05-31', readiness: { level: 'red', label: 'x' } }), 'red'],
    ['3 days ago, ACWR 1.0', pack({ lastDay: '2025-05-29' }), 'green'],
    ['today, no ACWR', pack({ lastDay: TODAY, acwrNow: null }), 'green'],
  ])('%s: %s', (_what, p, want) => {
    expect(squadStatus(p, TODAY).status).toBe(want)
  })

  it('fills the row: days, 7-day count and loads, TSB of the last cardio point', () => {
    const row = squadStatus(
      pack({
        cardio: [run('2025-05-20'), run('2025-05-26'), run('2025-05-31')],
        strength: [{ kind: 'strength', startedAt: '2025-05-25T10:00:00Z' }, { kind: 'strength' }],
        daily: [
          { day: '2025-05-26', load: 40 },
          { day: '2025-05-31', load: 55 },
          { day: '2025-05-25', load: 99 },
        ],
        pmc: [{ day: '2025-05-31', tsb: -3 }, { day: TODAY, tsb: -4.5 }],
        readiness: undefined,
      }),
      TODAY,
    )
    expect(row).toMatchObject({
      lastActivityDay: '2025-05-31',
      daysSinceLast: 1,
      isStale: false,
      sessions7d: 2,
      weeklyLoad: [40, 0, 0, 0, 0, 55, 0],
      readiness: { level: 'unknown', label: '–' },
      tsb: -4.5,
      acwr: 1,
    })
    expect(squadStatus(pack(), TODAY)).toMatchObject({ lastActivityDay: null, daysSinceLast: null, isStale: true })
  })

  it('counts the squad and sorts and filters the list', () => {
    const rows = [
      squadStatus(pack({ vaultId: 'a', name: 'b', lastDay: '2025-05-31', readiness: { level: 'red', label: '', hrvZ: 0.3 } }), TODAY),
      squadStatus(pack({ vaultId: 'b', name: 'A', lastDay: '2025-05-20', readiness: { level: 'red', label: '', hrvZ: -2 } }), TODAY),
      squadStatus(pack({ vaultId: 'c', name: 'c', lastDay: TODAY }), TODAY),
      squadStatus(pack({ vaultId: 'd', name: 'D' }), TODAY),
    ]
    expect(squadSummary(rows)).toEqual({ totalAthletes: 4, attentionCount: 3, staleCount: 2, byStatus: { green: 1, amber: 0, red: 3 } })
    const ids = (list: { vaultId: string }[]) => list.map((r) => r.vaultId)
    expect(ids(squadList(rows, 'all', 'readiness', false))).toEqual(['b', 'a', 'c', 'd'])
    expect(ids(squadList(rows, 'all', 'lastActivity', false))).toEqual(['c', 'a', 'b', 'd'])
    expect(ids(squadList(rows, 'all', 'lastActivity', true))).toEqual(['d', 'b', 'a', 'c'])
    expect(ids(squadList(rows, 'red', 'name', false))).toEqual(['b', 'a', 'd'])
    expect(ids(squadList(rows, 'all', 'bogus', false))).toEqual(['b', 'a', 'c', 'd'])
  })
})

describe('report on screen', () => {
  it('bullets, bold, symbols and escaped markup', () => {
    const html = renderReportHtml('- **x** $\\rightarrow$ <b>')
    expect(html).toBe('<ul>\n<li><strong>x</strong> → &lt;b&gt;</li>\n</ul>')
    const div = document.createElement('div')
    div.innerHTML = html
    expect(div.querySelectorAll('li')).toHaveLength(1)
    expect(div.querySelector('b')).toBeNull()
  })

  it('headings, lists ended by a blank line, "* " and "---" as paragraphs', () => {
    expect(renderReportHtml('# T\n## S\n### s\n- a\n- b\n\n- c\n* a\n---\ntext & more')).toBe(
      ['<h1>T</h1>', '<h2>S</h2>', '<h3>s</h3>', '<ul>', '<li>a</li>', '<li>b</li>', '</ul>', '<ul>', '<li>c</li>', '</ul>', '<p>* a</p>', '<p>---</p>', '<p>text &amp; more</p>'].join('\n'),
    )
  })

  it.each([
    ['$\\to$', '→'],
    ['$ \\leq $ and $\\ge$', '≤ and ≥'],
    ['$\\unknown$', '$\\unknown$'],
    ['$x \\to y$', '$x \\to y$'],
    ['$\\Delta$$\\degree$', 'Δ°'],
  ])('symbols: %s', (src, want) => {
    expect(replaceMathSymbols(src)).toBe(want)
  })
})

describe('report parts', () => {
  const cut = (text: string, max: number) => {
    const starts = reportPartStarts(text, max)
    return starts.slice(1).map((end, i) => text.slice(starts[i], end))
  }
  it.each([
    ['', 4, ['']],
    ['abcd', 4, ['abcd']],
    // After the last line feed within a part; no line is cut where one ends in it.
    ['ab\ncd\nef', 4, ['ab\n', 'cd\n', 'ef']],
    ['a\nb\nc\nd', 5, ['a\nb\n', 'c\nd']],
    // A line longer than a part is cut at the bound, never inside a surrogate pair.
    ['abcdefghij', 4, ['abcd', 'efgh', 'ij']],
    ['abc\u{1F600}de', 4, ['abc', '\u{1F600}de']],
  ])('%j in parts of %i', (text, max, want) => {
    expect(cut(text, max)).toEqual(want)
  })

  it('a long text: every part within the bound, their sum the text', () => {
    const text = Array.from({ length: 5000 }, (_, i) => `- riga ${i} **${'x'.repeat(i % 97)}**`).join('\n')
    const parts = cut(text, 4096)
    expect(parts.join('')).toBe(text)
    expect(Math.max(...parts.map((p) => p.length))).toBeLessThanOrEqual(4096)
    expect(parts.slice(0, -1).every((p) => p.endsWith('\n'))).toBe(true)
  })
})

describe('report files', { timeout: 30_000 }, () => {
  it('PDF: 45 one-line paragraphs fill page 1, the 46th opens page 2', async () => {
    const lines = Array.from({ length: 46 }, (_, i) => `Line ${i + 1}`)
    const { fileName, placed } = await exportPdf('Summary · Anna Rossi', lines.join('\n'))
    expect(fileName).toBe('summary-anna-rossi.pdf')
    expect(saved).toEqual(['summary-anna-rossi.pdf'])
    const starts = placed.filter((p) => p.kind === 'text' && p.text === 'Line')
    expect(starts.slice(0, 45).every((p) => p.page === 1)).toBe(true)
    expect(starts[45]).toMatchObject({ page: 2, y: 48 })
  })

  it('PDF: "* a" is a bullet, "---" a rule, long paragraphs wrap, headings bold', async () => {
    const long = Array.from({ length: 60 }, () => 'word').join(' ')
    const { placed } = await exportPdf('!!!', `# Title\n* a\n---\n**bold** plain\n${long}`)
    expect(saved).toEqual(['report.pdf'])
    expect(placed.find((p) => p.kind === 'bullet')).toMatchObject({ x: 54, text: '•' })
    expect(placed.find((p) => p.text === 'a')).toMatchObject({ x: 66, size: 10.5 })
    expect(placed.some((p) => p.kind === 'rule')).toBe(true)
    expect(placed.find((p) => p.text === 'Title')).toMatchObject({ bold: true, size: 18, y: 48 })
    expect(placed.find((p) => p.text === 'bold')?.bold).toBe(true)
    expect(placed.find((p) => p.text === 'plain')?.bold).toBe(false)
    const words = placed.filter((p) => p.text === 'word')
    expect(new Set(words.map((w) => w.y)).size).toBeGreaterThan(1)
    expect(Math.max(...words.map((w) => w.x))).toBeLessThan(595.28 - 48)
  })

  it('names of the files', async () => {
    expect(pdfFileName('A'.repeat(100))).toBe('a'.repeat(80) + '.pdf')
    expect(pdfFileName('--Élan: 2 · x--')).toBe('lan-2-x.pdf')
    expect(markdownFileName('summary', '2025-06-01')).toBe('report-summary-2025-06-01.md')
    const created: Blob[] = []
    vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => {
      created.push(b as Blob)
      return 'blob:x'
    })
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      expect(this.download).toBe('report-readiness-2025-05-30.md')
    })
    await expect(exportMarkdown('# R', 'readiness', '2025-05-30')).resolves.toBe('report-readiness-2025-05-30.md')
    expect(click).toHaveBeenCalledTimes(1)
    expect(created[0].type).toBe('text/markdown')
  })
})
