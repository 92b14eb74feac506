// A main whose first start was with its clock ahead, then put right while it runs. Bridges on
// loopback, the main under libfaketime (its wall clock read from a file the test rewrites, the
// monotonic clocks left alone) with its watcher passing every second (--sorveglianza); the
// secondary's clock and the tablet's (this process) are right.
//
// For a clock 3 days ahead and one 3 years ahead, on a fresh data folder:
// - while it is ahead, the main's server certificate is not yet valid for the right date: a
//   workstation pairing code and a tablet pairing link are taken then, the secondary's pairing is
//   refused for the dates, the tablet's TLS refuses the certificate as not yet valid; the entrance
//   panel warns of nothing (its authority starts before any right date);
// - once its clock is right, within a pass of the watcher the certificate is made again and served
//   by the running server (no restart): the same code pairs the secondary, whose calls work, the
//   same link pairs the tablet, whose check-in and queued batch are stored, the same authority
//   throughout, and the panel still warns of nothing.
// Then, on the first main, its clock 11 years ahead while it runs: the authority has ended by that
// clock and is made again (the server restarted with it); once the clock is right the panel warns
// of nothing, the secondary is told of another certificate and pairs again with a new code, and
// the tablet, paired before, checks in again once it trusts the new authority.
//
//   node web/e2e/postazioni/certificato-avanti.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { codeOf, newDataDir, reportFailure, serveStations, startMain, steppedClock, until } from './principale.mjs'
import { linkParts, localTime, memberWithCode, pemOf, tablet, tabletsOn, tlsRefusal } from './tablet.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: certificato-avanti.mjs <qv-ipc-bridge>')
  process.exit(2)
}

const G = 86400
const PASSO = 1000 // ms between two passes of the main's watcher
const CASES = [
  { nome: '3 days ahead', avanti: 3 * G },
  { nome: '3 years ahead', avanti: 3 * 365 * G },
]

/** No warning of the entrance panel: no error, no clock before the program, no authority after the clock. */
function noWarning(s, what) {
  assert.equal(s.attivo, true, `${what}: ${JSON.stringify(s)}`)
  assert.equal(s.errore, null, `${what}: ${JSON.stringify(s)}`)
  assert.equal(s.orologio, null, `${what}: ${JSON.stringify(s)}`)
  assert.equal(s.radiceFutura, null, `${what}: ${JSON.stringify(s)}`)
}

