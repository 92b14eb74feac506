// The athlete session side in Chromium against the real core: a FIT file imported twice through
// its page (one entry, two import records), the session it opens, a strength load saved through the
// session page, the route replay drawn over tiles of a local server and recorded as a WebM video.
//
// Tiles come from a small server on 127.0.0.1 named in the "net_config" record; it answers with
// CORS so the canvas stays recordable. The application's content policy admits only the public
// tile hosts, so the replay test runs in a context of its own that bypasses the policy.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createServer } from 'node:http'
import { pageBundle } from './bundle.mjs'
import { shellReplacement, test } from './harness.mjs'

const VAULT = 'v-e2e'
const FIT_ID = 'fit-84a3d65b09d8980a'
/** The long session's length: a record a second (604800 is a week, the bench's size). */
const LONG_SECONDS = Number(process.env.QV_LONG_SESSION_SECONDS) || 20_000

const fitBundle = () =>
  pageBundle(
    "export { runFile } from '@/athlete/fit/testing'\nexport { recordCanvas, shareOrDownload, canRecord, replayFileName } from '@/athlete/replay/replay'\n",
    '__qvFit',
  )

async function ok(bridge, cmd, args) {
  const envelope = await bridge.invoke(cmd, args)
  if (envelope.error) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`)
  return envelope.ok
}

async function addAthlete(bridge) {
  await ok(bridge, 'db_put', { store: 'athletes', doc: { vaultId: VAULT, displayName: 'Ada Test', color: '#22d3ee', anchors: {} } })
}

async function runFileBytes(page) {
  await page.evaluate(await fitBundle())
  return Buffer.from(await page.evaluate(() => Array.from(window.__qvFit.runFile())))
}

async function importOnce(page, bytes) {
  // The router takes a hash change only once its first navigation is done (the shell is drawn
  // then); one made before is written over by that navigation.
  await page.waitForSelector('[data-testid="app-shell"]', { timeout: 60_000 })
  // Through the overview, so that a second import mounts the import page afresh.
  await page.evaluate((v) => (location.hash = `#/a/${v}`), VAULT)
  await page.waitForSelector('[data-page="AthleteOverview"]', { timeout: 60_000 })
  await page.evaluate((v) => (location.hash = `#/a/${v}/cardio/import`), VAULT)
  await page.waitForSelector('[data-testid="cardio-import"][data-state="pick"]')
  await page.waitForFunction(() => document.querySelector('[data-testid="athlete-name"]')?.textContent === 'Ada Test')
  await page.setInputFiles('[data-testid="file-drop-zone"] input', { name: 'morning-run.fit', mimeType: 'application/octet-stream', buffer: bytes })
  await page.waitForSelector('[data-testid="cardio-import"][data-state="preview"]')
  const status = (await page.locator('[data-testid="fit-status"]').innerText()).trim()
  await page.click('[data-testid="fit-confirm"]')
  await page.waitForSelector('[data-testid="cardio-import"][data-state="done"]')
  return status
}

test('a FIT file imported twice through its page gives one entry and two import records', async ({ page, bridge }) => {
  await addAthlete(bridge)
  const bytes = await runFileBytes(page)

  const first = await importOnce(page, bytes)
  const second = await importOnce(page, bytes)
  assert.notEqual(first, second, 'the second preview says the session is already present')
  assert.match(second, /already present|già presente/i)

  const entries = await ok(bridge, 'db_get_all_from_index', { store: 'entries', index: 'byVault', query: [VAULT] })
  assert.deepEqual(entries.map((r) => r.key), [`${VAULT}::cardio::${FIT_ID}`])
  assert.equal(entries[0].entry.payload.startedAt, '2025-06-01T07:00:00.000Z')
  const imports = await ok(bridge, 'db_get_all', { store: 'imports' })
  assert.deepEqual(imports.map((i) => [i.source, i.fileName, i.vaultId]), [
    ['fit', 'device.fit', VAULT],
    ['fit', 'device.fit', VAULT],
  ])

  await page.click('[data-testid="fit-open-session"]')
  await page.waitForFunction((h) => location.hash === h, `#/a/${VAULT}/s/cardio/${FIT_ID}`)
  await page.waitForSelector('[data-testid="cardio-session"]')
  assert.match(await page.locator('[data-testid="cardio-session"] h1').innerText(), /running · 5\.00 km/)
})

