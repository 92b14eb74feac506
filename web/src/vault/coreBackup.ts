// The core's side of a whole-database backup on the desktop: the core writes and reads the file
// (so the gym data never passes through the page whole), the page hands over its own parts. A file
// the core wrote is read at its address on the page's own origin, as bytes; a file the page gives
// goes to the same address as raw bytes, in pieces of 16 MiB (or, where the host has no such
// address, in base64 parts of 6 MiB through `backup_carica`). See `backup_*` in the core's command
// table.
import { CrmError, toCrmError } from '@/gym/api'
import { getInvoke } from '@/ipc'
import { FILE_MEDIA_TYPE, asBytes, type FileBytes } from './crypto'
import { base64ToBytes, bytesToBase64, utf8 } from './hash'
import type { BackupProgress } from './backupJob'

/** Bytes of the file per call: 8 MiB of base64 text. */
const PART = 6 * 1024 * 1024
/** Bytes of the file per request to the deposits' address. */
const RAW_PART = 16 * 1024 * 1024

/**
 * What the core answers after reading a file (members absent when the file lacks them). A file it
 * read ("letto") is prepared for its restore, every check of the restore made: a file the restore
 * would refuse is refused here, with the restore's error.
 */
export interface CoreReading {
  /** "altrove": the file is not written as this program writes files; the page reads it itself. */
  esito: 'letto' | 'errore' | 'altrove'
  /** On "errore": the reader's code ("vault/…"), or "base64" for a salt that is not base64. */
  codice?: string
  /** JSON texts as written in the file. */
  versione?: string
  exportedAt?: string
  manifest?: string
  /** The payload has a gym part that is not null; `soci`: members in it. */
  gym: boolean
  soci: number
  /** With `gym`: the rows of each gym table by its name ("crm_settings", "plans", "members",
   *  "crm_rooms", "crm_courses", …; 0 for a table the file lacks); {} without. */
  counts?: Record<string, number>
  /** The records of each store the restore writes (nulls left out; 0 for a store the file lacks). */
  negozi?: Record<string, number>
  /** Settings keys of another version the restore skips (the first few), and how many rows. */
  ignorate?: string[]
  nIgnorate?: number
  /** Gym tables this version does not know that hold rows, which the restore skips (the first few), and how many rows. */
  tabelleIgnorate?: string[]
  nTabelleIgnorate?: number
  /** From a reading: the writes answered while the file was read, of them the check-ins and new members (the restore replaces them). */
  durante?: { scritture: number; passaggi: number; iscritti: number }
  /** From a reading: the seconds the question stays open at most (every write is refused meanwhile), while the page says it still shows it (`keepQuestionOpen`); then it lapses. */
  scadenza?: number
}

async function call<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  try {
    return await getInvoke()<T>(cmd, args)
  } catch (reason) {
    if (reason instanceof Error) throw reason
    throw toCrmError(reason)
  }
}

/** The passphrase as the core takes it: the base64 of its UTF-8 bytes ("" for none). */
export function passphraseArg(passphrase: unknown): string {
  return typeof passphrase === 'string' && passphrase !== '' ? bytesToBase64(utf8(passphrase)) : ''
}

/** Drops a file the core holds; failures are of no interest (the core keeps a few at most). */
export function closeCoreFile(file: string): void {
  call('backup_chiudi', { file }).catch(() => undefined)
}

/** Where the core serves the files it holds, on the page's own origin. */
export const DEPOSIT_PATH = '/qv-deposito/'

/** Told the share of a transfer done, 0 to 1. */
export type Share = (share: number) => void

/** The body of a served file, read piece by piece when its length is known, telling `done`. */
async function servedBlob(served: Response, done?: Share): Promise<Blob> {
  const length = Number(served.headers.get('Content-Length'))
  const reader = done && served.body && Number.isFinite(length) && length > 0 ? served.body.getReader() : null
  if (!reader) return new Blob([await served.blob()], { type: FILE_MEDIA_TYPE })
  const parts: Uint8Array[] = []
  let got = 0
  for (;;) {
    const { done: end, value } = await reader.read()
    if (end) break
    parts.push(value)
    got += value.length
    done?.(got / length)
  }
  return new Blob(parts as BlobPart[], { type: FILE_MEDIA_TYPE })
}

