// Another program changes the database's files under the running core (here the log's index,
// bravon.db-shm, cut to nothing, as `truncate` does): the core stops writing, and the window tells
// the person once, in the screen's language, that Bravon must be closed and opened again; a page
// loaded afterwards is told too; every data call is refused with the stop's reason. On the
// manual's made-up gym, at 1600x1000 and 1024x640, in Italian with the dark theme and in German
// with the light one; a screenshot of each lands in web/test-results/screens/.
import assert from 'node:assert/strict'
import { mkdirSync, truncateSync } from 'node:fs'
import { join } from 'node:path'
import { seedGym } from '../scripts/gym-seed.mjs'
import { root, seededFolder, test } from './harness.mjs'

const SHOTS = join(root, 'web', 'test-results', 'screens')

let seeded = null
const seededGym = () => (seeded ??= seededFolder(seedGym))

const LOOKS = [
  { lang: 'it', theme: 'dark', title: 'Un altro programma ha cambiato il database', close: 'Chiudi quorvi Bravon e aprilo di nuovo' },
  { lang: 'de', theme: 'light', title: 'Ein anderes Programm hat die Datenbank verändert', close: 'Schließen Sie quorvi Bravon' },
]

for (const look of LOOKS) {
  test(
    `another program cuts the log's index: told once, in ${look.lang}, and every call refused`,
    async ({ bridge, open }) => {
      const page = await open('/')
      await page.evaluate((lang) => localStorage.setItem('qv-locale', lang), look.lang)
      await page.reload({ waitUntil: 'load' })
      await page.waitForSelector('[data-testid="app-shell"]')
      // The theme as a person sets it, in the settings; then the gym's home.
      await page.evaluate(() => (location.hash = '#/settings'))
      await page.click(`[data-test="theme-${look.theme}"]`)
      await page.waitForFunction((theme) => document.documentElement.classList.contains(theme), look.theme)
      await page.evaluate(() => (location.hash = '#/crm'))
      await page.waitForSelector('[data-page]')
      assert.equal(await page.$('[data-testid="database-stop"]'), null)

      truncateSync(join(bridge.dir, 'data', 'quorvi-bravon', 'bravon.db-shm'), 0)
      // The next call meets the cut; the page hears of it at once.
      const refused = await bridge.invoke('db_get_all', { store: 'athletes' })
      assert.equal(refused.error?.code, 'db/corrupt', JSON.stringify(refused))
      assert.match(refused.error.message, /bravon\.db-shm e' stato cambiato da un altro programma/)
      await page.waitForSelector('[data-testid="database-stop"]')
      const text = await page.textContent('[data-testid="database-stop"]')
      assert.ok(text.includes(look.title) && text.includes(look.close) && text.includes('bravon.db-shm'), text)
      assert.match(bridge.stderr(), /database fermato: .*bravon\.db-shm/)

      mkdirSync(SHOTS, { recursive: true })
      for (const size of [{ width: 1600, height: 1000 }, { width: 1024, height: 640 }]) {
        await page.setViewportSize(size)
        await page.screenshot({ path: join(SHOTS, `database-stop--${size.width}x${size.height}-${look.lang}-${look.theme}.png`) })
      }
      await page.click('[data-testid="database-stop-ok"]')
      await page.waitForSelector('[data-testid="database-stop"]', { state: 'detached' })

      // Still refused, reads and writes alike; a page loaded now is told again, once.
      const write = await bridge.invoke('db_put', { store: 'meta', doc: { key: 'after', value: 1 } })
      assert.equal(write.error?.code, 'db/corrupt')
      await page.reload({ waitUntil: 'load' })
      await page.waitForSelector('[data-testid="database-stop"]')
      assert.equal(await page.$$eval('[data-testid="database-stop"]', (n) => n.length), 1)
    },
    { from: seededGym },
  )
}
