// A 50 MiB vault from a scripted phone page to the coach page over real WebRTC: through the sync
// receiver of the web UI (hello, meta, chunks, length and SHA-256 checked, ack), beside bare
// PeerJS moving the same chunks into an array, in the same run. Reports both times, their ratio and
// the coach page's heap peak (JS heap plus array buffer backing stores, sampled) during each.
//
// Two pages from 127.0.0.1, a `peer` signalling server on 127.0.0.1, no ICE servers. Run it in a
// network namespace with only loopback up (root), so no candidate or packet leaves the host:
//   unshare -n sh -c 'ip link set lo up && node web/bench/sync-transfer.bench.mjs [--runs 1] [--mib 50] [--sample-ms 20]'
import { performance } from 'node:perf_hooks'
import { launchBrowser, peerOptions, startSignal, startSyncPages } from '../e2e/webrtc-lib.mjs'
import { arg } from './bench-kit.mjs'

const RUNS = Number(arg('runs', '1'))
const BYTES = Number(arg('mib', '50')) * 1024 * 1024
const CHUNK = 262144
/** Heap sampling interval: short enough to catch the receiver's join and hash at the end. */
const SAMPLE_MS = Number(arg('sample-ms', '20'))
/** One transfer that has not finished in this time fails the bench. */
const TRANSFER_MS = 300_000
const signal = await startSignal()
const pages = await startSyncPages()
const browser = await launchBrowser()

