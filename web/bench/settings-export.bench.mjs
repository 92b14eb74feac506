// The whole backup of a big gym from the settings screen, and its restore from the import page,
// in headless Chromium against build/qv-ipc-bridge (BUILD=<dir> for another build folder).
//
// The gym: 10,000 members (each with a month and a certificate; every third on entry cards),
// 500,000 entries over the last year, 30 weekly classes with about 9,700 bookings, 5 athletes with
// 1,921 sessions; written straight into the bridge's database file. Each figure is a median of
// --runs rounds, beside the largest of the bridge process's memory (its resident size read from
// /proc: the peak during the operation and the resident size after it, each above the resident
// size before it) and of the page's peak JS heap, in this order:
// - export: the click on "Export backup" until the download starts, plain and under a passphrase;
// - restore: the file chosen on the settings page until the import page says it is restored;
// - bare: the core's own file export `backup_esporta` (when the bridge has it), then
//   `crm_export`, each from the page with the eight `db_get_all` the export makes (last: the
//   memory `crm_export` keeps would weigh on the figures after it).
//
//   node web/bench/settings-export.bench.mjs [--members 10000] [--visits 500000] [--no-cards]
//     [--athletes 5] [--sessions 1921] [--runs 3] [--only export|restore]
import { mkdtempSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { shellReplacement, startBridge } from '../e2e/harness.mjs'
import { cardsSql, day, STAMP, visitsSql, writeMembers } from './gym-members.mjs'
import { arg, bridgeMemory, launchChromium, median } from './bench-kit.mjs'

const MEMBERS = Number(arg('members', '10000'))
const VISITS = Number(arg('visits', '500000'))
const CARDS = !process.argv.includes('--no-cards')
const ATHLETES = Number(arg('athletes', '5'))
const SESSIONS = Number(arg('sessions', '1921'))
const SERIES = 30
const BOOKINGS = 9716
const RUNS = Number(arg('runs', '3'))
const ONLY = arg('only', '')
const STORES = ['athletes', 'entries', 'sections', 'analyses', 'imports', 'meta', 'setLogs', 'exerciseMap']

const mib = (b) => (b / 1048576).toFixed(1)

async function ok(bridge, cmd, args) {
  const envelope = await bridge.invoke(cmd, args)
  if (!Object.prototype.hasOwnProperty.call(envelope, 'ok')) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`)
  return envelope.ok
}

/** Weekly classes of the last year with their bookings, as SQL. */
function classesSql(today) {
  return `INSERT INTO crm_courses (id, name, default_capacity, default_duration_min, created_at) VALUES (1, 'Corso', 30, 60, '${STAMP}');
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ${SERIES})
INSERT INTO agenda_series (id, kind, title, notes, start_date, all_day, start_time, duration_min, freq, interval, by_weekday, created_at, course_id, capacity)
  SELECT i, 'lesson', 'Corso ' || i, '', date('${today}', '-364 days', '+' || (i % 7) || ' days'), 0, printf('%02d:00', 7 + i % 12), 60,
    'weekly', 1, NULL, '${STAMP}', 1, 30 FROM s;
WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < ${BOOKINGS - 1}),
  m(first, count) AS (SELECT min(id), count(*) FROM members WHERE last_name LIKE 'Bench%')
INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, created_at)
  SELECT 1 + k % ${SERIES}, date('${today}', '-364 days', '+' || ((1 + k % ${SERIES}) % 7 + 7 * ((k / ${SERIES}) % 52)) || ' days'),
    m.first + ((k / ${SERIES * 52}) * 1009 + (k % ${SERIES}) * 31 + (k / ${SERIES}) % 52) % m.count, 'booked', '${STAMP}' FROM n, m;`
}

/** The athletes' sessions: cardio with laps and heart rate, strength with exercises and sets. */
async function seedAthletes(bridge) {
  for (let a = 0; a < ATHLETES; a++) {
    const vaultId = `atleta-${a + 1}`
    await ok(bridge, 'db_put', { store: 'athletes', doc: { vaultId, displayName: `Atleta ${a + 1}`, createdAt: STAMP } })
    await ok(bridge, 'db_put', {
      store: 'sections',
      doc: { key: `${vaultId}::settings`, vaultId, name: 'settings', value: { weightKg: 70 + a, hrMax: 185, zones: [120, 140, 155, 170] } },
    })
  }
  const per = Math.ceil(SESSIONS / ATHLETES)
  for (let from = 0; from < SESSIONS; from += 250) {
    const ops = []
    for (let i = from; i < Math.min(SESSIONS, from + 250); i++) {
      const vaultId = `atleta-${(i % ATHLETES) + 1}`
      const start = new Date(Date.UTC(2024, 0, 1) + Math.floor(i / ATHLETES) * 86400000 * (365 / per)).toISOString()
      const strength = i % 3 === 0
      const id = `s${i}`
      ops.push({
        op: 'put',
        doc: {
          key: `${vaultId}::${strength ? 'strength' : 'cardio'}::${id}`,
          vaultId,
          kind: strength ? 'strength' : 'cardio',
          id,
          startedAt: start,
          endedAt: start,
          updatedAt: start,
          payload: strength
            ? { exercises: Array.from({ length: 5 }, (_, e) => ({ name: `Esercizio ${e}`, sets: Array.from({ length: 4 }, (_, s) => ({ reps: 8 + s, kg: 40 + e * 5, rpe: 7.5 })) })) }
            : { distanceM: 8000 + i, durationS: 2400 + i, laps: Array.from({ length: 8 }, (_, k) => ({ s: 300 + k, hr: 140 + k, m: 1000 })) },
        },
      })
    }
    await ok(bridge, 'db_tx', { store: 'entries', ops })
  }
}

async function seed(bridge) {
  const today = day()
  const plan = await ok(bridge, 'crm', {
    cmd: 'crm_plan_create',
    args: { input: { name: 'Mensile', priceCents: 4500, durationN: 1, durationUnit: 'month', active: true, entries: null } },
  })
  const t0 = performance.now()
  writeMembers(bridge, {
    n: MEMBERS,
    plan,
    certFrom: 1,
    more: [VISITS > 0 ? visitsSql(VISITS, today) : '', CARDS ? cardsSql(today) : '', classesSql(today)].join('\n'),
  })
  await seedAthletes(bridge)
  return performance.now() - t0
}

async function main() {
  const bridge = await startBridge()
  const browser = await launchChromium()
  const files = mkdtempSync(join(tmpdir(), 'qv-backup-bench-'))
  try {
    const took = await seed(bridge)
    console.log(
      `settings backup bench: ${MEMBERS} members${CARDS ? ' (a third on entry cards)' : ''}, ${VISITS} entries, ${SERIES} weekly classes with ${BOOKINGS} bookings, ${ATHLETES} athletes with ${SESSIONS} sessions, written in ${took.toFixed(0)} ms`,
    )
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, acceptDownloads: true })
    await context.addInitScript(shellReplacement)
    const page = await context.newPage()
    const cdp = await context.newCDPSession(page)
    await cdp.send('Performance.enable')
    const heap = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'JSHeapUsedSize').value
    await page.goto(`${bridge.url}/`, { waitUntil: 'load' })
    await page.waitForSelector('[data-testid="app-shell"]')
    const settings = async () => {
      await page.evaluate(() => (location.hash = '#/settings'))
      await page.waitForSelector('[data-test="backup-export"]:not([disabled])')
    }
    await settings()

    /** Runs `op` RUNS times: the median of its time, the largest of the bridge's memory and of the page's peak heap. */
    const measure = async (label, op) => {
      const times = []
      const peaks = []
      const afters = []
      let heapPeak = 0
      let note = ''
      for (let run = 0; run < RUNS; run++) {
        const before = bridgeMemory(bridge, true).rss
        let sampling = true
        let peak = await heap()
        const sampler = (async () => {
          while (sampling) {
            peak = Math.max(peak, await heap().catch(() => 0))
            await new Promise((r) => setTimeout(r, 50))
          }
        })()
        const t = performance.now()
        const r = await op()
        times.push(performance.now() - t)
        sampling = false
        await sampler
        heapPeak = Math.max(heapPeak, peak)
        const m = bridgeMemory(bridge)
        peaks.push(m.peak - before)
        afters.push(m.rss - before)
        note = r ?? note
      }
      console.log(
        `  ${label}: ${median(times).toFixed(0)} ms (median of ${RUNS}); bridge peak +${mib(Math.max(...peaks))} MiB, after +${mib(Math.max(...afters))} MiB, page heap peak ${mib(heapPeak)} MiB (largest of ${RUNS})${note ? `; ${note}` : ''}`,
      )
      return median(times)
    }

    const saved = {}
    for (const mode of ['plain', 'passphrase']) {
      if (mode === 'passphrase') {
        await page.check('[data-test="backup-encrypt"]')
        await page.fill('[data-test="backup-passphrase"]', 'bench passphrase')
        await page.fill('[data-test="backup-passphrase-repeat"]', 'bench passphrase')
      }
      if (ONLY !== 'restore' || !saved[mode]) {
        await measure(`export ${mode}: click to download`, async () => {
          const [download] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }), page.click('[data-test="backup-export"]')])
          const path = join(files, `${mode}.qvbackup`)
          await download.saveAs(path)
          await download.delete()
          saved[mode] = path
          await page.waitForSelector('[data-test="backup-export"]:not([disabled])', { timeout: 600000 })
          return `file ${mib(statSync(path).size)} MiB`
        })
      }
    }
    await page.uncheck('[data-test="backup-encrypt"]')

    // The accept button of a question still open: an answered one stays in the page while it fades out.
    const ASKING = '[data-testid="confirm-layer"]:not(.confirm-fade-leave-active) [data-testid="confirm-accept"]'
    if (ONLY !== 'export') {
      for (const mode of ['plain', 'passphrase']) {
        await measure(`restore ${mode}: file chosen to restored`, async () => {
          await settings()
          const errors = await page.evaluate(() => document.querySelectorAll('.toast-host .text-bad').length)
          // Restored, refused with an error toast (a file the page cannot read), or a question:
          // the passphrase, then (the database holds members) the confirmation, each answered at once.
          const outcome = (asked) =>
            page
              .waitForFunction(
                ({ n, asked, accept }) => {
                  if (document.querySelector('[data-testid="dashboard-done"]')) return 'restored'
                  if (!asked.includes('passphrase') && document.querySelector('[data-testid="passphrase-input"]')) return 'passphrase'
                  if (!asked.includes('confirm') && document.querySelector(accept)) return 'confirm'
                  const bad = document.querySelectorAll('.toast-host .text-bad')
                  return bad.length > n ? `refused: ${bad[bad.length - 1].textContent.trim()}` : null
                },
                { n: errors, asked, accept: ASKING },
                { timeout: 600000, polling: 20 },
              )
              .then((h) => h.jsonValue())
          await page.setInputFiles('[data-test="backup-file"]', saved[mode])
          const asked = []
          let end = await outcome(asked)
          while (end === 'passphrase' || end === 'confirm') {
            asked.push(end)
            if (end === 'passphrase') {
              await page.fill('[data-testid="passphrase-input"]', 'bench passphrase')
              await page.click('[data-testid="passphrase-submit"]')
            } else {
              await page.click(ASKING)
            }
            end = await outcome(asked)
          }
          return end
        })
      }
    }
    if (ONLY !== 'restore') {
      const coreExport = await page.evaluate(() =>
        window.__QV_INVOKE__('backup_chiudi', { file: '' }).then(
          () => true,
          () => false,
        ),
      )
      if (coreExport) {
        await measure('bare backup_esporta (the core writes the file) + 8 db_get_all', () =>
          page.evaluate(async (stores) => {
            const all = await Promise.all(stores.map((store) => window.__QV_INVOKE__('db_get_all', { store })))
            const text = JSON.stringify(Object.fromEntries(stores.map((s, i) => [s, all[i]])))
            const { file, byte } = await window.__QV_INVOKE__('backup_esporta', {
              appVersion: 'bench',
              exportedAt: new Date().toISOString(),
              manifest: '{}',
              stores: text,
              frase: '',
            })
            await window.__QV_INVOKE__('backup_chiudi', { file })
            return `file ${(byte / 1048576).toFixed(1)} MiB`
          }, STORES),
        )
      }
      await measure('bare crm_export + 8 db_get_all', async () => {
        const bytes = await page.evaluate(async (stores) => {
          const [crm] = await Promise.all([
            window.__QV_INVOKE__('crm', { cmd: 'crm_export', args: {} }),
            ...stores.map((store) => window.__QV_INVOKE__('db_get_all', { store })),
          ])
          return crm.tables.crm_visits.length
        }, STORES)
        return `${bytes} entries`
      })
    }
  } finally {
    rmSync(files, { recursive: true, force: true })
    await browser.close()
    await bridge.stop()
  }
}

main().catch((e) => {
  console.error(e)
  process.exitCode = 1
})
