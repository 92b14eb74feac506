// The Think Center in Chromium against the real core, with a small Ollama-speaking server on the
// loopback address: the page (another origin) reaches it with a CORS preflight, the report streams
// onto the screen and lands in the `analyses` store of the core; a server that sends a line without
// end, or tokens without end, is let go at the client's bounds (1 MiB, 16 MiB) with a sentence in
// the screen's language, and a generation can be stopped.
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

/** An athlete with three sessions in the last 28 days, and the language-model server at `url`. */
async function seedThink(bridge, url) {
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
    doc: { key: 'llm_config', value: { enabled: true, provider: 'ollama', baseUrl: url, apiKey: '', headers: {}, model: 'e2e-model' } },
  })
}

test('a generated report streams onto the page and lands in analyses', async ({ open, bridge }) => {
  const llm = await llmServer()
  try {
    await seedThink(bridge, `${llm.url}/`)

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

/**
 * A language-model server whose chat answer is `mode`: "line", one line of 64 MiB without a line
 * feed; "tokens", token lines without end, as fast as the connection takes them; "slow", a token
 * every 20 ms. It writes until the client lets the connection go, and counts what it wrote.
 */
async function endlessServer(mode) {
  const state = { mode, written: 0, closed: 0, chats: 0 }
  const server = createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin ?? '*',
      'Access-Control-Allow-Headers': 'content-type, authorization',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    }
    req.resume()
    req.on('end', () => {
      if (req.method === 'OPTIONS') return res.writeHead(204, cors).end()
      if (req.url !== '/api/chat') return res.writeHead(404, cors).end()
      state.chats++
      res.writeHead(200, { ...cors, 'Content-Type': 'application/x-ndjson' })
      res.on('close', () => state.closed++)
      if (state.mode === 'slow') {
        const timer = setInterval(() => res.write(JSON.stringify({ message: { content: 'ancora ' } }) + '\n'), 20)
        return res.on('close', () => clearInterval(timer))
      }
      const piece =
        state.mode === 'line' ? 'x'.repeat(64 * 1024) : JSON.stringify({ message: { content: `${'parola '.repeat(585)}\n` } }) + '\n'
      const more = () => {
        while (!res.destroyed && (state.mode !== 'line' || state.written < 64 << 20)) {
          state.written += piece.length
          if (!res.write(piece)) return res.once('drain', more)
        }
        if (!res.destroyed) res.end()
      }
      more()
    })
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return {
    state,
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => {
      server.closeAllConnections()
      return new Promise((r) => server.close(r))
    },
  }
}

/** An athlete with three sessions in the last 28 days and the server configured; the page in `lang`. */
async function thinkWith(bridge, context, url, lang = 'it') {
  await context.addInitScript((l) => {
    if (location.protocol.startsWith('http')) localStorage.setItem('qv-locale', l)
  }, lang)
  await seedThink(bridge, url)
}

/** The JavaScript heap the page uses, in MiB, after a collection. */
async function heapMiB(page) {
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('HeapProfiler.collectGarbage')
  const { usedSize } = await cdp.send('Runtime.getHeapUsage')
  await cdp.detach()
  return usedSize / (1 << 20)
}

/** Resolves once `cond` holds, looking every 20 ms. */
async function waitFor(cond) {
  while (!cond()) await new Promise((r) => setTimeout(r, 20))
}

test('a line without end and tokens without end stop at the bounds with a sentence; a generation can be stopped', async ({ open, bridge, context }) => {
  const llm = await endlessServer('line')
  try {
    await thinkWith(bridge, context, llm.url)
    const page = await open('/#/think')
    const errors = []
    page.on('pageerror', (e) => errors.push(String(e)))
    await page.locator('[data-testid="squad-row"][data-vault="e2e-think"]').click()
    const generate = page.locator('[data-testid="generate"]:not([disabled])')
    const heapBefore = await heapMiB(page)
    // The page's longest task while each answer comes: how long it could not answer a person.
    await page.evaluate(() => {
      window.__qvLongest = 0
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__qvLongest = Math.max(window.__qvLongest, e.duration)
      }).observe({ type: 'longtask' })
    })
    const failure = async () => {
      await page.evaluate(() => (window.__qvLongest = 0))
      const started = Date.now()
      await generate.click()
      await page.locator('[data-testid="report-error"]').waitFor()
      await generate.waitFor()
      const ms = Date.now() - started
      return { text: (await page.textContent('[data-testid="report-error"]')).trim(), ms, longest: Math.round(await page.evaluate(() => window.__qvLongest)) }
    }

    const line = await failure()
    assert.equal(
      line.text,
      "Il server del modello ha mandato una riga di oltre 1 MiB, che nessun server compatibile con Ollama manda: la risposta è stata fermata e non è stato salvato nulla. Controlla l'indirizzo nelle impostazioni.",
    )
    await waitFor(() => llm.state.closed === 1)
    const lineWritten = llm.state.written

    llm.state.mode = 'tokens'
    llm.state.written = 0
    const tokens = await failure()
    assert.equal(
      tokens.text,
      'La risposta del modello ha superato 16 MiB ed è stata fermata: non è stato salvato nulla. Riprova, o scegli un altro modello nelle impostazioni.',
    )
    // Tokens without end: only the client lets the connection go.
    await waitFor(() => llm.state.closed === 2)
    assert.equal(await page.locator('[data-testid="report-text"]').count(), 0)
    const heapAfter = await heapMiB(page)
    console.log(
      `      64 MiB line: sentence in ${line.ms} ms, longest task ${line.longest} ms, ${(lineWritten / (1 << 20)).toFixed(1)} MiB written; ` +
        `endless tokens: sentence in ${tokens.ms} ms, longest task ${tokens.longest} ms, ${(llm.state.written / (1 << 20)).toFixed(1)} MiB written; ` +
        `page heap ${heapBefore.toFixed(1)} -> ${heapAfter.toFixed(1)} MiB`,
    )
    // Nothing of either answer stays in the page. (What the server wrote before the connection
    // went depends on how far the browser reads ahead of the page, and the times on the machine:
    // figures, not checks.)
    assert.ok(heapAfter < heapBefore + 32, `page heap ${heapBefore} -> ${heapAfter} MiB`)

    llm.state.mode = 'slow'
    await generate.click()
    await page.waitForFunction(() => document.querySelector('[data-testid="report-text"]')?.textContent.includes('ancora'))
    await page.click('[data-testid="stop"]')
    await page.locator('[data-testid="report-stopped"]').waitFor()
    assert.equal((await page.textContent('[data-testid="report-stopped"]')).trim(), 'Generazione fermata: il report in corso non è stato salvato.')
    await generate.waitFor()
    await waitFor(() => llm.state.closed === 3)
    assert.equal(await page.locator('[data-testid="report-text"]').count(), 0)
    assert.equal(llm.state.chats, 3)
    assert.deepEqual(await ok(bridge, 'db_get_all', { store: 'analyses' }), [])
    assert.deepEqual(errors, [])
  } finally {
    await llm.close()
  }
})

