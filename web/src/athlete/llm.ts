// Client of an optional language-model server speaking the Ollama HTTP API: a connection probe,
// the list of installed models and a streamed chat completion, behind a table of providers.
// Stateless: every call builds its address and headers from the configuration it is given.
//
// The API key and every value of `headers` are credentials: no error text this module produces or
// lets through carries one of them (a thrown message that would is rewritten).
import { pageTurns } from '@/services/turns'

export interface LlmConfig {
  enabled: boolean
  provider: string
  baseUrl: string
  apiKey: string
  headers: Record<string, string>
  model: string
}

export interface CallOptions {
  signal?: AbortSignal
}

export interface GenerateOptions extends CallOptions, StreamLimits {
  system?: string
  prompt?: string
  model?: string
  onToken?: (piece: string) => void
}

export type ProbeResult = { ok: true; version: string | null } | { ok: false; error: string }

export interface LlmProvider {
  testConnection(config: Partial<LlmConfig>, options?: CallOptions): Promise<ProbeResult>
  listModels(config: Partial<LlmConfig>, options?: CallOptions): Promise<string[]>
  generate(config: Partial<LlmConfig>, options?: GenerateOptions): Promise<string>
}

/** Key of the `meta` record holding the configuration. */
export const LLM_CONFIG_KEY = 'llm_config'

export const DEFAULT_LLM_CONFIG: Readonly<LlmConfig> = Object.freeze({
  enabled: false,
  provider: 'ollama',
  baseUrl: 'http://localhost:11434',
  apiKey: '',
  headers: Object.freeze({}) as Record<string, string>,
  model: '',
})

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)

/** A fresh copy of the defaults with every field of a stored record laid over it. */
export function mergeLlmConfig(stored: unknown): LlmConfig {
  const base: LlmConfig = { ...DEFAULT_LLM_CONFIG, headers: {} }
  if (!isObj(stored)) return base
  const out = { ...base, ...(JSON.parse(JSON.stringify(stored)) as Obj) } as LlmConfig
  if (!isObj(out.headers)) out.headers = {}
  return out
}

/** The texts a message must never show: the key and the values of the extra headers. */
function secretsOf(config: Partial<LlmConfig>): string[] {
  const out: string[] = []
  if (typeof config.apiKey === 'string' && config.apiKey) out.push(config.apiKey, `Bearer ${config.apiKey}`)
  if (isObj(config.headers)) {
    for (const v of Object.values(config.headers)) {
      if (typeof v !== 'string' || !v) continue
      out.push(v)
      // The credential of "<scheme> <credential>" ("Basic …", "Bearer …"), which a server's
      // own error text may repeat without its scheme.
      const credential = /^\S+\s+(\S.*)$/u.exec(v)?.[1]
      if (credential && credential.length >= 4) out.push(credential)
    }
  }
  // Longest first, so that a value holding another is replaced whole.
  return out.sort((a, b) => b.length - a.length)
}

const HIDDEN = '••••'

/** The message of an error with every credential of the configuration replaced by a mask. */
export function scrubMessage(message: string, config: Partial<LlmConfig>): string {
  let text = message
  for (const secret of secretsOf(config)) text = text.split(secret).join(HIDDEN)
  return text
}

/** The same error, or a copy whose message no longer shows a credential (name and abort kept). */
function scrubbed(err: unknown, config: Partial<LlmConfig>): unknown {
  if (!(err instanceof Error)) {
    if (typeof err === 'string') return new Error(scrubMessage(err, config))
    return err
  }
  const clean = scrubMessage(err.message, config)
  const cause = (err as { cause?: unknown }).cause
  const causeText = cause instanceof Error ? cause.message : typeof cause === 'string' ? cause : ''
  const causeLeaks = causeText !== '' && scrubMessage(causeText, config) !== causeText
  if (clean === err.message && !causeLeaks) return err
  const copy = new Error(clean)
  copy.name = err.name
  return copy
}

function baseOf(config: Partial<LlmConfig>): string {
  const base = String(config.baseUrl ?? '').trim().replace(/\/+$/, '')
  if (!base) throw new Error('llm/no-base-url')
  return base
}

