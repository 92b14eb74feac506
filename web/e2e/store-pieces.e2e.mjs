// Whole lists of the document store read by the page in pieces from the real core (the page's
// handle gathers `db_get_all_piece`, each answer ending at the document that reaches 8 MiB):
// a store, an index's documents and keys larger than one piece come whole, in order, each once,
// and every reader of whole stores (an athlete's deletion) works on them; and the case of a store
// past what one answer can carry: one athlete whose name is NAME MiB and DOCS documents of DOC MiB
// written by one db_tx, read under an address-space limit put at HEADROOM MiB above what the core
// holds, where the whole store in one answer is refused for memory ("app/memoria") and the page
// reads every document. Sizes are parameters (environment), small by default; the case as found
// was a 50 MiB name and ten documents of 100 MiB under 4 GB.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { test } from './harness.mjs'
import { pageBundle } from './bundle.mjs'

const MiB = 1 << 20
const DOCS = Number(process.env.QV_PIECES_DOCS) || 10
const DOC = Number(process.env.QV_PIECES_DOC_MIB) || 8
const NAME = Number(process.env.QV_PIECES_NAME_MIB) || 4
const HEADROOM = Number(process.env.QV_PIECES_HEADROOM_MIB) || 96

/** The store handle and its repositories in the page, with a count of the calls by name. */
async function handleInPage(page) {
  await page.evaluate(
    await pageBundle(`export { openDb, deleteAthlete, listAthletes, upsertAthlete, STORES } from '@/db'\n`, '__qvDb'),
  )
  await page.evaluate(() => {
    const inner = window.__QV_INVOKE__
    const innerText = window.__QV_INVOKE_TEXT__
    window.__qvCalls = {}
    const count = (cmd, args) => {
      window.__qvCalls[cmd] = (window.__qvCalls[cmd] ?? 0) + 1
      // The pieces of each store apart: the page's own screens read other stores meanwhile.
      if (cmd === 'db_get_all_piece') window.__qvCalls[`piece:${args?.store}`] = (window.__qvCalls[`piece:${args?.store}`] ?? 0) + 1
    }
    window.__QV_INVOKE__ = (cmd, args) => {
      count(cmd, args)
      return inner(cmd, args)
    }
    // The handle's calls go by the text road; a piece's arguments are a short text.
    window.__QV_INVOKE_TEXT__ = (cmd, argsText) => {
      count(cmd, cmd === 'db_get_all_piece' ? JSON.parse(argsText.join('')) : null)
      return innerText(cmd, argsText)
    }
    window.__QV_INVOKE_TEXT__.invoke = window.__QV_INVOKE__
  })
}

test('lists larger than one piece come whole, in order, to every reader of the page', async ({ page }) => {
  await handleInPage(page)
  const seen = await page.evaluate(async () => {
    const { openDb, deleteAthlete } = window.__qvDb
    const db = await openDb()
    // Athlete a: five entries of 3 MiB (three reach a piece); b: two small ones after them.
    const big = (i) => String.fromCharCode(97 + i).repeat(3 << 20)
    const tx = db.transaction('entries', 'readwrite')
    for (let i = 4; i >= 0; i--) tx.store.put({ key: `a::cardio::${i}`, vaultId: 'a', startedAt: '', text: big(i) })
    for (const i of [1, 2]) tx.store.put({ key: `b::cardio::${i}`, vaultId: 'b', startedAt: '', text: 'b' })
    await tx.done
    await db.put('athletes', { vaultId: 'a', displayName: 'A' })
    await db.put('athletes', { vaultId: 'b', displayName: 'B' })
    window.__qvCalls = {}
    const whole = (docs) => docs.map((d) => `${d.key}:${d.text.length}:${d.text[0]}${d.text.at(-1)}`)
    const out = {
      all: whole(await db.getAll('entries')),
      ofA: whole(await db.getAllFromIndex('entries', 'byVault', 'a')),
      keysOfA: await db.getAllKeysFromIndex('entries', 'byVault', 'a'),
      pieces: window.__qvCalls['piece:entries'],
    }
    await deleteAthlete(db, 'a')
    out.left = (await db.getAll('entries')).map((d) => d.key)
    out.athletes = (await db.getAll('athletes')).map((d) => d.vaultId)
    return out
  })
  const a = [0, 1, 2, 3, 4].map((i) => `a::cardio::${i}`)
  const c = (i) => String.fromCharCode(97 + i)
  assert.deepEqual(seen.all, [...a.map((k, i) => `${k}:${3 * MiB}:${c(i)}${c(i)}`), 'b::cardio::1:1:bb', 'b::cardio::2:1:bb'])
  assert.deepEqual(seen.ofA, seen.all.slice(0, 5))
  assert.deepEqual(seen.keysOfA, a)
  // Two pieces of the store (its first ends at the third entry, past 8 MiB), two of a's entries,
  // one of keys.
  assert.equal(seen.pieces, 5)
  assert.deepEqual(seen.left, ['b::cardio::1', 'b::cardio::2'])
  assert.deepEqual(seen.athletes, ['b'])
})

