// The entrance tablet uploading 5000 queued passages to the real entrance server of
// build/qv-ipc-bridge (--ingressi-loopback, 127.0.0.1 only), in headless Chromium trusting the
// server's authority, beside a bare Node HTTPS client that sends the same ten batches of 500
// (signed the same way, one after the other) in the same run. The bare client's batches are the
// tablet's items for another 5000 members (same shape and size): the very same items sent twice
// would make the second sender's work mere repetitions. Reports both times, their ratio and the
// size of the queue in the tablet's local storage.
//
//   node web/bench/kiosk.bench.mjs [--runs 1]
import { createHash, createHmac } from 'node:crypto'
import { request as httpsRequest } from 'node:https'
import { rmSync } from 'node:fs'
import * as k from '../e2e/kiosk-lib.mjs'
import { arg } from './bench-kit.mjs'

const RUNS = Number(arg('runs', '1'))
const PASSAGES = 5000
const BATCH = 500

/** POST over TLS to 127.0.0.1:port, checked against the CA; answers { status, json }. */
function post(port, path, body, headers, ca) {
  return new Promise((resolve, reject) => {
    const req = httpsRequest(
      { host: '127.0.0.1', port, path, method: 'POST', ca, timeout: 30000, agent: false, headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), ...headers } },
      (res) => {
        const parts = []
        res.on('data', (d) => parts.push(d))
        res.on('end', () => {
          const text = Buffer.concat(parts).toString()
          let json = null
          try {
            json = JSON.parse(text)
          } catch {
            json = null
          }
          resolve({ status: res.statusCode, json })
        })
      },
    )
    req.on('timeout', () => req.destroy(new Error('timeout')))
    req.on('error', reject)
    req.end(body)
  })
}

/** A device of the bare client, paired through /api/pair. */
async function pairNode(b, port, ca) {
  const col = await b.invoke('ingressi_collega')
  const codice = new URL(col.url).searchParams.get('t')
  const r = await post(port, '/api/pair', JSON.stringify({ codice, nome: 'Banco' }), {}, ca)
  if (r.status !== 200) throw new Error(`pairing: ${r.status} ${JSON.stringify(r.json)}`)
  return { token: r.json.token, secret: r.json.signSecret, seq: 0 }
}

/** One signed batch from the bare client, as the tablet signs it. */
async function sendBatch(port, ca, device, items) {
  const time = k.localTime(new Date())
  const body = JSON.stringify({ deviceNow: time, items })
  device.seq += 1
  const hash = createHash('sha256').update(body).digest('hex')
  const text = ['POST', '/api/visits/batch', time, String(device.seq), hash].join('\n')
  const signature = createHmac('sha256', Buffer.from(device.secret, 'hex')).update(text).digest('hex')
  const r = await post(port, '/api/visits/batch', body, { Authorization: `Bearer ${device.token}`, 'X-QV-Time': time, 'X-QV-Seq': String(device.seq), 'X-QV-Signature': signature }, ca)
  if (r.status !== 200 || !Array.isArray(r.json?.results) || r.json.results.length !== items.length) {
    throw new Error(`batch: ${r.status} ${JSON.stringify(r.json).slice(0, 200)}`)
  }
  return r.json.results
}

const b = await k.startEntrance()
let home = null
let browser = null
try {
  const { port } = await k.switchOnFree(b)
  const ca = await k.authority(b)
  home = k.nssHome(ca.der)
  browser = await k.launch({ home })
  const context = await browser.newContext({ locale: 'it-IT' })
  const page = await context.newPage()
  await page.clock.install({ time: new Date() })
  const paired = await k.pair(page, (await b.invoke('ingressi_collega')).url)
  if (paired !== 'Tablet collegato.') throw new Error(`tablet not paired: ${paired}`)
  await page.click('#bottone-continua')
  const device = await pairNode(b, port, ca.pem)
  let batches = 0
  page.on('request', (r) => r.url().endsWith('/api/visits/batch') && batches++)

  const rows = []
  for (let run = 0; run < RUNS; run++) {
    // Members of this run: the tablet's 5000 and the bare client's 5000, all distinct.
    const first = 100000 + run * 2 * PASSAGES
    const tabletQueue = k.queueOf(k.bulkMembers(b, PASSAGES, first)).map((q) => ({ ...q, id: `t${run}-${q.id}` }))
    const bareQueue = k.queueOf(k.bulkMembers(b, PASSAGES, first + PASSAGES)).map((q) => ({ ...q, id: `n${run}-${q.id}` }))

    // The two in turn, first one then the other, so that neither always meets the larger database.
    const runBare = async () => {
      // Ten batches of 500, one after the other.
      const t0 = performance.now()
      for (let i = 0; i < PASSAGES; i += BATCH) {
        const results = await sendBatch(port, ca.pem, device, bareQueue.slice(i, i + BATCH))
        if (results.some((x) => x.esito !== 'ok')) throw new Error(`bare batch: ${JSON.stringify(results.find((x) => x.esito !== 'ok'))}`)
      }
      return performance.now() - t0
    }
    const runTablet = async () => {
      // The queue in local storage, the upload started by its cycle (which first shows the
      // pending corner), timed until the corner hides.
      const bytes = await page.evaluate((q) => {
        const text = JSON.stringify(q)
        localStorage.setItem('qv-kiosk-coda', text)
        return new TextEncoder().encode(text).length
      }, tabletQueue)
      batches = 0
      const t0 = performance.now()
      await page.clock.fastForward(15000)
      await waitEmpty(page, run)
      const ms = performance.now() - t0
      if (batches !== PASSAGES / BATCH) throw new Error(`the tablet sent ${batches} batches`)
      return { ms, bytes }
    }
    let bare, tablet, bytes
    if (run % 2 === 0) {
      bare = await runBare()
      ;({ ms: tablet, bytes } = await runTablet())
    } else {
      ;({ ms: tablet, bytes } = await runTablet())
      bare = await runBare()
    }
    rows.push({ tablet, bare, bytes })
    console.log(`run ${run + 1}: tablet ${tablet.toFixed(0)} ms, bare client ${bare.toFixed(0)} ms, ratio ${(tablet / bare).toFixed(2)}, queue ${bytes} bytes`)
  }
  const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)]
  const tablet = median(rows.map((r) => r.tablet))
  const bare = median(rows.map((r) => r.bare))
  console.log(
    `kiosk bench: ${PASSAGES} queued passages uploaded by the tablet in ${tablet.toFixed(0)} ms, the same ten batches from a bare Node HTTPS client in ${bare.toFixed(0)} ms: ratio ${(tablet / bare).toFixed(2)}; queue in local storage ${rows[0].bytes} bytes (${(rows[0].bytes / PASSAGES).toFixed(1)} a passage)`,
  )
  const visits = Number(b.sql('SELECT count(*) FROM crm_visits WHERE client_id IS NOT NULL;').trim())
  if (visits !== 2 * PASSAGES * RUNS) throw new Error(`${visits} queued visits registered, ${2 * PASSAGES * RUNS} expected`)
} finally {
  await browser?.close()
  if (home) rmSync(home, { recursive: true, force: true })
  await b.stop()
}

/** Waits (bounded: 5 minutes) until the tablet's queue is empty. */
async function waitEmpty(page, run) {
  const end = Date.now() + 300000
  for (;;) {
    if (await page.evaluate(() => document.getElementById('in-attesa').hidden)) return
    if (Date.now() > end) throw new Error(`run ${run + 1}: ${PASSAGES} passages not uploaded in 5 minutes`)
    await new Promise((r) => setTimeout(r, 5))
  }
}
