// What a secondary answers for a write the main ran whose answer its page never got, for a write
// the main refused, for its own clock set years back, and for a main no longer listening where it
// was paired. Two bridges on loopback; the secondary's wall clock under libfaketime (read from a
// file the test rewrites) and its start of the computer and boot clock through --avvio, so a
// restart under the same id is the program started again on the same boot, and under another id
// is a reboot. No real minutes pass: the clocks are moved.
//
// - An answered crm_member_create, the secondary killed before the page handed its receipt back:
//   entered again 16 minutes later on the same boot, and after a reboot 3 minutes later with the
//   wall clock 2 hours ahead, it is refused once as "postazione/forse-eseguita" with when it ran,
//   and the main holds one member; entered once more, it runs. The same write whose receipt the page
//   handed back runs again at once after the restart (a real repeat).
// - A write the main refused (empty names, an unknown store) entered again after a restart gets its
//   own error again, never "postazione/forse-eseguita".
// - The secondary's clock set to 2001: every call and the status say "postazione/orologio" with
//   that date; leaving the main and pairing with a fresh code is refused the same way, saying why,
//   and the computer stays standalone; the clock put right, it pairs.
// - The main moved to another port: the secondary says "postazione/non-in-ascolto" with the address
//   it dialled, never that the main is away.
//
//   node web/e2e/postazioni/risposte.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { errorOf, membersNamed, newDataDir, reportFailure, serveStations, startMain, steppedClock } from './principale.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: risposte.mjs <qv-ipc-bridge>')
  process.exit(2)
}

const mainData = newDataDir()
const secData = newDataDir()
const clock = steppedClock(secData.dir)
let offset = 0
// The secondary's boot: its id and the boot clock's seconds when the bridge starts.
const boot = { id: 1, secondi: 1000 }
const startSecondary = () => startMain(exe, secData.dir, clock.env, ['--avvio', `avvio-${boot.id}:${boot.secondi}`])
const main = await startMain(exe, mainData.dir)
let sec = null
const crm = (cmd, args) => ({ cmd, args })
const create = (lastName) => crm('crm_member_create', { input: { firstName: 'Ada', lastName } })
const members = (lastName) => membersNamed(main, lastName)
/** The secondary killed (no page got anything more) and started again `secondi` later. */
async function restart(secondi, { reboot = false, errore = 0 } = {}) {
  await sec.kill('SIGKILL')
  offset += secondi + errore
  clock.set(offset)
  if (reboot) {
    boot.id += 1
    boot.secondi = 120
  } else {
    boot.secondi += secondi + 5 // what the boot clock counted meanwhile, a few real seconds included
  }
  sec = await startSecondary()
  offset -= errore // the next case starts with the clock right again (set at the next restart)
}

