// The main's wall clock steps between an uncertain write and its retry. Two bridges on loopback:
// a main under libfaketime (its wall clock read from a file the test rewrites; the monotonic and
// boot clocks left alone, as a real step of the clock leaves them) and a secondary that reaches
// it through a TCP proxy. For each step (a day and more forward, two hours forward, an hour
// back; one of them with a SIGKILL and restart of the main after the step): a crm_member_create
// whose replies are lost ("postazione/esito-incerto"), the main's clock stepped, another
// forwarded write (which purges the main's old replay records), then the same call again. The
// main holds the member exactly once and answers the retry with the first execution's member.
//
//   node web/e2e/postazioni/orologio-principale.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { withPort } from './peer.mjs'
import { codeOf, newDataDir, reportFailure, serveStations, startMain, steppedClock, until } from './principale.mjs'
import { startProxy } from './proxy.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: orologio-principale.mjs <qv-ipc-bridge>')
  process.exit(2)
}

// [step of the main's wall clock in seconds, restart the main after it]
const STEPS = [
  [86500, false],
  [90000, true],
  [7200, false],
  [-3600, false],
]

const mainData = newDataDir()
const secData = newDataDir()
const clock = steppedClock(mainData.dir)
let main = await startMain(exe, mainData.dir, clock.env)
let sec = null
let proxy = null
const crm = (cmd, args) => ({ cmd, args })
const members = async (lastName) =>
  (await main.invoke('crm', crm('crm_member_search', { text: lastName, includeArchived: true, today: '2026-01-05' })))
    .map((row) => row.member)
    .filter((m) => m.lastName === lastName)
try {
  proxy = await startProxy({ port: await serveStations(main) })
  sec = await startMain(exe, secData.dir)
  const { codice } = await main.invoke('postazioni_collega')
  await sec.invoke('postazione_collega', { codice: withPort(codice, proxy.port), nome: 'Cassa P' })

  let offset = 0
  for (const [step, restart] of STEPS) {
    const what = `main's clock ${step > 0 ? '+' : ''}${step} s${restart ? ', restarted' : ''}`
    const lastName = `Orologio${offset + step}`
    const create = crm('crm_member_create', { input: { firstName: 'Ada', lastName } })
    // A read first, so that the write goes over a connection already open.
    await sec.invoke('db_get_all', { store: 'athletes' })
    proxy.cutNextReply(2)
    assert.equal(await codeOf(sec.invoke('crm', create)), 'postazione/esito-incerto', what)
    const [first] = await members(lastName)
    assert.ok(first, `${what}: the first attempt ran on the main`)

    offset += step
    clock.set(offset)
    if (restart) {
      await main.kill('SIGKILL')
      main = await startMain(exe, mainData.dir, clock.env)
      await until(async () => (await main.invoke('ingressi_stato')).attivo, 20_000)
    }
    // Another forwarded write: it purges the replay records the main takes for a day old.
    await sec.invoke('db_add', { store: 'imports', doc: { marker: what } })
    const again = await sec.invoke('crm', create)
    assert.equal(again.id, first.id, `${what}: answered from the first execution`)
    assert.equal((await members(lastName)).length, 1, `${what}: one member`)
  }
  console.log(`orologio-principale: ok (${STEPS.length} steps of the main's clock, each write run once)`)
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