/**
 * The whole file the core holds, as a Blob: read at its address, or part by part through
 * `backup_parte` where the host serves no such address.
 */
export async function coreFileBlob(file: string, done?: Share): Promise<Blob> {
  const served = await fetch(DEPOSIT_PATH + encodeURIComponent(file), { cache: 'no-store' }).catch(() => null)
  if (served?.ok) return servedBlob(served, done)
  return coreFileParts(file)
}

async function coreFileParts(file: string): Promise<Blob> {
  const parts: Uint8Array[] = []
  let from = 0
  for (;;) {
    const { dati, fine } = await call<{ dati: string; fine: boolean }>('backup_parte', { file, da: from })
    const bytes = base64ToBytes(dati)
    parts.push(bytes)
    from += bytes.length
    if (fine) break
  }
  return new Blob(parts as BlobPart[], { type: FILE_MEDIA_TYPE })
}

/**
 * The stores as `backup_esporta` reads them itself, on the same snapshot as the gym data: each
 * store of `negozi`, in that order, written as the page writes the records it reads, except those
 * whose records' JSON text `dati` gives. The manifest's "counts" and "athleteCount" are filled in
 * from what the core wrote.
 */
export interface CoreStores {
  negozi: string[]
  dati: Record<string, string>
}

export interface CoreExport {
  appVersion: string
  exportedAt: string
  /** The manifest's JSON text. */
  manifest: string
  stores: CoreStores
  passphrase?: string | null
  /** Told each step and how far it has come (the core's writing through its own events). */
  progress?: BackupProgress
}

/**
 * Values of the gym data that a restore of a file refuses, which the export names when its
 * database holds some (only an earlier version's restore could have stored them): the fields of
 * the first few refusals, as a refused restore gives them, and how many there are.
 */
export interface RefusedValues {
  fields: Record<string, unknown>[]
  count: number
}

/** The backup file written by the core, and the values its restore would refuse (none: count 0). */
export async function exportInCore(parts: CoreExport): Promise<{ blob: Blob; refused: RefusedValues }> {
  parts.progress?.('writing', 0)
  const { file, rifiutati, nRifiutati } = await call<{ file: string; byte: number; rifiutati?: unknown; nRifiutati?: unknown }>('backup_esporta', {
    appVersion: parts.appVersion,
    exportedAt: parts.exportedAt,
    manifest: parts.manifest,
    stores: parts.stores,
    frase: passphraseArg(parts.passphrase),
  })
  const fields = Array.isArray(rifiutati) ? rifiutati.filter((f): f is Record<string, unknown> => f !== null && typeof f === 'object') : []
  const refused = { fields, count: typeof nRifiutati === 'number' ? nRifiutati : fields.length }
  try {
    parts.progress?.('saving', 0)
    return { blob: await coreFileBlob(file, (share) => parts.progress?.('saving', share)), refused }
  } finally {
    closeCoreFile(file)
  }
}

/** The refusal a deposit's address answered with, as a command's. */
async function refusal(r: Response): Promise<CrmError> {
  const body = (await r.json().catch(() => null)) as { code?: unknown; message?: unknown; dati?: unknown } | null
  return toCrmError(typeof body?.code === 'string' ? body : { message: `HTTP ${r.status}` })
}

/**
 * A piece as a request body. On the window's own scheme a typed array, never a Blob: the desktop
 * window hands a Blob body to the shell's scheme as a reference the shell's process cannot resolve
 * (the window ends on the spot). Over HTTP a Blob: Chromium streams it to the socket, where a
 * typed array goes through its upload pipe at a few MB/s (16 MiB in about 2.8 s against 0.3 s).
 */
function pieceBody(piece: Uint8Array): BodyInit {
  const http = typeof location !== 'undefined' && (location.protocol === 'http:' || location.protocol === 'https:')
  return http ? new Blob([piece as Uint8Array<ArrayBuffer>]) : (piece as BodyInit)
}

