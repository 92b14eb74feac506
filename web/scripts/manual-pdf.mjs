// The manual as two A4 PDF files, printed by headless Chromium from the manual's own data
// (web/src/manual): web/public/manuale/quorvi-bravon-manuale.pdf (Italian) and
// quorvi-bravon-manual.pdf (English).
//
//   node web/scripts/manual-pdf.mjs      (after web/scripts/manual-screenshots.mjs made the pictures)
//
// Run it after every change of the manual's text and of the program's version: the version test
// reads the version on the title page, the manual's browser test the whole text.
//
// Each file: a title page; the contents under the label `chapters`; every chapter from a new page,
// opening with its eyebrow in capitals; the help box last. Page numbers are CSS margin boxes of
// every page but the first. The screenshots go in as JPEG, scaled to the printed width, so that
// each file stays small; links between chapters become links inside the PDF.
import { readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { chromiumLaunch, root } from '../e2e/harness.mjs'
import { loadManual } from './manual-data.mjs'

const OUT = join(root, 'web', 'public', 'manuale')
const IMG = join(OUT, 'img')
const PRODUCT = 'quorvi Bravon'

const M = await loadManual()

/** Words of the printed frame that the manual's labels do not carry. */
const FRAME = {
  it: { printed: 'Stampato il', online: 'Manuale in linea', version: 'Versione del programma', locale: 'it-IT' },
  en: { printed: 'Printed on', online: 'Online manual', version: 'Program version', locale: 'en-GB' },
}

const esc = (t) => String(t).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
const anchor = (chapter, section) => (section ? `c-${chapter}--${section}` : `c-${chapter}`)

/** Inline markup with every link made a real one: inside the PDF, or to its outside address. */
function inline(text, manual, lang, chapter) {
  return M.renderInline(text).replace(/<a href="#" class="man-link" data-href="([^"]*)">/g, (_, address) => {
    const raw = address.replace(/&amp;/g, '&')
    const t = M.resolveIn(raw, manual, lang)
    if (t.kind === 'section') return `<a href="#${anchor(chapter.id, t.section)}">`
    if (t.kind === 'chapter') return `<a href="#${anchor(t.chapter, t.section)}">`
    if (t.kind === 'external') return `<a href="${esc(t.url)}">`
    return '<a>'
  })
}

function block(b, manual, lang, chapter, images) {
  const il = (t) => inline(t, manual, lang, chapter)
  if ('p' in b) return `<p>${il(b.p)}</p>`
  if ('steps' in b) return `<ol class="steps">${b.steps.map((t, i) => `<li><span class="badge">${i + 1}</span><span>${il(t)}</span></li>`).join('')}</ol>`
  if ('list' in b) return `<ul class="list">${b.list.map((t) => `<li>${il(t)}</li>`).join('')}</ul>`
  if ('tip' in b) return `<div class="call tip">${il(b.tip)}</div>`
  if ('warn' in b) return `<div class="call warn">${il(b.warn)}</div>`
  if ('table' in b)
    return `<table><thead><tr>${b.table.head.map((h) => `<th>${il(h)}</th>`).join('')}</tr></thead><tbody>${b.table.rows
      .map((r) => `<tr>${r.map((c) => `<td>${il(c)}</td>`).join('')}</tr>`)
      .join('')}</tbody></table>`
  if ('img' in b) {
    const file = M.screenshotPath(b.img.src).replace('/manuale/img/', '')
    images.add(file)
    const caption = b.img.caption ? `<figcaption>${il(b.img.caption)}</figcaption>` : ''
    return `<figure><img data-shot="${esc(file)}" alt="${esc(b.img.alt)}">${caption}</figure>`
  }
  return ''
}

