// The main's clocks move between an uncertain write and its retry. Two bridges on loopback: a main
// whose clocks the test sets (its wall clock under libfaketime, read from a file the test
// rewrites, the monotonic clocks left alone as a real step leaves them; its start of the computer
// and boot clock through --avvio, so a restart of the bridge under another id is a reboot) and a
// secondary that reaches it through a TCP proxy. For each case: a crm_member_create whose replies
// are lost ("postazione/esito-incerto"), the main's clocks moved as the case says, another
// forwarded write (which purges the main's old replay records), then the same call again. The
// main holds the member exactly once and answers the retry with the first execution's member.
//
//   node web/e2e/postazioni/orologio-principale.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { withPort } from './peer.mjs'
import { codeOf, membersNamed, newDataDir, reportFailure, serveStations, startMain, steppedClock, until } from './principale.mjs'
import { startProxy } from './proxy.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: orologio-principale.mjs <qv-ipc-bridge>')
  process.exit(2)
}

// Each case: the moves of the main's clocks, one after the other. `muro`: seconds added to the
// wall clock; `avvio`: seconds that pass on the boot clock (real time the main ran); `riavvio`:
// 'programma' (the bridge restarted, same start of the computer) or 'computer' (a reboot: another
// start, its boot clock from a minute).
const CASES = [
  { nome: 'a day and more forward', passi: [{ muro: 86500 }] },
  { nome: 'forward, program restarted', passi: [{ muro: 90000, riavvio: 'programma' }] },
  { nome: 'two hours forward', passi: [{ muro: 7200 }] },
  { nome: 'an hour back', passi: [{ muro: -3600 }] },
  { nome: 'rebooted 27.8 hours fast', passi: [{ muro: 100000, riavvio: 'computer' }] },
  {
    nome: '22.5 hours later, rebooted with the hardware clock 2 hours ahead',
    passi: [
      { muro: 81000, avvio: 81000, riavvio: 'programma' },
      { muro: 7200 + 300, riavvio: 'computer' },
    ],
  },
]

const mainData = newDataDir()
const secData = newDataDir()
const clock = steppedClock(mainData.dir)
const boot = { n: 1, secondi: 1000 }
const bootArgs = () => ['--avvio', `avvio-${boot.n}:${boot.secondi}`]
let main = await startMain(exe, mainData.dir, clock.env, bootArgs())
let sec = null
let proxy = null
const crm = (cmd, args) => ({ cmd, args })
const members = (lastName) => membersNamed(main, lastName)
try {
  proxy = await startProxy({ port: await serveStations(main) })
  sec = await startMain(exe, secData.dir)
  const { codice } = await main.invoke('postazioni_collega')
  await sec.invoke('postazione_collega', { codice: withPort(codice, proxy.port), nome: 'Cassa P' })

  let offset = 0
  for (const [i, { nome, passi }] of CASES.entries()) {
    const lastName = `Orologio${i}`
    const create = crm('crm_member_create', { input: { firstName: 'Ada', lastName } })
    // A read first, so that the write goes over a connection already open.
    await sec.invoke('db_get_all', { store: 'athletes' })
    proxy.cutNextReply(2)
    assert.equal(await codeOf(sec.invoke('crm', create)), 'postazione/esito-incerto', nome)
    const [first] = await members(lastName)
    assert.ok(first, `${nome}: the first attempt ran on the main`)

    for (const passo of passi) {
      offset += passo.muro
      clock.set(offset)
      if (!passo.riavvio) continue
      // The bridge's boot clock counts on from where it was started: the real seconds since are
      // few, and the test's own `avvio` seconds stand for the hours that passed.
      if (passo.riavvio === 'computer') {
        boot.n += 1
        boot.secondi = 60
      } else {
        boot.secondi += passo.avvio ?? 0
      }
      await main.kill('SIGKILL')
      main = await startMain(exe, mainData.dir, clock.env, bootArgs())
      await until(async () => (await main.invoke('ingressi_stato')).attivo, 20_000)
    }
    // Another forwarded write: it purges the replay records the main takes for a day old.
    await sec.invoke('db_add', { store: 'imports', doc: { marker: nome } })
    const again = await sec.invoke('crm', create)
    assert.equal(again.id, first.id, `${nome}: answered from the first execution`)
    assert.equal((await members(lastName)).length, 1, `${nome}: one member`)
  }
  console.log(`orologio-principale: ok (${CASES.length} moves of the main's clocks, each write run once)`)
} catch (e) {
  reportFailure(e, [
    ['main', main],
    ['secondary', sec],
  ])
} finally {
  await proxy?.close()
  await sec?.stop()
  await main.stop()
  mainData.remove()
  secData.remove()
}
