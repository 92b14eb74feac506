// The athlete screens in Chromium: roster, settings, plans, strength and cardio pages, on the real
// core (the test bridge) and, where the page must work in a plain browser too, on IndexedDB. The
// data are written through the page's own store modules. The phone app's address ("net_config")
// points at a loopback server, and every request the pages make is checked to stay on 127.0.0.1.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { pageBundle } from './bundle.mjs'
import { test, toastShown } from './harness.mjs'

let bundle = null
const storeBundle = () =>
  (bundle ??= pageBundle(
    [
      "export { getDb, getAthlete, upsertAthlete, putEntries, getEntries, getSection, putSection, putMeta, listAthletes, STORES } from '@/db'",
      "export { getExerciseGroups } from '@/athlete/models/exerciseMap'",
      "export { putSessionSetLogs } from '@/athlete/models/strengthLoad'",
      "export { parseVaultFile } from '@/vault'",
    ].join('\n'),
    '__qvStore',
  ))

/** Makes a page see no shell at all (the plain-browser road, IndexedDB), whatever runs first. */
function browserMode() {
  for (const [name, value] of [['__QV_FORCE_SQLITE__', false], ['__QV_INVOKE__', undefined], ['__QV_LISTEN__', undefined]]) {
    Object.defineProperty(window, name, { configurable: true, get: () => value, set: () => {} })
  }
}

/** A page of the application on the core (default) or in browser mode, with the store bundle loaded. */
async function appPage(context, bridge, { browser = false } = {}) {
  const page = await context.newPage()
  if (browser) await page.addInitScript(browserMode)
  const outside = []
  page.on('request', (r) => {
    const url = r.url()
    if (!/^(data:|blob:|http:\/\/127\.0\.0\.1[:/])/.test(url)) outside.push(url)
  })
  await page.goto(bridge.url + '/', { waitUntil: 'load' })
  await page.waitForSelector('[data-testid="app-shell"]')
  await page.evaluate(await storeBundle())
  page.outside = outside
  return page
}

async function go(page, hash) {
  // A page reads its data when it opens, and the router keeps the page it shows when only the
  // route's parameters change (Anna's settings to Bruno's): leave for another page first, until
  // it is drawn (a hash set back before the router has left, its page's module still loading,
  // leaves the page as it was), then open the one asked for.
  await page.evaluate(() => (location.hash = '#/privacy'))
  await page.waitForSelector('[data-page="PrivacyView"]')
  await page.evaluate((h) => (location.hash = h), hash)
  await page.waitForFunction((h) => location.hash === h, hash)
}

const utcDay = (n) => new Date(Date.now() - n * 86400000).toISOString().slice(0, 10)

