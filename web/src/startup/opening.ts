// The opening of the database at start-up, as the core tells it (`avvio_stato`): after an update
// the core copies and migrates the database on a thread of its own while the window shows, and the
// page shows how far that has come before it starts (`waitForOpening`), then tells the person once
// of the copies kept beside the database (`OpeningCopyNotice`, `copiesTold`). The same reading
// says whether the database has stopped because another program changed its files (`fermo`,
// also sent as the event `STOP_EVENT` when it happens: `DatabaseStopNotice`).
import { getInvoke, isDesktop } from '@/ipc'

/** A copy of the database made by the opening, beside it. */
export interface OpeningCopy {
  nome: string
  cartella: string
  byte: number
}

/**
 * The database stopped: another program changed one of its files (or they are damaged), and the
 * core writes nothing more until it is started again.
 */
export interface DatabaseStop {
  /** The file's name: "bravon.db", "bravon.db-wal" or "bravon.db-shm". */
  file: string
  /** The Italian text every data call is refused with. */
  motivo: string
}

export interface OpeningState {
  inCorso: boolean
  /** The piece of the opening running now: "copia", "migrazione", or another the core adds. */
  fase: string
  /** How far that piece has come, 0 to 1. */
  frazione: number
  copie: OpeningCopy[]
  /** The stop of the database in this run of the core; null while it runs. */
  fermo: DatabaseStop | null
}

/** The core's event for a database that stops, with its `DatabaseStop`. */
export const STOP_EVENT = 'database:fermo'

/** The stop in a value of the core (the event's payload, `fermo`); null for anything else. */
export function stopOf(v: unknown): DatabaseStop | null {
  if (v === null || typeof v !== 'object') return null
  const o = v as Record<string, unknown>
  if (typeof o.file !== 'string' || !o.file) return null
  return { file: o.file, motivo: typeof o.motivo === 'string' ? o.motivo : '' }
}

/** Time between two readings of the opening while it runs. */
export const OPENING_POLL_MS = 200

function stateOf(v: unknown): OpeningState | null {
  if (v === null || typeof v !== 'object') return null
  const o = v as Record<string, unknown>
  const copie = Array.isArray(o.copie)
    ? (o.copie as unknown[]).filter(
        (c): c is OpeningCopy =>
          c !== null && typeof c === 'object' && typeof (c as OpeningCopy).nome === 'string' && typeof (c as OpeningCopy).byte === 'number',
      )
    : []
  const frazione = typeof o.frazione === 'number' && Number.isFinite(o.frazione) ? Math.min(1, Math.max(0, o.frazione)) : 0
  return { inCorso: o.inCorso === true, fase: typeof o.fase === 'string' ? o.fase : '', frazione, copie, fermo: stopOf(o.fermo) }
}

/** The opening as it stands; null outside the desktop, or where the core does not say. */
export async function readOpening(): Promise<OpeningState | null> {
  if (!isDesktop()) return null
  try {
    return stateOf(await getInvoke()('avvio_stato', {}))
  } catch {
    return null
  }
}

/**
 * Resolves once the opening has ended (at once when it is not running or cannot be read), calling
 * `onState` with every reading taken while it runs, the first included.
 */
export async function waitForOpening(onState: (s: OpeningState) => void, pollMs = OPENING_POLL_MS): Promise<OpeningState | null> {
  let s = await readOpening()
  while (s?.inCorso) {
    onState(s)
    await new Promise((r) => setTimeout(r, pollMs))
    s = await readOpening()
  }
  return s
}

/** The person has been told of the copies: the core does not list them again in this run. */
export async function copiesTold(): Promise<void> {
  try {
    await getInvoke()('avvio_copie_dette', {})
  } catch {
    // Told again at the next reading of the page, which is no harm.
  }
}

/** A size in megabytes (10^6 bytes) with one decimal, in the number format of `locale`. */
export function sizeText(bytes: number, locale: string): string {
  const mb = Math.max(0.1, Math.round(bytes / 1e5) / 10)
  return `${new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(mb)} MB`
}
