// The user manual in Chromium against the real core: from the index to a chapter, a link to
// another chapter's section opens it scrolled there (once), the on-this-page box scrolls without
// changing the route, and printing leaves out the manual's navigation.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { loadManual } from '../scripts/manual-data.mjs'
import { test } from './harness.mjs'

const settled = (page, id) =>
  page.waitForFunction(
    (i) => {
      const area = document.querySelector('[data-testid="page-area"]')
      const top = document.getElementById(i).getBoundingClientRect().top - area.getBoundingClientRect().top
      const atEnd = area.scrollTop + area.clientHeight >= area.scrollHeight - 1
      return (top >= 0 && top < 40) || (atEnd && top > 0 && top < area.clientHeight)
    },
    id,
    { timeout: 30_000 },
  )

test('the manual moves between chapters and sections inside the application', async ({ open }) => {
  const page = await open('/')
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.setViewportSize({ width: 1280, height: 800 })
  await page.waitForSelector('[data-testid="app-shell"] [data-testid="sidebar"] nav')
  await page.click('[data-testid="nav-manual"]')
  await page.waitForSelector('[data-page="ManualView"] [data-test="chapter-primi-passi"]')
  assert.equal(await page.getAttribute('[data-test="manual-pdf"]', 'href'), '/manuale/quorvi-bravon-manual.pdf')

  // Printing the index leaves out its download button.
  await page.emulateMedia({ media: 'print' })
  assert.equal(await page.$eval('[data-test="manual-pdf"]', (e) => getComputedStyle(e).display), 'none')
  assert.notEqual(await page.$eval('[data-test="chapter-primi-passi"]', (e) => getComputedStyle(e).display), 'none')
  await page.emulateMedia({ media: 'screen' })

  await page.click('[data-test="chapter-primi-passi"]')
  await page.waitForSelector('#man-ordine')
  assert.equal(await page.evaluate(() => location.hash), '#/manuale/getting-started')
  assert.equal((await page.textContent('[data-test="manual-eyebrow"]')).trim(), 'User manual · 2/12')

  // A link to a section of another chapter.
  await page.click('#man-ordine a[data-href$="#fare"]')
  await page.waitForSelector('#man-fare')
  await settled(page, 'man-fare')
  assert.equal(await page.evaluate(() => location.hash), '#/manuale/backup-and-new-computer?s=fare')

  // The on-this-page box scrolls within the chapter and leaves the route alone.
  await page.click('[data-test="manual-on-page"] a[data-href="#atleta-backup"]')
  await settled(page, 'man-atleta-backup')
  assert.equal(await page.evaluate(() => location.hash), '#/manuale/backup-and-new-computer?s=fare')

  // Printing shows the article and the help box only.
  await page.emulateMedia({ media: 'print' })
  const shown = await page.$$eval(
    '[data-test="manual-side"], [data-test="manual-on-page"], [data-test="manual-foot"], [data-test="manual-help"], [data-testid="sidebar"]',
    (els) => els.map((e) => [e.getAttribute('data-test') ?? e.getAttribute('data-testid'), getComputedStyle(e).display !== 'none' && getComputedStyle(e).visibility !== 'hidden']),
  )
  assert.deepEqual(Object.fromEntries(shown), {
    'manual-side': false,
    'manual-on-page': false,
    'manual-foot': false,
    'manual-help': true,
    sidebar: false,
  })
  await page.emulateMedia({ media: 'screen' })
  assert.deepEqual(errors, [])
})

/** The text of each page of a PDF file (pdftotext puts a form feed after every page). */
function pagesOf(file) {
  const text = execFileSync('pdftotext', ['-enc', 'UTF-8', file, '-'], { encoding: 'utf8' })
  return text.split('\f').slice(0, -1).map((p) => p.split('\n').map((l) => l.trim()).filter(Boolean))
}

/**
 * The words of each page with their places (pdftotext -bbox): { top, foot } per page, the first
 * line of the page's body and the words in its bottom margin (the last `margin` points).
 */
