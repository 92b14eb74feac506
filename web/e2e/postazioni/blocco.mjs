// A secondary whose address the main blocks says so. Two bridges on loopback (the main's wall
// clock under libfaketime): a secondary paired with the main, then ten refused tablet pairings
// (wrong codes, as a kiosk page on the same computer might send) from the same address block it in
// the main's tablet guard. The secondary's calls, on its kept connection and on a new one after a
// restart, are refused "postazione/bloccata" (never "postazione/irraggiungibile"), its status says
// when the block ends, and Retry says the same; once the block is over, Retry clears it and calls
// go through again.
//
//   node web/e2e/postazioni/blocco.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { request } from 'node:https'
import { codeOf, newDataDir, reportFailure, serveStations, startMain, steppedClock, until } from './principale.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: blocco.mjs <qv-ipc-bridge>')
  process.exit(2)
}

/** POST to the main's entrance server over TLS (loopback only; the test trusts any certificate). */
function post(port, path, body) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: '127.0.0.1', port, path, method: 'POST', rejectUnauthorized: false, headers: { 'Content-Type': 'application/json' } },
      (res) => {
        let text = ''
        res.on('data', (d) => (text += d))
        res.on('end', () => resolve({ status: res.statusCode, body: text }))
      },
    )
    req.setTimeout(10_000, () => req.destroy(new Error('no answer')))
    req.on('error', reject)
    req.end(body)
  })
}

const mainData = newDataDir()
const secData = newDataDir()
const clock = steppedClock(mainData.dir)
const main = await startMain(exe, mainData.dir, clock.env)
let sec = null
try {
  const port = await serveStations(main)
  const settings = await main.invoke('crm', { cmd: 'crm_settings_get', args: {} })
  await main.invoke('crm', { cmd: 'crm_settings_set', args: { settings: { ...settings, checkinTabletEnabled: true } } })
  await until(async () => (await main.invoke('ingressi_stato')).attivo, 20_000)
  sec = await startMain(exe, secData.dir)
  const { codice } = await main.invoke('postazioni_collega')
  await sec.invoke('postazione_collega', { codice, nome: 'Cassa B' })
  await sec.invoke('db_get_all', { store: 'athletes' })

  for (let i = 0; i < 10; i++) {
    const r = await post(port, '/api/pair', JSON.stringify({ codice: 'sbagliato', nome: 'Chiosco' }))
    assert.equal(r.status, 403, r.body)
  }
  const blocked = async (what) => {
    assert.equal(await codeOf(sec.invoke('db_get_all', { store: 'athletes' })), 'postazione/bloccata', what)
    const stato = await sec.invoke('postazioni_stato')
    assert.equal(stato.raggiungibile, false, what)
    assert.equal(stato.errore, 'postazione/bloccata', what)
    const left = stato.bloccataFino - Date.now() / 1000
    assert.ok(left > 800 && left <= 901, `${what}: the block ends in ${left} s`)
    assert.equal(await codeOf(sec.invoke('postazione_riprova')), 'postazione/bloccata', `${what}: Retry`)
  }
  await blocked('kept connection')
  await sec.kill('SIGKILL')
  sec = await startMain(exe, secData.dir)
  await blocked('new connection')

  clock.set(900)
  const dopo = await sec.invoke('postazione_riprova')
  assert.equal(dopo.raggiungibile, true)
  assert.equal(dopo.bloccataFino, null)
  await sec.invoke('db_get_all', { store: 'athletes' })
  console.log('blocco: ok (a blocked address told so on a kept and a new connection, cleared after the block)')
} catch (e) {
  reportFailure(e, [
    ['main', main],
    ['secondary', sec],
  ])
} finally {
  await sec?.stop()
  await main.stop()
  mainData.remove()
  secData.remove()
}
