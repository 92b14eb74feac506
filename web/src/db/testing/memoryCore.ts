// An in-memory stand-in for the core's document store behind the `db_*` commands, for tests that
// run the desktop adapter without the shell. It keeps the core's observable rules: keys of the
// key-path stores are texts (the integer 7 and the text "7" name one document), `imports` ids are
// generated integers never reused, index values compare as text, documents travel as JSON (so
// undefined properties are lost), a batch is all or nothing, and failures reject with {code, message}.
// Every call is recorded with a copy of its arguments.

import { recordsOfKind, splitView } from '../entryView'
import type { EntryView } from '../schema'

type Json = unknown
type Key = string | number
type Doc = Record<string, Json>

interface StoreDef {
  keyPath: string
  autoIncrement: boolean
  indexes: Record<string, string[]>
}

const DEFS: Record<string, StoreDef> = {
  athletes: { keyPath: 'vaultId', autoIncrement: false, indexes: {} },
  entries: { keyPath: 'key', autoIncrement: false, indexes: { byVault: ['vaultId'] } },
  sections: { keyPath: 'key', autoIncrement: false, indexes: {} },
  analyses: { keyPath: 'key', autoIncrement: false, indexes: {} },
  imports: { keyPath: 'id', autoIncrement: true, indexes: { byVault: ['vaultId'] } },
  meta: { keyPath: 'key', autoIncrement: false, indexes: {} },
  setLogs: { keyPath: 'key', autoIncrement: false, indexes: { byVaultSession: ['vaultId', 'sessionId'] } },
  exerciseMap: { keyPath: 'key', autoIncrement: false, indexes: {} },
}

export interface RecordedCall {
  cmd: string
  args: Record<string, Json>
}

class CoreError {
  constructor(
    readonly code: string,
    readonly message: string,
  ) {}
}

const json = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)))

function isKey(v: unknown): v is Key {
  return typeof v === 'string' || (typeof v === 'number' && Number.isSafeInteger(v))
}

function asText(v: unknown): string | null {
  if (typeof v === 'string') return v
  if (typeof v === 'number') return String(v)
  if (typeof v === 'boolean') return v ? 'true' : 'false'
  return null
}

/** The core's bound on a piece of a list read (`store::PIECE_BYTES`). */
export const PIECE_BYTES = 8 << 20

export class MemoryCore {
  readonly calls: RecordedCall[] = []
  private data = new Map<string, Map<Key, Doc>>()
  private nextId = 1

  /** `pieceBytes`: the bytes of items (their JSON texts) at which a piece of `db_get_all_piece` ends. */
  constructor(private readonly pieceBytes = PIECE_BYTES) {
    for (const name of Object.keys(DEFS)) this.data.set(name, new Map())
  }

  /** An invoke function with the shape of the shell's, for `__QV_INVOKE__`. */
  readonly invoke = async (cmd: string, args: Record<string, Json> = {}): Promise<unknown> => {
    this.calls.push({ cmd, args: json(args) })
    try {
      return json(this.run(cmd, json(args)))
    } catch (e) {
      throw e instanceof CoreError ? { code: e.code, message: e.message } : e
    }
  }

  /**
   * The same core on the shell's text road, for `__QV_INVOKE_TEXT__`: the arguments come as the
   * parts of their JSON text (recorded, `textParts`), the answer goes as its envelope's text in
   * parts (`answerPart` characters); a bare-text refusal is an {"error": text} as the shell writes
   * it. With `receipts`, a write is
   * answered with a receipt as the main workstation answers a secondary's.
   */
  readonly invokeText = async (cmd: string, argsText: readonly string[]): Promise<readonly string[]> => {
    this.textParts.push(argsText.length)
    let answer: unknown
    try {
      const result = await this.invoke(cmd, JSON.parse(argsText.join('')) as Record<string, Json>)
      const write = ['db_put', 'db_add', 'db_delete', 'db_tx'].includes(cmd)
      answer = this.receipts && write ? { ok: result, ricevuta: `r${this.calls.length}` } : { ok: result }
    } catch (error) {
      answer = { error }
    }
    // In parts of whole characters, as the core cuts a long answer.
    const text = JSON.stringify(answer)
    const parts: string[] = []
    for (let at = 0; at < text.length; ) {
      let end = Math.min(text.length, at + this.answerPart)
      if (end < text.length && /[\ud800-\udbff]/.test(text[end - 1])) end--
      parts.push(text.slice(at, end))
      at = end
    }
    return parts
  }

