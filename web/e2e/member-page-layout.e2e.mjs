// The member page with long values (a long e-mail, an unbroken note, a long address) in Chromium
// against the real core, at 900 and 1280 px and in two languages: every card keeps its contents
// inside itself and the page never grows wider than the window. Screenshots are saved under
// web/test-results/ (member-long-values-<lang>-<width>.png).
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { root, test } from './harness.mjs'

const outDir = join(root, 'web', 'test-results')

async function crm(bridge, cmd, args = {}) {
  const envelope = await bridge.invoke('crm', { cmd, args })
  if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok
  const e = envelope.error
  throw new Error(`${cmd}: ${typeof e === 'string' ? e : `${e.code} ${e.message}`}`)
}

/** What leaves its card: one line per element whose box passes a card's edge, and the page width. */
function overflowReport() {
  const out = []
  const view = document.querySelector('[data-testid="member-view"]')
  for (const card of view.querySelectorAll('.card, .tessera')) {
    const box = card.getBoundingClientRect()
    for (const el of card.querySelectorAll('*')) {
      const r = el.getBoundingClientRect()
      if (r.width === 0 && r.height === 0) continue
      if (r.left < box.left - 1 || r.right > box.right + 1) {
        const id = card.dataset.testid ?? card.querySelector('h2, h3')?.textContent.trim() ?? card.className
        out.push(`${id}: <${el.tagName.toLowerCase()}> ${Math.round(r.left)}..${Math.round(r.right)} outside ${Math.round(box.left)}..${Math.round(box.right)}`)
      }
    }
    if (box.right > window.innerWidth + 1) out.push(`card ${card.dataset.testid ?? card.className} ends at ${Math.round(box.right)}`)
  }
  const width = document.documentElement.scrollWidth
  if (width > window.innerWidth) out.push(`page ${width} px wide in a ${window.innerWidth} px window`)
  return out
}

test('member page: long values wrap inside their cards at 900 and 1280 px', async ({ bridge, context, open }) => {
  const email = `${'a'.repeat(63)}@example.com`
  assert.equal(email.length, 75)
  const member = await crm(bridge, 'crm_member_create', {
    input: {
      firstName: 'Lunga',
      lastName: 'Valori',
      birthDate: null,
      taxCode: null,
      sex: null,
      email,
      phone: '+39 333 1234567',
      street: `Via ${'Lunghissima'.repeat(8)}`,
      postalCode: '00100',
      city: 'Roma',
      province: 'RM',
      notes: 'n'.repeat(300),
    },
  })
  mkdirSync(outDir, { recursive: true })
  for (const lang of ['it', 'de']) {
    await context.addInitScript((l) => {
      if (location.protocol !== 'about:') localStorage.setItem('qv-locale', l)
    }, lang)
    const page = await open('/')
    await page.waitForSelector('[data-testid="app-shell"]')
    await page.evaluate((id) => (location.hash = `#/crm/iscritti/${id}`), member.id)
    await page.waitForSelector('[data-testid="member-personal"]')
    for (const width of [900, 1280]) {
      await page.setViewportSize({ width, height: 900 })
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))))
      await page.screenshot({ path: join(outDir, `member-long-values-${lang}-${width}.png`), fullPage: true })
      assert.deepEqual(await page.evaluate(overflowReport), [], `${lang} at ${width} px`)
      const text = await page.innerText('[data-testid="member-personal"]')
      assert.ok(text.replace(/\s/g, '').includes(email), `${lang} ${width}: the whole e-mail is shown`)
    }
    await page.close()
  }
})
