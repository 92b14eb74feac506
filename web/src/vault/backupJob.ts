// The whole backup or restore that is running, for every page: what it is doing now and how far.
// One at a time: a second one is refused while the first runs. It lives beside the pages, so that
// leaving the page that started it neither stops it nor hides how it goes (the other pages show a
// notice, and its end toast shows wherever the person is). On the desktop the core tells how far
// its own steps have come (the event "backup-avanzamento").
import { readonly, shallowRef } from 'vue'
import { getListen, isDesktop } from '@/ipc'

export type BackupJobKind = 'restore' | 'export'

/**
 * - sending: the file goes to the core;
 * - reading: the file is read and checked;
 * - question: the restore waits for the coach's answer to its question;
 * - replacing: the gym data is being replaced;
 * - stores: the athletes' data is written back (restore) or read (export);
 * - writing: the core writes the file;
 * - saving: the written file comes back to be saved.
 */
export type BackupJobPhase = 'sending' | 'reading' | 'question' | 'replacing' | 'stores' | 'writing' | 'saving'

export interface BackupJobState {
  kind: BackupJobKind
  phase: BackupJobPhase
  /** How far the phase has come, 0 to 1; null when it cannot tell. */
  done: number | null
}

/** Told the phase and how far it has come, by the backup and restore functions. */
export type BackupProgress = (phase: BackupJobPhase, done?: number | null) => void

/** The core's event and its phases. */
export const CORE_PROGRESS_EVENT = 'backup-avanzamento'
const CORE_PHASES: Record<string, BackupJobPhase> = { lettura: 'reading', ripristino: 'replacing', scrittura: 'writing' }

const current = shallowRef<BackupJobState | null>(null)

/** The job running now, or null. */
export const backupJob = readonly(current)

const replaced = shallowRef(0)

/**
 * How many restores have written data since the page started: moves when one ends (done or
 * failed) after it began replacing anything, so that what shows stored data reads it again.
 */
export const dataReplaced = readonly(replaced)

/** The phases in which a restore writes. */
const WRITING: readonly BackupJobPhase[] = ['replacing', 'stores']

let listening: Promise<unknown> | null = null

/** On the desktop, from the first job on: the core's progress moves the phase it belongs to. */
function listenToCore(): void {
  if (listening || !isDesktop()) return
  listening = getListen()
    .then((listen) =>
      listen(CORE_PROGRESS_EVENT, (e) => {
        const p = e.payload as { fase?: unknown; fatto?: unknown; totale?: unknown } | null
        const job = current.value
        const phase = typeof p?.fase === 'string' ? CORE_PHASES[p.fase] : undefined
        if (!job || !phase || job.phase !== phase) return
        const done = Number(p?.fatto)
        const total = Number(p?.totale)
        if (!Number.isFinite(done) || !Number.isFinite(total)) return
        current.value = { ...job, done: total > 0 ? Math.min(1, Math.max(0, done / total)) : 1 }
      }),
    )
    .catch(() => {
      listening = null
    })
}

export interface BackupJob {
  /** The job's progress callback: a new phase, or how far the current one has come. */
  readonly progress: BackupProgress
  /** The job is over (success or failure): another may start; a restore that wrote moves `dataReplaced`. */
  end(): void
}

/** Starts a job of `kind`; null while another one runs. */
export function beginBackupJob(kind: BackupJobKind): BackupJob | null {
  if (current.value) return null
  listenToCore()
  const state: BackupJobState = { kind, phase: kind === 'restore' ? 'sending' : 'stores', done: null }
  current.value = state
  let over = false
  let wrote = false
  return {
    progress(phase, done = null) {
      if (over) return
      wrote ||= kind === 'restore' && WRITING.includes(phase)
      current.value = { kind, phase, done: done === null ? null : Math.min(1, Math.max(0, done)) }
    },
    end() {
      if (over) return
      over = true
      current.value = null
      if (wrote) replaced.value++
    },
  }
}
