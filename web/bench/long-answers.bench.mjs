// Long answers of a language-model server, in headless Chromium against the real core
// (build/qv-ipc-bridge) and a small Ollama-speaking server on the loopback address:
// - a finished report of `--report-mib` MiB in short markdown lines (its stream, the text escaped
//   and wrapped, within the client's 16 MiB bound), from Generate until it is saved and drawn;
// - the settings' connection test against a server whose version text is 60 KiB and whose model
//   list names `--models` models, until the list is drawn; then a line typed into the address
//   field, a key at a time, until it is drawn.
// Each with the page's longest task (PerformanceObserver "longtask") and the JS heap at its highest
// above the start (DevTools protocol, every 50 ms), beside the raw baseline of the same run: the
// page's bare JSON.parse of the same answer's text.
//
//   node web/bench/long-answers.bench.mjs [--report-mib 15] [--models 200000]
import { createServer } from 'node:http'
import { startBridge } from '../e2e/harness.mjs'
import { appPage, arg, launchChromium, stepMeter, watchTasks } from './bench-kit.mjs'

const REPORT_MIB = Number(arg('report-mib', '15'))
const MODELS = Number(arg('models', '200000'))
const ms = (t) => (t >= 1000 ? `${(t / 1000).toFixed(2)} s` : `${t.toFixed(0)} ms`)

/**
 * The report's stream: about `mib` MiB of short markdown lines, fifty lines a token, so that the
 * stream stays within the client's 16 MiB bound.
 */
function reportStream(mib) {
  const tokens = []
  let size = 0
  let token = ''
  for (let i = 0; size < mib * 1048576; i++) {
    const text = i % 20 === 0 ? `## Parte ${i / 20}\n` : `- riga ${i} con **carico** e TSB\n`
    size += text.length
    token += text
    if (i % 50 === 49) {
      tokens.push(JSON.stringify({ message: { content: token } }))
      token = ''
    }
  }
  if (token) tokens.push(JSON.stringify({ message: { content: token } }))
  tokens.push(JSON.stringify({ done: true }))
  return `${tokens.join('\n')}\n`
}

async function llmPeer() {
  const chat = reportStream(REPORT_MIB)
  const tags = JSON.stringify({ models: Array.from({ length: MODELS }, (_, i) => ({ name: `famiglia-${i % 97}/modello-${i}:latest` })) })
  const version = JSON.stringify({ version: `0.1.${'9'.repeat(60 * 1024)}` })
  const server = createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin ?? '*',
      'Access-Control-Allow-Headers': 'content-type, authorization',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    }
    req.resume()
    req.on('end', () => {
      if (req.method === 'OPTIONS') return res.writeHead(204, cors).end()
      const body = req.url === '/api/chat' ? chat : req.url === '/api/tags' ? tags : req.url === '/api/version' ? version : null
      if (body === null) return res.writeHead(404, cors).end()
      res.writeHead(200, { ...cors, 'Content-Type': 'application/json' })
      res.end(body)
    })
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return { url: `http://127.0.0.1:${server.address().port}`, chat, tags, close: () => (server.closeAllConnections(), new Promise((r) => server.close(r))) }
}

