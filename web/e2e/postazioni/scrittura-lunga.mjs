// A long write of a secondary still running on the main when a restore starts there. Two bridges
// on loopback per case: a main whose restores wait at their first progress event of the copy while
// a file exists (--sosta-ripristino) and a secondary that reaches it through a TCP proxy. The
// secondary forwards one db_tx: first enough large documents that the main's writer spills its
// transaction to the log (the log file grows while a read still finds none of them: the write is
// running, uncommitted), then QV_PUT small ones (50,000 by default) that keep it running. The
// restore is asked then, and the proxy closes the call's connection before its reply; the
// secondary sends the call again at once, on a new connection.
//   - A restore of a file it refuses: the resend's reply is lost too, so the call is left
//     uncertain; after the failed restore the main changes one document of the write and the user
//     enters the call again: answered from the first execution, the change kept (it ran once).
//   - A restore that succeeds, held before its copy: the write committed before the restore's
//     mark (a read finds it while the restore is held), the resend is answered ok from the first
//     execution (never a definite refusal while the first run may still commit), a new write is
//     refused "db/restore-running"; after the restore none of them is there.
// On a loaded machine the write may outlast the secondary's deadline (35 s): the resend waits on
// the main behind the write, and the call comes back uncertain instead ("postazione/esito-incerto",
// never a definite answer). The user then enters it again once its outcome is there to know (the
// restore held: the write committed; the restore failed and the main wrote after it: the write
// ended), as often as it is still uncertain, at most ENTRIES times: answered ok from the first
// execution, during the restore too, where a write that had not run would be refused.
//
//   node web/e2e/postazioni/scrittura-lunga.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { existsSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { withPort } from './peer.mjs'
import { codeOf, newDataDir, reportFailure, serveStations, startMain, until } from './principale.mjs'
import { startProxy } from './proxy.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: scrittura-lunga.mjs <qv-ipc-bridge>')
  process.exit(2)
}
const PUTS = Number(process.env.QV_PUT || 50_000)
// Past the writer's page cache (16 MiB): the transaction goes to the log before it commits.
const LARGE = Number(process.env.QV_LARGE || 5000)
const LARGE_BYTES = Number(process.env.QV_LARGE_BYTES || 4096)
const b64 = (text) => Buffer.from(text).toString('base64')
// How many times the user enters a call that keeps coming back uncertain.
const ENTRIES = 3
const UNCERTAIN = 'postazione/esito-incerto'
// How each case's call was answered, for the closing line.
const paths = []

/** The call entered again while it comes back uncertain, at most ENTRIES times; the last code. */
async function enterAgain(sec, args) {
  let code = UNCERTAIN
  for (let i = 0; i < ENTRIES && code === UNCERTAIN; i++) code = await codeOf(sec.invoke('db_tx', args))
  return code
}

/** The size of the main's write-ahead log (0 while there is none). */
function logSize(dir) {
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile() && e.name.endsWith('-wal')) return statSync(join(e.parentPath ?? e.path, e.name)).size
  }
  return 0
}

/** One db_tx of documents with ids from `base`: the large ones first, the last id last. */
function longWrite(base) {
  const pad = 'p'.repeat(LARGE_BYTES)
  const ops = []
  for (let i = 0; i < LARGE; i++) ops.push({ op: 'put', doc: { id: base + i, marker: `grande-${i}`, pad } })
  for (let i = 0; i < PUTS; i++) ops.push({ op: 'put', doc: { id: base + LARGE + i, marker: `piccolo-${i}` } })
  return { args: { store: 'imports', ops }, first: base, last: base + LARGE + PUTS - 1 }
}

