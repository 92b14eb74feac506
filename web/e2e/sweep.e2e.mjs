// The malformed-argument sweep: every IPC command that takes arguments, and every crm sub-command,
// through build/qv-ipc-bridge with, for each declared argument, a missing value, null, each wrong
// JSON kind, an empty string, a 1 MiB string, escapes that are not valid UTF-16, 10,000-deep
// nesting, numbers past 2^63 and -2^63 and NaN-like texts. The table comes from the bridge's own
// catalogue (qv-ipc-bridge --catalogo: the command catalogue and the crm argument records), so a
// command added later is swept without editing this file.
//
// Every answer must be the refusal its layer gives: the command layer's plain text naming the
// command and the argument for a value of the wrong kind, "crm/invalid-input" for a crm argument
// of the wrong kind, and for a value of the right kind (or of an argument typed any) the body's own
// answer, a result or a {code, message} object, with its object of fields `dati` where it has one
// (a value nested past the core's bound may instead be refused by the command layer, naming the
// argument). A message whose JSON text cannot be read is refused by the bridge as a whole (HTTP 400).
// The bridge lives through all of it, and the database is the same, byte for byte, after every
// refusal.
//
// No traffic leaves loopback: a command outside the data family (db_*, crm, tabella_leggi) may
// reach the network in its body (update check, workstation link, entrance server), so it is
// swept only with values refused before its body runs; a command without arguments is not called.
import { execFileSync, spawn } from 'node:child_process'
import { createHash } from 'node:crypto'
import { join } from 'node:path'
import { buildDir, test } from './harness.mjs'

const MIB = 1 << 20
const deepArray = '['.repeat(10_000) + ']'.repeat(10_000)
const deepObject = '{"a":'.repeat(10_000) + '1' + '}'.repeat(10_000)

/**
 * The values tried for every argument: the JSON text sent, and its kind as a JSON reader sees it
 * (null when the text is not valid JSON, so that the whole message is refused).
 */
const VALUES = [
  { name: 'null', text: 'null', kind: 'null' },
  { name: 'true', text: 'true', kind: 'boolean' },
  { name: 'zero', text: '0', kind: 'int' },
  { name: 'fraction', text: '1.5', kind: 'float' },
  { name: 'text', text: '"x"', kind: 'string' },
  { name: 'empty array', text: '[]', kind: 'array' },
  { name: 'empty object', text: '{}', kind: 'object' },
  { name: 'empty string', text: '""', kind: 'string' },
  { name: '1 MiB string', text: `"${'a'.repeat(MIB)}"`, kind: 'string' },
  { name: 'lone high surrogate', text: '"\\ud800"', kind: null },
  { name: 'lone low surrogate', text: '"x\\udc00y"', kind: null },
  { name: 'escape of no code', text: '"\\uZZZZ"', kind: null },
  { name: 'bytes that are not UTF-8', text: Buffer.from([0x22, 0xff, 0xfe, 0x22]), kind: null },
  { name: '10,000-deep array', text: deepArray, kind: 'array', deep: true },
  { name: '10,000-deep object', text: deepObject, kind: 'object', deep: true },
  { name: '2^63', text: '9223372036854775808', kind: 'uint-big' },
  { name: '-2^63 - 1', text: '-9223372036854775809', kind: 'float' },
  { name: '2^64', text: '18446744073709551616', kind: 'float' },
  { name: '1e400 (past the double range)', text: '1e400', kind: null },
  { name: '-1e400', text: '-1e400', kind: null },
  { name: 'text NaN', text: '"NaN"', kind: 'string' },
  { name: 'text Infinity', text: '"-Infinity"', kind: 'string' },
  { name: 'bare NaN', text: 'NaN', kind: null },
]

