// The secondary's computer started again between an uncertain write and its retry, its wall clock
// right or wrong then (libfaketime, read from a file the test rewrites; its start of the computer
// and boot clock through --avvio, so a restart of the bridge under another id is a reboot); and
// an answered write entered again after a restart of the secondary. Two bridges on loopback, the
// secondary reaching the main through a TCP proxy that loses replies on demand.
//
// Each reboot case: a crm_member_create whose replies are lost ("postazione/esito-incerto"), the
// secondary killed, its clock moved, started again under a new boot, the same call again. While
// the main's record surely stands the retry is answered from the first execution; when the age
// the wall clock gives cannot be trusted it is refused once as possibly run and the main still
// holds one member. Never two members unseen. Then an answered write entered again after a restart.
//
//   node web/e2e/postazioni/orologio-postazione.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { withPort } from './peer.mjs'
import { codeOf, membersNamed, newDataDir, reportFailure, serveStations, startMain, steppedClock } from './principale.mjs'
import { startProxy } from './proxy.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: orologio-postazione.mjs <qv-ipc-bridge>')
  process.exit(2)
}

// `dopo`: seconds from the write to the reboot; `errore`: the wall clock's error after it.
const CASES = [
  { nome: 'rebooted 80 minutes later, clock right', dopo: 4800, errore: 0, ripetuta: true },
  { nome: 'rebooted 80 minutes later, hardware clock 2 hours behind', dopo: 4800, errore: -7200, ripetuta: false },
  { nome: 'rebooted 3 hours later, clock 2 hours behind', dopo: 10800, errore: -7200, ripetuta: true },
  { nome: 'rebooted 10 hours later, clock right', dopo: 36000, errore: 0, ripetuta: false },
]

const mainData = newDataDir()
const secData = newDataDir()
const clock = steppedClock(secData.dir)
const boot = { n: 1 }
const bootArgs = () => ['--avvio', `avvio-${boot.n}:1000`]
const main = await startMain(exe, mainData.dir)
let sec = null
let proxy = null
const crm = (cmd, args) => ({ cmd, args })
const members = (lastName) => membersNamed(main, lastName)
try {
  proxy = await startProxy({ port: await serveStations(main) })
  sec = await startMain(exe, secData.dir, clock.env, bootArgs())
  const { codice } = await main.invoke('postazioni_collega')
  await sec.invoke('postazione_collega', { codice: withPort(codice, proxy.port), nome: 'Cassa R' })

  let offset = 0
  for (const [i, { nome, dopo, errore, ripetuta }] of CASES.entries()) {
    const lastName = `Riavvio${i}`
    const create = crm('crm_member_create', { input: { firstName: 'Ada', lastName } })
    await sec.invoke('db_get_all', { store: 'athletes' })
    proxy.cutNextReply(2)
    assert.equal(await codeOf(sec.invoke('crm', create)), 'postazione/esito-incerto', nome)
    const [first] = await members(lastName)
    assert.ok(first, `${nome}: the first attempt ran on the main`)

    await sec.kill('SIGKILL')
    offset += dopo + errore
    clock.set(offset)
    boot.n += 1
    sec = await startMain(exe, secData.dir, clock.env, bootArgs())
    if (ripetuta) {
      const again = await sec.invoke('crm', create)
      assert.equal(again.id, first.id, `${nome}: answered from the first execution`)
    } else {
      assert.equal(await codeOf(sec.invoke('crm', create)), 'postazione/forse-eseguita', nome)
    }
    assert.equal((await members(lastName)).length, 1, `${nome}: one member`)
    // The clock put right again for the next case (the entries of this boot age on its boot clock).
    offset -= errore
    clock.set(offset)
  }

  // An answered write entered again after a restart of the secondary (a crash before the page
  // showed the answer) is refused once, saying it ran; entered once more, it runs. Never answered
  // with the earlier member.
  const lastName = 'Risposta'
  const create = crm('crm_member_create', { input: { firstName: 'Bea', lastName } })
  const made = await sec.invoke('crm', create)
  await sec.kill('SIGKILL')
  sec = await startMain(exe, secData.dir, clock.env, bootArgs())
  assert.equal(await codeOf(sec.invoke('crm', create)), 'postazione/forse-eseguita', 'answered before the restart')
  assert.equal((await members(lastName)).length, 1)
  const again = await sec.invoke('crm', create)
  assert.notEqual(again.id, made.id, 'entered again after the refusal, it runs')
  assert.equal((await members(lastName)).length, 2)

  console.log(`orologio-postazione: ok (${CASES.length} reboots of the secondary, no write run twice unseen; an answered write entered again refused once, then run)`)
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
