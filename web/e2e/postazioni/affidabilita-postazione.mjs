// Reliability of the secondary across crashes: a secondary bridge paired with a main bridge
// forwards db_add calls and is killed with SIGKILL at a random moment among them, then started
// again on its data, QV_TENTATIVI times (20 by default). After every restart postazione.json
// still reads and the secondary still works: no call is refused for a sequence number used
// before the crash (the main would answer 401, "postazione/non-autorizzata").
//
//   node web/e2e/postazioni/affidabilita-postazione.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { newDataDir, startMain, reportFailure, startSecondary } from './principale.mjs'

const exe = process.argv[2]
const TRIALS = Number(process.env.QV_TENTATIVI || 20)
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

const mainData = newDataDir()
const secData = newDataDir()
const main = await startMain(exe, mainData.dir)
let sec = null
let sent = 0
let answered = 0
try {
  sec = await startSecondary(exe, main, secData.dir, 'Cassa K')
  const file = join(secData.dir, 'data', 'quorvi-bravon', 'postazione.json')

  for (let t = 0; t < TRIALS; t++) {
    // A burst of writes, the secondary killed somewhere inside it.
    const burst = []
    for (let i = 0; i < 8; i++) {
      sent++
      burst.push(
        sec.invoke('db_add', { store: 'imports', doc: { marker: `k-${t}-${i}` } }).then(
          () => answered++,
          () => {},
        ),
      )
    }
    await sleep(Math.random() * 150)
    await sec.kill('SIGKILL')
    await Promise.all(burst)

    const cfg = JSON.parse(readFileSync(file, 'utf8'))
    assert.equal(typeof cfg.seq_tetto, 'number', 'postazione.json reads')
    assert.equal(typeof cfg.token, 'string')

    sec = await startMain(exe, secData.dir)
    const stato = await sec.invoke('postazioni_stato')
    assert.equal(stato.modo, 'postazione')
    assert.notEqual(stato.errore, 'postazione/config-illeggibile')
    // The first call after the restart uses a number above every earlier one.
    await sec.invoke('db_add', { store: 'imports', doc: { marker: `dopo-${t}` } })
    await sec.invoke('postazione_riprova')
  }
  const devices = await main.invoke('postazioni_elenco')
  assert.equal(devices.length, 1)
  assert.equal(devices[0].rejectedCount, 0, 'no request was refused')
  console.log(`affidabilita-postazione: ok (${TRIALS} crashes, ${answered}/${sent} writes answered before them)`)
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
