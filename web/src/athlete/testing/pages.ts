// Mounting an athlete page in tests: the page's one store handle on fake IndexedDB, emptied, and a
// memory router whose current route is the page's own path.
import { flushPromises, mount } from '@vue/test-utils'
import type { Component } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { getDb, type DbHandle } from '@/db'
import { i18n } from '@/i18n'
import { BACKENDS } from '@/vault/testing/backends'
import { replaceStores } from '@/vault'

export async function emptyDb(): Promise<DbHandle> {
  await BACKENDS[0].open()
  const db = await getDb()
  await replaceStores(db, {})
  return db
}

export async function settle(rounds = 12): Promise<void> {
  for (let i = 0; i < rounds; i++) await flushPromises()
}

/** Mounts `page` at `path` (matched against `pattern`); other paths render nothing. */
export async function mountPage(page: Component, pattern: string, path: string, stubs: Record<string, boolean> = {}) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: pattern, component: page },
      { path: '/:rest(.*)*', component: { render: () => null } },
    ],
  })
  await router.push(path)
  await router.isReady()
  const w = mount(page, { global: { plugins: [i18n, router], stubs, directives: { motion: {} } }, attachTo: document.body })
  await settle()
  return { w, router }
}
