// The desktop back end: every handle operation is one `db_*` command of the core, but the reads of
// whole lists, which gather the pieces of `db_get_all_piece`. Where the shell offers its text road,
// a call's arguments are written and its answer read a part at a time (`jsonText.ts`), so that a
// session of a hundred megabytes, written or read, never holds the page's thread in one task.
import { getInvoke, getInvokeText } from '@/ipc'
import { pageTurns } from '@/services/turns'
import { joinView, type SplitEntry } from './entryView'
import { DbError, INVALID_ARGUMENT, MAX_DOC_BYTES, PIECE_STUCK, checkStorable } from './errors'
import { jsonPiecesInTurns, parseJsonInTurns } from './jsonText'
import { KEY_PATHS, type Batch, type DbHandle, type IndexQuery, type Key, type StoreLimits, type StoreName } from './schema'

type TxOp = { op: 'put'; doc: object } | { op: 'delete'; key: Key }

/** The shell refuses an argument its reader does not take with a bare text: it becomes an error with a code. */
const refusal = (e: unknown): unknown => (typeof e === 'string' ? new DbError(INVALID_ARGUMENT, e) : e)

interface Envelope {
  ok?: unknown
  error?: unknown
  ricevuta?: unknown
}

/**
 * One command. Resolved on every call, so a test hook installed later is honoured. On the text
 * road the arguments are written in parts, between which the page has its turn (a value that is
 * long is sent as it is when its part is written: it must not change until the call settles), and
 * the answer is read the same way; a write the main workstation ran for this one is then handed
 * back with its receipt, as the shell's bridge does for the answers it reads itself.
 */
async function call<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  const send = getInvokeText()
  if (!send) return getInvoke()<T>(cmd, args).catch((e: unknown) => Promise.reject(refusal(e)))
  const turn = pageTurns()
  const argsText = await jsonPiecesInTurns(args, turn)
  let text: readonly string[]
  try {
    text = await send(cmd, argsText)
  } catch (e) {
    throw refusal(e)
  }
  const envelope = (await parseJsonInTurns(text, turn)) as Envelope | null
  if (envelope !== null && typeof envelope === 'object' && Object.hasOwn(envelope, 'ok')) {
    if (typeof envelope.ricevuta === 'string') {
      getInvoke()('postazione_ricevuta', { ricevuta: envelope.ricevuta }).catch((e: unknown) =>
        console.error('[qv-bravon] ricevuta non consegnata', e),
      )
    }
    return envelope.ok as T
  }
  if (envelope === null || typeof envelope !== 'object' || !Object.hasOwn(envelope, 'error')) {
    throw new Error(`${cmd}: the core's answer is neither a result nor an error`)
  }
  throw refusal(envelope.error)
}

/**
 * Refuses, with "db/invalid-argument", a number that is no integer the page holds exactly (past
 * ±(2^53 - 1) a number is its nearest double, which may name another document): the core sends
 * such keys as the text of their digits, and the page sends them back so.
 */
function checkKey(key: unknown): void {
  if (typeof key === 'number' && !Number.isSafeInteger(key)) {
    throw new DbError(INVALID_ARGUMENT, `key ${key} is not an integer the page holds exactly (at most ±${Number.MAX_SAFE_INTEGER}): send it as text`)
  }
}

/** The key a record carries under its store's key path, checked as checkKey does. */
function checkRecordKey(store: StoreName, record: object): void {
  checkKey((record as Record<string, unknown>)[KEY_PATHS[store]])
}

function asQuery(query: IndexQuery): Key[] {
  const values = Array.isArray(query) ? query : [query]
  for (const value of values) checkKey(value)
  return values
}

/** One answer of `db_get_all_piece`: the items in order, and the key to go on after (null: the last). */
interface Piece<T> {
  items: T[]
  next: Key | null
}

/**
 * Every item of a list read (the store's documents without an index, else the query's documents
 * or keys), gathered piece by piece: the core answers a bounded piece at a time (at least one item
 * while some follow), so a store of any size is read whole without one answer as large as it. A
 * piece that does not move past the one before (no item, or the same key to go on after) would be
 * asked again without end: the read stops there with "db/piece-stuck".
 */