/** A loopback server standing in for the phone app's web service; it records what it is asked. */
async function phoneApp() {
  const asked = []
  const gif = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64')
  const server = createServer((req, res) => {
    asked.push(req.url)
    res.writeHead(200, { 'Content-Type': 'image/gif' })
    res.end(gif)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return { url: `http://127.0.0.1:${server.address().port}/`, asked, close: () => new Promise((r) => server.close(r)) }
}

async function seedAnna(page) {
  await page.evaluate(
    async ({ d2, d1 }) => {
      const s = window.__qvStore
      const db = await s.getDb()
      await s.upsertAthlete(db, 'anna', { displayName: 'anna maria rossi' })
      await s.putEntries(db, 'anna', [
        { kind: 'cardio', id: 'c1', startedAt: `${d2}T08:00:00.000Z`, payload: { id: 'c1', sport: 'run', distanceM: 2000, elapsedSec: 720, avgPaceSec: 360 } },
        { kind: 'cardio', id: 'c2', startedAt: `${d1}T08:00:00.000Z`, payload: { id: 'c2', sport: 'run', distanceM: 20000, elapsedSec: 7200, avgPaceSec: 360 } },
        // Undated: listed by the settings page, counted by no card and no load.
        { kind: 'strength', id: 's1', payload: { id: 's1', exercises: [{ name: 'Squat', sets: 3, reps: 5 }] } },
      ])
      await s.upsertAthlete(db, 'bruno', { displayName: 'Bruno Verdi' })
      await s.putEntries(db, 'bruno', [{ kind: 'strength', id: 'b1', payload: { id: 'b1', exercises: [{ name: 'Squat' }] } }])
    },
    { d2: utcDay(2), d1: utcDay(1) },
  )
}

for (const browser of [false, true]) {
  const where = browser ? 'the browser (IndexedDB)' : 'the core'
  test(`roster card and the settings page on ${where}`, async ({ context, bridge }) => {
    const page = await appPage(context, bridge, { browser })
    await seedAnna(page)
    await go(page, '#/')
    const card = page.locator('[data-testid="athlete-card"][data-vault="anna"]')
    await card.waitFor()
    const text = async (sel) => (await card.locator(sel).innerText()).trim()
    assert.equal(await text('[data-testid="athlete-initials"]'), 'AM')
    assert.equal(await text('[data-testid="athlete-sessions"]'), '2 sessions')
    assert.equal(await text('[data-testid="athlete-kinds"]'), '2 Cardio')
    assert.equal(await text('[data-testid="tile-fitness"] [data-testid="tile-value"]'), '107')
    assert.equal(await text('[data-testid="tile-form"] [data-testid="tile-value"]'), '−2')
    assert.equal(await text('[data-testid="tile-distance"] [data-testid="tile-value"]'), '22 km')
    assert.equal(await text('[data-testid="tile-time"] [data-testid="tile-value"]'), '2:12:00')

    await go(page, '#/a/anna/settings')
    await page.waitForSelector('[data-testid="settings-title"]')
    // The member link is a module of its own, drawn after the page's title on the core alone.
    const memberLink = page.locator('[data-testid="athlete-member-link"]')
    if (!browser) await memberLink.waitFor()
    assert.equal(await memberLink.count(), browser ? 0 : 1)
    await page.fill('[data-testid="settings-name"]', 'Anna Rossi')
    await page.press('[data-testid="settings-name"]', 'Tab')
    await page.fill('[data-anchor="hrRest"] input', '48')
    await page.press('[data-anchor="hrRest"] input', 'Tab')
    await page.waitForFunction(() => document.querySelector('[data-anchor="hrRest"] [data-testid="anchor-source"]')?.textContent.trim() === 'manual')
    const stored = await page.evaluate(async () => {
      const s = window.__qvStore
      return s.getAthlete(await s.getDb(), 'anna')
    })
    assert.equal(stored.displayName, 'Anna Rossi')
    assert.deepEqual(stored.anchors.hrRest, { value: 48, source: 'manual' })

    // A muscle-group choice holds for another athlete too.
    await page.selectOption('[data-exercise="Squat"] select', 'core')
    await page.waitForFunction(async () => {
      const s = window.__qvStore
      return (await s.getExerciseGroups(await s.getDb(), 'bruno')).squat === 'core'
    })
    await go(page, '#/a/bruno/settings')
    await page.waitForSelector('[data-exercise="Squat"] select')
    assert.equal(await page.inputValue('[data-exercise="Squat"] select'), 'core')

    // The exported vault reads back with its passphrase.
    await go(page, '#/a/anna/settings')
    await page.waitForSelector('[data-testid="export-button"]')
    await page.check('[data-testid="export-encrypt"]')
    await page.fill('[data-testid="export-passphrase"]', 'segreta')
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid="export-button"]')])
    assert.equal(download.suggestedFilename(), 'quorvi-training-vault.qvbackup')
    const bytes = [...readFileSync(await download.path())]
    const back = await page.evaluate(async (b) => {
      const parsed = await window.__qvStore.parseVaultFile(new Uint8Array(b), { passphrase: 'segreta' })
      return { entries: parsed.inner.entries.length }
    }, bytes)
    assert.equal(back.entries, 3)

    // Deletion toasts and leaves nothing of the athlete.
    await page.click('[data-testid="delete-start"]')
    await page.click('[data-testid="delete-confirm"]')
    await page.waitForFunction(() => location.hash === '#/')
    await toastShown(page, 'Athlete deleted.')
    const left = await page.evaluate(async () => {
      const s = window.__qvStore
      const db = await s.getDb()
      return {
        athlete: (await s.getAthlete(db, 'anna')) ?? null,
        entries: (await s.getEntries(db, 'anna')).length,
        bruno: (await s.getEntries(db, 'bruno')).length,
      }
    })
    assert.deepEqual(left, { athlete: null, entries: 0, bruno: 1 })
    assert.deepEqual(page.outside, [])
  })
}

test('a plan edited with an exercise dragged to another block is saved once, in that block', async ({ context, bridge }) => {
  const app = await phoneApp()
  try {
    const page = await appPage(context, bridge)
    await page.evaluate(async (phoneAppUrl) => {
      const s = window.__qvStore
      const db = await s.getDb()
      await s.upsertAthlete(db, 'p1', { displayName: 'Piano' })
      await s.putMeta(db, 'net_config', { phoneAppUrl })
      await s.putSection(db, 'p1', 'workouts', [
        {
          id: 'w1',
          name: 'Push day',
          blocks: [
            { name: 'B1', rounds: 1, exercises: [{ id: 'e1', name: 'Bench', gifUrl: 'bench.gif' }, { id: 'e2', name: 'Fly' }] },
            { name: 'B2', rounds: 1, exercises: [{ id: 'e3', name: 'Dips' }] },
          ],
        },
      ])
      window.__qvWrites = []
      const invoke = window.__QV_INVOKE__
      window.__QV_INVOKE__ = (cmd, args) => {
        if (cmd === 'db_put' && args.store === 'sections') window.__qvWrites.push(args.doc.key)
        return invoke(cmd, args)
      }
    }, app.url)
    const refused = []
    page.on('console', (m) => m.type() === 'error' && refused.push(m.text()))
    // Tall enough for the whole editor: near the dialog's edge the list scrolls it while dragging,
    // and the pointer would no longer be over the row it was aimed at.
    await page.setViewportSize({ width: 1280, height: 1400 })
    await go(page, '#/a/p1/strength')
    await page.click('[data-testid="tab-plans"]')
    await page.click('[data-testid="plan-edit"]')
    // The image is asked at the phone app's configured address; the window's policy admits only
    // the shipped phone app origin, so the loopback address is refused and the image hidden.
    const image = `${app.url}exercises/bench.gif`
    await page.waitForSelector('[data-testid="plan-editor"] [data-testid="plan-exercise"]')
    for (let i = 0; i < 100 && !refused.some((t) => t.includes(image)); i++) await page.waitForTimeout(50)
    assert.ok(refused.some((t) => t.includes(image)), refused.join('\n'))
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="plan-editor"] [data-testid="exercise-image"]').length === 0)
    assert.deepEqual(app.asked, [])

    const handle = page.locator('[data-testid="plan-block"]').nth(0).locator('.ex-handle').nth(1)
    const target = page.locator('[data-testid="plan-block"]').nth(1).locator('[data-testid="plan-exercise"]').first()
    const from = await handle.boundingBox()
    const to = await target.boundingBox()
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2)
    await page.mouse.down()
    for (let i = 1; i <= 12; i++) {
      await page.mouse.move(from.x + from.width / 2, from.y + ((to.y + 4 - from.y) * i) / 12)
      await page.waitForTimeout(30)
    }
    // In its pointer mode the list looks at the pointer every 50 ms: rest on the target for a few
    // of those looks before letting go, or a fast machine drops before the move is seen.
    await page.mouse.move(from.x + from.width / 2, to.y + 6)
    await page.waitForTimeout(250)
    await page.mouse.up()
    const names = (n) =>
      page.locator('[data-testid="plan-block"]').nth(n).locator('[data-testid="exercise-name"]').evaluateAll((els) => els.map((e) => e.value))
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="plan-block"]')[1]?.querySelectorAll('[data-testid="plan-exercise"]').length === 2)
    assert.deepEqual([await names(0), await names(1)], [['Bench'], ['Fly', 'Dips']])
    await page.click('[data-testid="plan-save"]')
    await page.waitForSelector('[data-testid="plan-editor"]', { state: 'detached' })
    const after = await page.evaluate(async () => {
      const s = window.__qvStore
      return { list: await s.getSection(await s.getDb(), 'p1', 'workouts'), writes: window.__qvWrites }
    })
    assert.deepEqual(after.writes, ['p1::workouts'])
    assert.deepEqual(after.list[0].blocks.map((b) => b.exercises.map((e) => e.id)), [['e1'], ['e2', 'e3']])
    assert.equal(after.list[0].blocks[0].exercises[0].gifUrl, 'bench.gif')
    assert.deepEqual(page.outside, [])
  } finally {
    await app.close()
  }
})