const peerOpts = peerOptions(signal.port)
const mib = (n) => (n / 1024 / 1024).toFixed(1)
const withLimit = (promise, what) =>
  Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: not done in ${TRANSFER_MS} ms`)), TRANSFER_MS).unref()),
  ])

/** The phone side: a session under the code that sends the vault (made in the page) once asked. */
async function openPhone(phone, code) {
  await phone.evaluate(
    ({ opts, code, total, chunk }) =>
      new Promise((ready, fail) => {
        const bytes = new Uint8Array(total)
        for (let at = 0; at < total; at += 65536) crypto.getRandomValues(bytes.subarray(at, Math.min(total, at + 65536)))
        crypto.subtle.digest('SHA-256', bytes).then((d) => {
          const hash = [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, '0')).join('')
          window.acks = []
          const peer = new phone.Peer('qvsync-' + code, opts)
          window.phonePeer = peer
          peer.on('error', fail)
          peer.on('open', ready)
          peer.on('connection', (conn) => {
            conn.on('data', (m) => {
              if (m.type === 'syncHello') {
                conn.send({ type: 'syncMode', mode: 'send' })
                conn.send({ type: 'syncMeta', totalBytes: total, sha256: hash, chunkCount: Math.ceil(total / chunk) })
                let seq = 0
                for (let at = 0; at < total; at += chunk) conn.send({ type: 'syncChunk', seq: seq++, data: bytes.slice(at, at + chunk) })
                conn.send({ type: 'syncEnd' })
              } else window.acks.push(m)
            })
          })
        }, fail)
      }),
    { opts: peerOpts, code, total: BYTES, chunk: CHUNK },
  )
}

/** Samples the coach page's heap (used JS heap plus backing stores) every SAMPLE_MS until stopped. */
async function heapSampler(cdp) {
  const usage = async () => {
    const h = await cdp.send('Runtime.getHeapUsage')
    return h.usedSize + (h.backingStorageSize ?? 0)
  }
  const base = await usage()
  let peak = base
  let running = true
  const loop = (async () => {
    while (running) {
      peak = Math.max(peak, await usage().catch(() => peak))
      await new Promise((r) => setTimeout(r, SAMPLE_MS))
    }
  })()
  return async () => {
    running = false
    await loop
    peak = Math.max(peak, await usage().catch(() => peak))
    return { base, peak }
  }
}

const MODES = {
  /** The sync receiver: the whole exchange, the bytes checked and acknowledged. */
  receiver: (coach, code) =>
    coach.evaluate(
      async ({ opts, code }) => {
        const r = coach.createSyncReceiver({ appVersion: '1.0.3', createPeer: () => new coach.Peer(opts) })
        const started = performance.now()
        const got = await r.connect(code)
        return { ms: performance.now() - started, length: got.bytes.length }
      },
      { opts: peerOpts, code },
    ),
  /** Bare PeerJS: the same hello, then every chunk's data pushed into an array until the end. */
  bare: (coach, code) =>
    coach.evaluate(
      ({ opts, code }) =>
        new Promise((done, fail) => {
          const started = performance.now()
          const peer = new coach.Peer(opts)
          peer.on('error', fail)
          peer.on('open', () => {
            const conn = peer.connect('qvsync-' + code, { reliable: true, serialization: 'binary' })
            const chunks = []
            let length = 0
            conn.on('open', () => conn.send({ type: 'syncHello', proto: 1, client: 'dashboard', appVersion: '1.0.3' }))
            conn.on('data', (m) => {
              if (m.type === 'syncChunk') {
                chunks.push(m.data)
                length += m.data.byteLength
              } else if (m.type === 'syncEnd') {
                const ms = performance.now() - started
                peer.destroy()
                done({ ms, length })
              }
            })
            conn.on('error', fail)
          })
        }),
      { opts: peerOpts, code },
    ),
}

const results = { receiver: [], bare: [] }
try {
  let n = 0
  for (let run = 0; run < RUNS; run++) {
    // Alternate the order so that neither side always runs on a warmer browser.
    const order = run % 2 === 0 ? ['receiver', 'bare'] : ['bare', 'receiver']
    for (const mode of order) {
      const context = await browser.newContext()
      try {
        const coach = await context.newPage()
        const phone = await context.newPage()
        for (const [name, p] of [['coach', coach], ['phone', phone]]) {
          p.on('crash', () => console.error(`${name} page crashed`))
          p.on('pageerror', (e) => console.error(`${name} page: ${e}`))
          p.on('console', (m) => m.type() === 'error' && console.error(`${name} console: ${m.text()}`))
        }
        await coach.goto(`${pages.url}/coach`)
        await phone.goto(`${pages.url}/phone`)
        const code = `BENCH${String.fromCharCode(65 + ++n)}`
        await openPhone(phone, code)
        const cdp = await context.newCDPSession(coach)
        await cdp.send('HeapProfiler.collectGarbage')
        const stop = await heapSampler(cdp)
        const wall = performance.now()
        const got = await withLimit(MODES[mode](coach, code), mode)
        const wallMs = performance.now() - wall
        const heap = await stop()
        if (got.length !== BYTES) throw new Error(`${mode}: ${got.length} bytes arrived, ${BYTES} sent`)
        if (mode === 'receiver') {
          await phone.waitForFunction(() => window.acks.length > 0, null, { timeout: 10_000 })
          const acks = await phone.evaluate(() => window.acks)
          if (acks[0]?.type !== 'syncAck' || acks[0]?.ok !== true) throw new Error(`receiver: phone got ${JSON.stringify(acks)}`)
        }
        results[mode].push({ ms: got.ms, wallMs, heapPeak: heap.peak - heap.base })
        console.log(
          `${mode.padEnd(8)} run ${run + 1}: ${got.ms.toFixed(0)} ms (${((BYTES / 1024 / 1024) / (got.ms / 1000)).toFixed(1)} MiB/s), heap peak +${mib(heap.peak - heap.base)} MiB`,
        )
      } finally {
        await context.close()
      }
    }
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
  const r = median(results.receiver.map((x) => x.ms))
  const b = median(results.bare.map((x) => x.ms))
  const heapR = Math.max(...results.receiver.map((x) => x.heapPeak))
  const heapB = Math.max(...results.bare.map((x) => x.heapPeak))
  console.log(
    `\n${mib(BYTES)} MiB in ${CHUNK / 1024} KiB chunks, ${RUNS} run(s), heap sampled every ${SAMPLE_MS} ms, medians:` +
      `\n  receiver ${r.toFixed(0)} ms, bare PeerJS ${b.toFixed(0)} ms, ratio ${(r / b).toFixed(2)}` +
      `\n  coach heap peak over its start: receiver +${mib(heapR)} MiB, bare +${mib(heapB)} MiB`,
  )
} finally {
  await browser.close()
  pages.close()
  signal.close()
}
// The signalling server keeps sockets of its own open: end once done.
process.exit(0)
