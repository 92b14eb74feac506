// Writes of a secondary across crashes: a secondary bridge paired with a main bridge forwards
// bursts of db_add calls and is killed with SIGKILL at a random moment among them, then started
// again on its data and sends every call that got no answer once more, QV_TENTATIVI times (20 by
// default). At the end the main holds every document exactly once: a write the main had already
// committed before the crash is answered from its replay record, or, when the secondary had its
// answer before it was killed, refused once as run already ("postazione/forse-eseguita"); never
// stored a second time, never lost.
// The moments come from a seed, printed; QV_SEED repeats a run.
//
//   node web/e2e/postazioni/reinvio.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { generator } from '../harness.mjs'
import { codeOf, newDataDir, startMain, reportFailure, startSecondary } from './principale.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: reinvio.mjs <qv-ipc-bridge>')
  process.exit(2)
}
const TRIALS = Number(process.env.QV_TENTATIVI || 20)
const BURST = 8
const SEED = Number(process.env.QV_SEED || Math.floor(Math.random() * 2 ** 31))
console.log(`reinvio: seed ${SEED} (QV_SEED=${SEED} repeats this run)`)

const random = generator(SEED)
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const call = (marker) => ({ store: 'imports', doc: { marker } })

const mainData = newDataDir()
const secData = newDataDir()
const main = await startMain(exe, mainData.dir)
let sec = null
let unanswered = 0
let refused = 0 // answered before the crash, refused once after it
try {
  sec = await startSecondary(exe, main, secData.dir, 'Cassa R')

  const markers = []
  for (let t = 0; t < TRIALS; t++) {
    const pending = new Set()
    const burst = []
    for (let i = 0; i < BURST; i++) {
      const marker = `r-${t}-${i}`
      markers.push(marker)
      pending.add(marker)
      burst.push(
        sec.invoke('db_add', call(marker)).then(
          () => pending.delete(marker),
          () => {},
        ),
      )
    }
    await sleep(random() * 200)
    await sec.kill('SIGKILL')
    await Promise.all(burst)
    unanswered += pending.size

    sec = await startMain(exe, secData.dir)
    // The user enters every unanswered call again, as it was: answered from the main's record,
    // or, when the secondary had the answer before it was killed, refused once as run already.
    for (const marker of pending) {
      const code = await codeOf(sec.invoke('db_add', call(marker)))
      if (code === 'postazione/forse-eseguita') refused += 1
      else assert.equal(code, null, `${marker} sent again`)
    }
  }

  const docs = await main.invoke('db_get_all', { store: 'imports' })
  const count = new Map()
  for (const d of docs) count.set(d.marker, (count.get(d.marker) ?? 0) + 1)
  const twice = markers.filter((m) => (count.get(m) ?? 0) > 1)
  const lost = markers.filter((m) => !count.has(m))
  assert.deepEqual(twice, [], `stored more than once (seed ${SEED})`)
  assert.deepEqual(lost, [], `never stored (seed ${SEED})`)
  console.log(
    `reinvio: ok (${TRIALS} crashes, ${markers.length} writes, ${unanswered} unanswered and sent again, ${refused} of them refused as run already, each stored once)`,
  )
} catch (e) {
  reportFailure(e, [
    ['secondary', sec],
    ['main', main],
  ])
} finally {
  await sec?.stop()
  await main.stop()
  mainData.remove()
  secData.remove()
}
