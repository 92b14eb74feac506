// The whole backup and restore of a big gym beside the desk, in headless Chromium against
// build/qv-ipc-bridge (BUILD=<dir> for another build folder), all figures in one run:
//
// - floors: `sqlite3 bravon.db .dump | gzip -1` (the export's) and `zcat dump.gz | sqlite3 new.db`
//   (the restore's), on the same database file;
// - export: the click on "Export backup" until the download starts, plain and under a passphrase,
//   beside the bare `backup_esporta` with its file read back at its address (the core reading the
//   stores as the page asks it to, the `meta` records read before the clock starts);
// - restore: the file chosen on the settings page until the import page says it is restored (the
//   question answered at once), plain and under a passphrase, beside the bare calls: the file sent to
//   the core, `backup_leggi`, `backup_ripristina`;
// - the desk beside each of the three core calls: a second page sends a check-in
//   (`crm_visit_register`) and a member search every 300 ms; the slowest answer of each during the
//   call, and how the check-ins ended (registered, or refused with "db/restore-running");
// - the bridge's memory: the peak during each operation above its resident size before it.
//
// Ratios: restore plain / its floor, restore under a passphrase / plain, export click to file / bare
// export with its file read back, bare export / its floor. Each figure is the median of --runs.
//
//   node web/bench/live-backup.bench.mjs [--big] [--members 2000] [--visits 50000] [--runs 3]
//     [--only export|restore|desk]
// --big writes the big gym of bench/big-gym.sql (10,000 members, 500,000 entries; the other gym
// options are then ignored); without it, a gym of --members members and --visits entries.
import { execSync } from 'node:child_process'
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { shellReplacement, startBridge } from '../e2e/harness.mjs'
import { BIG_GYM, dbFile, day, visitsSql, writeBigGym, writeMembers } from './gym-members.mjs'
import { arg, bridgeMemory, launchChromium, median } from './bench-kit.mjs'

const BIG = process.argv.includes('--big')
const MEMBERS = BIG ? BIG_GYM.members : Number(arg('members', '2000'))
const VISITS = BIG ? BIG_GYM.visits : Number(arg('visits', '50000'))
const RUNS = Number(arg('runs', '3'))
const ONLY = arg('only', '')
const PASSPHRASE = 'frase del bench'
const STORES = ['athletes', 'entries', 'sections', 'analyses', 'imports', 'meta', 'setLogs', 'exerciseMap']

const mib = (b) => (b / 1048576).toFixed(1)
const s = (ms) => (ms / 1000).toFixed(2)

/**
 * Runs `op` RUNS times (each after `setup`, outside the clock): the median time and the largest
 * peak of the bridge above its size before. `op` answers a note, or { note, after }: `after` runs
 * once the clock has stopped.
 */
async function measure(bridge, label, op, setup = async () => {}) {
  const times = []
  let peak = 0
  let note = ''
  for (let run = 0; run < RUNS; run++) {
    await setup()
    const before = bridgeMemory(bridge, true).rss
    const t = performance.now()
    const done = await op(run)
    times.push(performance.now() - t)
    if (done && typeof done === 'object') {
      await done.after?.()
      note = done.note ?? note
    } else note = done ?? note
    peak = Math.max(peak, bridgeMemory(bridge).peak - before)
  }
  const m = median(times)
  console.log(`  ${label}: ${s(m)} s (median of ${RUNS}; ${times.map(s).join(', ')}); bridge peak +${mib(peak)} MiB${note ? `; ${note}` : ''}`)
  return { time: m, peak }
}

function floors(bridge, dir) {
  const db = dbFile(bridge)
  const dump = join(dir, 'dump.gz')
  const out = { exportMs: [], restoreMs: [] }
  for (let run = 0; run < RUNS; run++) {
    let t = performance.now()
    execSync(`sqlite3 '${db}' .dump | gzip -1 > '${dump}'`)
    out.exportMs.push(performance.now() - t)
    const fresh = join(dir, `new-${run}.db`)
    t = performance.now()
    execSync(`zcat '${dump}' | sqlite3 '${fresh}'`)
    out.restoreMs.push(performance.now() - t)
    rmSync(fresh, { force: true })
  }
  const e = median(out.exportMs)
  const r = median(out.restoreMs)
  console.log(`  floor export (sqlite3 .dump | gzip -1): ${s(e)} s, dump ${mib(statSync(dump).size)} MiB; floor restore (zcat | sqlite3): ${s(r)} s`)
  return { exportMs: e, restoreMs: r }
}

