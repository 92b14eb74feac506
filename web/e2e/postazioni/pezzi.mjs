// Whole lists read in pieces through a secondary (two bridges on loopback): the secondary forwards
// each `db_get_all_piece` to the main, and the pieces gathered on the secondary hold exactly what
// the main's whole reads hold, in order, each once: the whole store, an index's documents and its
// keys, three documents to a piece. The main ends its pieces at QV_PEZZO bytes (environment;
// 64 KiB by default, --pezzo of the test bridge; 8388608 reads the application's own pieces of
// 8 MiB), and each document has 3/8 of that. A write forwarded between two pieces is seen by the
// pieces after it, never twice.
//
//   node web/e2e/postazioni/pezzi.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { newDataDir, reportFailure, startMain, startSecondary } from './principale.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: pezzi.mjs <qv-ipc-bridge>')
  process.exit(2)
}
const PIECE = Number(process.env.QV_PEZZO) || 64 << 10
const DOC = Math.ceil((PIECE * 3) / 8)

/** Every piece of a read through `bridge`, each asked after the key the one before answered. */
async function gather(bridge, read, between = async () => {}) {
  const items = []
  let after = null
  let pieces = 0
  for (;;) {
    const piece = await bridge.invoke('db_get_all_piece', { ...read, after })
    pieces++
    items.push(...piece.items)
    if (piece.next === null) return { items, pieces }
    assert.ok(piece.items.length > 0, 'a piece before the last is never empty')
    after = piece.next
    await between(pieces)
  }
}

const mainData = newDataDir()
const secData = newDataDir()
let main = null
let sec = null
try {
  main = await startMain(exe, mainData.dir, {}, ['--pezzo', String(PIECE)])
  sec = await startSecondary(exe, main, secData.dir, 'Cassa P')
  const doc = (vault, i) => ({ key: `${vault}::cardio::${i}`, vaultId: vault, startedAt: '', text: String(i).repeat(DOC) })
  const ops = [...[0, 1, 2, 3, 4].map((i) => doc('a', i)), doc('b', 1), doc('b', 2)].map((d) => ({ op: 'put', doc: d }))
  await main.invoke('db_tx', { store: 'entries', ops })

  const keys = (docs) => docs.map((d) => `${d.key}:${d.text.length}`)
  const store = await gather(sec, { store: 'entries', index: '', query: [], keys: false })
  assert.deepEqual(keys(store.items), keys(await main.invoke('db_get_all', { store: 'entries' })))
  assert.equal(store.pieces, 3, 'three documents to a piece')
  const index = { store: 'entries', index: 'byVault', query: ['a'] }
  const ofA = await gather(sec, { ...index, keys: false })
  assert.deepEqual(keys(ofA.items), keys(await main.invoke('db_get_all_from_index', index)))
  const keysOfA = await gather(sec, { ...index, keys: true })
  assert.deepEqual(keysOfA.items, await main.invoke('db_get_all_keys_from_index', index))

  // Between the first and the second piece the secondary writes one entry before the read's place
  // and one after it: the later one comes, the earlier one does not, nothing comes twice.
  const during = await gather(sec, { store: 'entries', index: '', query: [], keys: false }, async (n) => {
    if (n === 1) await sec.invoke('db_tx', { store: 'entries', ops: [{ op: 'put', doc: doc('a', 0.5) }, { op: 'put', doc: doc('c', 1) }] })
  })
  const read = during.items.map((d) => d.key)
  assert.deepEqual(read, [...new Set(read)])
  assert.ok(read.includes('c::cardio::1') && !read.includes('a::cardio::0.5'), read.join(' '))
  console.log(`pezzi: ok (${store.pieces} pieces of the store through the secondary, ${ofA.pieces} of an index)`)
} catch (e) {
  reportFailure(e, [
    ['main', main],
    ['secondary', sec],
  ])
} finally {
  await sec?.stop()
  await main?.stop()
  mainData.remove()
  secData.remove()
}
