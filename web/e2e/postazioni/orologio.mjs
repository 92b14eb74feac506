// A secondary whose wall clock steps between an uncertain write and its retry. Two bridges on
// loopback: a main, and a secondary under libfaketime (its wall clock read from a file the test
// rewrites; the monotonic and boot clocks left alone, as a real clock step leaves them) that
// reaches the main through a TCP proxy. For each step (back and forward by 10 minutes, an hour
// and a day), with and without a SIGKILL and restart of the secondary in between: a db_add whose
// replies are lost ("postazione/esito-incerto"), the clock stepped, the same db_add again. The
// main holds the document exactly once, and its record of the workstation shows the step.
//
//   node web/e2e/postazioni/orologio.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { withPort } from './peer.mjs'
import { codeOf, newDataDir, reportFailure, serveStations, startMain, steppedClock } from './principale.mjs'
import { startProxy } from './proxy.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: orologio.mjs <qv-ipc-bridge>')
  process.exit(2)
}

const STEPS = [-86400, -3600, -600, 600, 3600, 86400]

const mainData = newDataDir()
const secData = newDataDir()
const clock = steppedClock(secData.dir)
const setOffset = clock.set
const faketime = clock.env

const main = await startMain(exe, mainData.dir)
let sec = null
let proxy = null
try {
  proxy = await startProxy({ port: await serveStations(main) })
  sec = await startMain(exe, secData.dir, faketime)
  const { codice } = await main.invoke('postazioni_collega')
  await sec.invoke('postazione_collega', { codice: withPort(codice, proxy.port), nome: 'Cassa F' })

  for (const step of STEPS) {
    for (const restart of [false, true]) {
      const what = `step ${step} s, ${restart ? 'with' : 'without'} a restart`
      const marker = `orologio ${step} ${restart}`
      const call = { store: 'imports', doc: { marker } }
      setOffset(0)
      // A read first, so that the write goes over a connection already open.
      await sec.invoke('db_get_all', { store: 'athletes' })
      proxy.cutNextReply(2)
      assert.equal(await codeOf(sec.invoke('db_add', call)), 'postazione/esito-incerto', what)

      setOffset(step)
      if (restart) {
        await sec.kill('SIGKILL')
        sec = await startMain(exe, secData.dir, faketime)
      }
      assert.equal(await codeOf(sec.invoke('db_add', call)), null, what)
      const stored = (await main.invoke('db_get_all', { store: 'imports' })).filter((d) => d.marker === marker)
      assert.equal(stored.length, 1, `${what}: stored ${stored.length} times`)
      // The main saw the secondary's clock where the test put it.
      const [device] = await main.invoke('postazioni_elenco')
      assert.ok(Math.abs(device.clockSkewSeconds + step) <= 5, `${what}: skew ${device.clockSkewSeconds}`)
    }
  }
  console.log(`orologio: ok (${STEPS.length * 2} clock steps, each write stored once)`)
} catch (e) {
  reportFailure(e, [
    ['secondary', sec],
    ['main', main],
  ])
} finally {
  await proxy?.close()
  await sec?.stop()
  await main.stop()
  mainData.remove()
  secData.remove()
}
