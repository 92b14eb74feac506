// A write left uncertain, then the secondary paired again: never run a second time unseen. Three
// bridges on loopback: a main, a secondary that reaches it through a TCP proxy (which loses the
// replies of the write), and a second main. Each case: crm_member_create whose replies are lost
// ("postazione/esito-incerto"), then
// - the main revokes the secondary: its calls are refused "postazione/non-autorizzata", twelve
//   presses of Retry and a restart send nothing that locks it out (the restart sends nothing at
//   all), and pairing again with a fresh code goes through at once; the same call is answered
//   from the first execution (one member, the same id);
// - the main makes a new root: pairing again, the call answered from the first execution;
// - the main restores its gym data (export, then import): pairing again, the call is refused
//   "postazione/forse-eseguita" (the main's record is gone), and entered again it runs;
// - the secondary pairs with another main: the call is refused "postazione/forse-eseguita" and
//   the other main holds nothing of it;
// - the secondary's system is installed again with its data kept (another machine identity) and
//   it pairs again with the same main: the main knows no record of that identity, so the call is
//   refused "postazione/forse-eseguita", not run again;
// - the main imports a gym exported before this secondary paired (its device row gone): twelve
//   presses of Retry charge nothing, and pairing again goes through at once.
//
//   node web/e2e/postazioni/ricollega.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { withPort } from './peer.mjs'
import { codeOf, membersNamed as members, newDataDir, reportFailure, serveStations, startMain, until } from './principale.mjs'
import { startProxy } from './proxy.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: ricollega.mjs <qv-ipc-bridge>')
  process.exit(2)
}

const crm = (cmd, args) => ({ cmd, args })
const create = (lastName) => crm('crm_member_create', { input: { firstName: 'Ada', lastName } })

const mainData = newDataDir()
const secData = newDataDir()
const otherData = newDataDir()
const main = await startMain(exe, mainData.dir)
let sec = null
let other = null
let proxy = null
let otherProxy = null

/** crm_member_create through the secondary with its replies lost; the member the main made. */
async function uncertainCreate(lastName) {
  await sec.invoke('db_get_all', { store: 'athletes' }) // over a connection already open
  proxy.cutNextReply(2)
  assert.equal(await codeOf(sec.invoke('crm', create(lastName))), 'postazione/esito-incerto', lastName)
  const [first] = await members(main, lastName)
  assert.ok(first, `${lastName}: the first attempt ran on the main`)
  return first
}

/** Leaves the main and pairs with `to` (through `via`) with a fresh code, as the dialog's Pair again does. */
async function pairAgain(to, via, nome = 'Cassa R') {
  const left = await sec.invoke('postazione_scollega')
  assert.equal(left.modo, 'autonomo')
  const { codice } = await to.invoke('postazioni_collega')
  const paired = await sec.invoke('postazione_collega', { codice: withPort(codice, via.port), nome })
  assert.equal(paired.modo, 'postazione')
  assert.equal((await sec.invoke('postazioni_stato')).errore, null)
}