test('strength table link of "Panca 100%" and cardio pages of 41 sessions', async ({ context, bridge }) => {
  const page = await appPage(context, bridge)
  await page.evaluate(async () => {
    const s = window.__qvStore
    const db = await s.getDb()
    await s.upsertAthlete(db, 'x1', { displayName: 'Forza' })
    const work = (exerciseName, set) => ({ type: 'step_started', cause: 'work', blockName: 'B', exerciseName, round: 1, set, durationMs: 45000 })
    const cardio = Array.from({ length: 41 }, (_, i) => ({
      kind: 'cardio',
      id: `c${i}`,
      startedAt: `2025-02-${String((i % 28) + 1).padStart(2, '0')}T07:00:${String(i).padStart(2, '0')}.000Z`,
      payload: { id: `c${i}`, sport: 'run', distanceM: 5000, elapsedSec: 1500 },
    }))
    await s.putEntries(db, 'x1', [
      { kind: 'strength', id: 's1', startedAt: '2025-03-01T08:00:00.000Z', payload: { id: 's1', exercises: [{ name: 'Panca 100%' }], events: [work('Panca 100%', 1), work('Panca 100%', 2)] } },
      ...cardio,
    ])
  })
  await go(page, '#/a/x1/strength')
  await page.click('[data-testid="exercise-link"]')
  await page.waitForFunction(() => location.hash === '#/a/x1/strength/ex/Panca%20100%25')
  await page.waitForSelector('[data-page="ExerciseProgress"][data-status="ready"]')
  assert.equal((await page.innerText('[data-testid="exercise-title"]')).trim(), 'Panca 100%')

  await go(page, '#/a/x1/cardio')
  await page.waitForSelector('[data-testid="page-label"]')
  assert.equal((await page.innerText('[data-testid="page-label"]')).trim(), '1 / 3')
  await page.click('[data-testid="page-next"]')
  await page.click('[data-testid="page-next"]')
  assert.equal((await page.innerText('[data-testid="page-label"]')).trim(), '3 / 3')
  await page.click('[data-testid="sport-filter"] [data-value="run"]')
  assert.equal((await page.innerText('[data-testid="page-label"]')).trim(), '1 / 3')
  assert.deepEqual(page.outside, [])
})

