// Shared set-up of the gym screen tests (web/e2e/*-screen(s).e2e.mjs): `crm` calls through the
// bridge from Node, SQL straight on the bridge's database file for what no sub-command makes,
// members with blank details, and pages that record the `crm` calls they make.
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'

/** A `crm` sub-command on the bridge: its value; throws with the command error. */
export async function crm(bridge, cmd, args = {}) {
  const envelope = await bridge.invoke('crm', { cmd, args })
  if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok
  const e = envelope.error
  throw Object.assign(new Error(`${cmd}: ${typeof e === 'string' ? e : `${e.code} ${e.message}`}`), { error: e })
}

/** The bridge's database file. */
export const dbFile = (bridge) => join(bridge.dir, 'data', 'quorvi-bravon', 'bravon.db')

/** SQL run on the bridge's database file, beside the running core. */
export function sql(bridge, text) {
  execFileSync('sqlite3', ['-bail', dbFile(bridge)], { input: `PRAGMA busy_timeout = 5000;\n${text}\n` })
}

/** The local day as the UI computes it, n days from today. */
export function day(n = 0) {
  const d = new Date()
  d.setDate(d.getDate() + n)
  const p = (x) => String(x).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

/** A member's details left empty. */
export const BLANK = { birthDate: null, taxCode: null, sex: null, email: null, phone: null, street: null, postalCode: null, city: null, province: null, notes: '' }

/** A new member with blank details but for `more`. */
export const addMember = (bridge, firstName, lastName, more = {}) =>
  crm(bridge, 'crm_member_create', { input: { ...BLANK, firstName, lastName, ...more } })

/** The Italian UI, and every `crm` call the page makes recorded in window.__qvSent (an init script). */
export function italianRecorded() {
  localStorage.setItem('qv-locale', 'it')
  window.__qvSent = []
  const invoke = window.__QV_INVOKE__
  window.__QV_INVOKE__ = (cmd, args) => {
    if (cmd === 'crm') window.__qvSent.push(JSON.parse(JSON.stringify(args)))
    return invoke(cmd, args)
  }
}

/** A new page at `hash`, reached after the start-up navigation (which may go to the import page). */
export async function openRecorded(context, open, hash) {
  await context.addInitScript(italianRecorded)
  const page = await open('/')
  await page.waitForSelector('[data-testid="app-shell"]')
  await page.evaluate((h) => (location.hash = h), hash)
  await page.waitForFunction((h) => location.hash === h, hash)
  return page
}

/** The arguments of the page's recorded `crm` calls of sub-command `cmd`. */
export const sent = (page, cmd) => page.evaluate((c) => window.__qvSent.filter((s) => s.cmd === c).map((s) => s.args), cmd)

/**
 * An init script: the page's calls of the commands (or `crm` sub-commands) named in
 * window.__qvHold wait until window.__qvRelease() (window.__qvHeld: how many wait), so that a test
 * sees a screen before its answers. The set starts empty.
 */
export function holdCalls() {
  const inner = window.__QV_INVOKE__
  const waiting = []
  window.__qvHold = new Set()
  window.__qvHeld = () => waiting.length
  window.__qvRelease = () => waiting.splice(0).forEach((go) => go())
  window.__QV_INVOKE__ = (cmd, args) => {
    if (!window.__qvHold.has(cmd === 'crm' ? args?.cmd : cmd)) return inner(cmd, args)
    return new Promise((resolve, reject) => waiting.push(() => inner(cmd, args).then(resolve, reject)))
  }
}

/** Holds the page's calls of `names` from now on (see holdCalls), releasing none. */
export const hold = (page, names) => page.evaluate((n) => (window.__qvHold = new Set(n)), names)

/** Stops holding and lets every held call go. */
export const release = (page) =>
  page.evaluate(() => {
    window.__qvHold = new Set()
    window.__qvRelease()
  })
