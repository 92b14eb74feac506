// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, type Router } from 'vue-router'
import { createAppRouter, requireDesktop, routes, thinkCenterGuard } from './index'
import { createFirstRunGuard } from './guards'

const g = globalThis as Record<string, unknown>

type Answer = unknown | (() => unknown)

/** Desktop mode with a command hook answering from `answers` (a function answer may throw). */
function desktop(answers: Record<string, Answer>) {
  g.__QV_FORCE_SQLITE__ = true
  const invoke = vi.fn(async (cmd: string) => {
    if (!(cmd in answers)) throw { code: 'test/unknown', message: cmd }
    const a = answers[cmd]
    return typeof a === 'function' ? (a as () => unknown)() : a
  })
  g.__QV_INVOKE__ = invoke
  return invoke
}

function browserOnly() {
  g.__QV_FORCE_SQLITE__ = false
  const invoke = vi.fn(async () => {
    throw new Error('no command outside the desktop shell')
  })
  g.__QV_INVOKE__ = invoke
  return invoke
}

/** A new router, with its first-run flag unset. */
async function freshRouter(): Promise<Router> {
  return createAppRouter(createMemoryHistory())
}

/** A new router over fresh modules: the workstation state is unread too. */
async function freshModulesRouter(): Promise<Router> {
  vi.resetModules()
  const fresh = await import('./index')
  return fresh.createAppRouter(createMemoryHistory())
}

async function go(router: Router, path: string): Promise<string> {
  await router.push(path)
  return router.currentRoute.value.fullPath
}

/** The cap on a test that loads many pages' modules (a hang, not a slow machine, ends there). */
const PAGE_MODULES_CAP_MS = 180_000

const calls = (invoke: ReturnType<typeof vi.fn>, cmd: string) => invoke.mock.calls.filter((c) => c[0] === cmd).length

let consoleError: ReturnType<typeof vi.spyOn>

beforeEach(() => {
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  delete g.__QV_FORCE_SQLITE__
  delete g.__QV_INVOKE__
  delete g.__QV_LISTEN__
  consoleError.mockRestore()
})

describe('route table', () => {
  it('declares 36 records in order: 32 named, 4 redirects, the gym ones desktop-only', async () => {
    expect(routes).toHaveLength(36)
    expect(routes.map((r) => r.name ?? null)).toEqual([
      'roster',
      'import',
      'overview',
      'session',
      'cardio',
      'cardio-import',
      'strength',
      'strength-compare',
      'exercise',
      'load',
      'twin',
      'measurements',
      null,
      null,
      'video',
      null,
      null,
      'settings',
      'live',
      'app-settings',
      'crm-visits',
      'crm-agenda',
      'crm',
      'crm-members',
      'crm-member-new',
      'crm-members-import',
      'crm-member',
      'crm-plans',
      'crm-courses',
      'crm-rooms',
      'crm-report',
      'think',
      'disclaimer',
      'privacy',
      'math',
      'manual',
    ])
    expect(routes.filter((r) => r.redirect).map((r) => r.path)).toEqual([
      '/a/:vaultId/records',
      '/a/:vaultId/hrv',
      '/a/:vaultId/vbt',
      '/a/:vaultId/formcheck',
    ])
    const gym = routes.filter((r) => r.path === '/crm' || r.path.startsWith('/crm/'))
    expect(gym).toHaveLength(11)
    for (const r of gym) expect(r.beforeEnter, r.path).toBe(requireDesktop)
    expect(routes.filter((r) => r.beforeEnter).map((r) => r.path)).toHaveLength(12)
    expect(routes.find((r) => r.name === 'think')?.beforeEnter).toBe(thinkCenterGuard)
    // Every page is loaded on first use.
    for (const r of routes.filter((r) => !r.redirect)) expect(typeof r.component, r.path).toBe('function')
  })

  // Each navigation loads its page's module, which on two loaded cores can take seconds each: the
  // test waits for every navigation to finish, and this cap only ends one that hangs.
  it('resolves addresses, redirects and the member routes', { timeout: PAGE_MODULES_CAP_MS }, async () => {
    desktop({ db_is_empty: false, postazioni_stato: { modo: 'autonomo' } })
    const router = await freshRouter()
    const cases: Array<[string, string, string | null]> = [
      ['/a/X/vbt', '/a/X/video?tab=vbt', 'video'],
      ['/a/X/formcheck', '/a/X/video?tab=form', 'video'],
      ['/a/X/hrv', '/a/X/load', 'load'],
      ['/a/X/records', '/a/X/load', 'load'],
      ['/a/a%20b/vbt', '/a/a%20b/video?tab=vbt', 'video'],
      ['/crm/iscritti/nuovo', '/crm/iscritti/nuovo', 'crm-member-new'],
      ['/crm/iscritti/importa', '/crm/iscritti/importa', 'crm-members-import'],
      ['/crm/iscritti/42', '/crm/iscritti/42', 'crm-member'],
      ['/manuale', '/manuale', 'manual'],
      ['/manuale/primi-passi', '/manuale/primi-passi', 'manual'],
      ['/a/X/settings', '/a/X/settings', 'settings'],
      ['/settings', '/settings', 'app-settings'],
      ['/a/X/s/cardio/7', '/a/X/s/cardio/7', 'session'],
    ]
    for (const [from, to, name] of cases) {
      expect(await go(router, from), from).toBe(to)
      expect(router.currentRoute.value.name ?? null, from).toBe(name)
    }
    expect(router.currentRoute.value.params).toEqual({ vaultId: 'X', kind: 'cardio', id: '7' })
    await router.push('/a/a%20b/hrv')
    expect(router.currentRoute.value.params.vaultId).toBe('a b')
  })

  it('leaves a path that matches no route without a record', async () => {
    browserOnly()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const router = await freshRouter()
    expect(await go(router, '/nessuna/pagina')).toBe('/nessuna/pagina')
    expect(router.currentRoute.value.matched).toHaveLength(0)
    warn.mockRestore()
  })
})

