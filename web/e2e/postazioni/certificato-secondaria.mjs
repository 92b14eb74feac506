// A secondary whose clock lies outside the dates of the main's server certificate, the chain and
// the authority's pin being right. Two bridges on loopback, each under libfaketime with its own
// wall clock (read from a file the test rewrites). Both computers started 5 days ago: the main made
// its authority and certificate then, and the secondary paired then; 5 days later the main makes its
// server certificate again (valid from yesterday).
//
// - The secondary's clock 3 days behind (the certificate not yet valid) and 3 years ahead (expired):
//   every call, the status and Retry say "postazione/orologio" with this computer's date and the
//   certificate's validity, never "postazione/certificato".
// - The same with a pairing file of an earlier version, which has no pairing time ("abbinata").
// - Leaving the main and pairing with a fresh code at a clock 3 days behind is refused the same
//   way, before anything is sent; the clock put right, the same code pairs.
//
//   node web/e2e/postazioni/certificato-secondaria.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { errorOf, newDataDir, reportFailure, serveStations, startMain, steppedClock } from './principale.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: certificato-secondaria.mjs <qv-ipc-bridge>')
  process.exit(2)
}

const G = 86400

const mainData = newDataDir()
const secData = newDataDir()
const mainClock = steppedClock(mainData.dir)
const secClock = steppedClock(secData.dir)
const config = join(secData.dir, 'data', 'quorvi-bravon', 'postazione.json')
let main = null
let sec = null

/**
 * The secondary started again with its clock `offset` seconds from the real one (a connection it
 * already holds would go on: its certificate was checked when it opened).
 */
async function restartSecondary(offset) {
  await sec.stop()
  secClock.set(offset)
  sec = await startMain(exe, secData.dir, secClock.env)
}

/**
 * The secondary's clock `offset` seconds from the real one: a call, the status and a Retry are
 * refused for the dates, with this clock's reading and the validity of the main's certificate.
 */
async function refusedForTheDates(offset, what) {
  await restartSecondary(offset)
  const now = Math.floor(Date.now() / 1000) + offset
  const e = await errorOf(sec.invoke('db_get_all', { store: 'athletes' }))
  assert.equal(e?.code, 'postazione/orologio', `${what}: ${JSON.stringify(e)}`)
  assert.match(e.message, /non concordano/, what)
  const { orologio, validoDal, validoAl } = e.dati ?? {}
  assert.ok(Math.abs(orologio - now) < 600, `${what}: ${JSON.stringify(e.dati)}`)
  assert.ok(validoDal < validoAl && (orologio < validoDal || orologio >= validoAl), `${what}: ${JSON.stringify(e.dati)}`)
  const stato = await sec.invoke('postazioni_stato')
  assert.equal(stato.errore, 'postazione/orologio', what)
  assert.deepEqual([stato.validoDal, stato.validoAl], [validoDal, validoAl], what)
  assert.equal((await errorOf(sec.invoke('postazione_riprova')))?.code, 'postazione/orologio', `${what}: retry`)
  return e.dati
}

async function works(what) {
  assert.deepEqual(await sec.invoke('db_get_all', { store: 'athletes' }), [], what)
}

try {
  // Five days ago: the main made its certificates, and the secondary paired.
  mainClock.set(-5 * G)
  secClock.set(-5 * G)
  main = await startMain(exe, mainData.dir, mainClock.env)
  await serveStations(main)
  sec = await startMain(exe, secData.dir, secClock.env)
  await sec.invoke('postazione_collega', { codice: (await main.invoke('postazioni_collega')).codice, nome: 'Cassa D' })
  // Today: the main makes its server certificate again, with the right clock.
  mainClock.set(0)
  secClock.set(0)
  const { impronta } = await main.invoke('ingressi_rigenera_certificato')
  await works('both clocks right')

  const indietro = await refusedForTheDates(-3 * G, '3 days behind')
  // The certificate made today is valid from yesterday on (00:00 UTC).
  assert.ok(Math.abs(indietro.validoDal - (Math.floor(Date.now() / 1000 / G) - 1) * G) < 600, JSON.stringify(indietro))
  const avanti = await refusedForTheDates(3 * 365 * G, '3 years ahead')
  assert.deepEqual([avanti.validoDal, avanti.validoAl], [indietro.validoDal, indietro.validoAl])
  secClock.set(0)
  await works('the clock put right')

  // A pairing file of an earlier version: no pairing time.
  await sec.stop()
  const cfg = JSON.parse(readFileSync(config, 'utf8'))
  assert.equal(typeof cfg.abbinata, 'number', 'this version keeps the pairing time')
  delete cfg.abbinata
  writeFileSync(config, JSON.stringify(cfg, null, 2), { mode: 0o600 })
  sec = await startMain(exe, secData.dir, secClock.env)
  await works('no pairing time, the clock right')
  await refusedForTheDates(3 * 365 * G, 'no pairing time, 3 years ahead')
  await refusedForTheDates(-3 * G, 'no pairing time, 3 days behind')
  secClock.set(0)
  await works('no pairing time, the clock put right')

  // Pairing again at a clock 3 days behind is no cure: refused for the dates, nothing sent.
  assert.equal((await sec.invoke('postazione_scollega')).modo, 'autonomo')
  const codice = (await main.invoke('postazioni_collega')).codice
  secClock.set(-3 * G)
  const abbinamento = await errorOf(sec.invoke('postazione_collega', { codice, nome: 'Cassa D' }))
  assert.equal(abbinamento?.code, 'postazione/orologio', JSON.stringify(abbinamento))
  assert.equal(abbinamento.dati?.validoDal, indietro.validoDal, JSON.stringify(abbinamento))
  assert.equal((await sec.invoke('postazioni_stato')).modo, 'autonomo')
  secClock.set(0)
  assert.equal((await sec.invoke('postazione_collega', { codice, nome: 'Cassa D' })).modo, 'postazione')
  await works('paired again with the same code')
  assert.equal((await main.invoke('ingressi_stato')).impronta, impronta, 'the same authority throughout')

  console.log(
    'certificato-secondaria: ok (3 days behind and 3 years ahead told as the dates, with both; also without a pairing time; a pairing refused the same way, then made with the same code)',
  )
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