/** Whether a value of `kind` is taken by a command argument of type `tipo` (the command layer). */
function commandTakes(tipo, v) {
  switch (tipo) {
    case 'qualsiasi':
      return v.kind !== null
    case 'stringa':
      return v.kind === 'string'
    case 'chiave':
      return v.kind === 'string' || v.kind === 'int'
    case 'intero':
      return v.kind === 'int'
    case 'booleano':
      return v.kind === 'boolean'
    case 'vista':
      return v.text === '"heads"' || v.text === '"lean"' || v.text === '"figures"'
    case 'dopo':
      return v.kind === 'string' || v.kind === 'int' || v.kind === 'null'
    case 'chiavi':
    case 'operazioni':
      return v.kind === 'array' && v.text === '[]'
    default:
      throw new Error(`unknown argument type ${tipo}`)
  }
}

/** Whether a crm field of `kind` takes the value: true, false, or 'maybe' (depends on its elements). */
function fieldTakes(field, v) {
  if (v.kind === 'null') return field.presenza === 'optional' || field.presenza === 'nullable' || field.tipo === 'any'
  switch (field.tipo) {
    case 'any':
      return true
    case 'i64':
      return v.kind === 'int'
    case 'a string':
      return v.kind === 'string'
    case 'a boolean':
      return v.kind === 'boolean'
    case 'a sequence':
      return v.kind === 'array' ? 'maybe' : false
    case 'a record':
      return v.kind === 'object' || v.kind === 'array' ? 'maybe' : false
    default:
      throw new Error(`unknown field kind ${field.tipo}`)
  }
}

/** A value of the right kind, for the arguments not being swept. */
const COMMAND_DEFAULTS = { stringa: '"meta"', chiave: '"k"', qualsiasi: '{}', chiavi: '[]', operazioni: '[]', booleano: 'false', intero: '0', vista: '"lean"', dopo: 'null' }
const FIELD_DEFAULTS = { i64: '1', 'a string': '"2025-03-01"', 'a boolean': 'false', any: '{}', 'a sequence': '[]', 'a record': '{}' }

/** The JSON object text with these members (values as JSON texts or bytes). */
function objectText(members) {
  const parts = []
  for (const [name, text] of members) {
    parts.push(Buffer.from(`${JSON.stringify(name)}:`), Buffer.isBuffer(text) ? text : Buffer.from(text))
    parts.push(Buffer.from(','))
  }
  if (parts.length) parts.pop()
  return Buffer.concat([Buffer.from('{'), ...parts, Buffer.from('}')])
}

/**
 * One sqlite3 process reading the database (read-only) for the whole sweep: dump() answers the
 * text of every table, as the file holds it now.
 */
function databaseReader(path) {
  const child = spawn('sqlite3', ['-readonly', path], { stdio: ['pipe', 'pipe', 'inherit'] })
  const END = '--qv-sweep-end--'
  let buffer = ''
  let waiting = null
  child.stdout.setEncoding('utf8')
  child.stdout.on('data', (d) => {
    buffer += d
    const at = buffer.indexOf(`${END}\n`)
    if (at >= 0 && waiting) {
      const text = buffer.slice(0, at)
      buffer = buffer.slice(at + END.length + 1)
      const w = waiting
      waiting = null
      w(text)
    }
  })
  return {
    dump: () =>
      new Promise((resolve) => {
        waiting = resolve
        child.stdin.write(`.dump\n.print ${END}\n`)
      }),
    close: () => child.stdin.end(),
  }
}

const DATA_FAMILY = (name) => name.startsWith('db_') || name === 'crm' || name === 'tabella_leggi'

/**
 * Sweeps the IPC commands (part "commands") or one half of the crm sub-commands (parts 0 and 1),
 * each part on a bridge of its own, so that no part runs long.
 */
