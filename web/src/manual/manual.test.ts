// The manual's functions and the shape of both manuals.
import { existsSync, readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { i18n } from '@/i18n'
import {
  MAKER_SITE,
  MANUALS,
  manualFor,
  manualPdfPath,
  renderInline,
  resolveManualLink,
  screenshotPath,
  type Block,
  type Manual,
} from '.'

describe('manualFor and paths', () => {
  it.each([
    ['it', 'it', '/manuale/quorvi-bravon-manuale.pdf'],
    ['en', 'en', '/manuale/quorvi-bravon-manual.pdf'],
    ['de', 'en', '/manuale/quorvi-bravon-manual.pdf'],
    ['ja', 'en', '/manuale/quorvi-bravon-manual.pdf'],
  ])('%s reads the %s manual and its PDF', (code, lang, pdf) => {
    const got = manualFor(code)
    expect(got.lang).toBe(lang)
    expect(got.manual).toBe(MANUALS[lang as 'it' | 'en'])
    expect(manualPdfPath(code)).toBe(pdf)
  })

  it('serves screenshots as WebP and leaves other sources alone', () => {
    expect(screenshotPath('/screenshots/bravon-trend.png')).toBe('/manuale/img/bravon-trend.webp')
    expect(screenshotPath('/x.png')).toBe('/x.png')
    expect(screenshotPath('/screenshots/../x.png')).toBe('/screenshots/../x.png')
  })
})

describe('renderInline', () => {
  it('escapes, then marks code, bold and links that go nowhere by themselves', () => {
    const html = renderInline('a < b & `x` **y** [z](/en/bravon/manual/network#vpn)')
    expect(html).toBe(
      'a &lt; b &amp; <code>x</code> <strong>y</strong> <a href="#" class="man-link" data-href="/en/bravon/manual/network#vpn">z</a>',
    )
    const el = document.createElement('div')
    el.innerHTML = html
    expect(el.textContent).toBe('a < b & x y z')
  })

  it('lets no markup of the text through', () => {
    const el = document.createElement('div')
    el.innerHTML = renderInline('<img src=x onerror="alert(1)"> [a](x"onmouseover="y) **<b>**')
    expect(el.querySelector('img, b')).toBeNull()
    expect(el.textContent).toContain('<img src=x onerror="alert(1)">')
    const a = el.querySelector('a')!
    expect([...a.attributes].map((x) => x.name)).toEqual(['href', 'class', 'data-href'])
    expect(a.getAttribute('data-href')).toBe('x"onmouseover="y')
  })
})

describe('resolveManualLink', () => {
  it.each([
    ['#vpn', 'en', { kind: 'section', section: 'vpn' }],
    ['/en/bravon/manual/network#vpn', 'en', { kind: 'chapter', chapter: 'rete', slug: 'network', section: 'vpn' }],
    ['/en/bravon/manual/network/', 'en', { kind: 'chapter', chapter: 'rete', slug: 'network' }],
    ['/bravon/manuale/rete#vpn', 'it', { kind: 'chapter', chapter: 'rete', slug: 'rete', section: 'vpn' }],
    ['/en/bravon/manual/nope', 'en', { kind: 'external', url: `${MAKER_SITE}/en/bravon/manual/nope` }],
    ['/bravon/manuale/rete', 'en', { kind: 'external', url: `${MAKER_SITE}/bravon/manuale/rete` }],
    ['https://tailscale.com', 'en', { kind: 'external', url: 'https://tailscale.com' }],
    ['mailto:supporto@quorvi.invalid', 'de', { kind: 'external', url: 'mailto:supporto@quorvi.invalid' }],
    ['javascript:alert(1)', 'en', { kind: 'none' }],
    ['//elsewhere.example/x', 'en', { kind: 'none' }],
  ])('%s (%s)', (address, code, want) => {
    expect(resolveManualLink(address, code)).toEqual(want)
  })
})

// The chapters and their sections, in order, the same in both languages.
const STRUCTURE: [string, string[]][] = [
  ['installazione', ['requisiti', 'scaricare', 'windows', 'appimage', 'deb', 'dati', 'disinstallare']],
  ['primi-passi', ['primo-import', 'finestra', 'impostazioni', 'ordine']],
  ['iscritti', ['concetti', 'piani', 'nuovo-iscritto', 'importare', 'elenco', 'scheda', 'certificato', 'vendere', 'rinnovare', 'sospendere', 'disdire', 'carnet', 'archiviare']],
  ['agenda', ['sale-istruttori', 'corsi', 'orario', 'agenda-viste', 'eventi', 'prenotare', 'copia', 'conflitti', 'storico']],
  ['ingressi', ['reception', 'qr-pin', 'impostazioni-ingressi', 'tablet', 'certificato-tablet', 'tablet-uso', 'dispositivi', 'presenze']],
  ['report', ['riepilogo', 'andamento', 'a-rischio']],
  ['atleti', ['come-nasce', 'aggiornare', 'qr', 'codice', 'fit', 'collegamento', 'elenco-atleti', 'impostazioni-atleta']],
  ['allenamenti', ['cardio', 'replay', 'forza', 'carichi', 'piani', 'live', 'misurazioni', 'video']],
  ['analisi', ['carico', 'readiness', 'twin', 'think-center', 'ollama', 'report-ai']],
  ['backup', ['fare', 'ripristinare', 'nuovo-computer', 'atleta-backup']],
  ['rete', ['modalita', 'principale', 'stessa-rete', 'vpn', 'accendere', 'collegare', 'casi', 'scollegare']],
  ['problemi', ['installazione', 'aggiornamenti', 'import', 'database', 'palestra', 'ingressi', 'analisi', 'altro']],
]

const SCREENSHOTS: Record<string, [string, number, number]> = {
  'bravon-overview': ['primi-passi/finestra', 1600, 1000],
  'bravon-members': ['iscritti/elenco', 1600, 1000],
  'bravon-member': ['iscritti/scheda', 1600, 1000],
  'bravon-schedule': ['agenda/agenda-viste', 1600, 1000],
  'bravon-trend': ['report/andamento', 1336, 640],
  'bravon-risk': ['report/a-rischio', 1600, 1000],
  'bravon-athlete': ['atleti/elenco-atleti', 1600, 1000],
}

const KINDS = ['p', 'steps', 'list', 'tip', 'warn', 'table', 'img']

function texts(b: Block): string[] {
  const r = b as Record<string, unknown>
  if (typeof r.p === 'string') return [r.p]
  if (typeof r.tip === 'string') return [r.tip]
  if (typeof r.warn === 'string') return [r.warn]
  if (Array.isArray(r.steps)) return r.steps as string[]
  if (Array.isArray(r.list)) return r.list as string[]
  if (r.table) {
    const t = r.table as { head: string[]; rows: string[][] }
    return [...t.head, ...t.rows.flat()]
  }
  if (r.img) return [(r.img as { caption?: string }).caption ?? '']
  return []
}

function allTexts(m: Manual): [string, string][] {
  const out: [string, string][] = [['labels', m.labels.intro], ['labels', m.labels.helpBody]]
  for (const c of m.chapters) {
    out.push([c.id, c.intro])
    for (const s of c.sections) for (const b of s.blocks) for (const t of texts(b)) out.push([c.id, t])
  }
  return out
}

/** Every text of a catalogue language, flattened. */
function catalogueTexts(code: string): string[] {
  const out: string[] = []
  const walk = (x: unknown) => {
    if (typeof x === 'string') out.push(x)
    else if (x && typeof x === 'object') Object.values(x).forEach(walk)
  }
  walk(i18n.global.getLocaleMessage(code))
  return out
}

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
const asPattern = (message: string) =>
  new RegExp('^' + message.split(/\{[^}]+\}/).map(escapeRe).join('.+') + '$')