test('a long session imported through its page is stored as a whole value would be, reads back equal and opens', async ({ page, bridge }) => {
  await addAthlete(bridge)
  await page.evaluate(await pageBundle("export { longRunFile } from '@/athlete/fit/testing'\nexport { openDb } from '@/db'\n", '__qvLong'))
  const bytes = Buffer.from(await page.evaluate((s) => Array.from(window.__qvLong.longRunFile(s)), LONG_SECONDS))
  // Written by the import page through the text road, a part at a time.
  await importOnce(page, bytes)
  const id = (await page.getAttribute('[data-testid="fit-open-session"]', 'href')).split('/').pop()
  const key = `${VAULT}::cardio::${id}`
  const file = `${bridge.dir}/data/quorvi-bravon/bravon.db`
  const stored = () => execFileSync('sqlite3', [file, `SELECT doc FROM entries WHERE key = '${key}'`], { maxBuffer: 1 << 30 }).toString()
  const byText = stored()
  assert.ok(byText.length > 2 << 20, `a session of ${byText.length} bytes is read and written in one part`)
  // The same record sent back as one value: the same bytes stored.
  const record = await ok(bridge, 'db_get', { store: 'entries', key })
  await ok(bridge, 'db_delete', { store: 'entries', key })
  await ok(bridge, 'db_put', { store: 'entries', doc: record })
  assert.ok(stored() === byText, 'the text road stores what the value road stores')
  // Read by the page's handle a part at a time: the value the core answers.
  const read = await page.evaluate(async (key) => JSON.stringify(await (await window.__qvLong.openDb()).get('entries', key)), key)
  assert.ok(read === JSON.stringify(record), 'the page reads back the record the core holds')

  await page.click('[data-testid="fit-open-session"]')
  await page.waitForSelector('[data-testid="cardio-session"] [data-testid="advanced"]', { timeout: 120_000 })
  assert.match(await page.locator('[data-testid="cardio-session"] h1').innerText(), /^running · /)
  assert.equal(await page.locator('[data-testid="split-table"] tbody tr').count(), Math.floor(((LONG_SECONDS - 1) * 3) / 1000))
})

/** A stored run whose recovery figures and sport are objects a text cannot be made of. */
function oddRun(vaultId) {
  const samples = Array.from({ length: 301 }, (_, i) => ({ t: i * 10, dM: i * 33, vKmh: 11.9, hr: 140 + (i % 20) }))
  const gpsPoints = samples.map((s, i) => ({ lat: 46.07 + i * 0.0003, lng: 11.12 + i * 0.0001, ts: Date.UTC(2025, 5, 3, 7) + s.t * 1000 }))
  const odd = { toString: 1 }
  const payload = { sport: odd, distanceM: 9900, elapsedSec: 3000, avgPaceSec: 303, avgHr: 149, hrSource: 'measured', samples, gpsPoints, recoveryHr: { hrr60: 24, hrr120: odd, curve: [160, 150, 142, 136] } }
  const entry = { kind: 'cardio', id: 'c-odd', startedAt: '2025-06-03T07:00:00.000Z', payload }
  return { key: `${vaultId}::cardio::c-odd`, vaultId, startedAt: entry.startedAt, entry }
}

test('a stored run whose recovery figure and sport are objects is drawn whole, without them', async ({ context, open, bridge }) => {
  await context.addInitScript(() => {
    try {
      localStorage.setItem('qv-locale', 'it')
    } catch {
      /* about:blank has no storage */
    }
  })
  await addAthlete(bridge)
  await ok(bridge, 'db_put', { store: 'entries', doc: oddRun(VAULT) })
  const page = await open(`/#/a/${VAULT}/s/cardio/c-odd`)
  await page.waitForSelector('[data-testid="split-table"]')
  await page.waitForSelector('[data-testid="session-drawing"]', { state: 'detached' })
  assert.match(await page.locator('[data-testid="cardio-session"] h1').innerText(), /^· 9[.,]90 km/)
  assert.equal(await page.locator('[data-testid="session-draw-failed"]').count(), 0)
  const text = await page.locator('[data-testid="cardio-session"]').innerText()
  assert.match(text, /HRR60 −24 bpm/)
  assert.doesNotMatch(text, /HRR120/)
})

