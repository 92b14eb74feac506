// The shell's native file picker: the open dialog, then the bytes of the chosen file as a File.
import { getHomeDir, getOpen, getReadFile, isDesktop, type DialogFilter } from '@/ipc'

export const LAST_FOLDER_KEY = 'qv-bravon:ultima-cartella-import'

export const BACKUP_FILTERS: DialogFilter[] = [{ name: 'Backup quorvi', extensions: ['qvbackup'] }]

async function startFolder(): Promise<string | undefined> {
  try {
    const last = localStorage.getItem(LAST_FOLDER_KEY)
    if (last) return last
  } catch {
    /* storage unavailable */
  }
  try {
    return await (await getHomeDir())()
  } catch {
    return undefined
  }
}

/** The folder of a path: everything before its last "/" or "\". */
export function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  return cut >= 0 ? path.slice(0, cut) : ''
}

/** The last component of a path, split at "/" and "\". */
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/)
  return parts[parts.length - 1] ?? ''
}

/**
 * A check of a file from its first bytes, before it is read whole: `admits` is given its first
 * `bytes` bytes (`whole`: they are all of it).
 */
export interface FileStartCheck {
  readonly bytes: number
  admits(head: Uint8Array, whole: boolean): Promise<boolean>
}

/** A file refused from its first bytes by the caller's check: nothing more of it was read. */
export class FileRefused extends Error {
  constructor() {
    super('file/refused')
    this.name = 'FileRefused'
  }
}

/** The shell's refusal code for a picked or dropped file that is the program's live database. */
export const LIVE_DATABASE_CODE = 'file/database-in-uso'

/**
 * A picked or dropped file that is the program's own database (or its -wal or -shm file), in
 * use: the shell refuses to read it, the screen that picked it says to use a backup.
 */
export class LiveDatabaseRefused extends Error {
  constructor() {
    super(LIVE_DATABASE_CODE)
    this.name = 'LiveDatabaseRefused'
  }
}

function isLiveDatabase(e: unknown): boolean {
  return typeof e === 'object' && e !== null && (e as { code?: unknown }).code === LIVE_DATABASE_CODE
}

/** Whether `check` admits the file, read from its first bytes only. */
export async function admitted(file: Blob, check: FileStartCheck): Promise<boolean> {
  const part = file.slice(0, check.bytes)
  const buffer = typeof part.arrayBuffer === 'function' ? await part.arrayBuffer() : await new Response(part).arrayBuffer()
  return check.admits(new Uint8Array(buffer), file.size <= check.bytes)
}

/**
 * The file at a path the shell handed over (picked or dropped), as a File; with `check`, its first
 * bytes are read and checked first, and a file refused there rejects with FileRefused.
 */
export async function shellFile(path: string, check?: FileStartCheck): Promise<File> {
  const shellRead = await getReadFile()
  const readFile = (options?: { max: number }) =>
    (options ? shellRead(path, options) : shellRead(path)).catch((e: unknown) => {
      throw isLiveDatabase(e) ? new LiveDatabaseRefused() : e
    })
  if (check) {
    const head = await readFile({ max: check.bytes })
    if (!(await check.admits(head, head.length < check.bytes))) throw new FileRefused()
  }
  const bytes = await readFile()
  return new File([bytes as BlobPart], baseName(path))
}

/**
 * Lets the user pick one file with the shell's dialog and reads it. Null outside the desktop shell
 * or when the user cancels; a failing dialog or read rejects, and so does a file `check` refuses
 * from its first bytes (FileRefused) and the program's live database (LiveDatabaseRefused), whose
 * folder is not remembered.
 */
export async function pickFile(filters: DialogFilter[], check?: FileStartCheck): Promise<File | null> {
  if (!isDesktop()) return null
  const defaultPath = await startFolder()
  const open = await getOpen()
  const chosen = await open({
    multiple: false,
    directory: false,
    filters,
    ...(defaultPath ? { defaultPath } : {}),
  })
  const path = Array.isArray(chosen) ? chosen[0] : chosen
  if (!path) return null
  const remember = () => {
    const folder = folderOf(path)
    if (!folder) return
    try {
      localStorage.setItem(LAST_FOLDER_KEY, folder)
    } catch {
      /* storage unavailable */
    }
  }
  try {
    const file = await shellFile(path, check)
    remember()
    return file
  } catch (e) {
    if (!(e instanceof LiveDatabaseRefused)) remember()
    throw e
  }
}

export function pickBackupFile(check?: FileStartCheck): Promise<File | null> {
  return pickFile(BACKUP_FILTERS, check)
}