/**
 * Bold words of the manual that name no control of the screens, by language: the product's name,
 * the three key ideas of the members chapter (headings of a list, not labels) and the three modes
 * of a computer in the network chapter (terms the chapter defines; the settings' panel describes
 * the mode in a sentence, it has no label for it).
 */
const NOT_CONTROLS: Record<'it' | 'en', string[]> = {
  it: ['quorvi Bravon', 'Le date sono comprese', 'Archiviare non è cancellare', 'Lo stato segue dalle date', 'Singolo', 'Principale', 'Postazione'],
  en: ['quorvi Bravon', 'Dates are inclusive', 'Archiving is not deleting', 'The status follows from the dates', 'Single', 'Main', 'Workstation'],
}

/**
 * A screen's text as the manual names it: without a trailing currency or other placeholder in
 * brackets ("Quota d'iscrizione predefinita ({currency})"), trailing punctuation or arrow, and
 * case.
 */
const asNamed = (text: string) =>
  text
    .replace(/\s*\(\{\w+\}\)\s*$/u, '')
    .trim()
    .replace(/\s*[→↓]$/u, '')
    .replace(/[:.]$/u, '')
    .toLowerCase()

describe.each(['it', 'en'] as const)('the %s manual', (lang) => {
  const m = MANUALS[lang]

  // Every button, field, tab, menu entry, dialog and page the manual names in bold is one the
  // screens show in that language: their texts all come from the catalogues. (Where a name is
  // found, the text around it still has to say rightly where it is and what it does.)
  it('names in bold only what the screens show, in their words', () => {
    const shown = new Set(catalogueTexts(lang).map(asNamed))
    const named = new Set<string>()
    for (const [, text] of allTexts(m)) for (const b of text.matchAll(/\*\*([^*]+)\*\*/gu)) named.add(b[1])
    expect(named.size).toBeGreaterThan(100)
    const unknown = [...named].filter((n) => !shown.has(asNamed(n)) && !NOT_CONTROLS[lang].includes(n))
    expect(unknown).toEqual([])
    // The list names only words that are still in the manual.
    expect(NOT_CONTROLS[lang].filter((n) => !named.has(n))).toEqual([])
  })

  it('has the chapters and sections in order, with distinct slugs', () => {
    expect(m.chapters.map((c) => [c.id, c.sections.map((s) => s.id)])).toEqual(STRUCTURE)
    expect(new Set(m.chapters.map((c) => c.slug)).size).toBe(12)
    expect(m.chapters.flatMap((c) => c.sections)).toHaveLength(86)
    for (const c of m.chapters) for (const field of [c.slug, c.title, c.description, c.intro]) expect(field, c.id).not.toBe('')
  })

  it('has quick links and in-text links that all lead to an existing chapter and section', () => {
    expect(m.labels.quick.map((q) => [q.chapter, q.section])).toEqual([
      ['installazione', 'windows'],
      ['installazione', 'appimage'],
      ['iscritti', 'vendere'],
      ['ingressi', 'tablet'],
      ['backup', 'nuovo-computer'],
      ['problemi', undefined],
    ])
    const sections = (id: string) => m.chapters.find((c) => c.id === id)?.sections.map((s) => s.id) ?? []
    for (const q of m.labels.quick) {
      expect(m.chapters.some((c) => c.id === q.chapter)).toBe(true)
      if (q.section) expect(sections(q.chapter)).toContain(q.section)
    }
    let links = 0
    for (const [chapter, text] of allTexts(m)) {
      const el = document.createElement('div')
      el.innerHTML = renderInline(text)
      for (const a of el.querySelectorAll('a[data-href]')) {
        links++
        const target = resolveManualLink(a.getAttribute('data-href')!, lang)
        if (target.kind === 'section') expect(sections(chapter), text).toContain(target.section)
        else if (target.kind === 'chapter') {
          if (target.section) expect(sections(target.chapter), text).toContain(target.section)
        } else {
          expect(target.kind, text).toBe('external')
          if (target.kind === 'external') expect(target.url.startsWith(MAKER_SITE + '/'), text).toBe(false)
        }
      }
    }
    expect(links).toBeGreaterThan(10)
  })

  it('uses only known block kinds, one key each, and the seven screenshots where they belong', () => {
    const seen: string[] = []
    for (const c of m.chapters)
      for (const s of c.sections) {
        expect(s.blocks.length, `${c.id}/${s.id}`).toBeGreaterThan(0)
        for (const b of s.blocks) {
          const keys = Object.keys(b)
          expect(keys, `${c.id}/${s.id}`).toHaveLength(1)
          expect(KINDS).toContain(keys[0])
          if ('img' in b) {
            const name = /^\/screenshots\/(.+)\.png$/.exec(b.img.src)?.[1] ?? ''
            expect(SCREENSHOTS[name]?.[0], b.img.src).toBe(`${c.id}/${s.id}`)
            expect(b.img.alt).not.toBe('')
            seen.push(name)
          }
          if ('table' in b) for (const row of b.table.rows) expect(row).toHaveLength(b.table.head.length)
        }
      }
    expect(seen.sort()).toEqual(Object.keys(SCREENSHOTS).sort())
  })

  it('quotes in its troubleshooting tables only messages the program shows', () => {
    const catalogue = catalogueTexts(lang).map(asPattern)
    const [open, close] = lang === 'it' ? ['«', '»'] : ['“', '”']
    const problems = m.chapters.find((c) => c.id === 'problemi')!
    let quoted = 0
    for (const s of problems.sections)
      for (const b of s.blocks)
        if ('table' in b)
          for (const row of b.table.rows) {
            const cell = row[0] ?? ''
            if (!cell.startsWith(open)) continue
            expect(cell.endsWith(close), cell).toBe(true)
            const message = cell.slice(open.length, -close.length)
            quoted++
            // As the screen shows it: a placeholder is filled, never quoted raw.
            expect(message, message).not.toMatch(/\{\w+\}/)
            expect(
              catalogue.some((re) => re.test(message)) || catalogueTexts(lang).includes(message),
              message,
            ).toBe(true)
          }
    expect(quoted).toBeGreaterThan(5)
  })

  it('shows no raw placeholder anywhere', () => {
    for (const [chapter, text] of allTexts(m)) expect(text, chapter).not.toMatch(/\{\w+\}/)
  })

  it('names, as the man page does, the three folders that stay after the package is removed', () => {
    const page = readFileSync(resolve(__dirname, '../../../packaging/qv-bravon.1'), 'utf8')
    const files = page.slice(page.indexOf('.SH FILES'))
    // The folders' own entries: the data folder's files are listed inside it (.RS ... .RE).
    const folders = files.replace(/^\.RS\n[\s\S]*?^\.RE\n/gm, '')
    const named = [...folders.matchAll(/^\.TP\n\.I (\S+)$/gm)].map((x) => x[1])
    expect(named).toEqual(['$XDG_DATA_HOME/quorvi-bravon', '$XDG_DATA_HOME/qv-bravon', '$XDG_CACHE_HOME/qv-bravon'])
    expect(files).toContain('these three folders in place')
    const removal = m.chapters.find((c) => c.id === 'installazione')!.sections.find((s) => s.id === 'disinstallare')!
    const said = removal.blocks.flatMap(texts).join(' ')
    for (const folder of ['~/.local/share/quorvi-bravon', '~/.local/share/qv-bravon', '~/.cache/qv-bravon']) expect(said).toContain(folder)
    expect(said).not.toContain('`apt purge` has nothing more to remove')
  })
})

describe('the manual screenshots', () => {
  const dir = resolve(__dirname, '../../public/manuale/img') + '/'
  // The images are made by web/scripts/manual-screenshots.mjs and committed.
  it.each(Object.keys(SCREENSHOTS))('%s is a WebP of the listed size', (name) => {
    expect(existsSync(`${dir}${name}.webp`), `${name}.webp`).toBe(true)
    const b = readFileSync(`${dir}${name}.webp`)
    expect(b.subarray(0, 4).toString('latin1')).toBe('RIFF')
    expect(b.subarray(8, 12).toString('latin1')).toBe('WEBP')
    const chunk = b.subarray(12, 16).toString('latin1')
    let size: [number, number]
    if (chunk === 'VP8X') size = [1 + b.readUIntLE(24, 3), 1 + b.readUIntLE(27, 3)]
    else if (chunk === 'VP8 ') size = [b.readUInt16LE(26) & 0x3fff, b.readUInt16LE(28) & 0x3fff]
    else throw new Error(`${name}: unexpected chunk ${chunk}`)
    expect(size).toEqual(SCREENSHOTS[name]!.slice(1))
  })
})
