// Two processes on loopback: the main (build/qv-ipc-bridge, entrance server on 127.0.0.1) and a
// secondary test peer that takes the pairing code from postazioni_collega, pairs, and forwards a
// db_add through a proxy that cuts the connection once the main's reply starts: the peer gets no
// answer, sends the same call again under the same request id, and the main holds one document.
//
//   node web/e2e/postazioni/due-processi.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { decodeCode, machineId, Peer, VERSION } from './peer.mjs'
import { newDataDir, serveStations, startMain } from './principale.mjs'
import { startProxy } from './proxy.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: due-processi.mjs <qv-ipc-bridge>')
  process.exit(2)
}

const data = newDataDir()
const main = await startMain(exe, data.dir)
let proxy = null
let peer = null
try {
  const port = await serveStations(main)
  const { codice, scade } = await main.invoke('postazioni_collega')
  assert.ok(scade > Date.now() / 1000)
  const code = decodeCode(codice)
  assert.deepEqual(code.h, ['127.0.0.1'])
  assert.equal(code.p, port)

  // Pairing goes straight to the main.
  const direct = new Peer({ host: code.h[0], port: code.p, fingerprint: code.f })
  const paired = await direct.pair({ code: code.c, name: 'Cassa 2', machine: machineId() })
  assert.equal(paired.status, 200, paired.body)
  const list = await main.invoke('postazioni_elenco')
  assert.equal(list.length, 1)
  assert.equal(list[0].name, 'Cassa 2')

  // Calls go through the proxy, on one kept-alive connection.
  proxy = await startProxy({ host: code.h[0], port: code.p })
  peer = new Peer({ host: '127.0.0.1', port: proxy.port, fingerprint: code.f })
  Object.assign(peer, { token: direct.token, secret: direct.secret })
  const ping = await peer.ping()
  assert.equal(ping.status, 200, ping.body)
  assert.deepEqual(JSON.parse(ping.body), { principale: { nome: JSON.parse(paired.body).principale.nome }, versione: VERSION })

  const id = 'due-processi-1'
  const call = { comando: 'db_add', store: 'imports', doc: { marker: 'segnalino-unico' } }
  proxy.cutNextReply()
  await assert.rejects(peer.call(id, call), /closed|reset|ECONNRESET|no reply/)
  assert.equal(proxy.cuts, 1)

  const again = await peer.call(id, call)
  assert.equal(again.status, 200, again.body)
  const key = JSON.parse(again.body).ok
  assert.ok(Number.isInteger(key), again.body)

  const docs = await main.invoke('db_get_all', { store: 'imports' })
  const ours = docs.filter((d) => d.marker === 'segnalino-unico')
  assert.equal(ours.length, 1, JSON.stringify(docs))
  assert.equal(ours[0].id, key)
  console.log(`due-processi: ok (one document, key ${key})`)
} catch (e) {
  console.error(e)
  console.error(main.stderr().split('\n').slice(-20).join('\n'))
  process.exitCode = 1
} finally {
  peer?.close()
  await proxy?.close()
  await main.stop()
  data.remove()
}
