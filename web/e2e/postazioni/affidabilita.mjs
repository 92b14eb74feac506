// Reliability of forwarded writes across crashes of the main: a secondary test peer sends
// QV_AFFIDABILITA_SCRITTURE db_add calls (300 by default), each with a unique marker and request
// id, while the main is killed with SIGKILL at random moments QV_AFFIDABILITA_UCCISIONI times (5
// by default) and started again on its data. A write without an answer is sent again under its
// id until it is answered. At the end every marker is stored exactly once, every answered key
// holds its marker, and the database file passes PRAGMA integrity_check.
//
//   node web/e2e/postazioni/affidabilita.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { decodeCode, machineId, Peer } from './peer.mjs'
import { newDataDir, serveStations, startMain } from './principale.mjs'

const exe = process.argv[2]
const TOTAL = Number(process.env.QV_AFFIDABILITA_SCRITTURE || 300)
const KILLS = Number(process.env.QV_AFFIDABILITA_UCCISIONI || 5)
const WRITE_MS = 60_000 // one write, resends included
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

const data = newDataDir()
let main = await startMain(exe, data.dir)
let restarting = null
let kills = 0
let resends = 0
const started = Date.now()

// Kills before these writes, spread over the run, each landing a few milliseconds later.
const killAt = new Set()
while (killAt.size < KILLS) killAt.add(5 + Math.floor(Math.random() * Math.max(1, TOTAL - 10)))

function killSoon() {
  if (restarting) return
  restarting = (async () => {
    await sleep(Math.random() * 8)
    await main.kill('SIGKILL')
    kills += 1
    main = await startMain(exe, data.dir)
  })().finally(() => {
    restarting = null
  })
}

let peer = null
try {
  await serveStations(main)
  const code = decodeCode((await main.invoke('postazioni_collega')).codice)
  peer = new Peer({ host: code.h[0], port: code.p, fingerprint: code.f })
  const paired = await peer.pair({ code: code.c, machine: machineId() })
  assert.equal(paired.status, 200, paired.body)

  const answered = new Map()
  for (let i = 0; i < TOTAL; i++) {
    const marker = `segnalino-${i}`
    const call = { comando: 'db_add', store: 'imports', doc: { marker } }
    if (killAt.has(i)) {
      // Two kill points close together: the second waits for the first restart, so none is lost.
      while (restarting) await restarting
      killSoon()
    }
    const end = Date.now() + WRITE_MS
    for (let attempt = 0; ; attempt++) {
      assert.ok(Date.now() < end, `write ${i} not answered within ${WRITE_MS} ms`)
      if (attempt > 0) resends += 1
      const r = await peer.call(`scrittura-${i}`, call).catch(() => null)
      if (r?.status === 200) {
        const body = JSON.parse(r.body)
        assert.ok('ok' in body, r.body)
        answered.set(marker, body.ok)
        break
      }
      await sleep(r ? 50 : 100)
    }
  }
  while (restarting) await restarting

  const docs = await main.invoke('db_get_all', { store: 'imports' })
  const byMarker = new Map()
  for (const d of docs) byMarker.set(d.marker, (byMarker.get(d.marker) || 0) + 1)
  for (let i = 0; i < TOTAL; i++) assert.equal(byMarker.get(`segnalino-${i}`), 1, `segnalino-${i}`)
  assert.equal(docs.length, TOTAL)
  const byKey = new Map(docs.map((d) => [d.id, d.marker]))
  for (const [marker, key] of answered) assert.equal(byKey.get(key), marker)
  assert.ok(kills >= KILLS, `only ${kills} kills`)

  await main.stop()
  const db = join(data.dir, 'data', 'quorvi-bravon', 'bravon.db')
  const check = execFileSync('sqlite3', [db, 'PRAGMA integrity_check'], { encoding: 'utf8' }).trim()
  assert.equal(check, 'ok')
  console.log(
    `affidabilita: ok (${TOTAL} writes, ${kills} kills, ${resends} resends, ${((Date.now() - started) / 1000).toFixed(1)} s)`,
  )
} catch (e) {
  console.error(e)
  console.error(main.stderr().split('\n').slice(-20).join('\n'))
  process.exitCode = 1
} finally {
  peer?.close()
  while (restarting) await restarting.catch(() => {})
  await main.stop()
  data.remove()
}
