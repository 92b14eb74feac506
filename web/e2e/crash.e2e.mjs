// Crash during a batch: build/qv-ipc-bridge is killed with SIGKILL at a random moment (seeded; the
// seed is printed, CRASH_SEED repeats a run) while callers send `db_tx` batches and `crm` writes,
// as a page does. After each kill the database file opens, PRAGMA integrity_check answers ok,
// every batch is wholly there or wholly absent, and every batch and member answered ok before the
// kill is there.
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { generator, startBridge, test } from './harness.mjs'

const TRIALS = 50
const OPS_PER_BATCH = 20
const CALLERS = 3

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
/** The answers of several queries, one sqlite3 process, each answer as its lines. */
function queries(db, list) {
  const SEP = '--qv-crash-next--'
  const script = list.map((q) => `${q};\n.print ${SEP}\n`).join('')
  const out = execFileSync('sqlite3', [db], { input: script, encoding: 'utf8' })
  return out.split(`${SEP}\n`).slice(0, list.length).map((part) => part.split('\n').filter(Boolean))
}

test('a bridge killed at random moments keeps every batch whole and every answered one', async () => {
  const seed = Number(process.env.CRASH_SEED) || Math.floor(Math.random() * 2 ** 31)
  console.log(`     crash test seed ${seed} (CRASH_SEED=${seed} repeats it)`)
  const random = generator(seed)
  const failures = []
  let answered = 0
  let sent = 0

  for (let trial = 0; trial < TRIALS; trial++) {
    const bridge = await startBridge()
    const db = join(bridge.dir, 'data', 'quorvi-bravon', 'bravon.db')
    const calls = [] // {kind, tag, ok}
    let killed = false
    const padding = 'x'.repeat(1000 + Math.floor(random() * 3000))

    const caller = async () => {
      while (!killed) {
        const tag = `t${trial}c${calls.length}`
        const kind = random() < 0.7 ? 'tx' : 'crm'
        const call = { kind, tag, ok: false }
        calls.push(call)
        const args =
          kind === 'tx'
            ? {
                store: 'meta',
                ops: Array.from({ length: OPS_PER_BATCH }, (_, i) => ({ op: 'put', doc: { key: `crash-${tag}-${i}`, padding } })),
              }
            : { cmd: 'crm_member_create', args: { input: { firstName: 'Prova', lastName: `crash-${tag}` } } }
        sent++
        try {
          const r = await fetch(`${bridge.url}/invoke`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ cmd: kind === 'tx' ? 'db_tx' : 'crm', args }),
            signal: AbortSignal.timeout(20_000),
          })
          const envelope = await r.json()
          if (Object.hasOwn(envelope, 'ok')) {
            call.ok = true
            answered++
          } else if (!killed) {
            failures.push(`trial ${trial}: ${tag} refused: ${JSON.stringify(envelope.error).slice(0, 200)}`)
          }
        } catch {
          // the connection died with the process
        }
      }
    }
    const running = Array.from({ length: CALLERS }, caller)
    await sleep(5 + random() * 300)
    killed = true
    bridge.kill('SIGKILL')
    await Promise.all(running)
    while (bridge.exitCode() === null) await sleep(5)

    try {
      const [check, keys, names] = queries(db, [
        'PRAGMA integrity_check',
        "SELECT key FROM meta WHERE key LIKE 'crash-%'",
        "SELECT last_name FROM members WHERE last_name LIKE 'crash-%'",
      ])
      if (check.join() !== 'ok') failures.push(`trial ${trial}: integrity_check ${check.join(' ')}`)
      const perBatch = new Map()
      for (const k of keys) {
        const tag = k.slice('crash-'.length, k.lastIndexOf('-'))
        perBatch.set(tag, (perBatch.get(tag) ?? 0) + 1)
      }
      for (const c of calls) {
        if (c.kind === 'tx') {
          const n = perBatch.get(c.tag) ?? 0
          if (n !== 0 && n !== OPS_PER_BATCH) failures.push(`trial ${trial}: batch ${c.tag} holds ${n} of ${OPS_PER_BATCH}`)
          if (c.ok && n !== OPS_PER_BATCH) failures.push(`trial ${trial}: batch ${c.tag} answered ok but is missing`)
        } else {
          const n = names.filter((x) => x === `crash-${c.tag}`).length
          if (n > 1) failures.push(`trial ${trial}: member ${c.tag} ${n} times`)
          if (c.ok && n !== 1) failures.push(`trial ${trial}: member ${c.tag} answered ok but is missing`)
        }
      }
    } catch (e) {
      failures.push(`trial ${trial}: the file does not open: ${e.message}`)
    }
    await bridge.stop()
  }
  console.log(`     crash test: ${TRIALS} kills, ${sent} calls sent, ${answered} answered ok before the kill`)
  if (failures.length) throw new Error(`seed ${seed}:\n${failures.slice(0, 30).join('\n')}`)
})