function headersOf(config: Partial<LlmConfig>): Headers {
  const headers = new Headers()
  headers.set('Content-Type', 'application/json')
  try {
    if (typeof config.apiKey === 'string' && config.apiKey) headers.set('Authorization', `Bearer ${config.apiKey}`)
    if (isObj(config.headers)) {
      for (const [name, value] of Object.entries(config.headers)) {
        if (typeof value === 'string') headers.set(name, value)
      }
    }
  } catch {
    // The browser's own message quotes the refused value.
    throw new Error('llm/bad-header')
  }
  return headers
}

async function request(
  config: Partial<LlmConfig>,
  path: string,
  init: { method: 'GET' | 'POST'; body?: string; signal?: AbortSignal },
): Promise<Response> {
  const url = baseOf(config) + path
  const headers = headersOf(config)
  try {
    return await fetch(url, { method: init.method, headers, body: init.body, signal: init.signal })
  } catch (err) {
    throw scrubbed(err, config)
  }
}

/** A failure of the client with its own code; `message` is what a screen shows. */
export class LlmError extends Error {
  constructor(
    readonly code: string,
    message: string = code,
  ) {
    super(message)
    this.name = 'LlmError'
  }
}

/** A stream that ended before the server's closing object (`done`): the answer is cut. */
export const ANSWER_CUT = 'llm/interrupted'
/**
 * No answer from the server: nothing listens at the address, the connection was refused or
 * reset, or it broke while the answer streamed in. The browser's own text ("Failed to fetch",
 * "network error", "Load failed") says nothing a person can act on, and never in their language.
 */
export const UNREACHABLE = 'llm/unreachable'
/** A success status whose body is no chat stream: not one line of it was an object of the stream. */
export const NOT_UNDERSTOOD = 'llm/not-understood'
/** An object of the stream that carries `error`: the server gave up; its text is the message. */
export const SERVER_ERROR = 'llm/server-error'

/**
 * The longest line of a chat stream read, in bytes (1 MiB): a line is one object of the stream, a
 * token and a few figures; a line past it is no Ollama answer, and is not held whole.
 */
export const MAX_LINE_BYTES = 1024 * 1024
/**
 * The most bytes of a chat stream read (16 MiB): a report is a few tens of KiB and its stream,
 * an object a token, a few MiB at most; a stream past it is stopped, and nothing of it kept.
 */
export const MAX_ANSWER_BYTES = 16 * 1024 * 1024
/** A line of the stream past `MAX_LINE_BYTES`. */
export const LINE_TOO_LONG = 'llm/line-too-long'
/** A stream past `MAX_ANSWER_BYTES` (also a model list past it). */
export const ANSWER_TOO_LONG = 'llm/answer-too-long'

/** Longest server error text kept in a message. */
const SERVER_TEXT_MAX = 500

/** The text of a stream object's `error` member, or null when it carries none. */
function serverErrorText(value: unknown): string | null {
  if (value === undefined || value === null || value === false || value === '') return null
  let text: string
  if (typeof value === 'string') text = value
  else if (isObj(value) && typeof value.message === 'string') text = value.message
  else text = JSON.stringify(value) ?? ''
  text = text.trim()
  if (text.length > SERVER_TEXT_MAX) text = `${text.slice(0, SERVER_TEXT_MAX)}…`
  return text || SERVER_ERROR
}

/** The bounds a chat stream is read within (tests give smaller ones). */
export interface StreamLimits {
  /** The longest line, in bytes; `MAX_LINE_BYTES` when missing. */
  maxLineBytes?: number
  /** The most bytes of the whole stream; `MAX_ANSWER_BYTES` when missing. */
  maxAnswerBytes?: number
}

