// The Think Center in Chromium against the real core, with a small Ollama-speaking server on the
// loopback address: the page (another origin) reaches it with a CORS preflight, the report streams
// onto the screen and lands in the `analyses` store of the core.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { test } from './harness.mjs'

/** A language-model server that answers preflights and holds the chat stream until released. */
async function llmServer() {
  const seen = []
  let release = () => {}
  const gate = new Promise((r) => (release = r))
  const server = createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin ?? '*',
      'Access-Control-Allow-Headers': 'content-type, authorization',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    }
    let body = ''
    req.on('data', (c) => (body += c))
    req.on('end', async () => {
      seen.push({ method: req.method, url: req.url, origin: req.headers.origin, body })
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors)
        return res.end()
      }
      if (req.url === '/api/chat') {
        res.writeHead(200, { ...cors, 'Content-Type': 'application/x-ndjson' })
        res.write(JSON.stringify({ message: { content: '## Stato\n\nPrima parte' } }) + '\n')
        await gate
        res.write(JSON.stringify({ message: { content: ' e seconda parte.' } }) + '\n')
        return res.end(JSON.stringify({ done: true }) + '\n')
      }
      res.writeHead(404, cors)
      res.end()
    })
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    release,
    close: () => {
      server.closeAllConnections()
      return new Promise((r) => server.close(r))
    },
  }
}

async function ok(bridge, cmd, args) {
  const envelope = await bridge.invoke(cmd, args)
  if (!Object.prototype.hasOwnProperty.call(envelope, 'ok')) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`)
  return envelope.ok
}

test('a generated report streams onto the page and lands in analyses', async ({ open, bridge }) => {
  const llm = await llmServer()
  try {
    const today = new Date().toISOString().slice(0, 10)
    const dayBack = (n) => new Date(Date.parse(`${today}T08:00:00Z`) - n * 86_400_000).toISOString()
    await ok(bridge, 'db_put', { store: 'athletes', doc: { vaultId: 'e2e-think', displayName: 'Anna Rossi', archived: false } })
    const ops = [2, 5, 9].map((n, i) => {
      const entry = { kind: 'cardio', id: `r${i}`, startedAt: dayBack(n), payload: { sport: 'run', distanceM: 5000, elapsedSec: 1800 } }
      return { op: 'put', doc: { key: `e2e-think::cardio::r${i}`, vaultId: 'e2e-think', startedAt: entry.startedAt, entry } }
    })
    await ok(bridge, 'db_tx', { store: 'entries', ops })
    await ok(bridge, 'db_put', {
      store: 'meta',
      doc: { key: 'llm_config', value: { enabled: true, provider: 'ollama', baseUrl: `${llm.url}/`, apiKey: '', headers: {}, model: 'e2e-model' } },
    })

    const page = await open('/#/think')
    const errors = []
    page.on('pageerror', (e) => errors.push(String(e)))
    const row = page.locator('[data-testid="squad-row"][data-vault="e2e-think"]')
    await row.waitFor()
    await row.click()
    await page.locator('[data-testid="generate"]:not([disabled])').click()
    await page.waitForFunction(() => document.querySelector('[data-testid="report-text"]')?.textContent.includes('Prima parte'))
    assert.equal((await page.textContent('[data-testid="report-text"] h2')).trim(), 'Stato')
    assert.equal(await page.locator('[data-testid="generate"]').isDisabled(), true, 'no second generation while one runs')
    llm.release()
    await page.waitForFunction(() => document.querySelector('[data-testid="report-text"]')?.textContent.includes('seconda parte'))
    await page.locator('[data-testid="saved-reports"] li').first().waitFor()

    const chats = llm.seen.filter((s) => s.url === '/api/chat')
    assert.deepEqual(chats.map((s) => s.method), ['OPTIONS', 'POST'], 'preflight, then the chat')
    assert.equal(chats[1].origin, new URL(bridge.url).origin)
    const sent = JSON.parse(chats[1].body)
    assert.equal(sent.model, 'e2e-model')
    assert.equal(sent.stream, true)
    assert.match(sent.messages[1].content, /^ATHLETE: Anna Rossi\nPERIOD: last 28 days/)

    const analyses = await ok(bridge, 'db_get_all', { store: 'analyses' })
    assert.equal(analyses.length, 1)
    assert.equal(analyses[0].key, 'e2e-think::think::summary::28')
    assert.equal(analyses[0].markdown, '## Stato\n\nPrima parte e seconda parte.')
    assert.equal(analyses[0].model, 'e2e-model')
    assert.deepEqual(errors, [])
  } finally {
    llm.release()
    await llm.close()
  }
})
