// Toast notices: one list for the whole page, shown by ToastHost. Errors stay 6 s, others 3.5 s.
import { ref } from 'vue'

export type ToastType = 'success' | 'error' | 'info'

/** A text the toast offers to copy (an address nothing opened), with its button's two labels. */
export interface ToastCopy {
  text: string
  /** The button's label. */
  label: string
  /** The button's label once the text is copied. */
  done: string
}

export interface Toast {
  id: number
  type: ToastType
  message: string
  copy?: ToastCopy
}

export interface ToastOptions {
  /** Milliseconds before the toast goes away; 0 or less keeps it until dismissed. */
  timeout?: number
  copy?: ToastCopy
}

export const ERROR_TIMEOUT_MS = 6000
export const DEFAULT_TIMEOUT_MS = 3500

const toasts = ref<Toast[]>([])
let nextId = 1

function dismiss(id: number): void {
  const i = toasts.value.findIndex((t) => t.id === id)
  if (i >= 0) toasts.value.splice(i, 1)
}

function push(type: ToastType, message: unknown, options: ToastOptions = {}): number {
  const id = nextId++
  const timeout =
    options.timeout ?? (type === 'error' ? ERROR_TIMEOUT_MS : DEFAULT_TIMEOUT_MS)
  toasts.value.push({ id, type, message: String(message), ...(options.copy ? { copy: options.copy } : {}) })
  if (timeout > 0) setTimeout(() => dismiss(id), timeout)
  return id
}

const toast = {
  success: (message: unknown, options?: ToastOptions) => push('success', message, options),
  error: (message: unknown, options?: ToastOptions) => push('error', message, options),
  info: (message: unknown, options?: ToastOptions) => push('info', message, options),
}

export function useToast() {
  return { toasts, toast, dismiss }
}
