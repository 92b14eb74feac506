// A list shown a page at a time: the page asked for, the page count, the page shown (the last one
// when the list shrinks below the page asked for) and its items.
import { computed, ref, watch, type Ref } from 'vue'

export function usePaging<T>(items: Ref<readonly T[]>, size: number) {
  const page = ref(1)
  const pages = computed(() => Math.max(1, Math.ceil(items.value.length / size)))
  watch(pages, (n) => {
    if (page.value > n) page.value = n
  })
  const shownPage = computed(() => Math.min(page.value, pages.value))
  const pageItems = computed(() => items.value.slice((shownPage.value - 1) * size, shownPage.value * size))
  return { page, pages, shownPage, pageItems }
}