function documentHtml(lang, printedOn) {
  const manual = M.MANUALS[lang]
  const L = manual.labels
  const F = FRAME[lang]
  const images = new Set()
  const n = manual.chapters.length
  const contents = manual.chapters
    .map(
      (c, i) =>
        `<li><a href="#${anchor(c.id)}"><span class="num">${String(i + 1).padStart(2, '0')}</span> ${esc(c.title)}</a>` +
        `<ul>${c.sections.map((s) => `<li><a href="#${anchor(c.id, s.id)}">${esc(s.title)}</a></li>`).join('')}</ul></li>`,
    )
    .join('')
  const chapters = manual.chapters
    .map(
      (c, i) =>
        `<section class="chapter" id="${anchor(c.id)}">` +
        `<div class="eyebrow">${esc(`${L.title} · ${i + 1}/${n}`.toUpperCase())}</div>` +
        `<h1>${esc(c.title)}</h1><p class="intro">${inline(c.intro, manual, lang, c)}</p>` +
        c.sections
          .map((s) => `<section class="section" id="${anchor(c.id, s.id)}"><h2>${esc(s.title)}</h2>${s.blocks.map((b) => block(b, manual, lang, c, images)).join('')}</section>`)
          .join('') +
        `</section>`,
    )
    .join('')
  const html = `<!doctype html><html lang="${lang}"><head><meta charset="utf-8"><title>${esc(`${PRODUCT} – ${L.title}`)}</title><style>${STYLE}</style></head><body>
<section class="title-page">
  <div class="eyebrow">${esc(PRODUCT.toUpperCase())}</div>
  <h1>${esc(L.title)}</h1>
  <p class="updated">${esc(L.updated)}</p>
  <dl>
    <dt>${esc(F.printed)}</dt><dd>${esc(printedOn.toLocaleDateString(F.locale, { day: 'numeric', month: 'long', year: 'numeric' }))}</dd>
    <dt>${esc(F.online)}</dt><dd><a href="${esc(M.ONLINE_MANUAL[lang])}">${esc(M.ONLINE_MANUAL[lang])}</a></dd>
    <dt>${esc(F.version)}</dt><dd>${esc(M.APP_VERSION)}</dd>
  </dl>
</section>
<section class="contents"><h1>${esc(L.chapters)}</h1><ol>${contents}</ol></section>
${chapters}
<aside class="help"><h2>${esc(L.help)}</h2><p>${inline(L.helpBody, manual, lang, manual.chapters[0])}</p></aside>
</body></html>`
  return { html, images, title: `${PRODUCT} – ${L.title}` }
}