  /** The characters of each part of an answer on the text road. */
  answerPart = 1 << 20

  /** The text road names the invoke it goes with (`InvokeTextFn.invoke`). */
  private readonly paired = Object.assign(this.invokeText, { invoke: this.invoke })

  /** How many parts each call on the text road came in. */
  readonly textParts: number[] = []
  /** Writes on the text road answer with a receipt. */
  receipts = false

  /** Makes every store hold exactly the given records (a whole restore, which the core does itself). */
  replaceAll(stores: Record<string, unknown[]>): void {
    const next = new Map<string, Map<Key, Doc>>()
    for (const [store, def] of Object.entries(DEFS)) {
      const rows = new Map<Key, Doc>()
      for (const doc of stores[store] ?? []) rows.set(this.column(def, this.keyOf(def, doc))!, json(doc) as Doc)
      next.set(store, rows)
    }
    this.data = next
  }

  private def(store: unknown): StoreDef {
    const def = typeof store === 'string' ? DEFS[store] : undefined
    if (!def) throw new CoreError('db/unknown-store', `store sconosciuto: ${String(store)}`)
    return def
  }

  private rows(store: string): Map<Key, Doc> {
    return this.data.get(store)!
  }

  private column(def: StoreDef, key: Key): Key | undefined {
    if (!def.autoIncrement) return String(key)
    const n = typeof key === 'number' ? key : Number(key)
    return Number.isSafeInteger(n) ? n : undefined
  }

  private keyOf(def: StoreDef, doc: unknown): Key {
    const v = doc && typeof doc === 'object' && !Array.isArray(doc) ? (doc as Doc)[def.keyPath] : undefined
    if (!isKey(v)) throw new CoreError('db/missing-key', `documento senza la proprieta' chiave «${def.keyPath}»`)
    return v
  }

