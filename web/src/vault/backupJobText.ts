// Texts of the running backup or restore, shared by its panel and the other pages' notice.
import type { BackupJobKind, BackupJobPhase } from './backupJob'

type Translate = (key: string) => string

/** The text of a phase; the athletes' data is written back by a restore and read by an export. */
export function jobPhaseText(t: Translate, job: { kind: BackupJobKind; phase: BackupJobPhase }): string {
  if (job.phase === 'stores') return t(job.kind === 'restore' ? 'import.phase.storesRestore' : 'import.phase.storesExport')
  return t(`import.phase.${job.phase}`)
}
