// The main's server certificate judged by the main's own clock. Bridges on loopback, each main
// under libfaketime with its own wall clock (read from a file the test rewrites, the monotonic
// clocks left alone) and its watcher passing every second (--sorveglianza); the secondaries' clocks
// are right.
//
// - The main restarted with its clock at 2020-01-01 (a flat battery, before this program was built):
//   it keeps its certificate (the file unchanged), says so in the entrance settings and on standard
//   error, makes no new one on request; the paired secondary works and a new one pairs. Its clock
//   put right while it runs: nothing to make, the warning goes.
// - The main's clock 3 days ahead when it makes its certificate again: the secondary is told the
//   dates disagree; the main's clock put right while it runs, the secondary's calls work again
//   within a pass of the watcher, with no new pairing and the same authority.
// - A main whose first start was with its clock 3 years behind (before this program was built):
//   nothing is made with that clock, the server does not start and the entrance settings say why;
//   its clock put right while it runs, the watcher starts the server and the pairing works.
//
//   node web/e2e/postazioni/certificato-principale.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { freePort } from '../ports.mjs'
import { newDataDir, reportFailure, serveStations, startMain, steppedClock, until } from './principale.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: certificato-principale.mjs <qv-ipc-bridge>')
  process.exit(2)
}

const G = 86400
const PASSO = 1000 // ms between two passes of the mains' watchers
const passi = ['--sorveglianza', String(PASSO)]

const mainData = newDataDir()
const altroData = newDataDir()
const secData = newDataDir()
const nuovaData = newDataDir()
const clock = steppedClock(mainData.dir)
const altroClock = steppedClock(altroData.dir)
const certFile = (d) => readFileSync(join(d.dir, 'data', 'quorvi-bravon', 'ingressi-cert.pem'), 'utf8')
let main = null
let altro = null
let sec = null
let nuova = null
const lettura = (b) => b.invoke('db_get_all', { store: 'athletes' })
const pair = async (b, m, nome) => (await b.invoke('postazione_collega', { codice: (await m.invoke('postazioni_collega')).codice, nome })).modo

try {
  main = await startMain(exe, mainData.dir, clock.env, passi)
  await serveStations(main)
  sec = await startMain(exe, secData.dir)
  assert.equal(await pair(sec, main, 'Cassa M'), 'postazione')
  await lettura(sec)
  const certificato = certFile(mainData)
  const { impronta } = await main.invoke('ingressi_stato')

  // A flat battery: the main started again with its clock at 2020-01-01.
  await main.stop()
  const nel2020 = Math.floor(Date.UTC(2020, 0, 1, 9) / 1000)
  clock.set(nel2020 - Math.floor(Date.now() / 1000))
  main = await startMain(exe, mainData.dir, clock.env, passi)
  const fermo = await until(async () => {
    const s = await main.invoke('ingressi_stato')
    return s.attivo && s
  })
  assert.ok(fermo, 'the server runs')
  assert.ok(Math.abs(fermo.orologio?.segna - nel2020) < 600, JSON.stringify(fermo.orologio))
  assert.ok(fermo.orologio.programma > nel2020, JSON.stringify(fermo.orologio))
  assert.equal(fermo.radiceFutura, null)
  assert.equal(fermo.impronta, impronta)
  assert.equal(certFile(mainData), certificato, 'the certificate kept as it was')
  // The line reaches this process through a pipe, maybe after the state that follows it.
  assert.ok(await until(async () => /data e ora di questo computer sbagliate: segnano 01\/01\/2020 .*il server degli ingressi tiene il suo certificato/.test(main.stderr())), main.stderr())
  for (const comando of ['ingressi_rigenera_certificato', 'ingressi_rigenera_radice'])
    assert.match(String(await main.invoke(comando).catch((x) => x.message)), /"code":"crm\/checkin-server".*sbagliate: segnano/, comando)
  assert.equal(certFile(mainData), certificato, 'nothing made on request')
  await lettura(sec)
  // Another computer: another machine identity (one machine pairs once).
  nuova = await startMain(exe, nuovaData.dir, {}, ['--macchina', 'b'.repeat(64)])
  assert.equal(await pair(nuova, main, 'Cassa N'), 'postazione', 'a new secondary pairs')
  await lettura(nuova)
  // Its clock put right while it runs: nothing to make, and the warning goes.
  clock.set(0)
  assert.equal((await main.invoke('ingressi_stato')).orologio, null)
  await lettura(sec)
  assert.equal(certFile(mainData), certificato)

  // The main's clock 3 days ahead when it makes its certificate again.
  clock.set(3 * G)
  await main.invoke('ingressi_rigenera_certificato')
  const e = await sec.invoke('db_get_all', { store: 'athletes' }).catch((x) => String(x.message))
  assert.match(String(e), /"code":"postazione\/orologio"/, String(e))
  // Put right while it runs: within a pass of the watcher the secondary's calls work again.
  clock.set(0)
  const t0 = Date.now()
  assert.ok(await until(async () => Array.isArray(await lettura(sec)), 10 * PASSO, 50), 'the calls work again')
  const dopo = Date.now() - t0
  assert.ok(await until(async () => /il certificato del server degli ingressi non vale alla data di questo computer: se ne fa uno nuovo/.test(main.stderr())), main.stderr())
  assert.equal((await main.invoke('ingressi_stato')).impronta, impronta, 'the same authority')
  await lettura(nuova)

  // A main first started with its clock 3 years behind: nothing is made with it.
  altroClock.set(-3 * 365 * G)
  altro = await startMain(exe, altroData.dir, altroClock.env, passi)
  const impostazioni = await altro.invoke('crm', { cmd: 'crm_settings_get', args: {} })
  await altro.invoke('crm', { cmd: 'crm_settings_set', args: { settings: { ...impostazioni, checkinPort: await freePort() } } })
  const spento = await altro.invoke('postazioni_imposta', { attivo: true })
  assert.equal(spento.attivo, false, JSON.stringify(spento))
  assert.equal(spento.tipoErrore, 'certificate', JSON.stringify(spento))
  assert.match(spento.errore, /^certificato: data e ora di questo computer sbagliate: segnano /, spento.errore)
  assert.ok(spento.orologio?.programma > spento.orologio?.segna, JSON.stringify(spento))
  assert.equal(spento.scadenzaRadice, null, 'no authority made')
  altroClock.set(0)
  const acceso = await until(async () => {
    const s = await altro.invoke('ingressi_stato')
    return s.attivo && s
  }, 10 * PASSO, 50)
  assert.ok(acceso, 'the watcher started the server')
  assert.equal(acceso.orologio, null)
  assert.equal((await nuova.invoke('postazione_scollega')).modo, 'autonomo')
  assert.equal(await pair(nuova, altro, 'Cassa A'), 'postazione')
  await lettura(nuova)

  console.log(
    `certificato-principale: ok (a clock in 2020 keeps the certificate and says so; a certificate made 3 days ahead made again within a pass once the clock is right, calls back after ${dopo} ms; a first start 3 years behind makes nothing and says why, the server started by the watcher once the clock is right, pairing then works)`,
  )
} catch (e) {
  reportFailure(e, [
    ['main', main],
    ['other main', altro],
    ['secondary', sec],
    ['new secondary', nuova],
  ])
} finally {
  await nuova?.stop()
  await sec?.stop()
  await altro?.stop()
  await main?.stop()
  for (const d of [mainData, altroData, secData, nuovaData]) d.remove()
}