  private sorted(store: string): [Key, Doc][] {
    return [...this.rows(store).entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
  }

  private argKey(cmd: string, v: unknown): Key {
    if (!isKey(v)) throw `invalid args \`key\` for command \`${cmd}\`: data did not match any variant of untagged enum Key`
    return v
  }

  private apply(rows: Map<Key, Doc>, def: StoreDef, op: Doc): void {
    if (op.op === 'put') rows.set(this.column(def, this.keyOf(def, op.doc))!, op.doc as Doc)
    else if (op.op === 'delete') {
      const k = this.column(def, this.argKey('db_tx', op.key))
      if (k !== undefined) rows.delete(k)
    } else throw `invalid args \`ops\` for command \`db_tx\`: unknown variant`
  }

  private match(def: StoreDef, store: string, index: unknown, query: unknown): [Key, Doc][] {
    const columns = typeof index === 'string' ? def.indexes[index] : undefined
    if (!columns) throw new CoreError('db/unknown-index', `indice sconosciuto: ${String(index)}`)
    const values = (query as unknown[]).map((v) => asText(this.argKey('db_get_all_from_index', v)))
    if (values.length !== columns.length) {
      throw new CoreError(
        'db/io',
        `errore di accesso al file: Wrong number of parameters passed to query. Got ${values.length}, needed ${columns.length}`,
      )
    }
    return this.sorted(store).filter(([, doc]) => columns.every((c, i) => asText(doc[c]) === values[i]))
  }

  /** A piece of a list read: the items after `after` in the read's order, up to the one that reaches `pieceBytes`. */
  private piece(def: StoreDef, store: string, args: Record<string, Json>): { items: unknown[]; next: Key | null } {
    const rows = args.index === '' ? this.sorted(store) : this.match(def, store, args.index, args.query)
    if (args.index === '' && (args.query as unknown[]).length !== 0) {
      throw new CoreError('db/io', `errore di accesso al file: Wrong number of parameters passed to query. Got ${(args.query as unknown[]).length}, needed 0`)
    }
    const after = args.after === null ? undefined : this.column(def, this.argKey('db_get_all_piece', args.after))
    const items: unknown[] = []
    let taken = 0
    let last: Key | null = null
    for (const [key, doc] of rows) {
      if (after !== undefined && !(key > after)) continue
      if (last !== null && taken >= this.pieceBytes) return { items, next: last }
      items.push(args.keys ? key : doc)
      taken += args.keys ? String(key).length : JSON.stringify(doc).length
      last = key
    }
    return { items, next: null }
  }

  private entries(args: Record<string, Json>): { entries: unknown[]; samples: unknown[] } {
    const { vaultId, kind, view } = args
    for (const [name, ok] of [['vaultId', typeof vaultId === 'string'], ['kind', typeof kind === 'string'], ['view', view === 'heads' || view === 'lean' || view === 'figures']] as const) {
      if (!ok) throw `comando db_entries: argomento «${name}» non valido`
    }
    const records = this.match(DEFS.entries, 'entries', 'byVault', [vaultId]).map(([, doc]) => doc)
    const split = recordsOfKind(records, vaultId as string, kind as string).map((r) => splitView(r, view as EntryView))
    return { entries: split.map((s) => s.entry), samples: split.map((s) => s.columns) }
  }

  private run(cmd: string, args: Record<string, Json>): unknown {
    // A receipt handed back (a write a main workstation ran): nothing to forget here.
    if (cmd === 'postazione_ricevuta') return null
    if (!cmd.startsWith('db_')) throw `unknown command ${cmd}`
    if (cmd === 'db_is_empty') return this.rows('athletes').size === 0
    if (cmd === 'db_entries') return this.entries(args)
    const def = this.def(args.store)
    const store = args.store as string
    const rows = this.rows(store)
    switch (cmd) {
      case 'db_get': {
        const k = this.column(def, this.argKey(cmd, args.key))
        return (k !== undefined && rows.get(k)) || null
      }
      case 'db_get_all':
        return this.sorted(store).map(([, doc]) => doc)
      case 'db_put':
        this.apply(rows, def, { op: 'put', doc: args.doc })
        return null
      case 'db_add': {
        if (def.autoIncrement) {
          const id = this.nextId++
          const doc = args.doc && typeof args.doc === 'object' && !Array.isArray(args.doc)
            ? { ...(args.doc as Doc), [def.keyPath]: id }
            : (args.doc as Doc)
          rows.set(id, doc)
          return id
        }
        const key = this.keyOf(def, args.doc)
        if (rows.has(this.column(def, key)!)) throw new CoreError('db/constraint', "chiave gia' presente: add non sovrascrive")
        rows.set(this.column(def, key)!, args.doc as Doc)
        return key
      }
      case 'db_delete': {
        const k = this.column(def, this.argKey(cmd, args.key))
        if (k !== undefined) rows.delete(k)
        return null
      }
      case 'db_get_all_from_index':
        return this.match(def, store, args.index, args.query).map(([, doc]) => doc)
      case 'db_get_all_keys_from_index':
        return this.match(def, store, args.index, args.query).map(([key]) => key)
      case 'db_get_all_piece':
        return this.piece(def, store, args)
      case 'db_tx': {
        const copy = new Map(rows)
        for (const op of args.ops as Doc[]) this.apply(copy, def, op)
        this.data.set(store, copy)
        return null
      }
      default:
        throw `unknown command ${cmd}`
    }
  }
}