describe('first-run guard', () => {
  it('sends an empty desktop store to the import page once, then lets "/" stay', async () => {
    const invoke = desktop({ db_is_empty: true })
    const router = await freshRouter()
    expect(await go(router, '/')).toBe('/import')
    expect(await go(router, '/')).toBe('/')
    expect(await go(router, '/privacy')).toBe('/privacy')
    expect(calls(invoke, 'db_is_empty')).toBe(1)
    expect(invoke).toHaveBeenCalledWith('db_is_empty', {})
  })

  it('lets a store with athletes pass and asks no more', async () => {
    const invoke = desktop({ db_is_empty: false })
    const router = await freshRouter()
    expect(await go(router, '/privacy')).toBe('/privacy')
    expect(await go(router, '/')).toBe('/')
    expect(calls(invoke, 'db_is_empty')).toBe(1)
  })

  it('a failed check lets the navigation pass and asks again at the next one', async () => {
    let first = true
    const invoke = desktop({
      db_is_empty: () => {
        if (first) {
          first = false
          throw { code: 'db/locked', message: 'database occupato da un altro processo' }
        }
        return true
      },
    })
    const router = await freshRouter()
    expect(await go(router, '/privacy')).toBe('/privacy')
    expect(consoleError).toHaveBeenCalledWith('[qv-bravon] controllo del primo avvio fallito:', {
      code: 'db/locked',
      message: 'database occupato da un altro processo',
    })
    expect(await go(router, '/disclaimer')).toBe('/import')
    expect(await go(router, '/disclaimer')).toBe('/disclaimer')
    expect(calls(invoke, 'db_is_empty')).toBe(2)
  })

  it('a first navigation straight to the import page is the redirect done: the next one goes where it was sent', async () => {
    const invoke = desktop({ db_is_empty: true })
    const router = await freshRouter()
    expect(await go(router, '/import')).toBe('/import')
    expect(await go(router, '/math')).toBe('/math')
    expect(await go(router, '/crm/iscritti')).toBe('/crm/iscritti')
    expect(calls(invoke, 'db_is_empty')).toBe(0)
  })

  it('lets a page opened to pair this computer again reach the settings, empty store or not', async () => {
    const invoke = desktop({ db_is_empty: true })
    vi.stubGlobal('sessionStorage', { getItem: (k: string) => (k === 'qv-bravon:ricollega' ? '1' : null) })
    try {
      const router = await freshRouter()
      expect(await go(router, '/settings')).toBe('/settings')
      expect(await go(router, '/math')).toBe('/math')
      expect(calls(invoke, 'db_is_empty')).toBe(0)
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('passes when its module cannot be loaded, and tries again next time', async () => {
    const failure = new Error('chunk perso')
    const load = vi
      .fn()
      .mockRejectedValueOnce(failure)
      .mockResolvedValue({ statoPrimoAvvio: async () => ({ primoAvvio: true, incerto: false }) })
    const guard = createFirstRunGuard(load)
    const to = { name: 'roster' } as never
    expect(await guard(to)).toBe(true)
    expect(consoleError).toHaveBeenCalledWith('[qv-bravon] guardia del primo avvio fallita:', failure)
    expect(await guard(to)).toEqual({ name: 'import' })
    expect(await guard(to)).toBe(true)
    expect(load).toHaveBeenCalledTimes(2)
  })
})

describe('browser-only mode', () => {
  it('keeps the gym pages away and never sends anyone to the import page', async () => {
    const invoke = browserOnly()
    const router = await freshRouter()
    expect(await go(router, '/crm/agenda')).toBe('/')
    expect(await go(router, '/crm')).toBe('/')
    expect(await go(router, '/crm/iscritti/nuovo')).toBe('/')
    expect(await go(router, '/')).toBe('/')
    expect(await go(router, '/think')).toBe('/think')
    expect(invoke).not.toHaveBeenCalled()
  })

  it('statoPrimoAvvio answers "not a first run" without a call', async () => {
    const invoke = browserOnly()
    const { statoPrimoAvvio, isFirstRun } = await import('./firstRun')
    expect(await statoPrimoAvvio()).toEqual({ primoAvvio: false, incerto: false })
    expect(await isFirstRun()).toBe(false)
    expect(invoke).not.toHaveBeenCalled()
  })
})

describe('Think Center guard', { timeout: 20_000 }, () => {
  it.each([
    ['postazione', '/'],
    ['principale', '/think'],
    ['autonomo', '/think'],
  ])('on a computer in mode %s "/think" ends on %s', async (modo, want) => {
    desktop({ db_is_empty: false, postazioni_stato: { modo } })
    const router = await freshModulesRouter()
    expect(await go(router, '/think')).toBe(want)
  })

  it('opens when the workstation state cannot be read', async () => {
    desktop({ db_is_empty: false })
    const router = await freshModulesRouter()
    expect(await go(router, '/think')).toBe('/think')
  })
})