test('the exercise page draws every 1RM of 80 workouts with loads on every other one', async ({ context, bridge }) => {
  const page = await appPage(context, bridge)
  await page.setViewportSize({ width: 1400, height: 900 })
  await page.evaluate(async () => {
    const s = window.__qvStore
    const db = await s.getDb()
    await s.upsertAthlete(db, 'x2', { displayName: 'Carichi' })
    const work = (set) => ({ type: 'step_started', cause: 'work', blockName: 'B', exerciseName: 'Squat', round: 1, set, durationMs: 40000 })
    const day = (i) => new Date(Date.UTC(2025, 0, 1) + i * 86400000).toISOString()
    await s.putEntries(
      db,
      'x2',
      Array.from({ length: 80 }, (_, i) => ({
        kind: 'strength',
        id: `w${String(i).padStart(2, '0')}`,
        startedAt: day(i),
        payload: { exercises: [{ name: 'Squat' }], events: [work(1), work(2)] },
      })),
    )
    for (let i = 0; i < 80; i += 2) {
      const row = { blockName: 'B', exerciseName: 'Squat', round: 1, set: 1, reps: 5, weightKg: 100 + i, rpe: null }
      await s.putSessionSetLogs(db, 'x2', `w${String(i).padStart(2, '0')}`, [row])
    }
  })
  await go(page, '#/a/x2/strength/ex/Squat')
  await page.waitForSelector('[data-page="ExerciseProgress"][data-status="ready"] [data-testid="chart-1rm"] canvas')
  // The columns of the plot holding the series' colour, in runs: one run per drawn value.
  const runs = await page.evaluate(async () => {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
    const canvas = document.querySelector('[data-testid="chart-1rm"] canvas')
    const { width, height } = canvas
    const px = canvas.getContext('2d').getImageData(0, 0, width, height).data
    const near = (i) => Math.abs(px[i] - 0xff) < 24 && Math.abs(px[i + 1] - 0x6b) < 24 && Math.abs(px[i + 2] - 0x35) < 24 && px[i + 3] > 200
    let count = 0
    let inside = false
    for (let x = 0; x < width; x++) {
      let hit = false
      for (let y = 0; y < height && !hit; y++) hit = near((y * width + x) * 4)
      if (hit && !inside) count++
      inside = hit
    }
    return count
  })
  assert.equal(runs, 40)
})

