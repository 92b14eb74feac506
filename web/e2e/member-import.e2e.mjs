// The member import screen in Chromium against the real core: files dropped on the page are read by
// tabella_leggi, mapped, checked and imported through the crm sub-commands, then listed.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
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
