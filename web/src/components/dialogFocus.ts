// Keyboard focus of a modal dialog, the same for every dialog of the app: on opening, focus moves
// into the dialog (its [autofocus] element, else its first control, else the panel itself); Tab and
// Shift+Tab go round inside it; Escape closes it unless an operation is running; on closing,
// focus goes back to where it was. Dialogs opened over others (a confirmation over a form) form a
// stack: only the topmost one answers the keys.
import { nextTick, onBeforeUnmount, watch, type Ref } from 'vue'

export interface DialogFocusOptions {
  /** Whether the dialog is open now. */
  open: () => boolean
  /** What Escape does; without it Escape does nothing (a dialog that must be answered). */
  close?: () => void
  /** True while an operation runs: Escape then leaves the dialog open. */
  busy?: () => boolean
}

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(', ')

/** The controls of `panel` that Tab reaches, in document order. */
export function focusables(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.closest('[hidden], [inert], [style*="display: none"]'),
  )
}

interface Entry {
  panel: () => HTMLElement | null
  options: DialogFocusOptions
}

const stack: Entry[] = []

function onKeydown(e: KeyboardEvent): void {
  const top = stack[stack.length - 1]
  const panel = top?.panel()
  if (!top || !panel) return
  if (e.key === 'Escape') {
    if (!top.options.close || top.options.busy?.()) return
    e.preventDefault()
    e.stopPropagation()
    top.options.close()
  } else if (e.key === 'Tab') {
    const list = focusables(panel)
    const active = document.activeElement as HTMLElement | null
    const inside = active !== null && panel.contains(active)
    if (list.length === 0) {
      e.preventDefault()
      panel.focus()
      return
    }
    const first = list[0]
    const last = list[list.length - 1]
    if (e.shiftKey && (!inside || active === first || active === panel)) {
      e.preventDefault()
      last.focus()
    } else if (!e.shiftKey && (!inside || active === last)) {
      e.preventDefault()
      first.focus()
    }
  }
}

function push(entry: Entry): void {
  if (stack.length === 0) window.addEventListener('keydown', onKeydown, true)
  stack.push(entry)
}

function remove(entry: Entry): void {
  const i = stack.indexOf(entry)
  if (i >= 0) stack.splice(i, 1)
  if (stack.length === 0) window.removeEventListener('keydown', onKeydown, true)
}

/**
 * Moves focus into `panel`: its [autofocus] element, else its first field, else its first control
 * (a confirmation's first button), else the panel itself.
 */
export function focusInto(panel: HTMLElement): void {
  const list = focusables(panel)
  const target =
    panel.querySelector<HTMLElement>('[autofocus]') ??
    list.find((el) => el.matches('input, select, textarea')) ??
    list[0] ??
    panel
  if (target === panel && !panel.hasAttribute('tabindex')) panel.setAttribute('tabindex', '-1')
  target.focus()
}

/** Gives the dialog whose panel is `panel` the keyboard behaviour above, for the component's life. */
export function useDialogFocus(panel: Ref<HTMLElement | null | undefined>, options: DialogFocusOptions): void {
  const entry: Entry = { panel: () => panel.value ?? null, options }
  let returnTo: HTMLElement | null = null
  let active = false

  const open = async () => {
    if (active || typeof document === 'undefined') return
    active = true
    returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null
    push(entry)
    await nextTick()
    const el = panel.value
    if (active && el && !el.contains(document.activeElement)) focusInto(el)
  }
  const shut = () => {
    if (!active) return
    active = false
    remove(entry)
    const back = returnTo
    returnTo = null
    if (back && back.isConnected && back !== document.body) back.focus()
  }

  watch(options.open, (isOpen) => (isOpen ? void open() : shut()), { immediate: true })
  onBeforeUnmount(shut)
}
