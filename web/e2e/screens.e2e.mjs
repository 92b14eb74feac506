// Every route of the router as a person sees it, on the manual's made-up gym: at the smallest
// promised screen (1024x640) and at 1600x1000, each size once in Italian with the dark theme and
// once in German with the light one (every language and every theme at every size). On each page:
// no console error, no visible button, field or switch smaller than 8x8 px, no line icon wider than
// 200 px, no box that leaves its card or the page sideways, no table cell whose text is cut
// without an ellipsis and a title to read it whole, no drop-down too narrow for the choice it
// shows, no text cut in a table row whose other cells leave enough room unused for it (the
// front desk's lists carry a long name for that), no to-do reason of the home cut, and no lesson chip of the agenda that hides what
// it must show (`lessonChipFaults`: a month chip its places taken and the first characters of its
// course name, a chip of the time grid beside another its start time and the first characters of
// its name; a full lesson with a waiting list has the most beside its name).
//
// One screenshot per route, size, language and theme lands in web/test-results/screens/, so that a
// person can look at every page in a minute.
import assert from 'node:assert/strict'
import { mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { seedAthlete, seedGym } from '../scripts/gym-seed.mjs'
import { lessonChipFaults } from './agenda-chips.mjs'
import { addMember, crm } from './crm-lib.mjs'
import { root, seededFolder, test } from './harness.mjs'

const SHOTS = join(root, 'web', 'test-results', 'screens')
const SIZES = [
  { width: 1024, height: 640 },
  { width: 1600, height: 1000 },
]
const LOOKS = [
  { lang: 'it', theme: 'dark' },
  { lang: 'de', theme: 'light' },
]
const ATHLETE = 'demo-athlete'

/** The router's paths, redirects left out (their targets are swept), from the route table's source. */
function routerPaths() {
  const source = readFileSync(join(root, 'web', 'src', 'router', 'routes.ts'), 'utf8')
  const records = source.split(/(?=\bpath: ')/).slice(1)
  return records.filter((r) => !/^path: '[^']*',\s*redirect:/.test(r)).map((r) => /^path: '([^']*)'/.exec(r)[1])
}

/** A path with its parameters filled from the seeded gym; throws on a parameter it cannot fill. */
function fill(path, values) {
  return path.replace(/:(\w+)(\?)?/g, (_, name, optional) => {
    if (optional) return ''
    if (!(name in values)) throw new Error(`the sweep has no value for :${name} of ${path}`)
    return encodeURIComponent(values[name])
  }).replace(/\/$/, '') || '/'
}

/** Wraps the shell's invoke so the page can tell when no call is under way. */
function countCalls() {
  const inner = window.__QV_INVOKE__
  window.__qvPending = 0
  window.__QV_INVOKE__ = async (...args) => {
    window.__qvPending++
    try {
      return await inner(...args)
    } finally {
      window.__qvPending--
    }
  }
}

/** Goes to a route and resolves once its page is drawn and still (see settle). */
async function go(page, hash) {
  await page.evaluate((h) => {
    window.__qvBefore = document.querySelector('[data-testid="page-area"]')?.innerHTML
    window.__qvSame = 0
    location.hash = h
  }, hash)
  await page.waitForFunction((h) => decodeURIComponent(location.hash) === decodeURIComponent(h), hash)
  await settle(page)
}

/**
 * Resolves once the page is still: its page area no longer the one before the route changed, no
 * call pending, no loading placeholder, and the same markup in two looks a fifth of a second apart
 * (charts and lists that draw after their data).
 */
async function settle(page) {
  await page.evaluate(() => document.fonts.ready)
  await page.waitForFunction(
    () => {
      const area = document.querySelector('[data-testid="page-area"]')?.innerHTML ?? ''
      const still = area !== window.__qvBefore && window.__qvPending === 0 && !document.querySelector('.animate-pulse, [aria-busy="true"]')
      const now = document.body.innerHTML
      window.__qvSame = still && now === window.__qvLast ? (window.__qvSame ?? 0) + 1 : 0
      window.__qvLast = now
      return window.__qvSame >= 1
    },
    null,
    { polling: 200, timeout: 30_000 },
  )
}

/** The faults of the page on screen, one text each (empty when it looks right). */
function faultsOnPage() {
  const faults = []
  const name = (el) => {
    const id = el.getAttribute('data-testid') || el.getAttribute('data-test')
    const cls = typeof el.className === 'string' ? el.className.trim().split(/\s+/).slice(0, 3).join('.') : ''
    const text = (el.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 30)
    return `<${el.tagName.toLowerCase()}${id ? ` ${id}` : ''}${cls ? ` .${cls}` : ''}>${text ? ` "${text}"` : ''}`
  }
  const shown = (el) => {
    if (!el.getClientRects().length) return false
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e)
      if (s.visibility === 'hidden' || s.opacity === '0') return false
      if (s.clip === 'rect(0px, 0px, 0px, 0px)' || s.clipPath === 'inset(50%)') return false
    }
    return true
  }
  // Between `el` and `outer` (the card itself included, the page area not), a box that cuts or
  // scrolls what sticks out sideways.
  const clippedBetween = (el, outer) => {
    for (let e = el.parentElement; e && e !== pageArea; e = e.parentElement) {
      if (getComputedStyle(e).overflowX !== 'visible') return true
      if (e === outer) break
    }
    return false
  }
  const placed = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const p = getComputedStyle(e).position
      if (p === 'fixed' || p === 'sticky') return true
    }
    return false
  }

  for (const el of document.querySelectorAll('button, input:not([type="hidden"]), select, textarea, [role="switch"]')) {
    if (!shown(el)) continue
    const r = el.getBoundingClientRect()
    if (r.width < 8 || r.height < 8) faults.push(`control of ${Math.round(r.width)}x${Math.round(r.height)} px: ${name(el)}`)
  }
  for (const svg of document.querySelectorAll('svg.glyph, svg[viewBox="0 0 24 24"]')) {
    const w = svg.getBoundingClientRect().width
    if (w > 200) faults.push(`icon ${Math.round(w)} px wide: ${name(svg.parentElement)}`)
  }
  if (document.documentElement.scrollWidth > document.documentElement.clientWidth + 1)
    faults.push(`the page scrolls sideways (${document.documentElement.scrollWidth} px in ${document.documentElement.clientWidth})`)
  // The page area scrolls up and down; what sticks out of it sideways has left the page.
  const pageArea = document.querySelector('[data-testid="page-area"]')
  const pageRight = pageArea ? pageArea.getBoundingClientRect().right : innerWidth
  const leaving = new Set()
  for (const el of document.querySelectorAll('body *')) {
    if (el.closest('svg, canvas, .leaflet-container') || !shown(el) || placed(el)) continue
    // What sits inside a box already told is not told again.
    if (leaving.has(el.parentElement)) {
      leaving.add(el)
      continue
    }
    const r = el.getBoundingClientRect()
    if (r.width === 0 || r.height === 0) continue
    const card = el.parentElement?.closest('.card')
    if (card && !clippedBetween(el, card)) {
      const c = card.getBoundingClientRect()
      if (r.left < c.left - 1 || r.right > c.right + 1) {
        leaving.add(el)
        faults.push(`leaves its card by ${Math.round(Math.max(c.left - r.left, r.right - c.right))} px: ${name(el)}`)
      }
    } else if (!card && !clippedBetween(el, pageArea) && r.right > Math.min(innerWidth, pageRight) + 1) {
      leaving.add(el)
      faults.push(`leaves the page by ${Math.round(r.right - innerWidth)} px: ${name(el)}`)
    }
  }
  for (const el of document.querySelectorAll('td, td *, th, th *')) {
    if (!shown(el) || el.scrollWidth <= el.clientWidth + 1 || getComputedStyle(el).overflowX === 'visible') continue
    if (el.closest('svg')) continue
    const cell = el.closest('td, th')
    const titled = el.closest('[title], [data-tip]') && cell.contains(el.closest('[title], [data-tip]'))
    if (getComputedStyle(el).textOverflow !== 'ellipsis' || !titled)
      faults.push(`cut table text without ${titled ? 'an ellipsis' : 'a title'}: ${name(el)}`)
  }
  // A drop-down too narrow for the choice it shows ("Before the am").
  const pen = document.createElement('canvas').getContext('2d')
  for (const el of document.querySelectorAll('select:not([multiple])')) {
    if (!shown(el)) continue
    const s = getComputedStyle(el)
    pen.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`
    const text = el.selectedOptions[0]?.textContent.trim() ?? ''
    const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight)
    if (pen.measureText(text).width > room + 1) faults.push(`drop-down cuts its choice "${text}": ${name(el)}`)
  }
  // A text cut in a table row whose other cells leave at least as much room unused as the text
  // lacks: those columns should have given way first (a member's name cut beside an empty column).
  const unused = (cell) => {
    const s = getComputedStyle(cell)
    const inner = cell.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight)
    const range = document.createRange()
    range.selectNodeContents(cell)
    return Math.max(0, inner - range.getBoundingClientRect().width)
  }
  for (const row of document.querySelectorAll('tr')) {
    const cells = [...row.children].filter(shown)
    if (cells.length < 2) continue
    let free = null
    for (const cell of cells) {
      for (const el of [cell, ...cell.querySelectorAll('*')]) {
        if (!shown(el) || getComputedStyle(el).textOverflow !== 'ellipsis') continue
        const lacks = el.scrollWidth - el.clientWidth
        if (lacks <= 1) continue
        free ??= cells.map(unused)
        const room = Math.round(cells.reduce((sum, c, i) => (c === cell ? sum : sum + free[i]), 0))
        if (room >= lacks) faults.push(`cut table text (${lacks} px short) while its row leaves ${room} px unused: ${name(el)}`)
      }
    }
  }
  // The home's to-do reasons show whole (their date last): wrapped, never cut.
  for (const el of document.querySelectorAll('[data-testid="todo-reason"]')) {
    if (shown(el) && el.scrollWidth > el.clientWidth + 1) faults.push(`to-do reason cut: ${name(el)}`)
  }
  return faults
}

/**
 * A lesson in the coming days booked full, with two members on its waiting list: its chip has
 * the most to show beside the course name.
 */
async function fullLesson(bridge, members) {
  const pad = (x) => String(x).padStart(2, '0')
  const dayOf = (n) => {
    const d = new Date()
    d.setDate(d.getDate() + n)
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
  }
  // From tomorrow, within the month view of today: every five days hold a Pilates lesson.
  const lessons = await crm(bridge, 'crm_agenda_range', { from: dayOf(1), to: dayOf(5), today: dayOf(0) })
  const lesson = lessons.find((i) => i.kind === 'lesson' && i.title === 'Pilates')
  assert.ok(lesson, 'no Pilates lesson in the coming five days')
  let waiting = 0
  for (const m of members) {
    // A member booked there already is refused; the next one is tried.
    const b = await crm(bridge, 'crm_booking_create', { seriesId: lesson.seriesId, occurrenceDate: lesson.occurrenceDate, memberId: m.id, force: true, today: dayOf(0) }).catch(() => null)
    if (b?.status === 'waiting' && ++waiting === 2) return
  }
  assert.fail('the seeded members do not fill a Pilates lesson')
}

/**
 * Passes of today at the front desk, one of them of a member whose name is long and accented as
 * names at a real desk are, so that its lists have lines to lay out.
 */
async function deskPasses(bridge, members) {
  const long = await addMember(bridge, 'Nicolò', "D'Àngelo")
  const pad = (x) => String(x).padStart(2, '0')
  const ids = [long.id, ...members.slice(0, 5).map((m) => m.id)]
  const now = new Date()
  const today = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`
  for (const [i, id] of ids.entries()) {
    // Earlier today, five minutes apart (from midnight on in the first hour of the day).
    const minute = Math.max(0, now.getHours() * 60 + now.getMinutes() - 60 + i * 5)
    const at = `${today}T${pad(Math.floor(minute / 60))}:${pad(minute % 60)}:00`
    await crm(bridge, 'crm_visit_register', { memberId: id, source: 'reception', at })
  }
}

/** The seeded gym, written once for the run's sweeps (the first sweep to start writes it). */
let seeded = null
const seededGym = () => (seeded ??= seededFolder(seedGym))

/** Every route at one size in one language and theme, on a copy of the seeded gym. */
async function sweep({ bridge, context, open }, look, size) {
  const { value: members } = await seededGym()
  await deskPasses(bridge, members)
  await fullLesson(bridge, members)
  const consoleErrors = []
  await context.addInitScript(countCalls)
  const page = await open('/')
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(`${page.url().replace(bridge.url, '')}: ${m.text()}`))
  page.on('pageerror', (e) => consoleErrors.push(`${page.url().replace(bridge.url, '')}: ${e}`))
  await page.waitForSelector('[data-testid="app-shell"]')
  await seedAthlete(page, bridge, members[0])

  // A cardio and a strength session of the athlete, from the page's own store.
  const sessions = await page.evaluate(async () => {
    const db = await window.__qvSeed.getDb()
    const all = await db.getAll('entries')
    const of = (kind) => all.find((e) => e.entry?.kind === kind)?.entry.id
    return { cardio: of('cardio'), strength: of('strength') }
  })
  assert.ok(sessions.cardio && sessions.strength, JSON.stringify(sessions))
  const values = { vaultId: ATHLETE, id: members[0].id, name: 'Back squat' }
  const hashes = []
  for (const path of routerPaths()) {
    if (path.includes('/s/:kind/:id')) {
      for (const kind of ['cardio', 'strength']) hashes.push(fill(path, { ...values, kind, id: sessions[kind] }))
    } else {
      hashes.push(fill(path, values))
    }
  }
  hashes.push('/crm/agenda?view=week', '/crm/agenda?view=month', '/crm/agenda?view=day', '/crm/report?tab=risk')

  mkdirSync(SHOTS, { recursive: true })
  const faults = []
  await page.evaluate((lang) => localStorage.setItem('qv-locale', lang), look.lang)
  await page.reload({ waitUntil: 'load' })
  await page.waitForSelector('[data-testid="app-shell"]')
  // The theme as a person sets it, in the settings.
  await page.evaluate(() => (location.hash = '#/settings'))
  await page.click(`[data-test="theme-${look.theme}"]`)
  await page.waitForFunction((theme) => document.documentElement.classList.contains(theme), look.theme)
  await page.setViewportSize(size)
  for (const hash of hashes) {
    consoleErrors.length = 0
    await go(page, `#${hash}`)
    const where = `${hash} ${size.width}x${size.height} ${look.lang} ${look.theme}`
    const slug = hash.replace(/[^\w]+/g, '-').replace(/^-|-$/g, '') || 'home'
    await page.screenshot({ path: join(SHOTS, `${slug}--${size.width}x${size.height}-${look.lang}-${look.theme}.png`) })
    // The same fault on many rows is told once, with how many times it shows.
    const seen = new Map()
    for (const f of [...(await page.evaluate(faultsOnPage)), ...(await page.evaluate(lessonChipFaults))]) {
      const kind = f.replace(/ "[^"]*"$/, '')
      seen.set(kind, { example: f, n: (seen.get(kind)?.n ?? 0) + 1 })
    }
    for (const { example, n } of seen.values()) faults.push(`${where}: ${example}${n > 1 ? ` (x${n})` : ''}`)
    for (const e of consoleErrors) faults.push(`${where}: console: ${e}`)
  }
  assert.ok(faults.length === 0, `${faults.length} faults:\n${faults.join('\n')}`)
}

for (const look of LOOKS) {
  for (const size of SIZES) {
    const name = `screens: every route at ${size.width}x${size.height}, ${look.lang === 'it' ? 'Italian' : 'German'}, ${look.theme}`
    // Some forty routes: on a busy two-core machine this takes longer than one test may.
    test(name, ({ bridge, context, open }) => sweep({ bridge, context, open }, look, size), { timeoutScale: 3, from: seededGym })
  }
}
