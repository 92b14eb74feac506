// The first start after an update as the page shows it, in Chromium against the real core, whose
// answer to `avvio_stato` the test sets (the bridge opens its database before it serves, so it has
// no opening to report): the progress until the opening ends, then the application with the copy
// kept told once, at 1600x1000 and 1024x640, dark and light, Italian and German. Screenshots are
// saved under web/test-results/ (first-start-<what>-<lang>-<theme>-<width>.png).
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { root, test } from './harness.mjs'

const outDir = join(root, 'web', 'test-results')

/** Init script: `avvio_stato` answers window.__qvOpening (set below, changed by the test); the rest goes to the core. */
function fakeOpening() {
  const s = new URLSearchParams(location.search)
  if (location.protocol !== 'about:') {
    localStorage.setItem('qv-locale', s.get('lang') ?? 'it')
    localStorage.setItem('qv-theme', s.get('theme') ?? 'dark')
  }
  window.__qvOpening = {
    inCorso: true,
    fase: 'copia',
    frazione: 0.64,
    copie: [],
  }
  window.__qvTold = 0
  const wrap = () => {
    const invoke = window.__QV_INVOKE__
    if (!invoke || invoke.__qvOpening) return
    const wrapped = (cmd, args) => {
      if (cmd === 'avvio_stato') return Promise.resolve(JSON.parse(JSON.stringify(window.__qvOpening)))
      if (cmd === 'avvio_copie_dette') {
        window.__qvTold++
        window.__qvOpening.copie = []
        return Promise.resolve(null)
      }
      return invoke(cmd, args)
    }
    wrapped.__qvOpening = true
    window.__QV_INVOKE__ = wrapped
  }
  wrap()
  document.addEventListener('DOMContentLoaded', wrap)
}

const COPY = { nome: 'bravon.db.bak-crm-6', cartella: '/home/reception/.local/share/quorvi-bravon', byte: 381_400_000 }

test(
  'first start after an update: the progress, then the application and the copy kept, told once',
  async ({ bridge, context, open }) => {
    mkdirSync(outDir, { recursive: true })
    await context.addInitScript(fakeOpening)
    const texts = {
      it: { copia: 'Copia di sicurezza del database…', migrazione: 'Aggiornamento dei dati alla nuova versione…', size: '381,4 MB' },
      de: { copia: 'Sicherungskopie der Datenbank wird erstellt…', migrazione: 'Daten werden auf die neue Version aktualisiert…', size: '381,4 MB' },
    }
    for (const lang of ['it', 'de']) {
      for (const theme of ['dark', 'light']) {
        // The theme as the gym saved it: the application applies it once it has started.
        await bridge.invoke('db_put', { store: 'meta', doc: { key: 'theme', value: theme } })
        for (const [width, height] of [
          [1600, 1000],
          [1024, 640],
        ]) {
          const label = `${lang} ${theme} ${width}`
          const page = await open(`/?lang=${lang}&theme=${theme}`)
          await page.setViewportSize({ width, height })
          await page.locator('[data-testid="startup-progress"][data-phase="copia"]').waitFor()
          assert.equal((await page.textContent('[data-testid="startup-phase"]')).trim(), texts[lang].copia, label)
          assert.equal((await page.textContent('[data-testid="startup-percent"]')).trim(), '64%', label)
          // The application waits for the opening: no page of it yet.
          assert.equal(await page.locator('[data-testid="app-shell"]').count(), 0, label)
          await page.evaluate(() => Object.assign(window.__qvOpening, { fase: 'migrazione', frazione: 0.375 }))
          await page.locator('[data-testid="startup-progress"][data-phase="migrazione"]').waitFor()
          await page.waitForFunction(() => document.querySelector('[data-testid="startup-percent"]')?.textContent.trim() === '37%')
          assert.equal((await page.textContent('[data-testid="startup-phase"]')).trim(), texts[lang].migrazione, label)
          await page.screenshot({ path: join(outDir, `first-start-progress-${lang}-${theme}-${width}.png`) })

          await page.evaluate((copy) => Object.assign(window.__qvOpening, { inCorso: false, frazione: 1, copie: [copy] }), COPY)
          await page.locator('[data-testid="app-shell"]').waitFor()
          const notice = page.locator('[data-testid="opening-copy"]')
          await notice.waitFor()
          const text = await notice.innerText()
          assert.ok(text.includes(`bravon.db.bak-crm-6 (${texts[lang].size})`) && text.includes(COPY.cartella), `${label}: ${text}`)
          await page.screenshot({ path: join(outDir, `first-start-copy-${lang}-${theme}-${width}.png`) })
          await page.click('[data-testid="opening-copies-ok"]')
          await page.locator('[data-testid="opening-copies"]').waitFor({ state: 'detached' })
          assert.equal(await page.evaluate(() => window.__qvTold), 1, label)
          await page.close()
        }
      }
    }
  },
  { timeoutScale: 3 },
)