const report = []
let sostituita11 = false
for (const { nome, avanti } of CASES) {
  const mainData = newDataDir()
  const secData = newDataDir()
  const clock = steppedClock(mainData.dir)
  let main = null
  let sec = null
  try {
    clock.set(avanti)
    main = await startMain(exe, mainData.dir, clock.env, ['--sorveglianza', String(PASSO)])
    const port = await serveStations(main)
    const ca = await tabletsOn(main)
    const prima = await main.invoke('ingressi_stato')
    noWarning(prima, `${nome}, ahead`)
    const giornoMain = Math.floor(Date.now() / 1000) + avanti
    assert.ok(prima.scadenzaRadice >= new Date((giornoMain + 3649 * G) * 1000).toISOString().slice(0, 10), `${nome}: ${prima.scadenzaRadice}`)

    // Codes taken while the clock is ahead.
    const { codice } = await main.invoke('postazioni_collega')
    const link = linkParts((await main.invoke('ingressi_collega')).url)
    assert.equal(link.port, port)
    assert.equal(link.fingerprint, prima.impronta)
    sec = await startMain(exe, secData.dir)
    assert.equal(await codeOf(sec.invoke('postazione_collega', { codice, nome: 'Cassa A' })), 'postazione/orologio', nome)
    const t = tablet(port, ca)
    assert.equal(await tlsRefusal(t.pair(link.code)), 'CERT_NOT_YET_VALID', nome)

    // The clock put right: the next pass makes the certificate again for the running server.
    clock.set(0)
    const abbinata = await until(async () => (await sec.invoke('postazione_collega', { codice, nome: 'Cassa A' })).modo === 'postazione', 20 * PASSO, 100)
    assert.ok(abbinata, `${nome}: the code taken before the renewal pairs after it`)
    assert.deepEqual(await sec.invoke('db_get_all', { store: 'athletes' }), [], nome)
    const stato = await sec.invoke('postazioni_stato')
    assert.equal(stato.raggiungibile, true, JSON.stringify(stato))
    assert.equal(stato.errore, null, JSON.stringify(stato))

    const paired = await t.pair(link.code)
    assert.equal(paired.status, 200, `${nome}: the link taken before the renewal pairs after it: ${paired.body}`)
    assert.equal(t.fingerprint, link.fingerprint)
    const anna = await memberWithCode(main, 'Anna')
    const live = await t.checkIn(anna)
    assert.equal(live.status, 200, live.body)
    assert.equal(JSON.parse(live.body).direction, 'in')
    const bruno = await memberWithCode(main, 'Bruno')
    const queued = await t.batch([{ id: `coda-${avanti}`, code: bruno, deviceAt: localTime(new Date(Date.now() - 120_000)) }])
    assert.equal(queued.status, 200, queued.body)
    assert.deepEqual(JSON.parse(queued.body).results, [{ esito: 'ok', id: `coda-${avanti}` }])
    const day = await main.invoke('crm', { cmd: 'crm_visits_day', args: { date: localTime().slice(0, 10) } })
    assert.equal(day.visits.length, 2, JSON.stringify(day))

    const dopo = await main.invoke('ingressi_stato')
    noWarning(dopo, `${nome}, put right`)
    assert.equal(dopo.impronta, prima.impronta, `${nome}: the same authority`)
    assert.notEqual(dopo.scadenzaCertificato, prima.scadenzaCertificato, `${nome}: a new server certificate`)
    const log = main.stderr()
    assert.match(log, /il certificato del server degli ingressi non vale alla data di questo computer: se ne fa uno nuovo/)
    assert.doesNotMatch(log, /riparte con il certificato nuovo|sbagliate: segnano|fatta con l'orologio avanti/, log)
    report.push(nome)

    if (avanti === CASES[0].avanti) {
      // 11 years ahead while it runs: a new authority, served by a restarted server.
      clock.set(11 * 365 * G)
      const sostituita = await until(async () => {
        const s = await main.invoke('ingressi_stato')
        return s.attivo && s.impronta !== prima.impronta && s
      }, 20 * PASSO, 100)
      assert.ok(sostituita, 'the authority made again')
      // The server prints its line once it has let go of its state, which the snapshot reads.
      assert.ok(await until(async () => /riparte con il certificato nuovo/.test(main.stderr()), 20 * PASSO, 100), main.stderr())
      clock.set(0)
      assert.equal(await codeOf(sec.invoke('db_get_all', { store: 'athletes' })), 'postazione/certificato')
      assert.equal((await sec.invoke('postazione_scollega')).modo, 'autonomo')
      const { codice: nuovo } = await main.invoke('postazioni_collega')
      assert.equal((await sec.invoke('postazione_collega', { codice: nuovo, nome: 'Cassa A' })).modo, 'postazione')
      assert.deepEqual(await sec.invoke('db_get_all', { store: 'athletes' }), [])
      const ca2 = pemOf((await main.invoke('ingressi_certificato')).derBase64)
      const dopoSostituzione = await main.invoke('ingressi_stato')
      noWarning(dopoSostituzione, 'the clock right after 11 years ahead')
      assert.equal(dopoSostituzione.impronta, sostituita.impronta)
      assert.ok(await tlsRefusal(t.checkIn(anna)), 'the old authority no longer serves')
      // The tablet stays paired: with the new authority installed it checks in again.
      const uscita = await t.trusting(ca2).checkIn(anna)
      assert.equal(uscita.status, 200, uscita.body)
      sostituita11 = true
    }
  } catch (e) {
    reportFailure(e, [
      [`main (${nome})`, main],
      ['secondary', sec],
    ])
  } finally {
    await sec?.stop()
    await main?.stop()
    mainData.remove()
    secData.remove()
  }
  if (process.exitCode) break
}
if (!process.exitCode)
  console.log(
    `certificato-avanti: ok (a main first started ${report.join(' and ')}, its clock then put right: codes taken before the renewal pair a secondary and a tablet after it, calls and check-ins work, no warning${sostituita11 ? '; an authority made again 11 years ahead: the secondary pairs again and the tablet checks in with it installed once the clock is right' : ''})`,
  )
