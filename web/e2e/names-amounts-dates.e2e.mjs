// What a person meets on the member screens in Chromium against the real core, in Italian and
// German, dark and light, at 1024x640 and 1600x1000:
// - the member list tells four "Rossi Mario" apart with a line under the name, at both widths (the
//   phone column shows only on wide windows); the desk's cut names show whole in their tooltip;
// - an amount with more decimals than cents is refused beside each money field (a plan's price, the
//   default enrolment fee, a first sale's fee, a refund) and never saved rounded;
// - a birth date after today keeps the member form's Save off, and the sale's date emptied says so
//   under the field with Confirm off.
// Screenshots are saved under web/test-results/ (seventh-<place>-<lang>-<theme>-<width>.png).
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { addMember, crm, day } from './crm-lib.mjs'
import { root, test } from './harness.mjs'

const outDir = join(root, 'web', 'test-results')
const SIZES = [
  [1024, 640],
  [1600, 1000],
]

/** Once every transition under way has ended and two frames are drawn. */
const settle = (page) =>
  page.evaluate(async () => {
    const ending = document.getAnimations().filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
    await Promise.all(ending.map((a) => a.finished.catch(() => {})))
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)))
  })

/** A page in `lang` and `theme`, the language read from the address of every page of the context. */
async function themedPage(context, open, lang, theme) {
  const page = await open(`/?lang=${lang}`)
  await page.waitForSelector('[data-testid="app-shell"]')
  await page.evaluate(() => (location.hash = '#/settings'))
  await page.click(`[data-test="theme-${theme}"]`)
  await page.waitForFunction((t) => document.documentElement.classList.contains(t), theme)
  return page
}

async function languageFromAddress(context) {
  mkdirSync(outDir, { recursive: true })
  await context.addInitScript(() => {
    if (location.protocol === 'about:') return
    localStorage.setItem('qv-locale', new URLSearchParams(location.search).get('lang') ?? 'it')
  })
}

/** Local time now less `seconds`, as the desk sends it. */
function nowLocal(seconds = 0) {
  const d = new Date(Date.now() - seconds * 1000)
  const p = (x) => String(x).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
}

test(
  'member list namesakes told apart at 1024 and 1600, the desk\'s cut names whole in their tooltip',
  async ({ bridge, context, open }) => {
    // [first, last, details]: four Rossi Mario, each told apart by another detail.
    const people = [
      ['Mario', 'Rossi', { birthDate: '1980-05-02', phone: '333 1111111' }],
      ['Mario', 'Rossi', { taxCode: 'RSSMRA91S23H501X' }],
      ['Mario', 'Rossi', { email: 'mario.rossi@example.com' }],
      ['Mario', 'Rossi', { phone: '347 2222222' }],
      ['Maria Francesca', 'Della Valle Castelbarco Santamaria', {}],
      ['Giulia', 'Romano', {}],
    ]
    const members = []
    for (const [first, last, more] of people) members.push(await addMember(bridge, first, last, more))
    // Everyone comes in a little before now: the desk's lists of the day hold every name. A run
    // just after midnight waits for the day's first minute.
    while (new Date().getHours() === 0 && new Date().getMinutes() < 1) await new Promise((ok) => setTimeout(ok, 1000))
    for (const [i, m] of members.entries()) {
      await crm(bridge, 'crm_visit_register', { memberId: m.id, source: 'reception', at: nowLocal(50 - i) })
    }
    const longName = 'Della Valle Castelbarco Santamaria Maria Francesca'

    await languageFromAddress(context)
    for (const lang of ['it', 'de']) {
      for (const theme of ['dark', 'light']) {
        const page = await themedPage(context, open, lang, theme)
        for (const [width, height] of SIZES) {
          const label = `${lang} ${theme} ${width}`
          await page.setViewportSize({ width, height })
          await page.evaluate(() => (location.hash = '#/crm/iscritti'))
          await page.waitForFunction(() => document.querySelectorAll('[data-testid="members-table"] [data-testid="row-detail"]').length === 4)
          const rows = await page.locator('[data-testid="member-row"]').evaluateAll((els) =>
            els.map((r) => {
              const name = r.querySelector('[data-testid="row-name"]')
              const detail = r.querySelector('[data-testid="row-detail"]')
              return {
                name: name.textContent.trim(),
                detail: detail?.textContent.trim() ?? null,
                detailCut: detail ? detail.scrollWidth > detail.clientWidth + 0.5 : false,
                under: detail ? detail.getBoundingClientRect().top >= name.getBoundingClientRect().bottom - 1 : null,
                phoneShown: getComputedStyle(r.lastElementChild).display !== 'none',
                height: r.getBoundingClientRect().height,
              }
            }),
          )
          const rossi = rows.filter((r) => r.name === 'Rossi Mario')
          // Each its own line: birth date and phone, else the tax code, else the e-mail.
          const born = lang === 'it' ? '02/05/1980' : '02.05.1980'
          assert.deepEqual(
            rossi.map((r) => r.detail).sort(),
            [`${born} · 333 1111111`, '347 2222222', 'RSSMRA91S23H501X', 'mario.rossi@example.com'].sort(),
            label,
          )
          for (const r of rossi) {
            assert.ok(r.under, `${label}: "${r.detail}" is not under the name`)
            assert.ok(!r.detailCut, `${label}: "${r.detail}" is cut`)
          }
          assert.equal(rows.find((r) => r.name === 'Romano Giulia').detail, null, `${label}: Giulia has no namesake`)
          assert.equal(rossi[0].phoneShown, width >= 1280, `${label}: the phone column`)
          // The table draws the rows in view by one height: a second line does not make a row taller.
          const heights = [...new Set(rows.map((r) => r.height.toFixed(1)))]
          assert.equal(heights.length, 1, `${label}: row heights ${heights}`)
          await settle(page)
          await page.screenshot({ path: join(outDir, `seventh-member-list-${lang}-${theme}-${width}.png`) })

          // The desk: a name cut in today's passes shows whole in its tooltip and in its text.
          await page.evaluate(() => (location.hash = '#/crm/ingressi'))
          const cell = page.locator('[data-testid="desk-today"] [data-testid="today-line"]', { hasText: 'Della Valle' }).locator('[data-tip]').first()
          await cell.waitFor()
          const cut = await cell.locator('[data-testid="line-name"]').evaluate((e) => ({ text: e.textContent.trim(), cut: e.scrollWidth > e.clientWidth + 0.5 }))
          assert.equal(cut.text, longName, label)
          if (width === 1024) assert.ok(cut.cut, `${label}: the long name fits, nothing to show`)
          assert.equal(await cell.getAttribute('data-tip'), longName, label)
          await cell.hover()
          const tip = page.locator('[data-testid="tip"]')
          await tip.waitFor({ state: 'visible' })
          assert.equal((await tip.textContent()).trim(), longName, label)
          await settle(page)
          await page.screenshot({ path: join(outDir, `seventh-desk-tip-${lang}-${theme}-${width}.png`) })
          await page.mouse.move(0, 0)
        }
        await page.close()
      }
    }
  },
  { timeoutScale: 3 },
)

