// The one confirmation dialog of the page, shown by ConfirmHost. A newer request settles the
// pending one with false, so no caller is ever left waiting.
import { shallowRef } from 'vue'

export interface ConfirmOptions {
  title?: string
  message?: string
  confirmLabel?: string
  cancelLabel?: string
  danger?: boolean
}

export interface ConfirmRequest {
  title: string
  message: string
  confirmLabel: string
  cancelLabel: string
  danger: boolean
  settle: (ok: boolean) => void
}

const state = shallowRef<ConfirmRequest | null>(null)

function settle(ok: boolean): void {
  const pending = state.value
  if (!pending) return
  state.value = null
  pending.settle(ok)
}

function confirm(options: ConfirmOptions = {}): Promise<boolean> {
  settle(false)
  return new Promise<boolean>((resolve) => {
    state.value = {
      title: options.title ?? '',
      message: options.message ?? '',
      confirmLabel: options.confirmLabel ?? '',
      cancelLabel: options.cancelLabel ?? '',
      danger: Boolean(options.danger),
      settle: resolve,
    }
  })
}

const accept = () => settle(true)
const cancel = () => settle(false)

export function useConfirm() {
  return { state, confirm, accept, cancel }
}