async function gather<T>(store: StoreName, index: string, query: Key[], keys: boolean): Promise<T[]> {
  const all: T[] = []
  let after: Key | null = null
  for (;;) {
    const piece: Piece<T> = await call<Piece<T>>('db_get_all_piece', { store, index, query, after, keys })
    for (const item of piece.items) all.push(item)
    if (piece.next === null) return all
    if (piece.items.length === 0 || piece.next === after || !isKey(piece.next)) {
      throw new DbError(PIECE_STUCK, `the read of ${store} in pieces does not move past ${JSON.stringify(piece.next)}`)
    }
    after = piece.next
  }
}

/** A text, or an integer the page holds exactly. */
const isKey = (v: unknown): v is Key => typeof v === 'string' || Number.isSafeInteger(v)

async function keysFromIndex(store: StoreName, index: string, query: IndexQuery): Promise<Key[]> {
  return gather<Key>(store, index, asQuery(query), true)
}

function batchClosed(): Promise<never> {
  return Promise.reject(new Error('batch already committed: operations after the first read of done are not sent'))
}

/**
 * A batch collects its operations and sends them all as one `db_tx` on the first read of `done`;
 * later reads return the same promise. Index look-ups are not queued: they read the committed state.
 */
function openBatch(store: StoreName, maxDocBytes: number): Batch {
  const ops: TxOp[] = []
  let done: Promise<void> | undefined
  /** Queues `op` once `check` passes; a check that throws refuses the whole batch. */
  function queue(op: TxOp, check: () => void): Promise<void> {
    if (done) return batchClosed()
    try {
      check()
    } catch (e) {
      // The batch is not sent: nothing of it is written.
      done = Promise.reject(e)
      done.catch(() => undefined)
      return Promise.reject(e)
    }
    ops.push(op)
    return Promise.resolve()
  }
  return {
    store: {
      put(record: object) {
        return queue({ op: 'put', doc: record }, () => {
          checkRecordKey(store, record)
          checkStorable(record, maxDocBytes, 'text')
        })
      },
      delete(key: Key) {
        return queue({ op: 'delete', key }, () => checkKey(key))
      },
      index(name: string) {
        return { getAllKeys: (query: IndexQuery) => keysFromIndex(store, name, query) }
      },
    },
    get done() {
      done ??= call<unknown>('db_tx', { store, ops }).then(() => undefined)
      return done
    },
  }
}

export function openSqlite(limits: StoreLimits = {}): DbHandle {
  const maxDocBytes = limits.maxDocBytes ?? MAX_DOC_BYTES
  return {
    maxDocBytes,
    docMeasure: 'text',
    async get(store, key) {
      checkKey(key)
      const doc = await call<unknown>('db_get', { store, key })
      return doc === null ? undefined : (doc as never)
    },
    getAll(store) {
      return gather(store, '', [], false)
    },
    async put(store, record) {
      checkRecordKey(store, record)
      checkStorable(record, maxDocBytes, 'text')
      await call('db_put', { store, doc: record })
    },
    async add(store, record) {
      // The store gives `imports` its id, whatever the record carries.
      if (store !== 'imports') checkRecordKey(store, record)
      checkStorable(record, maxDocBytes, 'text')
      return call<Key>('db_add', { store, doc: record })
    },
    async delete(store, key) {
      checkKey(key)
      await call('db_delete', { store, key })
    },
    async getAllFromIndex(store, index, query) {
      return gather(store, index, asQuery(query), false)
    },
    getAllKeysFromIndex: keysFromIndex,
    transaction(store) {
      return openBatch(store, maxDocBytes)
    },
    async entries(vaultId, kind, view) {
      const answer = await call<{ entries: unknown[]; samples: SplitEntry['columns'][] }>('db_entries', { vaultId, kind, view })
      return answer.entries.map((entry, i) => joinView({ entry, columns: answer.samples[i] ?? null }, view))
    },
  }
}