/** The desk on `page`: a check-in and a member search every 300 ms until stopped; what they took. */
async function deskStart(page) {
  await page.evaluate((members) => {
    const today = new Date().toISOString().slice(0, 10)
    const state = { stop: false, visits: [], searches: [], outcomes: {} }
    window.__desk = state
    let member = 1
    const at = () => {
      const d = new Date()
      const p = (x) => String(x).padStart(2, '0')
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
    }
    const timed = async (list, call) => {
      const t = performance.now()
      let outcome = 'ok'
      try {
        await call()
      } catch (e) {
        outcome = (e && e.code) || 'error'
      }
      list.push(performance.now() - t)
      return outcome
    }
    state.loop = (async () => {
      while (!state.stop) {
        const id = 1 + ((member++ * 7919) % members)
        const sent = performance.now()
        const [visit] = await Promise.all([
          timed(state.visits, () => window.__QV_INVOKE__('crm', { cmd: 'crm_visit_register', args: { memberId: id, source: 'reception', at: at() } })),
          timed(state.searches, () => window.__QV_INVOKE__('crm', { cmd: 'crm_member_search', args: { text: 'Bench1', today, compact: true, columns: true } })),
        ])
        state.outcomes[visit] = (state.outcomes[visit] || 0) + 1
        const wait = 300 - (performance.now() - sent)
        if (wait > 0) await new Promise((r) => setTimeout(r, wait))
      }
    })()
  }, MEMBERS)
}

