// A secondary of this build and a main of an older one, two bridges on loopback: the main answers
// as a build of version QV_VERSIONE_VECCHIA (1.0.6 by default: --versione-principale; a bridge
// built from an older commit may be given instead as the second argument, and is then run as it
// is). The older main's version is told apart at pairing and, for a secondary paired before the
// main went back to it, on every call: db_entries seen through its view "figures" (which the 1.0.6
// mains lack), a read and a write are refused "postazione/versione" naming the main's version, never "main
// unreachable", and the write runs nowhere; Retry says the same. The main of this build again:
// Retry clears it and the figures of db_entries answer.
//
//   node web/e2e/postazioni/versioni.mjs build/qv-ipc-bridge [older-qv-ipc-bridge]
import assert from 'node:assert/strict'
import { VERSION } from './peer.mjs'
import { codeOf, membersNamed, newDataDir, reportFailure, serveStations, startMain, until } from './principale.mjs'

const exe = process.argv[2]
const older = process.argv[3]
if (!exe) {
  console.error('usage: versioni.mjs <qv-ipc-bridge> [older-qv-ipc-bridge]')
  process.exit(2)
}
const OLD = process.env.QV_VERSIONE_VECCHIA || '1.0.6'
assert.notEqual(OLD, VERSION, 'the older version must differ from this build')
/** Waits until the entrance server of `bridge` runs (started in the background at start-up). */
async function served(bridge) {
  assert.ok(await until(async () => (await bridge.invoke('ingressi_stato')).attivo), 'the entrance server starts')
}
/** The main as a build of the older version, on the same data. */
const startOlder = (dir) => (older ? startMain(older, dir) : startMain(exe, dir, {}, ['--versione-principale', OLD]))

const mainData = newDataDir()
const secData = newDataDir()
const otherData = newDataDir()
let main = null
let sec = null
let other = null
try {
  // Pairing with an older main: refused as a version problem.
  main = await startOlder(mainData.dir)
  await serveStations(main)
  other = await startMain(exe, otherData.dir)
  const first = await main.invoke('postazioni_collega')
  assert.equal(await codeOf(other.invoke('postazione_collega', { codice: first.codice, nome: 'Cassa V' })), 'postazione/versione', 'pairing')
  await other.stop()
  other = null
  await main.stop()

  // Paired while both are of this build; then the main goes back to the older one.
  main = await startMain(exe, mainData.dir)
  const { codice } = await main.invoke('postazioni_collega')
  sec = await startMain(exe, secData.dir)
  await sec.invoke('postazione_collega', { codice, nome: 'Cassa V' })
  const figures = { vaultId: 'v', kind: 'cardio', view: 'figures' }
  await sec.invoke('db_entries', figures)
  await main.stop()
  main = await startOlder(mainData.dir)
  await served(main)

  const create = { cmd: 'crm_member_create', args: { input: { firstName: 'Vera', lastName: 'Versione' } } }
  for (const [what, call] of [
    ['the figures of db_entries', () => sec.invoke('db_entries', figures)],
    ['a read', () => sec.invoke('db_get_all', { store: 'athletes' })],
    ['a write', () => sec.invoke('crm', create)],
    ['Retry', () => sec.invoke('postazione_riprova')],
  ]) {
    assert.equal(await codeOf(call()), 'postazione/versione', what)
    const stato = await sec.invoke('postazioni_stato')
    assert.equal(stato.errore, 'postazione/versione', `${what}: ${JSON.stringify(stato)}`)
    assert.equal(stato.versionePrincipale, OLD, `${what}: the main's version is named`)
  }
  assert.equal((await membersNamed(main, 'Versione')).length, 0, 'the refused write ran nowhere')

  // This build's main again: Retry clears the refusal.
  await main.stop()
  main = await startMain(exe, mainData.dir)
  await served(main)
  await sec.invoke('postazione_riprova')
  const stato = await sec.invoke('postazioni_stato')
  assert.equal(stato.errore, null, JSON.stringify(stato))
  assert.equal(stato.versionePrincipale, VERSION)
  await sec.invoke('db_entries', figures)
  console.log(`versioni: ok (a ${VERSION} secondary and a ${OLD} main${older ? ` built apart (${older})` : ''}: pairing and calls refused as a version problem)`)
} catch (e) {
  reportFailure(e, [
    ['main', main],
    ['secondary', sec],
    ['other', other],
  ])
} finally {
  await other?.stop()
  await sec?.stop()
  await main?.stop()
  mainData.remove()
  secData.remove()
  otherData.remove()
}
