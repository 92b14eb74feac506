// The tooltip of list rows and their cells: `v-tip="text"` in place of a `title`. The browser's
// own tooltip outlives a click that opens another page: it stays over the new page until the
// mouse moves. This one is a single element shared by the whole app, shown after the pointer
// rests on the element for a moment, and gone on a press, a key, a scroll, a change of page, the
// pointer leaving, and the element's own removal. The text also stays on the element as
// `data-tip`; it only repeats what the element shows (in full where the element cuts it), so
// keyboards and screen readers lose nothing by it.
import type { Directive } from 'vue'

/** How long the pointer rests on an element before its tooltip shows. */
export const TIP_DELAY_MS = 500
/** The gap between the element and its tooltip, in pixels. */
const GAP = 6

let layer: HTMLDivElement | null = null
let owner: HTMLElement | null = null
let waiting: HTMLElement | null = null
let timer: ReturnType<typeof setTimeout> | undefined
let listening = false

function clearTimer(): void {
  if (timer !== undefined) clearTimeout(timer)
  timer = undefined
  waiting = null
}

/** Hides the tooltip shown, and forgets the one waiting to show. */
export function hideTip(): void {
  clearTimer()
  owner = null
  if (layer) layer.hidden = true
}

function tipLayer(): HTMLDivElement {
  if (layer && layer.isConnected) return layer
  layer = document.createElement('div')
  layer.className = 'qv-tip'
  layer.setAttribute('role', 'tooltip')
  layer.setAttribute('data-testid', 'tip')
  layer.hidden = true
  document.body.appendChild(layer)
  return layer
}

/** Below the element, or above it where the window ends; never past the window's sides. */
function place(el: HTMLElement, tip: HTMLDivElement): void {
  const r = el.getBoundingClientRect()
  const w = tip.offsetWidth
  const h = tip.offsetHeight
  const left = Math.max(4, Math.min(r.left, window.innerWidth - w - 4))
  const below = r.bottom + GAP
  const top = below + h > window.innerHeight - 4 ? Math.max(4, r.top - GAP - h) : below
  tip.style.left = `${Math.round(left)}px`
  tip.style.top = `${Math.round(top)}px`
}

function show(el: HTMLElement): void {
  clearTimer()
  const text = el.dataset.tip ?? ''
  if (!text || !el.isConnected) return hideTip()
  const tip = tipLayer()
  tip.textContent = text
  tip.hidden = false
  owner = el
  place(el, tip)
}

function listen(): void {
  if (listening) return
  listening = true
  // Capture: a handler that stops the event does not keep the tooltip up.
  for (const type of ['pointerdown', 'keydown', 'wheel'] as const) document.addEventListener(type, hideTip, true)
  window.addEventListener('scroll', hideTip, true)
  window.addEventListener('hashchange', hideTip)
  window.addEventListener('popstate', hideTip)
  window.addEventListener('blur', hideTip)
}

function enter(this: HTMLElement): void {
  if (owner === this || waiting === this) return
  hideTip()
  if (!this.dataset.tip) return
  waiting = this
  timer = setTimeout(() => show(this), TIP_DELAY_MS)
}

function leave(this: HTMLElement): void {
  if (owner === this || waiting === this) hideTip()
}

export const vTip: Directive<HTMLElement, string | null | undefined> = {
  mounted(el, binding) {
    listen()
    el.dataset.tip = binding.value ?? ''
    el.addEventListener('pointerenter', enter)
    el.addEventListener('pointerleave', leave)
  },
  updated(el, binding) {
    const text = binding.value ?? ''
    if (el.dataset.tip === text) return
    el.dataset.tip = text
    if (owner === el) {
      if (text) show(el)
      else hideTip()
    }
  },
  beforeUnmount(el) {
    el.removeEventListener('pointerenter', enter)
    el.removeEventListener('pointerleave', leave)
    if (owner === el || waiting === el) hideTip()
  },
}