/**
 * The file's bytes sent as they are to the deposits' address, piece by piece; null when the host
 * has no such address (its first piece is not taken: nothing was kept).
 */
async function uploadRaw(bytes: Uint8Array, done?: Share): Promise<string | null> {
  let file = ''
  for (let at = 0; ; at += RAW_PART) {
    const url = file === '' ? `${DEPOSIT_PATH}?totale=${bytes.length}` : DEPOSIT_PATH + encodeURIComponent(file)
    const piece = bytes.subarray(at, at + RAW_PART)
    const r = await fetch(url, { method: 'POST', body: pieceBody(piece), cache: 'no-store', headers: { 'Content-Type': 'application/octet-stream' } }).catch(() => null)
    if (file === '' && (!r || r.status === 404 || r.status === 405)) return null
    if (!r) throw new CrmError('backup/invio', 'invio del file non riuscito')
    if (!r.ok) throw await refusal(r)
    file = String(((await r.json()) as { file?: unknown }).file)
    done?.(Math.min(1, (at + piece.length) / Math.max(1, bytes.length)))
    if (at + RAW_PART >= bytes.length) return file
  }
}

/** Hands the file's bytes to the core, telling `done` the share sent; answers the name it holds them under. */
export async function uploadToCore(input: FileBytes, done?: Share): Promise<string> {
  const bytes = asBytes(input)
  const raw = await uploadRaw(bytes, done)
  if (raw !== null) return raw
  let file = ''
  let at = 0
  do {
    const dati = bytesToBase64(bytes.subarray(at, at + PART))
    file = (await call<{ file: string }>('backup_carica', { file, dati, totale: bytes.length })).file
    at += PART
    done?.(Math.min(1, at / Math.max(1, bytes.length)))
  } while (at < bytes.length)
  return file
}

/** Reads the file the core holds, as the page's reader would, and prepares its restore. */
export function readInCore(file: string, passphrase: unknown): Promise<CoreReading> {
  return call<CoreReading>('backup_leggi', { file, frase: passphraseArg(passphrase) })
}

/** How often the page tells the core that it still shows the question before a restore. */
export const QUESTION_PING_MS = 2000

/** The question asked about a file the core read, kept open while the page shows it. */
export interface OpenQuestion {
  /** Settles when the core has let the question go (it lapsed): the restore would be refused. */
  readonly lapsed: Promise<void>
  /** The page no longer shows the question. */
  stop(): void
}

/**
 * Tells the core, now and every `everyMs`, that the page still shows the question asked about
 * `file`: while it hears so, it keeps every write refused for the restore; once it stops hearing
 * (the page reloaded, closed or crashed) it lets the question lapse within seconds and the desk
 * writes again. A call that fails is tried again at the next turn.
 */
export function keepQuestionOpen(file: string, everyMs = QUESTION_PING_MS): OpenQuestion {
  let stopped = false
  let timer: ReturnType<typeof setTimeout> | undefined
  let lapse!: () => void
  const lapsed = new Promise<void>((resolve) => (lapse = resolve))
  const ping = async () => {
    const open = await call<{ aperta?: unknown }>('backup_domanda', { file }).then(
      (r) => r?.aperta !== false,
      () => true,
    )
    if (stopped) return
    if (!open) {
      stopped = true
      lapse()
      return
    }
    timer = setTimeout(() => void ping(), everyMs)
  }
  void ping()
  return {
    lapsed,
    stop() {
      stopped = true
      if (timer !== undefined) clearTimeout(timer)
    },
  }
}

/**
 * Replaces the gym data (when the file has some) and every store with what the file the core
 * holds has, in one transaction; rejects with the import's error. From its start until it answers
 * the core refuses every write ("db/restore-running").
 */
export function restoreInCore(file: string, passphrase: unknown): Promise<CoreReading> {
  return call<CoreReading>('backup_ripristina', { file, frase: passphraseArg(passphrase) })
}
