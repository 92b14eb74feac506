// The user manual in Chromium against the real core: from the index to a chapter, a link to
// another chapter's section opens it scrolled there (once), the on-this-page box scrolls without
// changing the route, and printing leaves out the manual's navigation. The files the core keeps
// in its data folder are each named by the manual's page on the data and by the man page.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { loadManual } from '../scripts/manual-data.mjs'
import { root, startBridge, test } from './harness.mjs'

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

/**
 * The text of each page as the PDF draws it (pdftotext -raw), without blanks: the padding of code
 * pills and line breaks after a hyphen put blanks where the manual has none. The page number,
 * drawn first on every page but the title page, is left out.
 */
function bareTextOf(file) {
  const pages = execFileSync('pdftotext', ['-raw', '-enc', 'UTF-8', file, '-'], { encoding: 'utf8' }).split('\f').slice(0, -1)
  return pages.map((p, i) => {
    const lines = p.split('\n').filter((l) => l.trim())
    if (i > 0 && lines[0]?.trim() === String(i + 1)) lines.shift()
    return lines.join('').replace(/\s+/g, '')
  })
}

/** What a text of the manual's data shows once its inline markup is drawn, without blanks. */
function bare(M, text) {
  const html = M.renderInline(text)
  const shown = html.replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&')
  return shown.replace(/\s+/g, '')
}

/** The texts of a block in the order the page shows them. */
function blockTexts(b) {
  if ('p' in b) return [b.p]
  if ('tip' in b) return [b.tip]
  if ('warn' in b) return [b.warn]
  if ('steps' in b) return b.steps
  if ('list' in b) return b.list
  if ('table' in b) return [...b.table.head, ...b.table.rows.flat()]
  if ('img' in b) return b.img.caption ? [b.img.caption] : []
  return []
}

test('the manual PDFs are served by the core, printed as A4 with every chapter on its own pages, and say what this version\'s manual says', async ({ bridge }) => {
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

    // The file is the manual of this version: the title page names the version the program
    // carries, and every chapter holds, in order, the text the window shows, commands with the
    // package's name included. A file left from an earlier manual fails here: make it again with
    // node web/scripts/manual-pdf.mjs.
    const stale = `${path} is not the manual of this build (node web/scripts/manual-pdf.mjs makes it again)`
    assert.ok(pages[0].includes(M.APP_VERSION), `${stale}: its title page names no version ${M.APP_VERSION}`)
    const bareText = bareTextOf(file)
    assert.equal(bareText.length, pages.length, path)
    const chapterFrom = manual.chapters.map((c, i) => places.findIndex((p, k) => k > 0 && p.top === `${manual.labels.title} · ${i + 1}/${n}`.toUpperCase()))
    for (const [i, c] of manual.chapters.entries()) {
      const text = bareText.slice(chapterFrom[i], chapterFrom[i + 1] ?? bareText.length).join('')
      let pos = 0
      const expect = [c.intro, ...c.sections.flatMap((s) => [s.title, ...s.blocks.flatMap(blockTexts)])]
      for (const t of expect) {
        const want = bare(M, t)
        const found = text.indexOf(want, pos)
        assert.ok(found >= 0, `${stale}: ${c.id} lacks "${flat(t).slice(0, 120)}"`)
        pos = found + want.length
      }
    }
    assert.ok(bareText.at(-1).includes(bare(M, manual.labels.helpBody)), `${stale}: the help box differs`)
  }
})

/**
 * Whether `text` names the file `name`: by its name, or, for a name of a kind (a copy numbered by a
 * version, a file being written), by what all of that kind share ("bravon.db.bak-crm-", ".part",
 * ".tmp").
 */
function names(text, name) {
  if (text.includes(name)) return true
  if (name.endsWith('.tmp')) return text.includes('.tmp')
  const numbered = /^(.*-)\d+(\.part)?$/.exec(name)
  return numbered !== null && text.includes(numbered[1]) && (!numbered[2] || text.includes('.part'))
}

test('every file the core keeps in its data folder is named by the manual in each of its languages and by the man page, and what they say stays, stays', async () => {
  const M = await loadManual()
  const texts = {
    ...Object.fromEntries(
      Object.entries(M.MANUALS).map(([lang, manual]) => {
        const section = manual.chapters.find((c) => c.id === 'installazione').sections.find((s) => s.id === 'dati')
        return [`manual (${lang})`, section.blocks.flatMap(blockTexts).join('\n')]
      }),
    ),
    'man page': readFileSync(join(root, 'packaging', 'qv-bravon.1'), 'utf8').replace(/\\-/g, '-'),
  }
  assert.deepEqual(Object.keys(texts).sort(), ['man page', 'manual (en)', 'manual (it)'])

  const bridge = await startBridge({ keepDir: true })
  const folder = join(bridge.dir, 'data', 'quorvi-bravon')
  try {
    // What the features that write files leave: the entrance server's certificates (an authority
    // made again keeps the one before it) and a backup written for the page to save.
    for (let i = 0; i < 2; i++) {
      const r = await bridge.invoke('ingressi_rigenera_radice')
      assert.ok('ok' in r, JSON.stringify(r))
    }
    const written = await bridge.invoke('backup_esporta', {
      appVersion: '1.0.3',
      exportedAt: new Date().toISOString(),
      manifest: JSON.stringify({ dbName: 'qv-dashboard', dbVersion: 2, athleteCount: 0, counts: {}, exportedAt: new Date().toISOString() }),
      stores: { negozi: ['athletes'], dati: {} },
      frase: '',
    })
    assert.ok('ok' in written, JSON.stringify(written))
    const running = readdirSync(folder).sort()
    // (The bridge has no window to bring forward, so no istanza.sock: IstanzaTest has its life.)
    for (const f of ['bravon.db', 'bravon.db-wal', 'bravon.db-shm', 'bravon.db-aperto', 'istanza.lock', 'temporanei', 'ingressi-ca.pem.bak']) {
      assert.ok(running.includes(f), `${f} is not among ${running.join(', ')}`)
    }
    await bridge.stop()
    // Once the program has ended: what the manual says stays.
    const after = readdirSync(folder).sort()
    assert.ok(after.includes('istanza.lock'), `istanza.lock did not stay: ${after.join(', ')}`)
    for (const gone of ['bravon.db-wal', 'bravon.db-shm', 'bravon.db-aperto', 'istanza.sock']) assert.ok(!after.includes(gone), `${gone} stayed: ${after.join(', ')}`)
    for (const [where, text] of Object.entries(texts)) {
      const unnamed = [...new Set([...running, ...after])].filter((f) => !names(text, f))
      assert.deepEqual(unnamed, [], `the ${where} does not name ${unnamed.join(', ')}`)
    }
  } finally {
    await bridge.stop()
    rmSync(bridge.dir, { recursive: true, force: true })
  }
})
