// The member import screen in Chromium against the real core: files dropped on the page are read by
// tabella_leggi, mapped, checked and imported through the crm sub-commands, then listed; the
// preview of long names on the smallest screen, and its counts before the rows are judged.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { hold, holdCalls, release } from './crm-lib.mjs'
import { root, test } from './harness.mjs'

function italian() {
  localStorage.setItem('qv-locale', 'it')
}

async function openImport(context, open) {
  await context.addInitScript(italian)
  const page = await open('/')
  await page.waitForSelector('[data-testid="app-shell"]')
  await page.evaluate(() => (location.hash = '#/crm/iscritti/importa'))
  await page.waitForSelector('[data-testid="import-pick"]')
  return page
}

async function drop(page, name, buffer) {
  await page.setInputFiles('[data-testid="file-drop-zone"] input', { name, mimeType: 'application/octet-stream', buffer })
}

const outcomes = (page) => page.locator('[data-testid="import-row-outcome"]').allInnerTexts()

/** Waits until the check has answered for every row shown and the button reflects it. */
async function checked(page) {
  await page.waitForSelector('[data-testid="import-checking"]', { state: 'detached' })
  await page.waitForFunction(() => {
    const counts = [...document.querySelectorAll('[data-testid="import-filter-count"]')].map((c) => Number(c.textContent))
    return counts.length === 4 && counts[1] + counts[2] + counts[3] === counts[0]
  })
}

const CSV = [
  'Nome;Cognome;Codice fiscale;Email',
  'Mario;Rossi;RSSMRA80A01H501U;mario@example.it',
  'Anna;Bianchi;BNCNNA80A41H501X;anna@example.it',
  'Luca;Verdi;VRDLCU75C03F205Z;',
  'Sara;Neri;NRESRA90D44L219K;sara@example.it',
  'Sara Maria;Neri Bis;nresra90d44l219k;',
].join('\r\n')

test('csv: mapped, checked, imported, listed; the same file again is all duplicates', async ({ bridge, context, open }) => {
  const page = await openImport(context, open)
  await drop(page, 'soci.csv', Buffer.from(CSV, 'utf8'))
  await page.waitForSelector('[data-testid="import-columns"]')
  assert.equal(await page.isChecked('[data-testid="import-has-header"]'), true)
  const fields = await page.locator('[data-testid="import-field"]').evaluateAll((s) => s.map((x) => x.value))
  assert.deepEqual(fields, ['firstName', 'lastName', 'taxCode', 'email'])
  await checked(page)
  const first = await outcomes(page)
  assert.deepEqual(first.slice(0, 4), ['Da importare', 'Da importare', 'Da importare', 'Da importare'])
  assert.equal(first[4], 'Doppione, saltato · stesso codice fiscale della riga 5')
  assert.equal((await page.innerText('[data-testid="import-submit"]')).trim(), 'Importa iscritti (4)')

  await page.click('[data-testid="import-submit"]')
  await page.waitForSelector('[data-testid="import-done"]')
  assert.match(await page.innerText('[data-testid="import-done"]'), /Iscritti importati: 4/)
  assert.equal((await page.innerText('[data-testid="import-skipped"]')).trim(), 'Saltati: doppioni 1, righe con errori 0.')
  await page.click('[data-testid="import-to-members"]')
  await page.waitForSelector('[data-testid="member-row"]')
  assert.equal(await page.textContent('[data-testid="member-count"]'), '4')

  // The same file again: every row a duplicate of what was just imported, nothing to import.
  await page.evaluate(() => (location.hash = '#/crm/iscritti/importa'))
  await page.waitForSelector('[data-testid="import-pick"]')
  await drop(page, 'soci.csv', Buffer.from(CSV, 'utf8'))
  await page.waitForSelector('[data-testid="import-columns"]')
  await checked(page)
  const again = await outcomes(page)
  assert.equal(again.length, 5)
  for (const o of again) assert.match(o, /^Doppione, saltato/)
  assert.equal(await page.isDisabled('[data-testid="import-submit"]'), true)
})

// A cell of two lines (an address typed with Enter, quoted in the CSV) is one row of the sheet: the
// preview numbers the rows after it as the spreadsheet shows them, and a duplicate names the row
// the person finds there. Before, they were numbered by the lines of the text, one too many.
test('csv: a cell of two lines keeps the rows numbered as the spreadsheet shows them', async ({ context, open }) => {
  const page = await openImport(context, open)
  const csv = [
    'Nome;Cognome;Codice fiscale;Indirizzo',
    'Mario;Rossi;RSSMRA80A01H501U;"Via Roma 1',
    'scala B"',
    'Anna;Bianchi;BNCNNA80A41H501X;Via Po 2',
    'Anna Maria;Bianchi Bis;bncnna80a41h501x;',
  ].join('\r\n')
  await drop(page, 'soci.csv', Buffer.from(csv, 'utf8'))
  await page.waitForSelector('[data-testid="import-columns"]')
  await checked(page)
  const numbers = await page.locator('[data-testid="import-row"] td:first-child').allInnerTexts()
  assert.deepEqual(numbers.map((n) => n.trim()), ['2', '3', '4'])
  assert.equal((await outcomes(page))[2], 'Doppione, saltato · stesso codice fiscale della riga 3')
})