test('ids past 2^53 - 1 in imports: the page reads the store whole in pieces and names each document by its key', async ({ page, bridge }) => {
  await handleInPage(page)
  // Written from here as JSON text: the page's numbers cannot carry these ids. The first document
  // fills a piece alone, so the read goes on after its id.
  const put = (id, value) =>
    fetch(`${bridge.url}/invoke`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: `{"cmd":"db_put","args":{"store":"imports","doc":{"id":${id},"vaultId":"big","value":"${value}"}}}`,
    }).then((r) => r.json())
  assert.deepEqual(await put('9007199254740993', 'a'.repeat(8 * MiB + 1)), { ok: null })
  assert.deepEqual(await put('9007199254740995', 'b'), { ok: null })
  const seen = await page.evaluate(async () => {
    const db = await window.__qvDb.openDb()
    const sizes = (docs) => docs.map((d) => d.value.length)
    window.__qvCalls = {}
    const out = { all: sizes(await db.getAll('imports')) }
    out.pieces = window.__qvCalls['piece:imports']
    out.ofBig = sizes(await db.getAllFromIndex('imports', 'byVault', 'big'))
    out.keys = await db.getAllKeysFromIndex('imports', 'byVault', 'big')
    out.second = (await db.get('imports', out.keys[1]))?.value
    await db.delete('imports', out.keys[0])
    out.added = await db.add('imports', { vaultId: 'big', value: 'c' })
    out.left = await db.getAllKeysFromIndex('imports', 'byVault', 'big')
    return out
  })
  assert.deepEqual(seen.all, [8 * MiB + 1, 1])
  assert.equal(seen.pieces, 2)
  assert.deepEqual(seen.ofBig, [8 * MiB + 1, 1])
  assert.deepEqual(seen.keys, ['9007199254740993', '9007199254740995'])
  assert.equal(seen.second, 'b')
  assert.equal(seen.added, '9007199254740996')
  assert.deepEqual(seen.left, ['9007199254740995', '9007199254740996'])
})

/** VmSize (address space) of the process, in bytes. */
const addressSpace = (pid) => Number(/^VmSize:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024

test(
  `a store past one answer (a ${NAME} MiB name, ${DOCS} documents of ${DOC} MiB in one db_tx) is read whole under an address-space limit`,
  async ({ page, bridge }) => {
    await handleInPage(page)
    await page.evaluate(async (name) => {
      const { openDb, upsertAthlete } = window.__qvDb
      await upsertAthlete(await openDb(), 'v1', { displayName: 'n'.repeat(name) })
      window.__qvCalls = {}
    }, NAME * MiB)
    // One db_tx, its text sent in parts (a page's batch is one string, which stops at 512 MiB).
    const ops = Array.from({ length: DOCS }, (_, i) => `{"op":"put","doc":{"key":"v1::s${i}","vaultId":"v1","value":"${String(i % 10).repeat(DOC * MiB)}"}}`)
    const body = new Blob(['{"cmd":"db_tx","args":{"store":"sections","ops":[', ...ops.flatMap((op, i) => (i ? [',', op] : [op])), ']}}'])
    const written = await (await fetch(`${bridge.url}/invoke`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body })).json()
    assert.deepEqual(written, { ok: null })
    // Every pool thread runs once (each keeps its heap arena) before the limit is put.
    const search = () => bridge.invoke('crm', { cmd: 'crm_member_search', args: { text: '', today: '2025-03-01' } })
    for (let round = 0; round < 3; round++) await Promise.all(Array.from({ length: 8 }, search))
    execFileSync('prlimit', ['--pid', String(bridge.pid), `--as=${addressSpace(bridge.pid) + HEADROOM * MiB}`])

    // The whole store in one answer does not fit; read in pieces it does.
    const whole = await bridge.invoke('db_get_all', { store: 'sections' })
    assert.equal(whole.error?.code, 'app/memoria', JSON.stringify(whole).slice(0, 200))
    const read = await page.evaluate(async () => {
      const { openDb, listAthletes } = window.__qvDb
      const db = await openDb()
      const sections = await db.getAll('sections')
      const athletes = await listAthletes(db)
      return {
        sections: sections.map((s) => `${s.key}:${s.value.length}:${s.value[0]}${s.value.at(-1)}`),
        names: athletes.map((a) => a.displayName.length),
        pieces: window.__qvCalls['piece:sections'],
      }
    })
    const expected = Array.from({ length: DOCS }, (_, i) => `v1::s${i}:${DOC * MiB}:${i % 10}${i % 10}`)
    assert.deepEqual(read.sections, expected.sort())
    assert.deepEqual(read.names, [NAME * MiB])
    assert.ok(read.pieces > DOCS / 2, `${read.pieces} pieces`)
    assert.equal(bridge.exitCode(), null)
  },
  { timeoutScale: 2 },
)
