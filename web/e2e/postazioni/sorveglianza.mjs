// The entrance server's watcher across a restore, in a real process: a main bridge whose watcher
// passes every 100 ms (--sorveglianza) and whose restores wait before their copy while a file
// exists (--sosta-ripristino). The server runs on a port saved in a backup, then moves to another
// one; the backup is restored and held until a pass of the watcher has found the settings
// unreadable (the bridge says so on standard error); once the restore ends the server moves back
// to the restored port by itself, and later changes of the port are still followed.
//
//   node web/e2e/postazioni/sorveglianza.mjs build/qv-ipc-bridge
import assert from 'node:assert/strict'
import { existsSync, rmSync, writeFileSync } from 'node:fs'
import net from 'node:net'
import { join } from 'node:path'
import { freePort } from '../ports.mjs'
import { newDataDir, reportFailure, serveStations, startMain, until } from './principale.mjs'

const exe = process.argv[2]
if (!exe) {
  console.error('usage: sorveglianza.mjs <qv-ipc-bridge>')
  process.exit(2)
}
const REFUSED = '[qv-ipc-bridge] impostazioni degli ingressi non lette'

/** Whether something accepts connections on 127.0.0.1:port. */
function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port }, () => {
      s.destroy()
      resolve(true)
    })
    s.on('error', () => resolve(false))
  })
}

const data = newDataDir()
const sosta = join(data.dir, 'sosta')
const main = await startMain(exe, data.dir, {}, ['--sosta-ripristino', sosta, '--sorveglianza', '100'])
try {
  const setPort = async (port) => {
    const settings = await main.invoke('crm', { cmd: 'crm_settings_get', args: {} })
    await main.invoke('crm', { cmd: 'crm_settings_set', args: { settings: { ...settings, checkinPort: port } } })
  }
  /** The server has moved to `port` and answers there. */
  const servesOn = (port) => until(async () => (await main.invoke('ingressi_stato')).porta === port && (await listening(port)), 20_000)

  const saved = await serveStations(main)
  const args = { appVersion: '1.0.3', exportedAt: '2026-01-05T10:00:00.000Z', manifest: '{}', stores: '{"athletes":[]}', frase: '' }
  const { file } = await main.invoke('backup_esporta', args)
  const moved = await freePort()
  await setPort(moved)
  assert.ok(await servesOn(moved), 'the watcher follows a new port')

  const refused = main.stderr().split(REFUSED).length
  writeFileSync(sosta, '1\n')
  const restore = main.invoke('backup_ripristina', { file, frase: '' }).then(
    () => 'ok',
    (e) => String(e.message),
  )
  assert.ok(await until(async () => existsSync(`${sosta}.in-sosta`)), 'the restore is held')
  assert.ok(await until(async () => main.stderr().split(REFUSED).length > refused), 'a pass of the watcher fell inside the restore')
  rmSync(sosta)
  assert.equal(await restore, 'ok')

  assert.ok(await servesOn(saved), `after the restore the server moves to the restored port ${saved}: ${JSON.stringify(await main.invoke('ingressi_stato'))}`)
  const later = await freePort()
  await setPort(later)
  assert.ok(await servesOn(later), 'and goes on following the settings')
  console.log('sorveglianza: ok (a pass inside a restore, then the restored port and a later one followed)')
} catch (e) {
  reportFailure(e, [['main', main]])
} finally {
  rmSync(sosta, { force: true })
  await main.stop()
  data.remove()
}