async function runCase(fails) {
  const what = fails ? 'restore that fails' : 'restore that succeeds'
  const mainData = newDataDir()
  const secData = newDataDir()
  const sosta = join(mainData.dir, 'sosta')
  const main = await startMain(exe, mainData.dir, {}, ['--sosta-ripristino', sosta])
  let sec = null
  let proxy = null
  try {
    proxy = await startProxy({ port: await serveStations(main) })
    sec = await startMain(exe, secData.dir)
    const { codice } = await main.invoke('postazioni_collega')
    await sec.invoke('postazione_collega', { codice: withPort(codice, proxy.port), nome: 'Cassa L' })

    let file
    if (fails) {
      // A gym part the import refuses: the restore fails while it reads the file.
      const text = JSON.stringify({
        format: 'quorvi.dashboardBackup',
        schemaVersion: 2,
        payload: { crm: { tables: { plans: [{ id: 1, active: true }] }, version: 4 } },
      })
      file = (await main.invoke('backup_carica', { file: '', dati: b64(text), totale: text.length })).file
    } else {
      const args = { appVersion: '1.0.3', exportedAt: '2026-01-05T10:00:00.000Z', manifest: '{}', stores: '{"athletes":[]}', frase: '' }
      file = (await main.invoke('backup_esporta', args)).file
      writeFileSync(sosta, '1\n')
    }
    const get = (id) => main.invoke('db_get', { store: 'imports', key: id })

    const write = longWrite(1_000_000)
    const before = logSize(mainData.dir)
    const call = codeOf(sec.invoke('db_tx', write.args))
    // The write runs on the main: its transaction spilled to the log, not committed.
    const running = await until(async () => logSize(mainData.dir) > before + 8 * 2 ** 20 && (await get(write.last)) === null, 120_000, 20)
    assert.ok(running, `${what}: the write was never seen running (log ${logSize(mainData.dir)} bytes)`)
    const restore = main.invoke('backup_ripristina', { file, frase: '' }).then(
      () => 'ok',
      (e) => String(e.message),
    )
    assert.equal(await get(write.last), null, `${what}: the restore was asked after the write had ended (QV_PUT too small)`)
    // The call's connection closes before its reply; the secondary sends it again at once.
    if (fails) proxy.cutNextReply(1)
    proxy.cutNow()

    if (fails) {
      assert.equal(await call, UNCERTAIN, what)
      // Cut only what the call sent: a resend that the secondary's deadline ended first got no
      // reply through the proxy, and the cut would fall on the call entered again.
      proxy.cutNextReply(0)
      const outcome = await restore
      assert.ok(outcome.includes('crm/invalid-input'), `${what}: ${outcome}`)
      // After the write: the main writes one at a time.
      await main.invoke('db_put', { store: 'imports', doc: { id: write.first, marker: 'cambiato' } })
      // Entered again: answered from the first execution, not run a second time.
      assert.equal(await enterAgain(sec, write.args), null, `${what}: the call entered again`)
      assert.equal((await get(write.first))?.marker, 'cambiato', `${what}: the write ran a second time`)
      assert.equal((await get(write.last))?.marker, `piccolo-${PUTS - 1}`, `${what}: the write is there`)
      return
    }
    assert.ok(await until(async () => existsSync(`${sosta}.in-sosta`), 120_000), `${what}: the restore is held`)
    // The write committed before the restore's mark, and its resend was answered from it, or,
    // past the secondary's deadline, the call entered again is.
    assert.equal((await get(write.last))?.marker, `piccolo-${PUTS - 1}`, `${what}: the write committed before the mark`)
    const first = await call
    assert.ok(first === null || first === UNCERTAIN, `${what}: the resend answered ${first}`)
    if (first === UNCERTAIN) assert.equal(await enterAgain(sec, write.args), null, `${what}: the call entered again during the restore`)
    paths.push(first === UNCERTAIN ? 'uncertain, entered again' : 'the resend answered')
    // Nothing written after the mark.
    assert.equal(await codeOf(sec.invoke('db_put', { store: 'imports', doc: { id: 7, marker: 'nuovo' } })), 'db/restore-running', what)
    rmSync(sosta)
    assert.equal(await restore, 'ok', what)
    assert.equal(await get(write.last), null, `${what}: the restore replaced the data`)
    assert.equal(await get(7), null, `${what}: the refused write ran nowhere`)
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
}

await runCase(true)
if (!process.exitCode) await runCase(false)
if (!process.exitCode) console.log(`scrittura-lunga: ok (${LARGE + PUTS} puts, a restore that fails and one that succeeds started while they ran; ${paths.join(', ')})`)