async function deskStop(page) {
  return page.evaluate(async () => {
    const state = window.__desk
    state.stop = true
    await state.loop
    const max = (xs) => (xs.length ? Math.max(...xs) : 0)
    return { visits: state.visits.length, visitMax: max(state.visits), searchMax: max(state.searches), outcomes: state.outcomes }
  })
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'qv-live-backup-bench-'))
  const bridge = await startBridge()
  const browser = await launchChromium()
  try {
    const t0 = performance.now()
    if (BIG) {
      writeBigGym(bridge)
    } else {
      const plan = (await bridge.invoke('crm', { cmd: 'crm_plan_create', args: { input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null } } })).ok
      writeMembers(bridge, { n: MEMBERS, plan, certFrom: 1, more: VISITS > 0 ? visitsSql(VISITS, day()) : '' })
    }
    const size = (f) => {
      try {
        return statSync(f).size
      } catch {
        return 0
      }
    }
    console.log(`live backup bench: ${BIG ? 'the big gym' : 'a gym'} of ${MEMBERS} members and ${VISITS} entries, written in ${s(performance.now() - t0)} s; database ${mib(size(dbFile(bridge)) + size(`${dbFile(bridge)}-wal`))} MiB`)
    const floor = floors(bridge, dir)

    const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, acceptDownloads: true })
    await context.addInitScript(shellReplacement)
    await context.addInitScript(() => localStorage.setItem('qv-locale', 'it'))
    const page = await context.newPage()
    await page.goto(`${bridge.url}/`, { waitUntil: 'load' })
    await page.waitForSelector('[data-testid="app-shell"]')
    const desk = await context.newPage()
    await desk.goto(`${bridge.url}/`, { waitUntil: 'load' })
    await desk.waitForSelector('[data-testid="app-shell"]')
    const settings = async () => {
      await page.evaluate(() => (location.hash = '#/settings'))
      await page.waitForSelector('[data-test="backup-export"]:not([disabled])', { timeout: 600000 })
    }

    const files = {}
    const figures = {}
    if (ONLY !== 'desk') {
      await settings()
      for (const mode of ['plain', 'passphrase']) {
        if (mode === 'passphrase') {
          await page.check('[data-test="backup-encrypt"]')
          await page.fill('[data-test="backup-passphrase"]', PASSPHRASE)
          await page.fill('[data-test="backup-passphrase-repeat"]', PASSPHRASE)
        }
        figures[`export ${mode}`] = await measure(bridge, `export ${mode}: click to file`, async () => {
          const [download] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }), page.click('[data-test="backup-export"]')])
          // The file is whole once the download has ended; kept under a name of ours afterwards.
          await download.path()
          await page.waitForSelector('[data-test="backup-export"]:not([disabled])', { timeout: 600000 })
          const path = join(dir, `${mode}.qvbackup`)
          return {
            after: async () => {
              await download.saveAs(path)
              await download.delete()
              files[mode] = path
            },
            note: `file ${mib(size(await download.path()))} MiB`,
          }
        })
      }
      await page.uncheck('[data-test="backup-encrypt"]')
      // The stores as the page hands them over: the core reads them all but `meta`, whose records
      // the page gives (read before the clock starts).
      await page.evaluate(async () => {
        window.__meta = JSON.stringify(await window.__QV_INVOKE__('db_get_all', { store: 'meta' }))
      })
      for (const [mode, frase] of [['plain', ''], ['passphrase', btoa(PASSPHRASE)]]) {
        figures[`bare export ${mode}`] = await measure(bridge, `bare backup_esporta ${mode} + its file read back`, () =>
          page.evaluate(async ({ frase, stores }) => {
            const { file, byte } = await window.__QV_INVOKE__('backup_esporta', {
              appVersion: 'bench',
              exportedAt: new Date().toISOString(),
              manifest: '{"counts":{}}',
              stores: { negozi: stores, dati: { meta: window.__meta } },
              frase,
            })
            const bytes = await (await fetch(`/qv-deposito/${file}`, { cache: 'no-store' })).arrayBuffer()
            await window.__QV_INVOKE__('backup_chiudi', { file })
            return `file ${(byte / 1048576).toFixed(1)} MiB, read back ${(bytes.byteLength / 1048576).toFixed(1)} MiB`
          }, { frase, stores: STORES }),
        )
      }
    }

    if (ONLY !== 'desk' && ONLY !== 'export') {
      for (const mode of ['plain', 'passphrase']) {
        figures[`restore ${mode}`] = await measure(
          bridge,
          `restore ${mode}: file chosen to restored`,
          async () => {
            await page.setInputFiles('[data-test="backup-file"]', files[mode])
            const end = await page.waitForFunction(
              (n) => {
                if (document.querySelector('[data-testid="dashboard-done"]')) return 'restored'
                const bad = document.querySelectorAll('.toast-host .text-bad')
                return bad.length > n ? `refused: ${bad[bad.length - 1].textContent.trim()}` : null
              },
              await page.evaluate(() => window.__errorsBefore),
              { timeout: 600000, polling: 20 },
            )
            return end.jsonValue()
          },
          async () => {
            await settings()
            // The questions answered at once, in the page: the passphrase, then the confirmation.
            await page.evaluate((passphrase) => {
              window.__errorsBefore = document.querySelectorAll('.toast-host .text-bad').length
              window.__answers?.disconnect()
              const answers = new MutationObserver(() => {
                const input = document.querySelector('[data-testid="passphrase-input"]')
                if (input && !input.dataset.answered) {
                  input.dataset.answered = '1'
                  input.value = passphrase
                  input.dispatchEvent(new Event('input', { bubbles: true }))
                  document.querySelector('[data-testid="passphrase-submit"]').click()
                }
                const accept = document.querySelector('[data-testid="confirm-accept"]')
                if (accept && !accept.dataset.answered) {
                  accept.dataset.answered = '1'
                  accept.click()
                }
              })
              answers.observe(document.body, { childList: true, subtree: true })
              window.__answers = answers
            }, PASSPHRASE)
          },
        )
      }
    }

    if (ONLY !== 'export') {
      // The bare calls of a restore, each timed from the page, with the desk beside each core call.
      const path = files.plain ?? join(dir, 'plain.qvbackup')
      if (!files.plain) {
        const b64 = await page.evaluate(async () => {
          const { file } = await window.__QV_INVOKE__('backup_esporta', { appVersion: 'bench', exportedAt: new Date().toISOString(), manifest: '{}', stores: '{}', frase: '' })
          const bytes = new Uint8Array(await (await fetch(`/qv-deposito/${file}`, { cache: 'no-store' })).arrayBuffer())
          let text = ''
          for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
          return btoa(text)
        })
        writeFileSync(path, Buffer.from(b64, 'base64'))
      }
      const desks = { export: [], read: [], restore: [] }
      for (const [mode, file, frase] of [
        ['plain', path, ''],
        ['passphrase', files.passphrase, btoa(PASSPHRASE)],
      ]) {
        if (!file) continue
        // The file as a Blob of the page, as a picked file is.
        await page.evaluate(() => {
          const input = document.createElement('input')
          input.type = 'file'
          input.id = 'bench-file'
          input.style.display = 'none'
          document.body.appendChild(input)
        })
        await page.setInputFiles('#bench-file', file)
        const bare = { send: [], read: [], restore: [] }
        const withDesk = mode === 'plain'
        for (let run = 0; run < RUNS; run++) {
          // Sent as the page sends it over HTTP: the picked file read, then raw pieces of 16 MiB
          // (each a Blob of the bytes) at the deposits' address.
          const sent = await page.evaluate(async () => {
            const blob = document.getElementById('bench-file').files[0]
            const t = performance.now()
            const bytes = new Uint8Array(await blob.arrayBuffer())
            let file = ''
            for (let at = 0; ; at += 16 << 20) {
              const url = file ? `/qv-deposito/${file}` : `/qv-deposito/?totale=${bytes.length}`
              const r = await fetch(url, { method: 'POST', body: new Blob([bytes.subarray(at, at + (16 << 20))]) })
              file = (await r.json()).file
              if (at + (16 << 20) >= bytes.length) break
            }
            return { file, ms: performance.now() - t }
          })
          bare.send.push(sent.ms)
          const call = async (name, list, deskList, args) => {
            if (withDesk) await deskStart(desk)
            const ms = await page.evaluate(
              async ({ name, args }) => {
                const t = performance.now()
                await window.__QV_INVOKE__(name, args)
                return performance.now() - t
              },
              { name, args },
            )
            list.push(ms)
            if (withDesk) deskList.push(await deskStop(desk))
          }
          await call('backup_leggi', bare.read, desks.read, { file: sent.file, frase })
          await call('backup_ripristina', bare.restore, desks.restore, { file: sent.file, frase })
          await page.evaluate((file) => window.__QV_INVOKE__('backup_chiudi', { file }), sent.file)
          if (withDesk) {
            await deskStart(desk)
            await page.evaluate(async () => {
              const { file } = await window.__QV_INVOKE__('backup_esporta', { appVersion: 'bench', exportedAt: new Date().toISOString(), manifest: '{}', stores: '{}', frase: '' })
              await window.__QV_INVOKE__('backup_chiudi', { file })
            })
            desks.export.push(await deskStop(desk))
          }
        }
        await page.evaluate(() => document.getElementById('bench-file').remove())
        console.log(
          `  bare restore calls ${mode} (median of ${RUNS}): file sent ${s(median(bare.send))} s, backup_leggi ${s(median(bare.read))} s, backup_ripristina ${s(median(bare.restore))} s`,
        )
      }
      for (const [what, runs] of Object.entries(desks)) {
        const visitMax = Math.max(...runs.map((r) => r.visitMax))
        const searchMax = Math.max(...runs.map((r) => r.searchMax))
        const outcomes = {}
        for (const r of runs) for (const [k, n] of Object.entries(r.outcomes)) outcomes[k] = (outcomes[k] || 0) + n
        console.log(`  desk beside ${what}: slowest check-in ${visitMax.toFixed(0)} ms, slowest search ${searchMax.toFixed(0)} ms; check-ins ${JSON.stringify(outcomes)}`)
      }
    }

    const ratio = (a, b) => (figures[a] && (typeof b === 'number' || figures[b]) ? (figures[a].time / (typeof b === 'number' ? b : figures[b].time)).toFixed(2) : '-')
    console.log('  ratios:')
    console.log(`    restore plain / floor restore: ${ratio('restore plain', floor.restoreMs)} (goal within 2)`)
    console.log(`    restore passphrase / restore plain: ${ratio('restore passphrase', 'restore plain')} (goal within 1.5)`)
    console.log(`    export plain click to file / bare export with its file read back: ${ratio('export plain', 'bare export plain')} (goal within 1.5)`)
    console.log(`    export passphrase click to file / bare export with its file read back: ${ratio('export passphrase', 'bare export passphrase')}`)
    console.log(`    bare export plain / floor export: ${ratio('bare export plain', floor.exportMs)} (goal within 1.5)`)
    const peaks = Object.entries(figures).map(([k, v]) => `${k} +${mib(v.peak)}`)
    console.log(`    bridge peak growth (goal within 256 MB): ${peaks.join(', ')}`)
  } finally {
    rmSync(dir, { recursive: true, force: true })
    await browser.close()
    await bridge.stop()
  }
}

main().catch((e) => {
  console.error(e)
  process.exitCode = 1
})
