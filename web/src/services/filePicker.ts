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
 * Lets the user pick one file with the shell's dialog and reads it. Null outside the desktop shell
 * or when the user cancels; a failing dialog or read rejects.
 */
export async function pickFile(filters: DialogFilter[]): Promise<File | null> {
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
  const folder = folderOf(path)
  if (folder) {
    try {
      localStorage.setItem(LAST_FOLDER_KEY, folder)
    } catch {
      /* storage unavailable */
    }
  }
  const bytes = await (await getReadFile())(path)
  return new File([bytes as BlobPart], baseName(path))
}

export function pickBackupFile(): Promise<File | null> {
  return pickFile(BACKUP_FILTERS)
}
