// Two bridges on loopback: a main (entrance server on 127.0.0.1) and a secondary that pairs with
// the main through `postazione_collega` and then forwards its data calls. The secondary reaches
// the main through a TCP proxy, so a reply can be lost on the way. Covers: pairing (the event
// equals the result), a db_put read on the main, a lost reply retried on the reconnect (one
// document), a main-only call refused without touching the main, the main killed while a write
// waits on its file ("postazione/esito-incerto", then the same call adds one document), and the
// main's certificates regenerated (new leaf answered; new root refused).
//
//   node web/e2e/postazioni/due-ponti.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { join } from 'node:path'
import { withPort } from './peer.mjs'
import { codeOf, newDataDir, reportFailure, serveStations, startMain as startProcess, until } from './principale.mjs'
import { startProxy } from './proxy.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: due-ponti.mjs <qv-ipc-bridge>')
  process.exit(2)
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

/** The bridge of principale.mjs, with the address of its IPC server (for its events). */
async function startMain(exe, dir) {
  const b = await startProcess(exe, dir)
  const orig = b.invoke
  // principale.mjs keeps the address to itself; the status read tells it apart from nothing,
  // so learn it from the bridge's own stderr line.
  const m = /in ascolto su (http:\/\/127\.0\.0\.1:\d+)\//.exec(await until(async () => {
    const e = b.stderr()
    return /in ascolto su/.test(e) ? e : null
  }, 5000))
  b.url = m ? m[1] : null
  b.invoke = orig
  return b
}

/** Follows the bridge's server-sent events; `seen` holds {event, payload} records. */
async function followEvents(url) {
  const seen = []
  const ctl = new AbortController()
  const r = await fetch(`${url}/events`, { signal: ctl.signal })
  const reader = r.body.getReader()
  const dec = new TextDecoder()
  let buf = ''
  ;(async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read()
        if (done) return
        buf += dec.decode(value, { stream: true })
        let i
        while ((i = buf.indexOf('\n')) >= 0) {
          const line = buf.slice(0, i).trim()
          buf = buf.slice(i + 1)
          if (line.startsWith('data:')) seen.push(JSON.parse(line.slice(5)))
        }
      }
    } catch {
      /* closed */
    }
  })()
  return { seen, close: () => ctl.abort() }
}

const mainData = newDataDir()
const secData = newDataDir()
let main = await startMain(exe, mainData.dir)
let sec = null
let proxy = null
let lock = null
let events = null
try {
  const port = await serveStations(main)
  proxy = await startProxy({ host: '127.0.0.1', port })
  sec = await startMain(exe, secData.dir)
  events = await followEvents(sec.url)
  await sleep(200)

  // Pairing with the main's code (pointed at the proxy).
  const { codice } = await main.invoke('postazioni_collega')
  const stato = await sec.invoke('postazione_collega', { codice: withPort(codice, proxy.port), nome: 'Cassa 2' })
  assert.equal(stato.modo, 'postazione')
  assert.equal(stato.principale.indirizzo, '127.0.0.1')
  for (const k of ['raggiungibile', 'ultimoContatto', 'errore', 'versionePrincipale']) assert.equal(stato[k], null, k)
  const evento = await until(async () => events.seen.find((e) => e.event === 'postazione-stato'), 5000)
  assert.deepEqual(evento?.payload, stato)
  const elenco = await main.invoke('postazioni_elenco')
  assert.deepEqual(
    elenco.map((d) => d.name),
    ['Cassa 2'],
  )

  // A write on the secondary is on the main.
  await sec.invoke('db_put', { store: 'athletes', doc: { vaultId: 'v-due-ponti', displayName: 'Ada' } })
  assert.deepEqual(await main.invoke('db_get', { store: 'athletes', key: 'v-due-ponti' }), {
    vaultId: 'v-due-ponti',
    displayName: 'Ada',
  })
  assert.equal((await sec.invoke('postazioni_stato')).raggiungibile, true)

  // The first reply is lost: the client's reconnect sends the same request id, one document.
  proxy.cutNextReply()
  const key = await sec.invoke('db_add', { store: 'imports', doc: { marker: 'taglio' } })
  assert.equal(proxy.cuts, 1)
  assert.ok(Number.isInteger(key))
  const tagli = (await main.invoke('db_get_all', { store: 'imports' })).filter((d) => d.marker === 'taglio')
  assert.equal(tagli.length, 1)

  // A main-only call never reaches the main.
  const prima = await main.invoke('postazioni_elenco')
  assert.equal(await codeOf(sec.invoke('crm', { cmd: 'crm_export', args: {} })), 'postazione/solo-principale')
  assert.deepEqual(await main.invoke('postazioni_elenco'), prima)

  // The main dies while a write waits on its file (the test holds the write lock).
  const dbFile = join(mainData.dir, 'data', 'quorvi-bravon', 'bravon.db')
  lock = spawn('sqlite3', [dbFile], { stdio: ['pipe', 'ignore', 'pipe'] })
  lock.stdin.write('BEGIN IMMEDIATE;\nSELECT 1;\n')
  await sleep(300)
  // Its answer is taken at once: it may arrive before the main's exit is reported below, and a
  // rejection nobody holds yet would end this script.
  const attesa = codeOf(sec.invoke('db_add', { store: 'imports', doc: { marker: 'attesa' } }))
  // Well inside the main's 5-second busy wait, long enough for the request to be there.
  await sleep(2000)
  await main.kill('SIGKILL')
  assert.equal(await attesa, 'postazione/esito-incerto')
  assert.equal((await sec.invoke('postazioni_stato')).errore, 'postazione/irraggiungibile')
  lock.stdin.end()
  await new Promise((r) => lock.once('exit', r))
  lock = null
  main = await startMain(exe, mainData.dir)
  await until(async () => (await main.invoke('ingressi_stato')).attivo, 20_000)
  await sec.invoke('db_add', { store: 'imports', doc: { marker: 'attesa' } })
  const attese = (await main.invoke('db_get_all', { store: 'imports' })).filter((d) => d.marker === 'attesa')
  assert.equal(attese.length, 1)

  // A new server certificate under the same root is accepted on the next connection.
  await main.invoke('ingressi_rigenera_certificato')
  await until(async () => (await main.invoke('ingressi_stato')).attivo, 20_000)
  assert.equal(await sec.invoke('db_get', { store: 'athletes', key: 'v-due-ponti' }).then((d) => d.displayName), 'Ada')
  // A new root is not the one the secondary trusts.
  await main.invoke('ingressi_rigenera_radice')
  await until(async () => (await main.invoke('ingressi_stato')).attivo, 20_000)
  assert.equal(await codeOf(sec.invoke('db_get', { store: 'athletes', key: 'v-due-ponti' })), 'postazione/certificato')
  assert.equal((await sec.invoke('postazioni_stato')).errore, 'postazione/certificato')
  console.log('due-ponti: ok')
} catch (e) {
  reportFailure(e, [
    ['main', main],
    ['secondary', sec],
  ])
} finally {
  events?.close()
  lock?.kill('SIGKILL')
  await proxy?.close()
  await sec?.stop()
  await main.stop()
  mainData.remove()
  secData.remove()
}
