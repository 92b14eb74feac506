// A tablet's queued check-ins while the main's clock is put right. The main (the test bridge, its
// wall clock under libfaketime, read from a file the test rewrites) runs 10 minutes fast; a tablet
// of the right date (this process) sends a batch of 50 check-ins queued in its last minute. The
// bridge holds the request's thread right after it has read the local time to measure the tablet's
// clock (--sosta-orologio), the test puts the main's clock right, and the request goes on: every
// check-in is stored once ("ok"), none refused as out of range; the same batch again is answered
// "duplicate" for each and stores nothing more.
//
//   node web/e2e/postazioni/lotto-orologio.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { existsSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { newDataDir, reportFailure, serveStations, startMain, steppedClock, until } from './principale.mjs'
import { localTime, memberWithCode, tablet, tabletsOn } from './tablet.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: lotto-orologio.mjs <qv-ipc-bridge>')
  process.exit(2)
}

const N = 50
const AVANTI = 600

const mainData = newDataDir()
const clock = steppedClock(mainData.dir)
const sosta = join(mainData.dir, 'sosta-orologio')
let main = null
try {
  clock.set(AVANTI)
  main = await startMain(exe, mainData.dir, clock.env, ['--sosta-orologio', sosta])
  const port = await serveStations(main)
  const ca = await tabletsOn(main)
  const t = tablet(port, ca)
  const link = new URL((await main.invoke('ingressi_collega')).url)
  const paired = await t.pair(link.searchParams.get('t'))
  assert.equal(paired.status, 200, paired.body)

  const adesso = Date.now()
  const items = []
  for (let i = 0; i < N; i++) {
    items.push({ id: `coda-${i}`, code: await memberWithCode(main, `Socio${i}`), deviceAt: localTime(new Date(adesso - (i + 1) * 1000)) })
  }

  // The batch, held once the main has read its clock (10 minutes fast) for the tablet's skew.
  writeFileSync(sosta, '1\n')
  const risposta = t.batch(items)
  assert.ok(await until(async () => existsSync(`${sosta}.in-sosta`), 20_000, 20), 'the batch reached the clock reading')
  clock.set(0)
  rmSync(sosta)
  const r = await risposta
  assert.equal(r.status, 200, r.body)
  const { results, skewSeconds } = JSON.parse(r.body)
  assert.ok(Math.abs(skewSeconds - AVANTI) <= 5, `skew ${skewSeconds}`)
  assert.deepEqual(
    results,
    items.map(({ id }) => ({ esito: 'ok', id })),
  )

  // Stored once each, at the times the one reading gave.
  const date = new Set(items.map(({ deviceAt }) => localTime(new Date(new Date(deviceAt).getTime() + skewSeconds * 1000)).slice(0, 10)))
  const visite = async () => {
    const out = []
    for (const d of date) out.push(...(await main.invoke('crm', { cmd: 'crm_visits_day', args: { date: d } })).visits)
    return out
  }
  assert.equal((await visite()).length, N)
  const ancora = await t.batch(items)
  assert.equal(ancora.status, 200, ancora.body)
  assert.deepEqual(
    JSON.parse(ancora.body).results,
    items.map(({ id }) => ({ esito: 'duplicate', id })),
  )
  assert.equal((await visite()).length, N)
  console.log(`lotto-orologio: ok (${N} queued check-ins, the main's clock put right 10 minutes back while the batch was under way: each stored once, none out of range)`)
} catch (e) {
  reportFailure(e, [['main', main]])
} finally {
  rmSync(sosta, { force: true })
  await main?.stop()
  mainData.remove()
}
