// @vitest-environment node
// The language-model client against a small Ollama-speaking server on the loopback address,
// through the real fetch.
import 'fake-indexeddb/auto'
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import fc from 'fast-check'
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import {
  ChatStreamReader,
  DEFAULT_LLM_CONFIG,
  MAX_ANSWER_BYTES,
  MAX_LINE_BYTES,
  generate,
  getProvider,
  listModels,
  mergeLlmConfig,
  PROVIDERS,
  redactLlmForPlainBackup,
  testConnection,
  type LlmConfig,
} from './llm'
import { getMeta, putMeta } from '@/db'
import { buildDashboardBackup, readDashboardBackup, restoreDashboardBackup } from '@/vault'
import { BACKENDS, blobBytes, resetBackendGlobals } from '@/vault/testing/backends'
import { closedPort } from '@/athlete/testing/loopback'

interface Seen {
  method: string
  url: string
  headers: IncomingMessage['headers']
  body: string
}

type Handler = (req: IncomingMessage, res: ServerResponse, body: string) => void | Promise<void>

let server: Server
let port = 0
let handler: Handler = (_req, res) => void res.end()
const seen: Seen[] = []

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = ''
    req.setEncoding('utf8')
    req.on('data', (c: string) => (body += c))
    req.on('end', () => {
      seen.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body })
      void handler(req, res, body)
    })
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  port = (server.address() as AddressInfo).port
})

afterAll(async () => {
  server.closeAllConnections()
  await new Promise((r) => server.close(r))
})

afterEach(() => {
  seen.length = 0
  handler = (_req, res) => void res.end()
  vi.restoreAllMocks()
})

const cfg = (over: Partial<LlmConfig> = {}): LlmConfig => ({
  ...DEFAULT_LLM_CONFIG,
  headers: {},
  enabled: true,
  baseUrl: `http://127.0.0.1:${port}`,
  ...over,
})