try {
  proxy = await startProxy({ port: await serveStations(main) })
  // The gym before any secondary paired.
  const senzaPostazioni = await main.invoke('crm', crm('crm_export', {}))
  sec = await startMain(exe, secData.dir)
  await pairAgain(main, proxy)

  // Revoked by the main.
  const revoca = await uncertainCreate('Revoca')
  const [device] = (await main.invoke('postazioni_elenco')).filter((d) => !d.revokedAt)
  await main.invoke('postazioni_scollega', { id: device.id })
  assert.equal(await codeOf(sec.invoke('db_get_all', { store: 'athletes' })), 'postazione/non-autorizzata')
  for (let i = 0; i < 12; i++) {
    assert.equal(await codeOf(sec.invoke('postazione_riprova')), 'postazione/non-autorizzata', `Retry ${i + 1}`)
  }
  assert.equal((await sec.invoke('postazioni_stato')).errore, 'postazione/non-autorizzata')
  // A restart keeps the refusal and sends nothing: neither at start nor for a queued call.
  await sec.kill('SIGKILL')
  const before = proxy.connections
  sec = await startMain(exe, secData.dir)
  const atStart = await sec.invoke('postazioni_stato')
  assert.equal(atStart.raggiungibile, false)
  assert.equal(atStart.errore, 'postazione/non-autorizzata')
  assert.equal(await codeOf(sec.invoke('crm', create('Revoca'))), 'postazione/non-autorizzata')
  assert.equal(proxy.connections, before)
  await pairAgain(main, proxy)
  const answered = await sec.invoke('crm', create('Revoca'))
  assert.equal(answered.id, revoca.id, 'revoked: answered from the first execution')
  assert.equal((await members(main, 'Revoca')).length, 1)

  // A new root on the main.
  const radice = await uncertainCreate('Radice')
  await main.invoke('ingressi_rigenera_radice')
  await until(async () => (await main.invoke('ingressi_stato')).attivo, 20_000)
  assert.equal(await codeOf(sec.invoke('db_get_all', { store: 'athletes' })), 'postazione/certificato')
  await pairAgain(main, proxy)
  assert.equal((await sec.invoke('crm', create('Radice'))).id, radice.id, 'new root: answered from the first execution')
  assert.equal((await members(main, 'Radice')).length, 1)

  // The main's gym data restored: its replay record is gone with it.
  await uncertainCreate('Ripristino')
  const data = await main.invoke('crm', crm('crm_export', {}))
  await main.invoke('crm', crm('crm_import', { data }))
  assert.equal(await codeOf(sec.invoke('db_get_all', { store: 'athletes' })), 'postazione/non-autorizzata')
  await pairAgain(main, proxy)
  assert.equal(await codeOf(sec.invoke('crm', create('Ripristino'))), 'postazione/forse-eseguita')
  assert.equal((await members(main, 'Ripristino')).length, 1)
  // Checked and entered again: a new call.
  await sec.invoke('crm', create('Ripristino'))
  assert.equal((await members(main, 'Ripristino')).length, 2)

  // The system installed again, its data kept: the same main knows it by another identity.
  await uncertainCreate('Macchina')
  await sec.kill('SIGKILL')
  sec = await startMain(exe, secData.dir, {}, ['--macchina', 'b'.repeat(64)])
  await pairAgain(main, proxy)
  assert.equal(await codeOf(sec.invoke('crm', create('Macchina'))), 'postazione/forse-eseguita')
  assert.equal((await members(main, 'Macchina')).length, 1)

  // A gym imported from before this secondary paired: the main no longer knows it at all.
  await main.invoke('crm', crm('crm_import', { data: senzaPostazioni }))
  assert.equal(await codeOf(sec.invoke('db_get_all', { store: 'athletes' })), 'postazione/non-autorizzata')
  for (let i = 0; i < 12; i++) {
    assert.equal(await codeOf(sec.invoke('postazione_riprova')), 'postazione/non-autorizzata', `Retry ${i + 1}`)
  }
  await pairAgain(main, proxy)
  await sec.invoke('db_get_all', { store: 'athletes' })

  // Another main.
  await uncertainCreate('Altro')
  other = await startMain(exe, otherData.dir)
  otherProxy = await startProxy({ port: await serveStations(other) })
  await pairAgain(other, otherProxy)
  assert.equal(await codeOf(sec.invoke('crm', create('Altro'))), 'postazione/forse-eseguita')
  assert.equal((await members(other, 'Altro')).length, 0)
  assert.equal((await members(main, 'Altro')).length, 1)
  console.log('ricollega: ok (revoke, new root, restore, another machine identity, an import without the device, another main)')
} catch (e) {
  reportFailure(e, [
    ['main', main],
    ['secondary', sec],
    ['other main', other],
  ])
} finally {
  await proxy?.close()
  await otherProxy?.close()
  await sec?.stop()
  await other?.stop()
  await main.stop()
  mainData.remove()
  secData.remove()
  otherData.remove()
}