test('a load saved on the strength session page reaches the set logs', async ({ open, bridge }) => {
  await addAthlete(bridge)
  const step = (exerciseName, set) => ({ type: 'step_started', cause: 'work', blockName: 'A', exerciseName, round: 1, set, durationMs: 30000 })
  await ok(bridge, 'db_put', {
    store: 'entries',
    doc: {
      key: `${VAULT}::strength::s1`,
      vaultId: VAULT,
      startedAt: '2025-06-02T18:00:00.000Z',
      entry: { kind: 'strength', id: 's1', startedAt: '2025-06-02T18:00:00.000Z', payload: { workoutName: 'Legs', events: [step('Squat', 1), step('Squat', 2)] } },
    },
  })
  const page = await open(`/#/a/${VAULT}/s/strength/s1`)
  await page.waitForSelector('[data-testid="load-row"]')
  await page.fill('[data-testid="load-weight"]', '80')
  await page.click('[data-testid="save-loads"]')
  await page.waitForSelector('[data-testid="loads-saved"]')
  const logs = await ok(bridge, 'db_get_all', { store: 'setLogs' })
  assert.deepEqual(
    logs.map((l) => [l.vaultId, l.sessionId, l.exerciseName, l.set, l.weightKg]).sort(),
    [
      [VAULT, 's1', 'Squat', 1, 80],
      [VAULT, 's1', 'Squat', 2, 80],
    ],
  )
})

/** A 1×1 PNG. */
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64')

function tileServer() {
  const seen = []
  const server = createServer((req, res) => {
    seen.push(req.url)
    res.writeHead(200, { 'Content-Type': 'image/png', 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' })
    res.end(PNG)
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, port: server.address().port })))
}

test('the route replay draws local tiles, records a WebM video and downloads it', async ({ context, bridge }) => {
  const tiles = await tileServer()
  const own = await context.browser().newContext({ bypassCSP: true, acceptDownloads: true })
  try {
    await own.addInitScript(shellReplacement)
    await addAthlete(bridge)
    await ok(bridge, 'db_put', { store: 'meta', doc: { key: 'net_config', value: { tileUrl: `http://127.0.0.1:${tiles.port}/{s}/{z}/{x}/{y}.png`, tileHosts: ['a', 'b', 'c'] } } })
    const page = await own.newPage()
    await page.goto(`${bridge.url}/`)
    // The app mounts once its language has loaded: the first screen is up before the hash moves.
    await page.waitForSelector('#app [data-page]', { timeout: 60_000 })
    const bytes = await runFileBytes(page)
    await importOnce(page, bytes)
    await page.click('[data-testid="fit-open-session"]')
    await page.waitForSelector('[data-testid="open-replay"]')
    await page.click('[data-testid="open-replay"]')
    await page.waitForSelector('[data-testid="route-replay"][data-phase="playing"]', { timeout: 15000 })
    assert.ok(tiles.seen.length > 0 && tiles.seen.length <= 64, `${tiles.seen.length} tiles`)
    for (const url of tiles.seen) {
      const [, host, , x, y] = /^\/([abc])\/(\d+)\/(\d+)\/(\d+)\.png$/.exec(url) ?? []
      assert.ok(host, url)
      assert.equal(host, ['a', 'b', 'c'][(Number(x) + Number(y)) % 3], url)
    }
    // Tiles from a CORS server keep the canvas clean: it can still be read and recorded.
    assert.ok(await page.evaluate(() => document.querySelector('[data-testid="replay-canvas"]').toDataURL().startsWith('data:image/png')))
    assert.equal(await page.locator('[data-testid="replay-record"]').count(), 1)

    const video = await page.evaluate(async () => {
      const { recordCanvas, canRecord } = window.__qvFit
      const canvas = document.createElement('canvas')
      canvas.width = 64
      canvas.height = 64
      const ctx = canvas.getContext('2d')
      let n = 0
      const timer = setInterval(() => {
        ctx.fillStyle = `hsl(${(n += 20) % 360} 80% 50%)`
        ctx.fillRect(0, 0, 64, 64)
      }, 30)
      const { promise } = recordCanvas(canvas, { fps: 30, durationMs: 1000 })
      const blob = await promise
      clearInterval(timer)
      window.__qvVideo = blob
      return { can: canRecord(), size: blob.size, type: blob.type }
    })
    assert.equal(video.can, true)
    assert.ok(video.size > 0, 'a non-empty video')
    assert.match(video.type, /^video\/webm/)

    const [download, result] = await Promise.all([
      page.waitForEvent('download'),
      page.evaluate(() => window.__qvFit.shareOrDownload(window.__qvVideo, window.__qvFit.replayFileName('run', '2025-06-01T07:00:00.000Z'))),
    ])
    assert.equal(download.suggestedFilename(), 'replay-run-20250601.webm')
    assert.deepEqual(result, { shared: false })
  } finally {
    await own.close()
    tiles.server.close()
  }
})