const reply = (status: number, body: string) => (_req: IncomingMessage, res: ServerResponse) => {
  res.writeHead(status, { 'Content-Type': 'application/json' })
  res.end(body)
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

/** Sends the byte pieces one after the other with a pause, so that each arrives as its own chunk. */
const streamPieces = (pieces: Uint8Array[]) => async (_req: IncomingMessage, res: ServerResponse) => {
  res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
  for (const p of pieces) {
    res.write(p)
    await sleep(15)
  }
  res.end()
}

const enc = new TextEncoder()
const line = (content: string) => JSON.stringify({ message: { role: 'assistant', content }, done: false }) + '\n'

describe('configuration and providers', () => {
  it('defaults are frozen and a merge copies them', () => {
    expect(Object.isFrozen(DEFAULT_LLM_CONFIG)).toBe(true)
    expect(DEFAULT_LLM_CONFIG).toEqual({
      enabled: false,
      provider: 'ollama',
      baseUrl: 'http://localhost:11434',
      apiKey: '',
      headers: {},
      model: '',
    })
    const merged = mergeLlmConfig({ baseUrl: 'http://h:1', model: 'm', extra: 1 })
    expect(merged).toMatchObject({ provider: 'ollama', baseUrl: 'http://h:1', model: 'm', extra: 1, headers: {} })
    merged.headers.X = 'y'
    expect(DEFAULT_LLM_CONFIG.headers).toEqual({})
  })

  it('names the one provider; an empty name is "ollama", another name throws', () => {
    expect(getProvider('')).toBe(PROVIDERS.ollama)
    expect(getProvider()).toBe(PROVIDERS.ollama)
    expect(getProvider('ollama')).toBe(PROVIDERS.ollama)
    expect(() => getProvider('x')).toThrow('llm/unknown-provider')
    expect(() => getProvider('toString')).toThrow('llm/unknown-provider')
  })
})

describe('probe and model list', () => {
  it('trims the base address and sends the credentials as configured', async () => {
    handler = reply(200, '{"version":"0.5.1"}')
    const base = `  http://127.0.0.1:${port}//  `
    expect(await testConnection(cfg({ baseUrl: base }))).toEqual({ ok: true, version: '0.5.1' })
    await testConnection(cfg({ apiKey: 'k' }))
    await testConnection(cfg({ apiKey: 'k', headers: { authorization: 'Basic xyz', 'X-Team': 'a' } }))
    expect(seen.map((s) => [s.method, s.url])).toEqual([
      ['GET', '/api/version'],
      ['GET', '/api/version'],
      ['GET', '/api/version'],
    ])
    expect(seen[0].headers.authorization).toBeUndefined()
    expect(seen[0].headers['content-type']).toBe('application/json')
    expect(seen[1].headers.authorization).toBe('Bearer k')
    expect(seen[2].headers.authorization).toBe('Basic xyz')
    expect(seen[2].headers['x-team']).toBe('a')
  })

  it.each([
    ['a body that is not JSON', reply(200, 'hello'), { ok: true, version: null }],
    ['JSON without version', reply(200, '{"v":1}'), { ok: true, version: null }],
    ['status 401', reply(401, '{}'), { ok: false, error: 'llm/http-401' }],
    ['status 500 with a body that is no JSON', reply(500, '<html>Internal Server Error</html>'), { ok: false, error: 'llm/http-500' }],
    // The server's own word, as an Ollama server gives it.
    ['status 500 with its error text', reply(500, '{"error":"internal boom from server"}'), { ok: false, error: 'internal boom from server' }],
    ['status 404 with an error object', reply(404, '{"error":{"message":"no such route"}}'), { ok: false, error: 'no such route' }],
  ])('probe answered with %s', async (_what, h, want) => {
    handler = h
    expect(await testConnection(cfg())).toEqual(want)
  })

  it('probe failures are answers, never throws', async () => {
    const closed = await closedPort()
    const unreachable = { ok: false, error: 'llm/unreachable' }
    expect(await testConnection(cfg({ baseUrl: `http://127.0.0.1:${closed}` }))).toEqual(unreachable)
    handler = (req) => void req.socket.destroy()
    expect(await testConnection(cfg())).toEqual(unreachable)
    expect(await testConnection(cfg({ baseUrl: '  ' }))).toEqual({ ok: false, error: 'llm/no-base-url' })
    const ac = new AbortController()
    ac.abort()
    expect((await testConnection(cfg(), { signal: ac.signal })).ok).toBe(false)
  })

  it.each([
    ['no models array', '{"other":[]}', []],
    ['models not a list', '{"models":{}}', []],
    ['names kept in order, empty and missing dropped', '{"models":[{"name":"a"},{},{"name":""},{"name":"b"},{"name":3}]}', ['a', 'b']],
  ])('model list with %s', async (_what, body, want) => {
    handler = reply(200, body)
    expect(await listModels(cfg())).toEqual(want)
    expect(seen.at(-1)?.url).toBe('/api/tags')
  })

  it('model list failures throw their codes, or the server\'s own text', async () => {
    handler = reply(404, 'nope')
    await expect(listModels(cfg())).rejects.toThrow('llm/http-404')
    handler = reply(500, '{"error":"internal boom from server"}')
    await expect(listModels(cfg())).rejects.toMatchObject({ code: 'llm/server-error', message: 'internal boom from server' })
    await expect(listModels(cfg({ baseUrl: '' }))).rejects.toThrow('llm/no-base-url')
    handler = reply(200, '<!doctype html><p>It works!</p>')
    await expect(listModels(cfg())).rejects.toMatchObject({ code: 'llm/not-understood' })
    await expect(listModels(cfg({ baseUrl: `http://127.0.0.1:${await closedPort()}` }))).rejects.toMatchObject({ code: 'llm/unreachable' })
  })
})

describe('streamed chat', () => {
  it('sends exactly model, messages and stream; the model option wins; without system one user message', async () => {
    handler = streamPieces([enc.encode(line('ok') + '{"done":true}\n')])
    expect(await generate(cfg({ model: 'conf' }), { prompt: 'P' })).toBe('ok')
    expect(JSON.parse(seen[0].body)).toEqual({ model: 'conf', messages: [{ role: 'user', content: 'P' }], stream: true })
    expect(seen[0].method).toBe('POST')
    expect(seen[0].url).toBe('/api/chat')
    await generate(cfg({ model: 'conf' }), { system: 'S', prompt: 'P', model: 'opt' })
    expect(JSON.parse(seen[1].body)).toEqual({
      model: 'opt',
      messages: [
        { role: 'system', content: 'S' },
        { role: 'user', content: 'P' },
      ],
      stream: true,
    })
    await generate(cfg({ model: 'conf' }), { model: '' })
    expect(JSON.parse(seen[2].body)).toEqual({ model: 'conf', messages: [{ role: 'user', content: '' }], stream: true })
  })

  it('a stream cut inside a line and inside "è" gives the text of the whole stream', async () => {
    const whole = enc.encode(line('Perché ') + line('è così') + '{"done":true}\n')
    handler = streamPieces([whole])
    const ref = await generate(cfg(), {})
    expect(ref).toBe('Perché è così')
    // Cut inside the two bytes of the first "é" and in the middle of the second line.
    const cutChar = enc.encode(line('Perch')).length + 1
    const cutLine = enc.encode(line('Perché ')).length + 10
    handler = streamPieces([whole.slice(0, cutChar), whole.slice(cutChar, cutLine), whole.slice(cutLine)])
    const tokens: string[] = []
    expect(await generate(cfg(), { onToken: (t) => tokens.push(t) })).toBe(ref)
    expect(tokens).toEqual(['Perché ', 'è così'])
  })

  it('skips a malformed middle line and objects without content; reads an unterminated last line', async () => {
    handler = streamPieces([enc.encode(line('a') + '{not json\n' + '\n' + line('') + line('b') + line('c') + '{"done":true}')])
    expect(await generate(cfg(), {})).toBe('abc')
    // The unterminated last line arrives in two pieces, cut inside "è".
    const head = line('d') + '{"message":{"content":"'
    const bytes = enc.encode(head + 'è"},"done":true}')
    const cut = enc.encode(head).length + 1
    handler = streamPieces([bytes.slice(0, cut), bytes.slice(cut)])
    expect(await generate(cfg(), {})).toBe('dè')
  })

  it('an object carrying error fails with its text; a stream ending without its done object is cut; no stream is not understood', async () => {
    const cases: [string, string, string][] = [
      [line('The beginning of a report') + '{"error":"model runner crashed"}\n' + line('more') + '{"done":true}\n', 'llm/server-error', 'model runner crashed'],
      ['{"error":{"message":"out of memory"}}', 'llm/server-error', 'out of memory'],
      [line('x') + `{"error":"bad key sk-${'1'.repeat(8)}"}\n`, 'llm/server-error', 'bad key ••••'],
      [line('First line. ') + line('Second line.'), 'llm/interrupted', 'llm/interrupted'],
      [line('half') + '{"done":tr', 'llm/interrupted', 'llm/interrupted'],
      // A success whose body is no chat stream: nothing, a page, another program's JSON.
      ['', 'llm/not-understood', 'llm/not-understood'],
      ['<!doctype html><html><body>It works!</body></html>\n', 'llm/not-understood', 'llm/not-understood'],
      ['{"status":"ok"}\n{"models":[]}\n', 'llm/not-understood', 'llm/not-understood'],
    ]
    for (const [body, code, message] of cases) {
      handler = streamPieces(body ? [enc.encode(body)] : [])
      const failure = await generate(cfg({ apiKey: `sk-${'1'.repeat(8)}` }), {}).then(
        () => null,
        (e: unknown) => e as { code?: string; message?: string },
      )
      expect(failure, body).toMatchObject({ code, message })
    }
  })

  it('a server that cannot be reached, refuses, gives no answer or breaks the stream is unreachable', async () => {
    const unreachable = { name: 'LlmError', code: 'llm/unreachable', message: 'llm/unreachable' }
    const closed = cfg({ baseUrl: `http://127.0.0.1:${await closedPort()}` })
    await expect(generate(closed, {})).rejects.toMatchObject(unreachable)
    // The connection taken and closed without an answer.
    handler = (req) => void req.socket.destroy()
    await expect(generate(cfg(), {})).rejects.toMatchObject(unreachable)
    // The connection broken in the middle of a chunked answer: what came is no report.
    handler = async (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(line('The beginning'))
      await sleep(15)
      req.socket.destroy()
    }
    const tokens: string[] = []
    await expect(generate(cfg(), { onToken: (t) => tokens.push(t) })).rejects.toMatchObject(unreachable)
    expect(tokens).toEqual(['The beginning'])
    // The caller's abort stays an abort.
    const stop = new AbortController()
    stop.abort()
    await expect(generate(cfg(), { signal: stop.signal })).rejects.toMatchObject({ name: 'AbortError' })
  })

  it('a failing status fails with the server\'s own text, else with the status code', async () => {
    handler = reply(500, '{"error":"boom"}')
    await expect(generate(cfg(), { prompt: 'x' })).rejects.toMatchObject({ code: 'llm/server-error', message: 'boom' })
    handler = reply(500, '{"status":"boom"}')
    await expect(generate(cfg(), { prompt: 'x' })).rejects.toThrow('llm/http-500')
    // An error body past what an error holds is not read whole.
    handler = reply(502, `{"error":"${'x'.repeat(100_000)}"}`)
    await expect(generate(cfg(), { prompt: 'x' })).rejects.toThrow('llm/http-502')
    handler = (_req, res) => {
      res.writeHead(204)
      res.end()
    }
    await expect(generate(cfg(), {})).rejects.toThrow('llm/http-204')
    await expect(generate(cfg({ baseUrl: ' / ' }), {})).rejects.toThrow('llm/no-base-url')
  })

  it('a line or a stream past its bound stops the read, lets the server go and keeps nothing', async () => {
    const limits = { maxLineBytes: 4096, maxAnswerBytes: 64 * 1024 }
    // The server writes until the client lets the connection go; `closed` tells it did.
    let closed: Promise<void> = Promise.resolve()
    const endless = (piece: Uint8Array) => (req: IncomingMessage, res: ServerResponse) => {
      closed = new Promise((r) => res.on('close', () => r()))
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      const more = () => {
        while (!res.destroyed && res.write(piece));
        if (!res.destroyed) res.once('drain', more)
      }
      more()
    }
    const cases: [string, Uint8Array, string][] = [
      ['one line without a line feed', enc.encode('x'.repeat(1024)), 'llm/line-too-long'],
      ['an object that never closes', enc.encode(`{"message":{"content":"${'y'.repeat(1000)}`), 'llm/line-too-long'],
      ['tokens without end', enc.encode(line('token ')), 'llm/answer-too-long'],
    ]
    for (const [what, piece, code] of cases) {
      handler = endless(piece)
      const tokens: string[] = []
      const failure = await generate(cfg(), { ...limits, onToken: (t) => tokens.push(t) }).catch((e: unknown) => e)
      expect(failure, what).toMatchObject({ name: 'LlmError', code, message: code })
      await closed
      if (code === 'llm/answer-too-long') expect(tokens.join('').length).toBeLessThan(limits.maxAnswerBytes)
    }
    // Within the bounds: a line of exactly the bound, and a stream of exactly the bound, are read.
    const exact = enc.encode(`{"message":{"content":"${'z'.repeat(limits.maxLineBytes - 26)}"}}` + '\n{"done":true}\n')
    expect(exact.indexOf(10)).toBe(limits.maxLineBytes)
    handler = streamPieces([exact.slice(0, 1000), exact.slice(1000)])
    expect(await generate(cfg(), { ...limits, maxAnswerBytes: exact.length })).toHaveLength(limits.maxLineBytes - 26)
  })

  it('the reader holds no more than its bounds, at the real ones, however the stream is cut', () => {
    const chunk = new Uint8Array(64 * 1024).fill(120)
    const reader = new ChatStreamReader()
    let fed = 0
    // 64 MiB of one line, fed until the reader stops taking it.
    while (fed < 64 * MAX_LINE_BYTES && reader.overflow === null) {
      reader.push(chunk)
      fed += chunk.length
    }
    expect(reader.overflow).toBe('llm/line-too-long')
    expect(fed).toBe(MAX_LINE_BYTES + chunk.length)
    // Tokens in lines that end, past the whole answer's bound.
    const tokens = enc.encode(line('t'.repeat(1000)).repeat(64))
    const stream = new ChatStreamReader()
    fed = 0
    while (fed < 2 * MAX_ANSWER_BYTES && stream.overflow === null) {
      stream.push(tokens)
      fed += tokens.length
    }
    expect(stream.overflow).toBe('llm/answer-too-long')
    expect(fed).toBeLessThanOrEqual(MAX_ANSWER_BYTES + tokens.length)
    expect(stream.text.length).toBeLessThan(MAX_ANSWER_BYTES)
  })

  it('any split of a valid stream gives the same text; random lines never throw', () => {
    const piece = fc.string({ unit: fc.constantFrom('a', 'è', '€', '𝄞', ' ', '"', '\\', 'z'), maxLength: 6 })
    fc.assert(
      fc.property(fc.array(piece, { maxLength: 8 }), fc.array(fc.nat(), { maxLength: 6 }), (contents, cuts) => {
        const bytes = enc.encode(contents.map(line).join('') + '{"done":true}\n')
        const points = [...new Set(cuts.map((c) => c % (bytes.length + 1)))].sort((a, b) => a - b)
        const reader = new ChatStreamReader()
        let from = 0
        for (const p of [...points, bytes.length]) {
          reader.push(bytes.slice(from, p))
          from = p
        }
        expect(reader.text).toBe(contents.join(''))
      }),
    )
    fc.assert(
      fc.property(fc.array(fc.oneof(fc.string(), fc.json(), fc.jsonValue().map((v) => JSON.stringify({ message: v })))), (lines) => {
        const reader = new ChatStreamReader()
        reader.push(enc.encode(lines.join('\n') + '\n'))
        expect(typeof reader.text).toBe('string')
      }),
    )
  })
})

describe('credentials stay out of every message', () => {
  const secretCfg = () => cfg({ apiKey: 'sk-SECRET', headers: { Authorization: 'Basic SECRET' } })

  it('401, a closed port and an invalid header value show no credential', async () => {
    const spies = (['log', 'info', 'warn', 'error', 'debug'] as const).map((m) => vi.spyOn(console, m))
    const texts: string[] = []
    handler = reply(401, '{"error":"unauthorized"}')
    const r401 = await testConnection(secretCfg())
    texts.push(JSON.stringify(r401))
    expect(seen[0].headers.authorization).toBe('Basic SECRET')
    await listModels(secretCfg()).catch((e: Error) => texts.push(e.message, String(e)))
    await generate(secretCfg(), {}).catch((e: Error) => texts.push(e.message))
    const closed = cfg({ baseUrl: `http://127.0.0.1:${await closedPort()}`, apiKey: 'sk-SECRET', headers: { Authorization: 'Basic SECRET' } })
    texts.push(JSON.stringify(await testConnection(closed)))
    await generate(closed, {}).catch((e: Error) => texts.push(e.message, String(e)))
    // A value the Fetch API refuses: its own message would quote it.
    const bad = cfg({ apiKey: 'sk-SEC\nRET', headers: { 'X-Key': 'SECRET\u0000' } })
    texts.push(JSON.stringify(await testConnection(bad)))
    await generate(bad, {}).catch((e: Error) => texts.push(e.message))
    expect(texts.join(' ')).toContain('llm/bad-header')
    expect(texts.length).toBeGreaterThanOrEqual(7)
    for (const t of texts) expect(t).not.toContain('SECRET')
    for (const s of spies) for (const call of s.mock.calls) expect(JSON.stringify(call.map(String))).not.toContain('SECRET')
  })

  it('a plain backup carries headers {} and restores them empty; an encrypted one keeps them', async () => {
    const db = await BACKENDS[0].open()
    const stored = { ...DEFAULT_LLM_CONFIG, enabled: true, model: 'm', headers: { Authorization: 'Basic SECRET' } }
    await putMeta(db, 'llm_config', stored)
    const llmOf = (inner: { stores: { meta: unknown[] } }) =>
      (inner.stores.meta as { key: string; value: LlmConfig }[]).find((r) => r.key === 'llm_config')!.value
    const plain = await blobBytes((await buildDashboardBackup(db)).blob)
    expect(llmOf((await readDashboardBackup(plain)).inner)).toEqual({ ...stored, headers: {} })
    const sealed = await blobBytes((await buildDashboardBackup(db, { passphrase: 'pw' })).blob)
    expect(llmOf((await readDashboardBackup(sealed, { passphrase: 'pw' })).inner).headers).toEqual(stored.headers)
    expect(await getMeta(db, 'llm_config')).toEqual(stored)
    await restoreDashboardBackup(db, plain)
    expect(await getMeta(db, 'llm_config')).toEqual({ ...stored, headers: {} })
    resetBackendGlobals()
  }, 60_000)

  it('a plain backup drops the API key and the extra headers of the configuration; other records pass', () => {
    const row = { key: 'llm_config', value: { ...DEFAULT_LLM_CONFIG, apiKey: 'k', headers: { Authorization: 'x' } } }
    expect(redactLlmForPlainBackup(row)).toEqual({ key: 'llm_config', value: { ...row.value, headers: {}, apiKey: '' } })
    expect(row.value.headers).toEqual({ Authorization: 'x' })
    const other = { key: 'theme', value: 'dark' }
    expect(redactLlmForPlainBackup(other)).toBe(other)
  })
})