/** How each money field takes a typed amount: the regional decimal comma, two decimals at most. */
const AMOUNTS = [
  // typed, cents saved (null: refused beside the field)
  ['12,345', null],
  ['0,001', null],
  ['45,500', null],
  ['12,34', 1234],
  ['1.234,5', 123450],
  ['0,10', 10],
]

/** The refusal of too many decimals, by field and language (German shows the gym's English texts). */
const DECIMALS = {
  it: {
    price: 'Il prezzo può avere al massimo 2 decimali, ad esempio 45,00.',
    fee: "La quota d'iscrizione può avere al massimo 2 decimali, ad esempio 45,00.",
    refund: 'Il rimborso può avere al massimo 2 decimali, ad esempio 45,00.',
  },
  de: {
    price: 'The price can have at most 2 decimals, for example 45,00.',
    fee: 'The enrollment fee can have at most 2 decimals, for example 45,00.',
    refund: 'The refund can have at most 2 decimals, for example 45,00.',
  },
}
const MISSING_DATE = { it: 'Manca la data: scrivila come gg/mm/aaaa.', de: 'Datum fehlt: als dd.mm.yyyy eingeben.' }

test(
  'amounts with more decimals than cents refused beside every money field, dates that keep Save and Confirm off',
  async ({ bridge, context, open }) => {
    const plan = await crm(bridge, 'crm_plan_create', {
      input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null },
    })
    const newcomer = await addMember(bridge, 'Nuova', 'Iscritta')
    const regular = await addMember(bridge, 'Carla', 'Conti', { birthDate: '1990-01-01' })
    const sold = await crm(bridge, 'crm_subscription_sell', {
      input: { memberId: regular.id, planId: plan.id, startDate: day(), enrollmentFeeCents: 2000 },
      today: day(),
    })

    await languageFromAddress(context)
    let round = 0
    for (const lang of ['it', 'de']) {
      for (const theme of ['dark', 'light']) {
        const page = await themedPage(context, open, lang, theme)
        for (const [width, height] of SIZES) {
          round += 1
          const label = `${lang} ${theme} ${width}`
          const shot = (place) => page.screenshot({ path: join(outDir, `seventh-${place}-${lang}-${theme}-${width}.png`) })
          await page.setViewportSize({ width, height })

          // A plan's price, every amount of the table; the default fee beside it.
          await page.evaluate(() => (location.hash = '#/crm/piani'))
          await page.click('[data-testid="plans-new"]')
          await page.fill('[data-testid="plan-name"]', `Prova ${round}`)
          for (const [typed, cents] of AMOUNTS) {
            await page.fill('[data-testid="plan-price"]', typed)
            const problem = page.locator('[data-testid="plan-price-problem"]')
            if (cents === null) {
              assert.equal((await problem.textContent()).trim(), DECIMALS[lang].price, `${label} ${typed}`)
              assert.equal(await page.isDisabled('[data-testid="plan-save"]'), true, `${label} ${typed}`)
            } else {
              await problem.waitFor({ state: 'detached' })
              assert.equal(await page.isDisabled('[data-testid="plan-save"]'), false, `${label} ${typed}`)
            }
          }
          await page.fill('[data-testid="plan-price"]', '12,345')
          await page.fill('[data-testid="fee-input"]', '2,505')
          assert.equal((await page.textContent('[data-testid="fee-input-problem"]')).trim(), DECIMALS[lang].fee, label)
          assert.equal(await page.isDisabled('[data-testid="fee-save"]'), true, label)
          await settle(page)
          await shot('plan-decimals')
          await page.fill('[data-testid="plan-price"]', '12,34')
          await page.click('[data-testid="plan-save"]')
          await page.locator('[data-testid="plan-row"]', { hasText: `Prova ${round}` }).waitFor()

          // A first sale: its fee, then its date emptied.
          await page.evaluate((id) => (location.hash = `#/crm/iscritti/${id}`), newcomer.id)
          await page.click('[data-testid="member-sell"]')
          const dialog = page.locator('[data-testid="subscription-dialog"]')
          await dialog.waitFor()
          await dialog.locator('[data-testid="sub-fee"]').fill('0,001')
          assert.equal((await dialog.locator('[data-testid="sub-fee-problem"]').textContent()).trim(), DECIMALS[lang].fee, label)
          assert.equal(await dialog.locator('[data-testid="sub-confirm"]').isDisabled(), true, label)
          await dialog.locator('[data-testid="sub-fee"]').fill('20,00')
          await dialog.locator('[data-testid="sub-start"]').fill('')
          assert.equal((await dialog.locator('[data-testid="date-problem"]').textContent()).trim(), MISSING_DATE[lang], label)
          assert.equal(await dialog.locator('[data-testid="sub-confirm"]').isDisabled(), true, label)
          await settle(page)
          await shot('sale-date-missing')
          await dialog.locator('[data-testid="sub-close"]').click()

          // A refund on the member who has a membership.
          await page.evaluate((id) => (location.hash = `#/crm/iscritti/${id}`), regular.id)
          await page.locator(`[data-testid="subscription-card"][data-sub="${sold.id}"] [data-action="cancel"]`).click()
          await dialog.waitFor()
          await dialog.locator('[data-testid="sub-refund"]').fill('5,005')
          assert.equal((await dialog.locator('[data-testid="sub-refund-problem"]').textContent()).trim(), DECIMALS[lang].refund, label)
          assert.equal(await dialog.locator('[data-testid="sub-confirm"]').isDisabled(), true, label)
          await settle(page)
          await shot('refund-decimals')
          await dialog.locator('[data-testid="sub-close"]').click()

          // A birth date after today: said under the field, and Save stays off.
          await page.click('[data-testid="member-edit"]')
          const form = page.locator('[data-testid="member-form"]')
          await form.waitFor()
          const next = day(400)
          const [y, m, d] = next.split('-')
          await form.locator('[data-testid="member-birth"]').fill(lang === 'it' ? `${d}/${m}/${y}` : `${d}.${m}.${y}`)
          await form.locator('[data-testid="member-birth-wrong"]').waitFor()
          assert.equal(await form.locator('[data-testid="member-save"]').isDisabled(), true, label)
          await settle(page)
          await shot('birth-future')
          await form.locator('[data-testid="member-cancel"]').click()
        }
        await page.close()
      }
    }
    // Nothing was saved rounded: the plans are the seeded one and the rounds' 12,34, the fee and the
    // membership as they were.
    const plans = await crm(bridge, 'crm_plan_list')
    assert.deepEqual(plans.map((p) => p.priceCents).sort((a, b) => a - b), [1234, 1234, 1234, 1234, 1234, 1234, 1234, 1234, 4500])
    assert.equal((await crm(bridge, 'crm_settings_get')).enrollmentFeeCents, 0)
    const overview = await crm(bridge, 'crm_member_overview', { id: regular.id, today: day() })
    assert.equal(overview.history[0].cancelledOn, null)
    assert.equal(overview.member.birthDate, '1990-01-01')
    assert.equal((await crm(bridge, 'crm_member_overview', { id: newcomer.id, today: day() })).history.length, 0)
  },
  { timeoutScale: 4 },
)
