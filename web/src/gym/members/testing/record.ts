// Test double of the shell for the member screens: `__QV_INVOKE__` answers each `crm` sub-command
// from a table of handlers and records what was sent, after a JSON round trip as on the real road
// (NaN and undefined come out as null or absent).
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter, RouterView, type RouteRecordRaw } from 'vue-router'
import { defineComponent, h, type Component } from 'vue'
import { i18n } from '@/i18n'
import { applyRegional, regionalDefaults } from '@/regional'

export interface Sent {
  cmd: string
  args: Record<string, unknown>
}

export type Handler = (args: Record<string, unknown>) => unknown

export interface Recorder {
  sent: Sent[]
  handlers: Record<string, Handler>
  /** The argument objects sent with one sub-command, in order. */
  of(cmd: string): Record<string, unknown>[]
}

export function recordCrm(handlers: Record<string, Handler> = {}): Recorder {
  const sent: Sent[] = []
  const rec: Recorder = {
    sent,
    handlers,
    of: (cmd) => sent.filter((s) => s.cmd === cmd).map((s) => s.args),
  }
  globalThis.__QV_INVOKE__ = (<T>(name: string, named?: Record<string, unknown>): Promise<T> => {
    if (name !== 'crm') return Promise.reject(`comando sconosciuto: ${name}`)
    const { cmd, args } = JSON.parse(JSON.stringify(named ?? {})) as { cmd: string; args: Record<string, unknown> }
    sent.push({ cmd, args })
    const handler = rec.handlers[cmd]
    if (!handler) return Promise.reject({ code: 'crm/unknown-command', message: `operazione sconosciuta: ${cmd}` })
    return Promise.resolve()
      .then(() => handler(args))
      .then((v) => JSON.parse(JSON.stringify(v ?? null)) as T)
  }) as typeof globalThis.__QV_INVOKE__
  return rec
}

/** A rejection as the core sends it. */
export function crmFailure(code: string, message = code): Promise<never> {
  return Promise.reject({ code, message })
}

export function italian(): void {
  i18n.global.locale.value = 'it'
  applyRegional(regionalDefaults('it'))
}

const Blank = defineComponent({ render: () => h('div') })

/** A memory router with the gym routes the member screens link to; `page` serves `pageRoutes`. */
export function testRouter(page: Component, pageRoutes: Omit<RouteRecordRaw, 'component'>[]) {
  const routes = [
    ...pageRoutes.map((r) => ({ ...r, component: page }) as RouteRecordRaw),
    { path: '/crm/iscritti', name: 'crm-members', component: Blank },
    { path: '/crm/iscritti/importa', name: 'crm-members-import', component: Blank },
    { path: '/crm/agenda', name: 'crm-agenda', component: Blank },
    { path: '/a/:vaultId', name: 'overview', component: Blank },
    { path: '/:rest(.*)*', name: 'other', component: Blank },
  ]
  return createRouter({ history: createMemoryHistory(), routes })
}

/** Mounts the router's view at `path` with the catalogues, the router and the page attached to the body. */
export async function mountAt(router: ReturnType<typeof testRouter>, path: string) {
  await router.push(path)
  await router.isReady()
  const wrapper = mount(defineComponent({ render: () => h(RouterView) }), {
    global: { plugins: [i18n, router] },
    attachTo: document.body,
  })
  await flushPromises()
  return wrapper
}
