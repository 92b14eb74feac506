// Screenshots of the screens this branch changed (kept out of git).
import { createServer } from 'node:http'
import { startBridge, shellReplacement } from './e2e/harness.mjs'
import { launchChromium } from './bench/bench-kit.mjs'
const OUT = '/tmp/athlete-long-shots'
const names = Array.from({ length: 1500 }, (_, i) => ({ name: i === 2 ? `libreria/${'modello-lunghissimo-'.repeat(10)}:q4` : `modello-${i}:latest` }))
const server = createServer((req, res) => {
  const cors = { 'Access-Control-Allow-Origin': req.headers.origin ?? '*', 'Access-Control-Allow-Headers': 'content-type, authorization', 'Access-Control-Allow-Methods': 'GET, POST, OPTIONS' }
  req.resume()
  req.on('end', () => {
    if (req.method === 'OPTIONS') return res.writeHead(204, cors).end()
    if (req.url === '/api/version') return res.writeHead(200, cors).end(JSON.stringify({ version: `0.9.${'7'.repeat(60 * 1024)}` }))
    if (req.url === '/api/tags') return res.writeHead(200, cors).end(JSON.stringify({ models: names }))
    if (req.url === '/api/chat') {
      res.writeHead(200, { ...cors, 'Content-Type': 'application/x-ndjson' })
      const lines = Array.from({ length: 9000 }, (_, i) => (i % 30 === 0 ? `## Sezione ${i / 30}` : `- riga ${i}: **carico** stabile, TSB $\\to$ positivo`))
      for (let k = 0; k < lines.length; k += 300) res.write(JSON.stringify({ message: { content: (k ? '\n' : '') + lines.slice(k, k + 300).join('\n') } }) + '\n')
      return res.end('{"done":true}\n')
    }
    res.writeHead(404, cors).end()
  })
})
await new Promise((r) => server.listen(0, '127.0.0.1', r))
const llm = `http://127.0.0.1:${server.address().port}`
const bridge = await startBridge()
const ok = async (cmd, args) => { const e = await bridge.invoke(cmd, args); if (e.error) throw new Error(JSON.stringify(e.error)); return e.ok }
const today = new Date().toISOString().slice(0, 10)
await ok('db_put', { store: 'athletes', doc: { vaultId: 'shot', displayName: 'Anna Rossi', archived: false, anchors: {} } })
const step = (exerciseName, set, cause = 'work') => ({ type: 'step_started', cause, blockName: 'A', exerciseName, round: 1, set, durationMs: 30000 })
const ops = [2, 5, 9].map((n, i) => {
  const startedAt = new Date(Date.parse(`${today}T08:00:00Z`) - n * 86400000).toISOString()
  return { op: 'put', doc: { key: `shot::cardio::r${i}`, vaultId: 'shot', startedAt, entry: { kind: 'cardio', id: `r${i}`, startedAt, payload: { sport: 'run', distanceM: 5000, elapsedSec: 1800 } } } }
})
const sAt = new Date(Date.parse(`${today}T18:00:00Z`) - 86400000).toISOString()
ops.push({ op: 'put', doc: { key: 'shot::strength::s1', vaultId: 'shot', startedAt: sAt, entry: { kind: 'strength', id: 's1', startedAt: sAt, payload: { id: 's1', startedAt: sAt, workoutName: 'Gambe', activeDurationMs: 600000, exercises: [{ blockName: 'A', name: 'Squat', reps: 8 }], events: [step('Squat', 1), step('Squat', 2), step('Panca piana', 1)] } } } })
await ok('db_tx', { store: 'entries', ops })
await ok('db_put', { store: 'meta', doc: { key: 'llm_config', value: { enabled: true, provider: 'ollama', baseUrl: llm, apiKey: '', headers: {}, model: 'modello-1:latest' } } })
const browser = await launchChromium()
let first = true
for (const [w, h] of [[1600, 1000], [1024, 640]]) for (const theme of ['dark', 'light']) for (const lang of ['it', 'de']) {
  const context = await browser.newContext({ viewport: { width: w, height: h } })
  await context.addInitScript(shellReplacement)
  await context.addInitScript(({ theme, lang }) => { localStorage.setItem('qv-locale', lang); localStorage.setItem('qv-theme', theme) }, { theme, lang })
  const page = await context.newPage()
  await page.goto(`${bridge.url}/`, { waitUntil: 'load' })
  await page.waitForSelector('[data-testid="app-shell"]')
  if (first) await ok('db_put', { store: 'meta', doc: { key: 'theme', value: theme } }).catch(() => {})
  const tag = `${w}-${theme}-${lang}`
  // Settings: connection test with a 60-KiB version and 1,500 names.
  await page.evaluate(() => (location.hash = '#/settings'))
  await page.click('[data-test="llm-test"]')
  await page.waitForSelector('[data-test="llm-models-cut"]', { timeout: 60000 })
  await page.locator('[data-test="llm"]').scrollIntoViewIfNeeded()
  await page.screenshot({ path: `${OUT}/settings-${tag}.png` })
  await page.click('[data-test="long-text-more"]')
  await page.locator('[data-test="llm"]').screenshot({ path: `${OUT}/settings-open-${tag}.png` })
  // Think Center: a long report in parts (generated once, reviewed after).
  await page.evaluate(() => (location.hash = '#/think'))
  await page.locator('[data-testid="squad-row"][data-vault="shot"]').click()
  if (first) {
    await page.locator('[data-testid="generate"]:not([disabled])').click()
    first = false
  }
  await page.waitForSelector('[data-testid="report-parts"]', { timeout: 120000 })
  await page.locator('[data-testid="report-parts"]').scrollIntoViewIfNeeded()
  await page.screenshot({ path: `${OUT}/think-${tag}.png` })
  // Load editor with a negative weight.
  await page.evaluate(() => (location.hash = '#/a/shot/s/strength/s1'))
  await page.waitForSelector('[data-testid="load-editor"]')
  await page.locator('[data-testid="load-weight"]').first().fill('-5')
  await page.locator('[data-testid="load-editor"]').scrollIntoViewIfNeeded()
  await page.screenshot({ path: `${OUT}/loads-${tag}.png` })
  await context.close()
}
await browser.close()
await bridge.stop()
server.close()