test('the window field takes whole days from 7 to 365: others are refused beside it, Generate disabled, no report under another window', async ({ open, bridge, context }) => {
  const llm = await llmServer()
  llm.release()
  try {
    await thinkWith(bridge, context, llm.url, 'de')
    const page = await open('/#/think')
    await page.locator('[data-testid="squad-row"][data-vault="e2e-think"]').click()
    const field = page.locator('[data-testid="report-window"]')
    const generate = page.locator('[data-testid="generate"]')
    for (const value of ['0', '-3', '10.5', '6', '400', '']) {
      await field.fill(value)
      await field.press('Tab')
      assert.equal((await page.textContent('[data-testid="report-window-error"]')).trim(), 'Gib eine ganze Zahl von Tagen zwischen 7 und 365 ein.', value)
      assert.equal(await field.getAttribute('aria-invalid'), 'true', value)
      assert.equal(await generate.isDisabled(), true, value)
    }
    await field.fill('10')
    await field.press('Tab')
    assert.equal(await page.locator('[data-testid="report-window-error"]').count(), 0)
    await page.locator('[data-testid="generate"]:not([disabled])').click()
    await page.locator('[data-testid="saved-reports"] li').first().waitFor()
    const analyses = await ok(bridge, 'db_get_all', { store: 'analyses' })
    assert.deepEqual(analyses.map((r) => [r.key, r.windowDays]), [['e2e-think::think::summary::10', 10]])
  } finally {
    await llm.close()
  }
})

test('a session written elsewhere while the page is open is seen at the next choice: the stale hint and the row follow', async ({ open, bridge }) => {
  const llm = await llmServer()
  llm.release()
  try {
    await seedThink(bridge, `${llm.url}/`)
    const page = await open('/#/think')
    const row = page.locator('[data-testid="squad-row"][data-vault="e2e-think"]')
    await row.waitFor()
    // The reads of the athlete's entries the page asks the core for.
    await page.evaluate(() => {
      const invoke = window.__QV_INVOKE__
      window.__qvReads = 0
      window.__QV_INVOKE__ = (cmd, args) => {
        if (cmd === 'db_entries') window.__qvReads++
        return invoke(cmd, args)
      }
    })
    const reads = () => page.evaluate(() => window.__qvReads)
    const choose = async () => {
      await row.click()
      await page.locator('[data-testid="report-panel"]').waitFor({ state: 'detached' })
      await row.click()
      await page.locator('[data-testid="report-panel"]').waitFor()
    }
    await row.click()
    await page.locator('[data-testid="generate"]:not([disabled])').click()
    await page.waitForFunction(() => document.querySelector('[data-testid="report-text"]')?.textContent.includes('seconda parte'))
    const before = await reads()
    await choose()
    await page.waitForFunction(() => document.querySelector('[data-testid="report-text"]')?.textContent.includes('seconda parte'))
    assert.equal(await page.locator('[data-testid="stale-warning"]').count(), 0)
    // Nothing changed: the stamp read matches the pack's, which is not read again.
    assert.equal((await reads()) - before, 1)
    assert.doesNotMatch(await row.textContent(), /today|oggi/i)
    const startedAt = new Date().toISOString()
    const entry = { kind: 'cardio', id: 'r-new', startedAt, updatedAt: startedAt, payload: { sport: 'run', distanceM: 8000, elapsedSec: 2700 } }
    await ok(bridge, 'db_tx', { store: 'entries', ops: [{ op: 'put', doc: { key: 'e2e-think::cardio::r-new', vaultId: 'e2e-think', startedAt, entry } }] })
    const beforeChange = await reads()
    await choose()
    await page.locator('[data-testid="stale-warning"]').waitFor()
    assert.equal((await reads()) - beforeChange, 2, 'the stamp, then the pack read again')
    assert.match(await row.textContent(), /today|oggi/i)
  } finally {
    await llm.close()
  }
})
