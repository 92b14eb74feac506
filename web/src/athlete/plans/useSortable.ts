// SortableJS on a list element, for as long as the element is in the page.
import { onBeforeUnmount, onMounted, watch, type Ref } from 'vue'
import Sortable, { type Options, type SortableEvent } from 'sortablejs'

export const SORT_ANIMATION_MS = 150

/**
 * Rows are dragged with pointer events (SortableJS's fallback) rather than the browser's own drag
 * and drop: the window treats a native drag over it as a file being brought in.
 */
const BASE_OPTIONS: Options = { animation: SORT_ANIMATION_MS, forceFallback: true }

export function useSortable(el: Ref<HTMLElement | null | undefined>, options: Options = {}): { destroy: () => void } {
  let sortable: Sortable | null = null
  let mounted = false

  function destroy(): void {
    sortable?.destroy()
    sortable = null
  }

  function create(target: HTMLElement | null | undefined): void {
    destroy()
    if (target) sortable = Sortable.create(target, { ...BASE_OPTIONS, ...options })
  }

  onMounted(() => {
    mounted = true
    create(el.value)
  })
  watch(el, (target) => {
    if (mounted) create(target)
  })
  onBeforeUnmount(destroy)
  return { destroy }
}

/**
 * Where a dragged element was when its drag began; `putBack` returns it there, so that the page
 * stays as the framework drew it and the move is made in the model instead.
 */
export function dragOrigin(evt: SortableEvent): { putBack: () => void } {
  const parent = evt.from
  const item = evt.item
  // SortableJS counts only the list's elements; find the node that followed the element before the drag.
  const siblings = Array.from(parent.children).filter((c) => c !== item)
  const index = evt.oldIndex ?? 0
  const next = siblings[index] ?? null
  const lastElement = siblings[siblings.length - 1] ?? null
  return {
    putBack() {
      if (next) parent.insertBefore(item, next)
      else if (lastElement) lastElement.after(item)
      else parent.insertBefore(item, parent.firstChild ? parent.firstChild.nextSibling : null)
    },
  }
}

/** Moves one element of a list from one index to another, in place. */
export function moveInList<T>(list: T[], from: number, to: number): void {
  if (from === to || from < 0 || from >= list.length) return
  const [x] = list.splice(from, 1)
  list.splice(Math.max(0, Math.min(to, list.length)), 0, x)
}