/**
 * Feeds the streamed body of a chat answer: splits it at each line feed as bytes (a line feed is
 * never part of a longer UTF-8 character), keeps the bytes of an incomplete last line for the
 * next chunk and hands out the content of each complete JSON line. Each byte is looked at once
 * and copied at most twice, so a stream costs time in proportion to its size, however its lines
 * and chunks fall. `end` reads what is left once the stream is over as its last line, since a
 * server need not close the stream with a line feed. An object carrying `error` is remembered
 * (`error`) and nothing after it counts; `done` tells whether the server's closing object
 * arrived. A line or a stream past its bound (`limits`) sets `overflow` to `LINE_TOO_LONG` or
 * `ANSWER_TOO_LONG`, and nothing after it is read.
 */
export class ChatStreamReader {
  private readonly decoder = new TextDecoder('utf-8')
  /** The bytes of the line not ended yet, and how many. */
  private pending: Uint8Array[] = []
  private pendingBytes = 0
  private readonly maxLine: number
  private readonly maxAnswer: number
  /** Bytes of the stream read so far. */
  bytes = 0
  text = ''
  /** Whether an object with `done` true was read. */
  done = false
  /** The text of the first object that carried `error`, or null. */
  error: string | null = null
  /** Whether any line was an object of a chat stream (one with `message` or `done`). */
  recognised = false
  /** `LINE_TOO_LONG` or `ANSWER_TOO_LONG` once a bound was passed, else null. */
  overflow: string | null = null

  constructor(
    private readonly onToken?: (piece: string) => void,
    limits: StreamLimits = {},
  ) {
    this.maxLine = limits.maxLineBytes ?? MAX_LINE_BYTES
    this.maxAnswer = limits.maxAnswerBytes ?? MAX_ANSWER_BYTES
  }

  /** Whether the stream is over for this reader: an error object or a bound passed. */
  get stopped(): boolean {
    return this.error !== null || this.overflow !== null
  }

  push(chunk: Uint8Array): void {
    if (this.stopped) return
    this.bytes += chunk.length
    if (this.bytes > this.maxAnswer) return this.stop(ANSWER_TOO_LONG)
    let from = 0
    for (let nl = chunk.indexOf(10); nl >= 0 && !this.stopped; nl = chunk.indexOf(10, from)) {
      this.take(chunk.subarray(from, nl))
      from = nl + 1
    }
    if (this.stopped || from === chunk.length) return
    if (this.pendingBytes + chunk.length - from > this.maxLine) return this.stop(LINE_TOO_LONG)
    // A copy: the chunk's buffer is the stream's, not this reader's.
    this.pending.push(chunk.slice(from))
    this.pendingBytes += chunk.length - from
  }

  end(): void {
    if (this.stopped) return
    if (this.pendingBytes > 0) this.take(new Uint8Array(0))
  }

  private stop(overflow: string): void {
    this.overflow = overflow
    this.pending = []
    this.pendingBytes = 0
  }

  /** The line made of the pending bytes and `tail`. */
  private take(tail: Uint8Array): void {
    const size = this.pendingBytes + tail.length
    if (size > this.maxLine) return this.stop(LINE_TOO_LONG)
    const bytes = this.pending.length === 0 ? tail : joinBytes([...this.pending, tail], size)
    this.pending = []
    this.pendingBytes = 0
    const line = this.decoder.decode(bytes).trim()
    if (line) this.line(line)
  }

  private line(line: string): void {
    if (this.error !== null) return
    let obj: unknown
    try {
      obj = JSON.parse(line)
    } catch {
      return
    }
    if (!isObj(obj)) return
    const failure = serverErrorText(obj.error)
    if (failure !== null) {
      this.error = failure
      return
    }
    if ('message' in obj || 'done' in obj) this.recognised = true
    if (obj.done === true) this.done = true
    if (!isObj(obj.message)) return
    const content = obj.message.content
    if (typeof content !== 'string' || !content) return
    this.text += content
    this.onToken?.(content)
  }
}

/**
 * What a failure of the transport becomes: the caller's abort and the client's own codes (no
 * address, a header the browser refuses) as they are, anything else (the fetch or the read of
 * the body rejected) `UNREACHABLE`.
 */
function transportFailure(err: unknown, config: Partial<LlmConfig>): unknown {
  if (err instanceof Error && (err.name === 'AbortError' || err.message.startsWith('llm/'))) return scrubbed(err, config)
  return new LlmError(UNREACHABLE)
}