async function main() {
  const llm = await llmPeer()
  const bridge = await startBridge()
  const browser = await launchChromium()
  const ok = async (cmd, args) => {
    const e = await bridge.invoke(cmd, args)
    if (e.error) throw new Error(`${cmd}: ${JSON.stringify(e.error)}`)
    return e.ok
  }
  try {
    const today = new Date().toISOString().slice(0, 10)
    await ok('db_put', { store: 'athletes', doc: { vaultId: 'b-think', displayName: 'Anna Rossi', archived: false } })
    await ok('db_tx', {
      store: 'entries',
      ops: [2, 5, 9].map((n, i) => {
        const startedAt = new Date(Date.parse(`${today}T08:00:00Z`) - n * 86_400_000).toISOString()
        return { op: 'put', doc: { key: `b-think::cardio::r${i}`, vaultId: 'b-think', startedAt, entry: { kind: 'cardio', id: `r${i}`, startedAt, payload: { sport: 'run', distanceM: 5000, elapsedSec: 1800 } } } }
      }),
    })
    await ok('db_put', { store: 'meta', doc: { key: 'llm_config', value: { enabled: true, provider: 'ollama', baseUrl: llm.url, apiKey: '', headers: {}, model: 'm' } } })

    const { context, page } = await appPage(browser, bridge, { init: watchTasks })
    const step = await stepMeter(context, page)
    const line = (name, r) => console.log(`  ${name.padEnd(22)} ${ms(r.time).padStart(9)}, longest task ${ms(r.longest).padStart(8)}, heap +${r.heap.toFixed(0)} MiB`)
    /** The page's bare JSON.parse of `text`, fetched from the peer. */
    const rawParse = (path) =>
      page.evaluate(async (url) => {
        const t = await (await fetch(url)).text()
        const a = performance.now()
        JSON.parse(t.includes('\n{') ? `[${t.trim().split('\n').join(',')}]` : t)
        return performance.now() - a
      }, `${llm.url}${path}`)

    console.log(`Report of ${REPORT_MIB} MiB in short lines:`)
    await page.evaluate(() => (location.hash = '#/think'))
    await page.locator('[data-testid="squad-row"][data-vault="b-think"]').click()
    const report = await step(async () => {
      await page.locator('[data-testid="generate"]:not([disabled])').click()
      await page.waitForSelector('[data-testid="report-actions"], [data-testid="report-error"]', { timeout: 900_000 })
    })
    const failed = await page.textContent('[data-testid="report-error"]').catch(() => null)
    if (failed) throw new Error(`the report failed: ${failed}`)
    line('generated and drawn', report)
    const parts = await page.textContent('[data-testid="page-label"]').catch(() => '1 / 1')
    console.log(`  drawn in parts: ${parts.trim()}, ${await page.evaluate(() => document.querySelectorAll('[data-testid="report-text"] *').length)} elements on screen`)
    if (await page.$('[data-testid="page-next"]')) {
      const next = await step(async () => {
        await page.click('[data-testid="page-next"]')
        await page.waitForFunction(() => document.querySelector('[data-testid="page-label"]')?.textContent.startsWith('2 '))
      })
      line('next part', next)
    }
    const rawReport = await rawParse('/api/chat')
    console.log(`  raw: the stream parsed at once ${ms(rawReport)}; longest task / raw ${(report.longest / rawReport).toFixed(1)}x`)

    console.log(`\nSettings: version of 60 KiB, ${MODELS} model names:`)
    await page.evaluate(() => (location.hash = '#/settings'))
    await page.waitForSelector('[data-test="llm-test"]')
    const test = await step(async () => {
      await page.click('[data-test="llm-test"]')
      await page.waitForFunction(() => document.querySelectorAll('[data-test="llm-model"] option').length > 1, null, { timeout: 300_000 })
    })
    line('test and model list', test)
    const width = await page.evaluate(() => ({ card: document.querySelector('[data-test="llm"]').scrollWidth, page: document.documentElement.clientWidth, options: document.querySelectorAll('[data-test="llm-model"] option').length }))
    console.log(`  ${width.options - 1} names offered; card ${width.card} px wide in a page of ${width.page} px`)
    const typing = await step(async () => {
      await page.click('[data-test="llm-base-url"]')
      await page.keyboard.type('/percorso', { delay: 20 })
      await page.waitForFunction(() => document.querySelector('[data-test="llm-base-url"]').value.endsWith('/percorso'))
    })
    line('typing 9 keys', typing)
    const rawTags = await rawParse('/api/tags')
    console.log(`  raw: the model list parsed ${ms(rawTags)}; longest task / raw ${(test.longest / rawTags).toFixed(1)}x`)
    await context.close()
  } finally {
    await browser.close()
    await bridge.stop()
    await llm.close()
  }
}

await main()
