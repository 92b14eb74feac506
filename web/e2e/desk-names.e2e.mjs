// The desk's lists of the day at 1024x640 (and 1600x1000) in Chromium against the real core, in
// Italian and German, dark and light: a name of up to 24 characters shows whole, a longer one
// keeps at least 150 px, and a namesake's second line stands under its name. Screenshots are saved
// under web/test-results/ (desk-names-<lang>-<theme>-<width>.png).
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { addMember, crm } from './crm-lib.mjs'
import { root, test } from './harness.mjs'

const outDir = join(root, 'web', 'test-results')

/** Names shown whole up to this many characters. */
const WHOLE = 24
/** The least room a longer name keeps, in CSS pixels. */
const LEAST_PX = 150

const settle = (page) => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))))

/** Local time now plus `offsetSeconds`, as the desk sends it. */
function nowLocal(offsetSeconds = 0) {
  const d = new Date(Date.now() + offsetSeconds * 1000)
  const p = (x) => String(x).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
}

test(
  'desk lists at 1024: names of up to 24 characters whole, longer ones 150 px, a namesake\'s line under its name',
  async ({ bridge, context, open }) => {
    // [first, last, more]: the lists write "last first".
    const people = [
      ['Maria Francesca', 'Della Valle Castelbarco', {}],
      ['Anna Maria', 'Bevilacqua Orsi', {}], // 26 characters
      ['Gianluca', 'Santamaria Rossi', {}], // 25
      ['Alessandro', 'Montefiori', {}], // 21
      ['Cristoforo', 'Abbondanzieri', {}], // 24
      ['Mario', 'Rossi', { birthDate: '1980-05-02', phone: '333 1111111' }],
      ['Mario', 'Rossi', { birthDate: '1991-11-23', phone: '347 2222222' }],
      ['Francesca', 'Lombardi Ferraris', { phone: '340 0000001' }], // 27, and a namesake
      ['Francesca', 'Lombardi Ferraris', { phone: '340 0000002' }],
    ]
    const members = []
    for (const [first, last, more] of people) members.push(await addMember(bridge, first, last, more))
    // Each comes in; every other one also goes out, so both lists hold long names. The passes are
    // today's, within the last hour or, just after midnight, since it (a run at 00:00:05 waits
    // for the day's first half minute).
    const secondsToday = () => {
      const d = new Date()
      return d.getHours() * 3600 + d.getMinutes() * 60 + d.getSeconds()
    }
    while (secondsToday() < 30) await new Promise((ok) => setTimeout(ok, 1000))
    const span = Math.min(3600, secondsToday() - 10)
    for (let i = 0; i < members.length; i++) {
      await crm(bridge, 'crm_visit_register', { memberId: members[i].id, source: 'reception', at: nowLocal(-span + (i * span) / 60) })
      if (i % 2 === 1) await crm(bridge, 'crm_visit_register', { memberId: members[i].id, source: 'reception', at: nowLocal(-span / 2 + (i * span) / 60) })
    }

    mkdirSync(outDir, { recursive: true })
    await context.addInitScript(() => {
      if (location.protocol === 'about:') return
      localStorage.setItem('qv-locale', new URLSearchParams(location.search).get('lang') ?? 'it')
    })
    for (const lang of ['it', 'de']) {
      for (const theme of ['dark', 'light']) {
        const page = await open(`/?lang=${lang}`)
        await page.waitForSelector('[data-testid="app-shell"]')
        await page.evaluate(() => (location.hash = '#/settings'))
        await page.click(`[data-test="theme-${theme}"]`)
        await page.waitForFunction((t) => document.documentElement.classList.contains(t), theme)
        for (const [width, height] of [
          [1024, 640],
          [1600, 1000],
        ]) {
          await page.setViewportSize({ width, height })
          await page.evaluate(() => (location.hash = '#/crm/ingressi'))
          // Every namesake drawn carries its line (the lists draw only the lines in view).
          await page.waitForFunction(() => {
            const rows = [...document.querySelectorAll('[data-testid="inside-line"], [data-testid="today-line"]')]
            const namesakes = rows.filter((r) => /^(Rossi Mario|Lombardi Ferraris Francesca)$/.test(r.querySelector('[data-testid="line-name"]').textContent.trim()))
            return namesakes.length >= 2 && namesakes.every((r) => r.querySelector('[data-testid="line-detail"]'))
          })
          await settle(page)
          await page.screenshot({ path: join(outDir, `desk-names-${lang}-${theme}-${width}.png`) })
          const cells = await page.evaluate(() =>
            [...document.querySelectorAll('[data-testid="inside-line"], [data-testid="today-line"]')].map((row) => {
              const name = row.querySelector('[data-testid="line-name"]')
              const detail = row.querySelector('[data-testid="line-detail"]')
              const n = name.getBoundingClientRect()
              const d = detail?.getBoundingClientRect()
              return {
                list: row.dataset.testid,
                text: name.textContent.trim(),
                width: n.width,
                cut: name.scrollWidth > name.clientWidth + 0.5,
                under: d ? d.top >= n.bottom - 1 && Math.abs(d.left - n.left) < 1 : null,
                detailCut: detail ? detail.scrollWidth > detail.clientWidth + 0.5 : null,
              }
            }),
          )
          const label = `${lang} ${theme} ${width}`
          assert.ok(cells.length >= 8, `${label}: ${cells.length} lines`)
          for (const c of cells) {
            const where = `${label} ${c.list} "${c.text}" (${c.width.toFixed(0)} px)`
            if ([...c.text].length <= WHOLE) assert.ok(!c.cut, `${where}: cut`)
            else assert.ok(c.width >= LEAST_PX, `${where}: under ${LEAST_PX} px`)
            if (c.under !== null) {
              assert.ok(c.under, `${where}: its second line is not under the name`)
              assert.ok(!c.detailCut, `${where}: its second line is cut`)
            }
          }
          if (width === 1024) console.log(`desk-names ${label}: name cells ${[...new Set(cells.map((c) => `${c.list.split('-')[0]} ${c.width.toFixed(0)}`))].join(', ')} px`)
        }
        await page.close()
      }
    }
  },
  { timeoutScale: 3 },
)