async function sweep(bridge, part) {
  const catalogue = JSON.parse(execFileSync(join(buildDir, 'qv-ipc-bridge'), ['--catalogo'], { encoding: 'utf8' }))
  const dbPath = join(bridge.dir, 'data', 'quorvi-bravon', 'bravon.db')
  const reader = databaseReader(dbPath)
  const digest = async () => createHash('sha256').update(await reader.dump()).digest('hex')

  let calls = 0
  let baseline = null
  const failures = []
  const fail = (what) => {
    if (failures.length < 30) failures.push(what)
  }

  /** Sends one raw message body; answers {status, envelope | text}. */
  async function send(body) {
    calls++
    const r = await fetch(`${bridge.url}/invoke`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
      signal: AbortSignal.timeout(60_000),
    })
    const text = await r.text()
    if (r.status !== 200) return { status: r.status, text }
    return { status: 200, envelope: JSON.parse(text) }
  }
  const invokeBody = (cmd, args) => Buffer.concat([Buffer.from(`{"cmd":${JSON.stringify(cmd)},"args":`), args, Buffer.from('}')])

  /** The database must still be as it was at the last check (refusals only since then). */
  async function checkUnchanged(where) {
    await flush()
    const now = await digest()
    if (baseline !== null && now !== baseline) fail(`${where}: the database changed after refusals`)
    baseline = now
  }

  // Calls refused before any body runs go out several at a time; a check of the database follows
  // them before the next call whose body may run, and at the end of each command.
  let queued = []
  async function flush() {
    const batch = queued
    queued = []
    for (let i = 0; i < batch.length; i += 8) await Promise.all(batch.slice(i, i + 8).map((f) => f()))
  }

  /**
   * One call. expect: 'plain' (the command layer's text naming cmd and arg), 'crm-invalid'
   * ("crm/invalid-input"), 'body' and 'body-or-crm-invalid' (a result or a {code, message}
   * object), 'plain-or-body' (either), 'unreadable' (HTTP 400).
   */
  async function sweepOne(label, cmd, argName, body, expect) {
    if (expect === 'plain' || expect === 'unreadable' || expect === 'crm-invalid') {
      queued.push(() => call(label, cmd, argName, body, expect))
      return
    }
    // Before a call whose body may run (and write), everything since the last check was a refusal.
    await checkUnchanged(label)
    await call(label, cmd, argName, body, expect)
  }

  async function call(label, cmd, argName, body, expect) {
    let answer
    try {
      answer = await send(body)
    } catch (e) {
      fail(`${label}: no answer (${e.message}); bridge exit ${bridge.exitCode()}`)
      throw new Error(`the bridge stopped answering at ${label}\n${failures.join('\n')}\n${bridge.stderr().slice(-2000)}`)
    }
    if (expect === 'unreadable') {
      if (answer.status !== 400) fail(`${label}: expected HTTP 400, got ${answer.status}`)
      return
    }
    if (answer.status !== 200) return fail(`${label}: HTTP ${answer.status} ${answer.text}`)
    const env = answer.envelope
    const ok = Object.hasOwn(env, 'ok')
    const err = env.error
    const isObjectError =
      err && typeof err === 'object' &&
      ['code,message', 'code,message,dati'].includes(Object.keys(err).join()) &&
      (err.dati === undefined || (err.dati !== null && typeof err.dati === 'object' && !Array.isArray(err.dati))) &&
      /^[a-z]+\/[a-z0-9-]+$/.test(err.code) && typeof err.message === 'string' && err.message !== ''
    if (expect === 'plain' || (expect === 'plain-or-body' && typeof err === 'string')) {
      if (typeof err !== 'string' || !err.includes(`comando ${cmd}`) || !err.includes(`«${argName}»`))
        fail(`${label}: expected the command layer's text, got ${JSON.stringify(env).slice(0, 200)}`)
    } else if (expect === 'crm-invalid') {
      if (!isObjectError || err.code !== 'crm/invalid-input' || !err.message.startsWith('argomenti non validi: '))
        fail(`${label}: expected crm/invalid-input, got ${JSON.stringify(env).slice(0, 200)}`)
    } else if (!ok && !isObjectError) {
      fail(`${label}: expected the body's answer, got ${JSON.stringify(env).slice(0, 200)}`)
    }
    if (ok) baseline = null // the body wrote: the next check starts a new baseline
  }

  await checkUnchanged('start')
  let commands = 0
  for (const c of part === 'commands' ? catalogue.comandi : []) {
    if (c.argomenti.length === 0) continue // not called
    commands++
    const network = !DATA_FAMILY(c.nome)
    for (const arg of c.argomenti) {
      const others = (value) =>
        c.argomenti.filter((a) => a.nome !== arg.nome || value !== undefined).map((a) => [a.nome, a.nome === arg.nome ? value : COMMAND_DEFAULTS[a.tipo]])
      // Missing: refused by the command layer.
      await sweepOne(`${c.nome} without ${arg.nome}`, c.nome, arg.nome, invokeBody(c.nome, objectText(others(undefined))), 'plain')
      for (const v of VALUES) {
        const takes = commandTakes(arg.tipo, v)
        if (network && (takes || v.kind === null)) continue // its body could reach the network
        // `cmd` of crm: a sub-command name of any text is the body's to refuse ("crm/unknown-command").
        // A value nested past the core's bound may be refused by the command layer like a value of
        // the wrong kind; within it, the body answers.
        const expect = v.kind === null ? 'unreadable' : !takes ? 'plain' : v.deep ? 'plain-or-body' : 'body'
        await sweepOne(`${c.nome} ${arg.nome}=${v.name}`, c.nome, arg.nome, invokeBody(c.nome, objectText(others(v.text))), expect)
      }
    }
    await checkUnchanged(`after ${c.nome}`)
  }

  let subcommands = 0
  const half = Math.ceil(catalogue.crm.length / 2)
  const crmPart = part === 0 ? catalogue.crm.slice(0, half) : part === 1 ? catalogue.crm.slice(half) : []
  for (const r of crmPart) {
    if (r.campi.length === 0) continue // a sub-command without arguments
    subcommands++
    for (const field of r.campi) {
      const argsOf = (value) =>
        objectText(
          r.campi.filter((f) => f.nome !== field.nome || value !== undefined).map((f) => [f.nome, f.nome === field.nome ? value : FIELD_DEFAULTS[f.tipo]]),
        )
      const crmBody = (value) => invokeBody('crm', objectText([['cmd', JSON.stringify(r.cmd)], ['args', argsOf(value)]]))
      const label = (what) => `crm ${r.cmd} ${field.nome}${what}`
      await sweepOne(label(' missing'), 'crm', 'args', crmBody(undefined), field.presenza === 'required' ? 'crm-invalid' : 'body-or-crm-invalid')
      for (const v of VALUES) {
        const takes = v.kind === null ? false : fieldTakes(field, v)
        // A value of the right kind reaches the body, unless another argument's stand-in is refused
        // first (records are read in key order): either way an object answer.
        // Nesting past the core's bound: `args` itself may be refused by the command layer.
        const expect = v.kind === null ? 'unreadable' : v.deep ? 'plain-or-body' : takes ? 'body-or-crm-invalid' : 'crm-invalid'
        await sweepOne(label(`=${v.name}`), 'crm', 'args', crmBody(v.text), expect)
      }
    }
    await checkUnchanged(`after crm ${r.cmd}`)
  }

  reader.close()
  if (bridge.exitCode() !== null) fail(`the bridge ended: ${bridge.exitCode()}`)
  console.log(`     sweep (${part === 'commands' ? 'commands' : `crm, half ${part + 1}`}): ${calls} calls (${commands} commands, ${subcommands} crm sub-commands)`)
  if (failures.length) throw new Error(`${failures.length} malformed-argument answers are wrong:\n${failures.join('\n')}`)
}

test('every IPC command with arguments refuses malformed ones as the command layer does', ({ bridge }) => sweep(bridge, 'commands'))
test('the first half of the crm sub-commands refuse malformed arguments', ({ bridge }) => sweep(bridge, 0))
test('the second half of the crm sub-commands refuse malformed arguments', ({ bridge }) => sweep(bridge, 1))
