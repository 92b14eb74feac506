// A restore on the main while a secondary resends a write left uncertain. Two bridges on loopback:
// a main whose restores wait at their first progress event while a file exists (--sosta-ripristino)
// and a secondary that reaches it through a TCP proxy that loses the write's replies. In both cases
// crm_member_create is left uncertain ("postazione/esito-incerto") first. A file the restore
// refuses is refused while it is read, before any write is refused: the call sent again is
// answered from the first execution. A restore that succeeds is held while it replaces the data;
// meanwhile the secondary sends the same call again and gets the first execution's member (the
// main looked its record up before refusing anything), a new write is refused "db/restore-running"
// and runs nowhere, a read answers the data as it was, and Retry says that a restore is running
// while the link stays reachable. After the restore, whichever way it went, the member is there
// once.
//
//   node web/e2e/postazioni/ripristino.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { existsSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { withPort } from './peer.mjs'
import { codeOf, membersNamed as members, newDataDir, reportFailure, serveStations, startMain, until } from './principale.mjs'
import { startProxy } from './proxy.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: ripristino.mjs <qv-ipc-bridge>')
  process.exit(2)
}

const crm = (cmd, args) => ({ cmd, args })
const create = (lastName) => crm('crm_member_create', { input: { firstName: 'Ada', lastName } })
const b64 = (text) => Buffer.from(text).toString('base64')

const mainData = newDataDir()
const secData = newDataDir()
const sosta = join(mainData.dir, 'sosta')
const main = await startMain(exe, mainData.dir, {}, ['--sosta-ripristino', sosta])
let sec = null
let proxy = null

/** A file in a deposit of the main: the gym as it is now, or a gym part the import refuses. */
async function backup(broken) {
  if (!broken) {
    const args = { appVersion: '1.0.3', exportedAt: '2026-01-05T10:00:00.000Z', manifest: '{}', stores: '{"athletes":[]}', frase: '' }
    return (await main.invoke('backup_esporta', args)).file
  }
  const text = JSON.stringify({
    format: 'quorvi.dashboardBackup',
    schemaVersion: 2,
    payload: { crm: { tables: { plans: [{ id: 1, active: true }] }, version: 4 } },
  })
  return (await main.invoke('backup_carica', { file: '', dati: b64(text), totale: text.length })).file
}

try {
  proxy = await startProxy({ port: await serveStations(main) })
  sec = await startMain(exe, secData.dir)
  const { codice } = await main.invoke('postazioni_collega')
  await sec.invoke('postazione_collega', { codice: withPort(codice, proxy.port), nome: 'Cassa R' })

  for (const fails of [true, false]) {
    const what = fails ? 'restore that fails' : 'restore that succeeds'
    const lastName = fails ? 'Fallito' : 'Riuscito'
    await sec.invoke('db_get_all', { store: 'athletes' }) // over a connection already open
    proxy.cutNextReply(2)
    assert.equal(await codeOf(sec.invoke('crm', create(lastName))), 'postazione/esito-incerto', what)
    const [first] = await members(main, lastName)
    assert.ok(first, `${what}: the first attempt ran on the main`)

    const file = await backup(fails)
    if (fails) {
      const outcome = await main.invoke('backup_ripristina', { file, frase: '' }).then(
        () => 'ok',
        (e) => String(e.message),
      )
      assert.ok(outcome.includes('crm/invalid-input'), `${what}: ${outcome}`)
      const again = await sec.invoke('crm', create(lastName))
      assert.equal(again.id, first.id, `${what}: answered from the replay record`)
      assert.equal((await members(main, lastName)).length, 1, `${what}: the write is held once`)
      continue
    }
    writeFileSync(sosta, '1\n')
    rmSync(`${sosta}.in-sosta`, { force: true })
    const restore = main.invoke('backup_ripristina', { file, frase: '' }).then(
      () => 'ok',
      (e) => String(e.message),
    )
    assert.ok(await until(async () => existsSync(`${sosta}.in-sosta`), 20_000), `${what}: the restore is held`)

    // The same call again: answered from the first execution, not refused.
    const again = await sec.invoke('crm', create(lastName))
    assert.equal(again.id, first.id, `${what}: answered from the replay record`)
    // A write that never ran: refused, definitely.
    assert.equal(await codeOf(sec.invoke('crm', create(`${lastName}Nuovo`))), 'db/restore-running', what)
    // Reads answer the data as it was; Retry says a restore is running, the link stays up.
    assert.equal((await members(sec, lastName)).length, 1, `${what}: a forwarded read`)
    assert.equal(await codeOf(sec.invoke('postazione_riprova')), 'postazione/ripristino', what)
    const stato = await sec.invoke('postazioni_stato')
    assert.equal(stato.raggiungibile, true, what)
    assert.equal(stato.errore, null, what)

    rmSync(sosta)
    assert.equal(await restore, 'ok', what)
    assert.equal((await members(main, lastName)).length, 1, `${what}: the write is held once`)
    assert.equal((await members(main, `${lastName}Nuovo`)).length, 0, `${what}: the refused write ran nowhere`)
  }
  console.log('ripristino: ok (a restore that fails and one that succeeds, an uncertain write resent during each)')
} catch (e) {
  reportFailure(e, [
    ['main', main],
    ['secondary', sec],
  ])
} finally {
  rmSync(sosta, { force: true })
  await proxy?.close()
  await sec?.stop()
  await main.stop()
  mainData.remove()
  secData.remove()
}
