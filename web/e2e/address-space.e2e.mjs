// The core under an address-space limit, as a small machine sets one: build/qv-ipc-bridge, its
// limit put (prlimit) at HEADROOM MiB above what it holds once its threads have run, answers every
// call that does not fit with "app/memoria" and never ends: a backup of every member's notes
// (about MEMBERS x NOTE bytes, far past the limit), a message larger than the limit; after each
// refusal its address space and its heap are back where they were, and a document of PUT MiB that
// fitted before fits again. Sizes are parameters (environment), small by default.
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { seededFolder, test } from './harness.mjs'

const MiB = 1 << 20
// The backup must miss the limit by far more than the process's own swings: thread stacks of
// 8 MiB come and go, so the address space measured before the limit is put can be 24 MiB or more
// above where it settles (the backup of 6,000 members' notes fitted 120 MiB of headroom).
const MEMBERS = Number(process.env.QV_AS_MEMBERS) || 20_000
const NOTE = Number(process.env.QV_AS_NOTE) || 10_000
const PUT = Number(process.env.QV_AS_PUT_MIB) || 4
const HEADROOM = Number(process.env.QV_AS_HEADROOM_MIB) || 96
// What may stay after a refusal: thread stacks that come and go, the page cache of a connection.
const SLACK = 24 * MiB

const db = (dir) => join(dir, 'data', 'quorvi-bravon', 'bravon.db')

async function seeded() {
  const folder = await seededFolder((b) => b.invoke('crm', { cmd: 'crm_member_search', args: { text: '', today: '2025-03-01' } }))
  execFileSync('sqlite3', [db(folder.dir)], {
    input:
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${MEMBERS}) ` +
      `INSERT INTO members (first_name, last_name, notes, created_at) SELECT 'Anna', printf('Socia%05d', i), ` +
      `substr(hex(zeroblob(${NOTE / 2})), 1, ${NOTE}), '2025-01-01T00:00:00Z' FROM n;`,
  })
  return folder
}

/** VmSize (address space), VmRSS and RssAnon of the process, in bytes. */
function memory(pid) {
  const s = readFileSync(`/proc/${pid}/status`, 'utf8')
  const field = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(s)[1]) * 1024
  return { space: field('VmSize'), rss: field('VmRSS'), anon: field('RssAnon') }
}
const mib = (n) => `${(n / MiB).toFixed(0)} MiB`
const shown = (m) => `address space ${mib(m.space)}, resident ${mib(m.rss)} (anonymous ${mib(m.anon)})`

test(
  'under an address-space limit calls that do not fit are refused for memory, and what fitted fits again',
  async ({ bridge }) => {
    const code = (r) => (Object.hasOwn(r, 'ok') ? 'ok' : r.error?.code ?? String(r.error))
    const doc = { key: 'grande', testo: 'x'.repeat(PUT * MiB) }
    const put = () => bridge.invoke('db_put', { store: 'meta', doc })
    const search = () => bridge.invoke('crm', { cmd: 'crm_member_search', args: { text: 'Socia0001', today: '2025-03-01' } })
    // Every pool thread runs once (each keeps its heap arena), and the document goes in once.
    for (let round = 0; round < 3; round++) await Promise.all(Array.from({ length: 8 }, search))
    if (code(await put()) !== 'ok') throw new Error('the document does not fit the process without a limit')
    const before = memory(bridge.pid)
    execFileSync('prlimit', ['--pid', String(bridge.pid), `--as=${before.space + HEADROOM * MiB}`])
    console.log(`     limit: ${mib(before.space + HEADROOM * MiB)}; before: ${shown(before)}`)

    const failures = []
    const expect = (what, got, want) => got !== want && failures.push(`${what}: ${got}, expected ${want}`)
    expect(`a document of ${PUT} MiB under the limit`, code(await put()), 'ok')

    const refusals = [
      ['the backup of every member', () => bridge.invoke('crm', { cmd: 'crm_export', args: {} })],
      // A message past the limit: refused while its body is gathered.
      [`a message of ${HEADROOM + 16} MiB`, () => bridge.invoke('db_put', { store: 'meta', doc: { key: 'troppo', testo: 'y'.repeat((HEADROOM + 16) * MiB) } })],
    ]
    for (const [what, call] of refusals) {
      expect(what, code(await call()), 'app/memoria')
      // Handed back once the reply is out; waited for within the pool's keep-alive.
      const until = Date.now() + 8000
      let after = memory(bridge.pid)
      while ((after.space > before.space + SLACK || after.anon > before.anon + SLACK) && Date.now() < until) {
        await new Promise((r) => setTimeout(r, 50))
        after = memory(bridge.pid)
      }
      console.log(`     after ${what} (refused): ${shown(after)}`)
      if (after.space > before.space + SLACK) failures.push(`address space kept after ${what}: ${mib(after.space)}`)
      if (after.anon > before.anon + SLACK) failures.push(`heap kept after ${what}: ${mib(after.anon)}`)
      expect(`a search after ${what}`, code(await search()), 'ok')
      expect(`the document of ${PUT} MiB after ${what}`, code(await put()), 'ok')
    }
    console.log(`     at the end: ${shown(memory(bridge.pid))}`)
    if (bridge.exitCode() !== null) failures.push(`the bridge ended: ${bridge.exitCode()}`)
    if (failures.length) throw new Error(failures.join('\n'))
  },
  { from: seeded, timeoutScale: 2 },
)