const STYLE = `
@page { size: A4 portrait; margin: 18mm 18mm 20mm 18mm;
  @bottom-center { content: counter(page); font: 9pt 'Noto Sans', 'DejaVu Sans', sans-serif; color: #64748b; } }
@page :first { @bottom-center { content: none; } }
* { box-sizing: border-box; }
html { font: 10pt/1.55 'Noto Sans', 'DejaVu Sans', sans-serif; color: #1e293b; -webkit-print-color-adjust: exact; print-color-adjust: exact; }
body { margin: 0; }
a { color: #0369a1; text-decoration: none; }
strong { font-weight: 600; color: #0f172a; }
code { font: 0.85em 'DejaVu Sans Mono', monospace; padding: 0.05em 0.35em; border-radius: 4px; background: #e2e8f0; color: #0f172a; }
.eyebrow { font-size: 8.5pt; letter-spacing: 0.04em; font-weight: 600; color: #0284c7; }
h1 { font-size: 22pt; line-height: 1.2; margin: 4pt 0 8pt; color: #0f172a; }
h2 { font-size: 13pt; margin: 0 0 6pt; color: #0f172a; break-after: avoid; }
.title-page { padding-top: 70mm; }
.title-page h1 { font-size: 34pt; }
.title-page .updated { font-size: 12pt; color: #334155; }
.title-page dl { margin-top: 40mm; display: grid; grid-template-columns: max-content 1fr; gap: 3pt 12pt; font-size: 9.5pt; color: #475569; }
.title-page dt { font-weight: 600; }
.title-page dd { margin: 0; }
.contents { break-before: page; }
.contents ol { list-style: none; padding: 0; margin: 0; }
.contents > ol > li { margin-top: 7pt; break-inside: avoid; }
.contents > ol > li > a { font-weight: 600; color: #0f172a; }
.contents .num { color: #0284c7; display: inline-block; width: 2em; }
.contents ul { list-style: none; margin: 1pt 0 0 2em; padding: 0; font-size: 9pt; color: #475569; columns: 2; column-gap: 16pt; }
.contents ul a { color: #475569; }
.chapter { break-before: page; }
.chapter .intro { font-size: 11pt; color: #334155; }
.section { margin-top: 14pt; padding-top: 10pt; border-top: 0.5pt solid #cbd5e1; }
.section > * + * { margin-top: 6pt; }
p { margin: 0; }
.steps { list-style: none; padding: 0; margin: 0; }
.steps li { display: flex; gap: 7pt; align-items: flex-start; break-inside: avoid; }
.steps li + li, .list li + li { margin-top: 3pt; }
.badge { flex: none; width: 15pt; height: 15pt; border-radius: 50%; display: inline-flex; align-items: center; justify-content: center;
  font-size: 7.5pt; font-weight: 700; background: #e0f2fe; color: #0369a1; }
.list { padding-left: 14pt; margin: 0; }
.call { padding: 6pt 9pt; border-left: 2.5pt solid; border-radius: 3pt; break-inside: avoid; }
.tip { border-color: #0284c7; background: #f0f9ff; }
.warn { border-color: #d97706; background: #fffbeb; }
table { width: 100%; border-collapse: collapse; font-size: 8.5pt; border: 0.5pt solid #cbd5e1; }
th { text-align: left; font-weight: 600; background: #f1f5f9; }
th, td { padding: 3.5pt 6pt; vertical-align: top; border-top: 0.5pt solid #e2e8f0; }
tr { break-inside: avoid; }
figure { margin: 8pt 0 0; break-inside: avoid; }
figure img { width: 100%; height: auto; border: 0.5pt solid #cbd5e1; border-radius: 4pt; display: block; }
figcaption { margin-top: 3pt; font-size: 8pt; color: #64748b; }
.help { margin-top: 22pt; padding: 10pt 12pt; border: 0.5pt solid #cbd5e1; border-radius: 5pt; background: #f8fafc; break-inside: avoid; }
`

/** Fills every screenshot as a JPEG of the printed size (1100 pixels wide is about 190 dpi on A4). */
async function placeImages(page, images) {
  const data = {}
  for (const f of images) data[f] = `data:image/webp;base64,${readFileSync(join(IMG, f)).toString('base64')}`
  await page.evaluate(async (data) => {
    for (const img of document.querySelectorAll('img[data-shot]')) {
      const src = new Image()
      src.src = data[img.dataset.shot]
      await src.decode()
      const w = Math.min(1100, src.naturalWidth)
      const h = Math.round((src.naturalHeight * w) / src.naturalWidth)
      const canvas = document.createElement('canvas')
      canvas.width = w
      canvas.height = h
      canvas.getContext('2d').drawImage(src, 0, 0, w, h)
      img.src = canvas.toDataURL('image/jpeg', 0.72)
      await img.decode()
    }
  }, data)
}

const browser = await chromium.launch(chromiumLaunch())
try {
  const printedOn = new Date()
  for (const lang of ['it', 'en']) {
    const { html, images } = documentHtml(lang, printedOn)
    const page = await browser.newPage()
    await page.setContent(html, { waitUntil: 'load' })
    await placeImages(page, images)
    await page.evaluate(() => document.fonts.ready)
    const file = join(OUT, M.downloadName(M.manualPdfPath(lang)))
    // Untagged: the structure tree would add about 230 KiB to each file (and to the executable).
    writeFileSync(file, await page.pdf({ preferCSSPageSize: true, printBackground: true, tagged: false, outline: true }))
    console.log(`${file.slice(root.length + 1)} ${Math.round(statSync(file).size / 1024)} KiB`)
    await page.close()
  }
} finally {
  await browser.close()
}