function placesOf(file, margin) {
  const xml = execFileSync('pdftotext', ['-bbox', '-enc', 'UTF-8', file, '-'], { encoding: 'utf8' })
  const unescape = (t) => t.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&')
  return [...xml.matchAll(/<page width="[\d.]+" height="([\d.]+)">([\s\S]*?)<\/page>/g)].map(([, height, body]) => {
    const words = [...body.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)"[^>]*>([^<]*)<\/word>/g)].map((m) => ({ x: Number(m[1]), y: Number(m[2]), text: unescape(m[3]) }))
    const inBody = words.filter((w) => w.y < Number(height) - margin)
    const firstY = Math.min(...inBody.map((w) => w.y))
    const line = (ws) => ws.sort((a, b) => a.x - b.x).map((w) => w.text).join(' ')
    return {
      top: line(inBody.filter((w) => Math.abs(w.y - firstY) < 2)),
      foot: line(words.filter((w) => w.y >= Number(height) - margin)),
    }
  })
}
const flat = (s) => s.replace(/\s+/g, ' ').trim()

test('the manual PDFs are served by the core and printed as A4 with every chapter on its own pages', async ({ bridge }) => {
  const M = await loadManual()
  for (const lang of ['it', 'en']) {
    const manual = M.MANUALS[lang]
    const path = M.manualPdfPath(lang)
    const r = await fetch(bridge.url + path)
    assert.equal(r.status, 200, path)
    assert.equal(r.headers.get('content-type'), 'application/pdf', path)
    const body = Buffer.from(await r.arrayBuffer())
    assert.equal(body.subarray(0, 5).toString('latin1'), '%PDF-', path)
    const file = join(bridge.dir, M.downloadName(path))
    writeFileSync(file, body)

    const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' })
    assert.match(info, /^Page size:.*\(A4\)$/m, path)
    assert.match(info, new RegExp(`^Title: +quorvi Bravon – ${manual.labels.title}$`, 'm'), path)
    const pages = pagesOf(file)
    assert.equal(pages.length, Number(/^Pages: +(\d+)$/m.exec(info)[1]), path)

    // In the bottom margin (20 mm): nothing on the title page, its own number on every other page.
    const places = placesOf(file, 50)
    assert.equal(places.length, pages.length, path)
    assert.deepEqual(places.map((p) => p.foot), places.map((_, i) => (i === 0 ? '' : String(i + 1))), `${path}: page numbers`)

    // Each chapter opens a page with its eyebrow in capitals and its title; the titles of its
    // sections follow in order, and the help box closes the file.
    const n = manual.chapters.length
    let from = 1
    const body_ = pages.map((p) => flat(p.join(' ')))
    let at = -1
    for (const [i, c] of manual.chapters.entries()) {
      const eyebrow = `${manual.labels.title} · ${i + 1}/${n}`.toUpperCase()
      const opens = places.findIndex((p, k) => k >= from && p.top === eyebrow)
      assert.ok(opens > 0, `${path}: no page opens with ${eyebrow}`)
      assert.ok(flat(pages[opens].join(' ')).includes(`${eyebrow} ${flat(c.title)}`), `${path}: ${c.id} title`)
      from = opens + 1
      const rest = body_.slice(opens).join(' ')
      let pos = 0
      for (const t of [c.title, ...c.sections.map((s) => s.title)]) {
        const found = rest.indexOf(flat(t), pos)
        assert.ok(found >= pos, `${path}: "${t}" of ${c.id} missing or out of order`)
        pos = found + 1
      }
      at = opens
    }
    const last = body_.slice(at).join(' ')
    const lastSection = manual.chapters.at(-1).sections.at(-1).title
    assert.ok(last.lastIndexOf(flat(manual.labels.help)) > last.lastIndexOf(flat(lastSection)), `${path}: the help box is not last`)
  }
})
