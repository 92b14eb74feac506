// A file dropped anywhere on the window goes to the import page. Only drags that carry files show
// the overlay; dragging text or an element of the page is left alone.
import { onBeforeUnmount, onMounted, ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { FileRefused, LiveDatabaseRefused, type FileStartCheck } from '@/services/filePicker'
import { useToast } from '@/services/toast'
import { droppedFile } from './nativeDrop'

function carriesFiles(e: DragEvent): boolean {
  const types = e.dataTransfer?.types
  return !!types && Array.from(types).includes('Files')
}

export interface FileDropOptions {
  /** Checks a dropped file from its first bytes; a refused one goes to `onRefused`, unread. */
  check?: FileStartCheck
  onRefused?: () => void
}

/**
 * Listens on the window while the calling component is mounted. `onFile` receives the first file
 * of a drop that no element below has taken already (a drop zone of the page keeps its own drops).
 */
export function useFileDrop(onFile: (file: File) => void, options: FileDropOptions = {}) {
  const { t } = useI18n()
  const { toast } = useToast()
  const overlay = ref(false)
  let depth = 0

  function onDragEnter(e: DragEvent): void {
    e.preventDefault()
    if (!carriesFiles(e)) return
    depth += 1
    overlay.value = true
  }

  function onDragOver(e: DragEvent): void {
    e.preventDefault()
  }

  function onDragLeave(): void {
    depth = Math.max(0, depth - 1)
    if (depth === 0) overlay.value = false
  }

  async function onDrop(e: DragEvent): Promise<void> {
    const handledBelow = e.defaultPrevented
    e.preventDefault()
    depth = 0
    overlay.value = false
    if (handledBelow) return
    let file: File | null
    try {
      file = await droppedFile(e, options.check)
    } catch (err) {
      if (err instanceof FileRefused) options.onRefused?.()
      // The program's own database: nothing read, the person is told to use a backup.
      else if (err instanceof LiveDatabaseRefused) toast.error(t('common.liveDatabase'))
      return
    }
    if (file) onFile(file)
  }

  const listeners = [
    ['dragenter', onDragEnter],
    ['dragover', onDragOver],
    ['dragleave', onDragLeave],
    ['drop', onDrop],
  ] as const

  onMounted(() => {
    for (const [type, fn] of listeners) window.addEventListener(type, fn as EventListener)
  })
  onBeforeUnmount(() => {
    for (const [type, fn] of listeners) window.removeEventListener(type, fn as EventListener)
  })

  return { overlay }
}