test('xlsx fixture: columns chosen by hand, imported and listed', async ({ bridge, context, open }) => {
  const page = await openImport(context, open)
  await drop(page, 'soci.xlsx', readFileSync(join(root, 'tests', 'fixtures', 'tabelle', 'soci.xlsx')))
  await page.waitForSelector('[data-testid="import-columns"]')
  // The first row is data: columns are lettered.
  assert.equal(await page.isChecked('[data-testid="import-has-header"]'), false)
  assert.equal((await page.locator('[data-testid="import-column-label"]').first().innerText()).trim(), 'Colonna A')
  await page.selectOption('[data-testid="import-column"][data-column="0"] select', 'lastName')
  await page.selectOption('[data-testid="import-column"][data-column="1"] select', 'firstName')
  await checked(page)
  assert.deepEqual(await outcomes(page), ['Da importare', 'Da importare'])
  await page.click('[data-testid="import-submit"]')
  await page.waitForSelector('[data-testid="import-done"]')
  await page.click('[data-testid="import-to-members"]')
  await page.waitForSelector('[data-testid="member-row"]')
  // Each link holds the avatar's initials, then "last first".
  const names = await page.locator('[data-testid="member-row"] a').allInnerTexts()
  assert.deepEqual(names.map((n) => n.trim().split('\n').pop().trim()).sort(), ["Città d'Arte -3.25", 'Rossi 42'])
})

test('a file over the row limit says so', async ({ bridge, context, open }) => {
  const page = await openImport(context, open)
  const lines = ['Nome;Cognome']
  for (let i = 0; i < 20001; i++) lines.push(`N${i};C${i}`)
  await drop(page, 'tanti.csv', Buffer.from(lines.join('\n'), 'utf8'))
  await page.waitForSelector('[data-testid="import-error"]')
  assert.equal(
    (await page.innerText('[data-testid="import-error"]')).trim(),
    'Il file è troppo grande: al massimo 20.000 righe, 200 colonne e 20 MB.',
  )
  assert.equal(await page.locator('[data-testid="import-pick"]').count(), 1)
})

test('preview at 1024 px: a long name keeps the date and result in view; the counts wait for the rows and their check', async ({ context, open }) => {
  await context.addInitScript(holdCalls)
  // Every text the counts by outcome show, from the first drawing of the column step on.
  await context.addInitScript(() => {
    window.__qvCounts = []
    new MutationObserver(() => {
      const counts = [...document.querySelectorAll('[data-testid="import-filter-count"]')]
      if (counts.length) window.__qvCounts.push(counts.map((c) => (c.querySelector('[data-testid="loading"]') ? 'loading' : c.textContent.trim())))
    }).observe(document, { subtree: true, childList: true, characterData: true })
  })
  const page = await openImport(context, open)
  await page.setViewportSize({ width: 1024, height: 640 })
  const long = 'Abcdefghij'.repeat(20)
  const csv = ['Nome;Cognome;Data di nascita', `Mario;${long};01/02/1980`, `${long.slice(0, 60)};Rossi;03/04/1990`, 'Anna;Bianchi;05/06/1985'].join('\r\n')
  await hold(page, ['crm_member_import_check'])
  await drop(page, 'lunghi.csv', Buffer.from(csv, 'utf8'))
  await page.waitForFunction(() => window.__qvHeld() > 0)
  assert.deepEqual(await page.evaluate(() => window.__qvCounts.at(-1)), ['3', 'loading', 'loading', 'loading'])
  await release(page)
  await checked(page)
  // Before the check answered the counts were placeholders, or the count of every row (3).
  for (const seen of await page.evaluate(() => window.__qvCounts)) {
    const [all, ...rest] = seen
    assert.ok(all === 'loading' || all === '3', `all: ${seen}`)
    assert.ok(rest.every((c) => c === 'loading') || rest.reduce((n, c) => n + Number(c), 0) === 3, `by outcome: ${seen}`)
  }
  const card = await page.locator('[data-testid="import-preview"]').boundingBox()
  for (const row of await page.locator('[data-testid="import-row"]').all()) {
    const cells = await row.locator('td').evaluateAll((tds) => tds.map((td) => td.getBoundingClientRect().right))
    assert.equal(cells.length, 4)
    for (const right of cells) assert.ok(right <= card.x + card.width, `a cell ends at ${right}, the preview at ${card.x + card.width}`)
  }
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true)
})
