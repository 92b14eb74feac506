// Lists shown a page at a time. `pageInfo` places a page asked for in a list of `total` entries
// (the last page when the list shrank below it); `usePaging` keeps the page asked for of a list.
import { computed, ref, watch, type Ref } from 'vue'

export interface PageInfo {
  page: number
  pages: number
  /** 1-based first entry shown, 0 for an empty list. */
  from: number
  to: number
  total: number
}

export function pageInfo(total: number, requested: number, size: number): PageInfo {
  const pages = Math.max(1, Math.ceil(total / size))
  const page = Math.min(Math.max(1, Math.floor(requested) || 1), pages)
  const to = Math.min(page * size, total)
  const from = total === 0 ? 0 : (page - 1) * size + 1
  return { page, pages, from, to, total }
}

export function pageSlice<T>(list: readonly T[], info: PageInfo): T[] {
  return info.total === 0 ? [] : list.slice(info.from - 1, info.to)
}

/** The page asked for, the page count, the page shown and its items. */
export function usePaging<T>(items: Ref<readonly T[]>, size: number) {
  const page = ref(1)
  const info = computed(() => pageInfo(items.value.length, page.value, size))
  const pages = computed(() => info.value.pages)
  watch(pages, (n) => {
    if (page.value > n) page.value = n
  })
  const shownPage = computed(() => info.value.page)
  const pageItems = computed(() => pageSlice(items.value, info.value))
  return { page, pages, shownPage, pageItems }
}