async function crm(bridge, cmd, args = {}) {
  const envelope = await bridge.invoke('crm', { cmd, args })
  if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok
  throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`)
}
const BLANK = { birthDate: null, taxCode: null, sex: null, email: null, phone: null, street: null, postalCode: null, city: null, province: null, notes: '' }

test('the gym member card on the desktop: create, unlink, link, and a link made meanwhile', async ({ context, bridge }) => {
  const page = await appPage(context, bridge)
  await page.evaluate(async () => {
    const s = window.__qvStore
    await s.upsertAthlete(await s.getDb(), 'm1', { displayName: 'Lia Neri' })
  })
  for (let i = 0; i < 22; i++) {
    await crm(bridge, 'crm_member_create', { input: { ...BLANK, firstName: `Nome${i}`, lastName: `Cognome${String(i).padStart(2, '0')}`, taxCode: i === 0 ? 'CGNNMO80A01H501Z' : null } })
  }
  await go(page, '#/a/m1/settings')
  const cardSel = '[data-testid="athlete-member-link"]'
  await page.waitForSelector(`${cardSel}[data-mode="none"]`)

  // Create: the prompt opens on its form, prefilled from the athlete's name.
  await page.click('[data-testid="member-create"]')
  await page.waitForSelector(`${cardSel} [name="lastName"]`)
  assert.equal(await page.inputValue(`${cardSel} [name="firstName"]`), 'Lia')
  await page.click(`${cardSel} [data-testid="member-save"]`)
  await page.waitForSelector(`${cardSel}[data-mode="linked"]`)
  assert.ok((await page.innerText(cardSel)).includes('Linked to'))
  const created = await crm(bridge, 'crm_member_find_by_athlete', { athleteKey: 'm1' })
  assert.equal(await page.getAttribute('[data-testid="member-link"]', 'href'), `#/crm/iscritti/${created.id}`)

  await page.click('[data-testid="member-unlink"]')
  await page.waitForSelector(`${cardSel}[data-mode="none"]`)
  assert.equal(await crm(bridge, 'crm_member_find_by_athlete', { athleteKey: 'm1' }), null)

  // At most 20 unlinked candidates, "<lastName> <firstName> · <taxCode>".
  await page.click('[data-testid="member-link-existing"]')
  await page.waitForSelector('[data-testid="member-candidate"]')
  const candidates = await page.locator('[data-testid="member-candidate"]').allInnerTexts()
  assert.equal(candidates.length, 20)
  assert.ok(candidates.includes('Cognome00 Nome0 · CGNNMO80A01H501Z'), candidates.join(' | '))

  // Someone else links this athlete meanwhile: the choice is refused and nothing changes here.
  const other = await crm(bridge, 'crm_member_search', { text: 'Cognome21', includeArchived: false, today: utcDay(0) })
  await crm(bridge, 'crm_member_link_athlete', { id: other[0].member.id, athleteKey: 'm1' })
  await page.locator('[data-testid="member-candidate"]', { hasText: 'Cognome01 Nome1' }).click()
  await toastShown(page, 'This athlete is already linked to another member.')
  assert.equal(await page.getAttribute(cardSel, 'data-mode'), 'search')
  assert.equal((await crm(bridge, 'crm_member_find_by_athlete', { athleteKey: 'm1' })).id, other[0].member.id)
  assert.deepEqual(page.outside, [])
})