/** The most bytes read of an answer that is no chat stream: a version, an error, the model list. */
const SMALL_BODY_BYTES = 64 * 1024

/**
 * The body of an answer, read up to `max` bytes; null when it holds more (the rest is not read,
 * the connection is let go). Failures of the read propagate.
 */
async function readBody(res: Response, max: number): Promise<string | null> {
  if (!res.body) return ''
  const reader = res.body.getReader()
  const parts: Uint8Array[] = []
  let size = 0
  for (;;) {
    const { done, value } = await reader.read()
    if (done) break
    size += value.length
    if (size > max) {
      void reader.cancel().catch(() => {})
      return null
    }
    parts.push(value)
  }
  return new TextDecoder('utf-8').decode(joinBytes(parts, size))
}

/**
 * The JSON value of a small answer's body (a version, an error); null when it holds more than
 * SMALL_BODY_BYTES, cannot be read or is no JSON.
 */
async function smallJson(res: Response): Promise<unknown> {
  try {
    const body = await readBody(res, SMALL_BODY_BYTES)
    return body === null ? null : JSON.parse(body)
  } catch {
    return null
  }
}

function joinBytes(parts: Uint8Array[], size: number): Uint8Array {
  if (parts.length === 1) return parts[0]
  const out = new Uint8Array(size)
  let at = 0
  for (const p of parts) {
    out.set(p, at)
    at += p.length
  }
  return out
}

/**
 * The failure of an answer with a failing status: the server's own text when its body is a JSON
 * object carrying `error` (as an Ollama server says what went wrong, a 500 included), else
 * `llm/http-<status>`. A body that cannot be read or is too long to be an error says nothing.
 */
async function statusFailure(res: Response, config: Partial<LlmConfig>): Promise<LlmError> {
  const value = await smallJson(res)
  const text = isObj(value) ? serverErrorText(value.error) : null
  if (text !== null && text !== SERVER_ERROR) return new LlmError(SERVER_ERROR, scrubMessage(text, config))
  return new LlmError(`llm/http-${res.status}`)
}

async function testConnection(config: Partial<LlmConfig>, options: CallOptions = {}): Promise<ProbeResult> {
  try {
    let res: Response
    try {
      res = await request(config, '/api/version', { method: 'GET', signal: options.signal })
    } catch (err) {
      throw transportFailure(err, config)
    }
    if (!res.ok) return { ok: false, error: (await statusFailure(res, config)).message }
    const value = await smallJson(res)
    return { ok: true, version: isObj(value) && typeof value.version === 'string' ? value.version : null }
  } catch (err) {
    const message = err instanceof Error ? err.message : String(err)
    return { ok: false, error: scrubMessage(message, config) }
  }
}

async function listModels(config: Partial<LlmConfig>, options: CallOptions = {}): Promise<string[]> {
  let res: Response
  let text: string | null
  try {
    res = await request(config, '/api/tags', { method: 'GET', signal: options.signal })
    if (!res.ok) throw await statusFailure(res, config)
    text = await readBody(res, MAX_ANSWER_BYTES)
  } catch (err) {
    if (err instanceof LlmError) throw err
    throw transportFailure(err, config)
  }
  if (text === null) throw new LlmError(ANSWER_TOO_LONG)
  let body: unknown
  try {
    body = JSON.parse(text)
  } catch {
    // A page or another program's answer at the address.
    throw new LlmError(NOT_UNDERSTOOD)
  }
  if (!isObj(body) || !Array.isArray(body.models)) return []
  const names: string[] = []
  for (const m of body.models) {
    if (isObj(m) && typeof m.name === 'string' && m.name) names.push(m.name)
  }
  return names
}

/**
 * The most model names the settings keep and offer: a server holds a few dozen models, while a
 * list within the answer's bound can name hundreds of thousands, each drawn as an option.
 */
export const MAX_MODEL_NAMES = 1000
/** The longest model name offered (a server's names are tens of characters). */
export const MAX_MODEL_NAME_CHARS = 512

