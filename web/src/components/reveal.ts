// `v-reveal`: an element brought into view when it appears, only as far as it must be. The inline
// forms of the lists (a course, a plan, a room or an instructor) open above their list: opened
// from a row far down, the form would appear out of sight and the click would seem to do nothing.
import type { Directive } from 'vue'

export const vReveal: Directive<HTMLElement> = {
  mounted(el) {
    // Engines without it (the tests' DOM) leave the page where it is.
    el.scrollIntoView?.({ block: 'nearest' })
  },
}
