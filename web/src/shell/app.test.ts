// The root component: start-up steps and the frame around the page.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import App from '@/App.vue'
import { i18n } from '@/i18n'
import { createAppRouter } from '@/router'
import { beginBackupJob, type BackupJobKind, type BackupJobPhase } from '@/vault/backupJob'

const spies = vi.hoisted(() => ({
  avvia: vi.fn(async () => {}),
  checkForUpdate: vi.fn(async () => null),
  getDb: vi.fn(async () => ({ handle: 1 }) as unknown),
  loadRegional: vi.fn(async () => {}),
  applyLocaleDefaults: vi.fn(),
  loadTheme: vi.fn(async () => {}),
  listAthletes: vi.fn(async () => []),
}))

vi.mock('@/postazioni', async () => {
  const { computed } = await import('vue')
  return {
    avvia: spies.avvia,
    inPostazione: computed(() => false),
    inRicollegamento: () => false,
    PostazioneBanner: defineComponent({ render: () => h('div', { 'data-testid': 'postazione-banner' }) }),
  }
})
vi.mock('@/updates', () => ({
  checkForUpdate: spies.checkForUpdate,
  UpdateBanner: defineComponent({ render: () => h('div', { 'data-testid': 'update-banner' }) }),
}))
vi.mock('@/db', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/db')>()),
  getDb: spies.getDb,
  listAthletes: spies.listAthletes,
}))
vi.mock('@/regional', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/regional')>()),
  loadRegional: spies.loadRegional,
  applyLocaleDefaults: spies.applyLocaleDefaults,
}))
vi.mock('@/theme', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/theme')>()),
  loadTheme: spies.loadTheme,
}))

let wrapper: VueWrapper | null = null
let router: Router

function mountApp() {
  router = createAppRouter(createMemoryHistory())
  wrapper = mount(App, { global: { plugins: [router, i18n] }, attachTo: document.body })
  return wrapper
}

const testIds = () => [...document.querySelectorAll('[data-testid]')].map((e) => e.getAttribute('data-testid'))

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  i18n.global.locale.value = 'it'
  for (const spy of Object.values(spies)) spy.mockClear()
  spies.getDb.mockImplementation(async () => ({ handle: 1 }))
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('App', () => {
  it('starts the workstation client, reads regional settings and theme, checks for updates after 5 s', async () => {
    mountApp()
    await flushPromises()
    expect(spies.avvia).toHaveBeenCalledTimes(1)
    expect(spies.loadRegional).toHaveBeenCalledWith({ handle: 1 }, 'it')
    expect(spies.applyLocaleDefaults).not.toHaveBeenCalled()
    expect(spies.loadTheme).toHaveBeenCalledWith({ handle: 1 })
    vi.advanceTimersByTime(4999)
    expect(spies.checkForUpdate).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(spies.checkForUpdate).toHaveBeenCalledWith({ silenzioso: true })
  })

  it('falls back to the locale defaults when the store cannot be opened, and ignores a theme failure', async () => {
    spies.getDb.mockRejectedValue(new Error('db/unavailable'))
    mountApp()
    await flushPromises()
    expect(spies.loadRegional).not.toHaveBeenCalled()
    expect(spies.applyLocaleDefaults).toHaveBeenCalledWith('it')
    expect(spies.loadTheme).not.toHaveBeenCalled()
  })

  it('lets regional formats follow a change of language', async () => {
    mountApp()
    await flushPromises()
    i18n.global.locale.value = 'de'
    await nextTick()
    expect(spies.applyLocaleDefaults).toHaveBeenLastCalledWith('de')
  })

  it('shows no shell before the first navigation nor on an unknown path; banners come first', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    mountApp()
    await nextTick()
    expect(testIds()).toEqual(['postazione-banner', 'update-banner'])

    await router.push('/privacy')
    await flushPromises()
    expect(testIds().slice(0, 3)).toEqual(['postazione-banner', 'update-banner', 'app-shell'])
    expect(document.querySelector('[data-testid="page-area"] [data-page="PrivacyView"]')).not.toBeNull()
    expect(document.querySelector('[data-testid="sidebar"] nav')).not.toBeNull()

    await router.push('/nessuna/pagina')
    await flushPromises()
    expect(testIds()).toEqual(['postazione-banner', 'update-banner'])
  })

  it('a restore that wrote makes the page in view anew and lists the athletes again; the import page and other jobs stay', async () => {
    mountApp()
    await router.push('/privacy')
    await flushPromises()
    const page = () => document.querySelector('[data-testid="page-area"] [data-page]')
    /** Runs a job through `phases` to its end; whether the page element was made anew and the athletes read again. */
    const run = async (kind: BackupJobKind, phases: BackupJobPhase[]) => {
      const [shown, listed] = [page(), spies.listAthletes.mock.calls.length]
      const job = beginBackupJob(kind)!
      for (const phase of phases) job.progress(phase)
      job.end()
      await flushPromises()
      return [page() !== shown, spies.listAthletes.mock.calls.length > listed]
    }
    // Cancelled at its question, refused while reading: nothing written.
    expect(await run('restore', ['sending', 'reading', 'question'])).toEqual([false, false])
    expect(await run('export', ['stores', 'writing', 'saving'])).toEqual([false, false])
    // Failed or done once it replaced something: the page reads the data again.
    expect(await run('restore', ['reading', 'question', 'replacing'])).toEqual([true, true])
    expect(page()?.getAttribute('data-page')).toBe('PrivacyView')
    expect(await run('restore', ['replacing', 'stores'])).toEqual([true, true])
    // The import page keeps the outcome it shows and reads the athletes itself.
    await router.push('/import')
    await flushPromises()
    expect(await run('restore', ['replacing', 'stores'])).toEqual([false, true])
  })
})
