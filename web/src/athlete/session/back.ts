// "Back" of the session pages: the previous page when there is one, else a fixed page.
import type { Router } from 'vue-router'

export function goBack(router: Router, fallback: string): void {
  const state = typeof window !== 'undefined' ? (window.history.state as { back?: unknown } | null) : null
  if (state && typeof state.back === 'string') router.back()
  else void router.push(fallback)
}