try {
  await serveStations(main)
  sec = await startSecondary()
  const { codice } = await main.invoke('postazioni_collega')
  await sec.invoke('postazione_collega', { codice, nome: 'Cassa A' })

  // Answered, the page never got it: 16 minutes later on the same boot, and after a reboot with
  // the wall clock 2 hours ahead.
  for (const [nome, lastName, opzioni, dopo] of [
    ['16 minutes later', 'Sedici', {}, 960],
    ['a reboot 3 minutes later, the clock 2 hours ahead', 'Riavvio', { reboot: true, errore: 7200 }, 180],
  ]) {
    const made = await sec.invoke('crm', create(lastName))
    const sent = Math.floor(Date.now() / 1000) + offset
    await restart(dopo, opzioni)
    const refused = await errorOf(sec.invoke('crm', create(lastName)))
    assert.equal(refused?.code, 'postazione/forse-eseguita', nome)
    assert.ok(Math.abs(refused.dati?.eseguita - sent) <= 5, `${nome}: when it ran, ${JSON.stringify(refused)}`)
    assert.equal((await members(lastName)).length, 1, `${nome}: one member`)
    const again = await sec.invoke('crm', create(lastName), { ricevuta: true })
    assert.notEqual(again.id, made.id, `${nome}: entered again, it runs`)
    assert.equal((await members(lastName)).length, 2, nome)
  }

  // The page held the answer and handed its receipt back: the same write after a restart runs.
  await sec.invoke('crm', create('Tenuta'), { ricevuta: true })
  await restart(960)
  await sec.invoke('crm', create('Tenuta'))
  assert.equal((await members('Tenuta')).length, 2, 'a receipt handed back: a real repeat runs')

  // Refused by the main: after a restart the identical call gets its own error again.
  const refusedCalls = [
    ['empty names', 'crm', create('')],
    ['an unknown store', 'db_put', { store: 'nessuno', doc: { id: 'x' } }],
  ]
  const codes = []
  for (const [, cmd, args] of refusedCalls) codes.push((await errorOf(sec.invoke(cmd, args)))?.code)
  assert.equal(codes[0], 'crm/invalid-input')
  assert.ok(codes[1] && !codes[1].startsWith('postazione/'), `an unknown store: ${codes[1]}`)
  await restart(60)
  for (const [[nome, cmd, args], code] of refusedCalls.map((c, i) => [c, codes[i]])) {
    assert.equal((await errorOf(sec.invoke(cmd, args)))?.code, code, `${nome}: its own error again`)
  }

  // The secondary's clock set back to 2001 (a flat battery).
  const nel2001 = Math.floor(Date.UTC(2001, 0, 1, 12) / 1000)
  await sec.kill('SIGKILL')
  offset = nel2001 - Math.floor(Date.now() / 1000)
  clock.set(offset)
  boot.id += 1
  boot.secondi = 60
  sec = await startSecondary()
  const orologio = await errorOf(sec.invoke('db_get_all', { store: 'athletes' }))
  assert.equal(orologio?.code, 'postazione/orologio', JSON.stringify(orologio))
  assert.ok(Math.abs(orologio.dati?.orologio - nel2001) < 600, JSON.stringify(orologio))
  const stato = await sec.invoke('postazioni_stato')
  assert.equal(stato.errore, 'postazione/orologio')
  assert.equal(stato.raggiungibile, false)
  assert.ok(Math.abs(stato.orologio - nel2001) < 600, JSON.stringify(stato))
  assert.equal((await errorOf(sec.invoke('postazione_riprova')))?.code, 'postazione/orologio')
  // Leaving the main and pairing again is no cure: refused, saying why; still standalone.
  assert.equal((await sec.invoke('postazione_scollega')).modo, 'autonomo')
  const nuovo = (await main.invoke('postazioni_collega')).codice
  const abbinamento = await errorOf(sec.invoke('postazione_collega', { codice: nuovo, nome: 'Cassa A' }))
  assert.equal(abbinamento?.code, 'postazione/orologio', JSON.stringify(abbinamento))
  assert.match(abbinamento.message, /\/2001 /)
  assert.equal((await sec.invoke('postazioni_stato')).modo, 'autonomo')
  // The clock put right: the same code pairs.
  offset = 0
  clock.set(0)
  assert.equal((await sec.invoke('postazione_collega', { codice: nuovo, nome: 'Cassa A' })).modo, 'postazione')
  assert.deepEqual(await sec.invoke('db_get_all', { store: 'athletes' }), [])

  // The main moves its entrance server to another port: nothing listens where it was paired.
  const vecchia = (await sec.invoke('postazioni_stato')).principale.indirizzo
  await serveStations(main)
  const spostato = await errorOf(sec.invoke('db_get_all', { store: 'athletes' }))
  assert.equal(spostato?.code, 'postazione/non-in-ascolto', JSON.stringify(spostato))
  assert.match(spostato.dati?.indirizzo ?? '', new RegExp(`^${vecchia.replaceAll('.', '\\.')}:\\d+$`))
  assert.equal((await sec.invoke('postazioni_stato')).errore, 'postazione/non-in-ascolto')

  console.log(
    'risposte: ok (an answered write refused once after a restart and a reboot, then run; a receipt handed back lets it run; refusals keep their own error; a clock in 2001 named, pairing refused; a main moved named as not listening)',
  )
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