/**
 * The names of a model list that the settings offer: the first `MAX_MODEL_NAMES` of at most
 * `MAX_MODEL_NAME_CHARS` characters, in the order received, with how many the server listed.
 */
export function offeredModels(names: readonly string[]): { names: string[]; listed: number } {
  const out: string[] = []
  for (const name of names) {
    if (out.length === MAX_MODEL_NAMES) break
    if (name.length <= MAX_MODEL_NAME_CHARS) out.push(name)
  }
  return { names: out, listed: names.length }
}

async function generate(config: Partial<LlmConfig>, options: GenerateOptions = {}): Promise<string> {
  const model = typeof options.model === 'string' && options.model ? options.model : (config.model ?? '')
  const messages: { role: string; content: string }[] = []
  if (typeof options.system === 'string' && options.system) messages.push({ role: 'system', content: options.system })
  messages.push({ role: 'user', content: typeof options.prompt === 'string' ? options.prompt : '' })
  // The request's own stop: the caller's, and the client's once a bound is passed. Aborting the
  // request lets the server go at once, where cancelling the body lets the browser first read on
  // what it may keep of the connection.
  const own = new AbortController()
  const caller = options.signal
  const follow = () => own.abort(caller?.reason)
  if (caller?.aborted) follow()
  else caller?.addEventListener('abort', follow, { once: true })
  try {
    return await chat(config, { model, messages }, own, options)
  } finally {
    caller?.removeEventListener('abort', follow)
  }
}

async function chat(
  config: Partial<LlmConfig>,
  body: { model: string; messages: { role: string; content: string }[] },
  own: AbortController,
  options: GenerateOptions,
): Promise<string> {
  let res: Response
  try {
    res = await request(config, '/api/chat', {
      method: 'POST',
      body: JSON.stringify({ ...body, stream: true }),
      signal: own.signal,
    })
  } catch (err) {
    throw transportFailure(err, config)
  }
  if (!res.ok || !res.body) throw await statusFailure(res, config)
  const reader = res.body.getReader()
  const stream = new ChatStreamReader(options.onToken, options)
  try {
    // Chunks the browser holds already come without a pause between them: every so often the
    // page gets its turn, so that a fast stream never keeps it from a person for long.
    const turn = pageTurns()
    for (;;) {
      const { done, value } = await reader.read()
      if (done) break
      if (value) stream.push(value)
      if (stream.stopped) break
      await turn(0)
    }
  } catch (err) {
    throw transportFailure(err, config)
  }
  stream.end()
  if (stream.overflow !== null) {
    // Past a bound: nothing more is read, and the server is let go.
    own.abort()
    throw new LlmError(stream.overflow)
  }
  if (stream.error !== null) {
    // The server gave up part way: nothing more is read, and what it sent so far is no answer.
    void reader.cancel().catch(() => {})
    throw new LlmError(SERVER_ERROR, scrubMessage(stream.error, config))
  }
  // A page or another program's answer at the address: a success, but not a chat stream.
  if (!stream.recognised) throw new LlmError(NOT_UNDERSTOOD)
  if (!stream.done) throw new LlmError(ANSWER_CUT)
  return stream.text
}

const ollama: LlmProvider = Object.freeze({ testConnection, listModels, generate })

export const PROVIDERS: Readonly<Record<string, LlmProvider>> = Object.freeze({ ollama })

/** The provider of that name; a missing or empty name is "ollama". */
export function getProvider(name?: string | null): LlmProvider {
  const key = name ? String(name) : 'ollama'
  if (!Object.prototype.hasOwnProperty.call(PROVIDERS, key)) throw new Error('llm/unknown-provider')
  return PROVIDERS[key]
}

export { testConnection, listModels, generate }

/**
 * A `meta` record as written into a backup without passphrase: the API key of the language-model
 * configuration becomes "" and its extra request headers {} (both may carry a credential); a
 * restore then asks for them again. Other records pass.
 */
export function redactLlmForPlainBackup(row: unknown): unknown {
  if (!isObj(row) || row.key !== LLM_CONFIG_KEY || !isObj(row.value)) return row
  return { ...row, value: { ...row.value, headers: {}, apiKey: '' } }
}
