// @vitest-environment node
// The tablet's service worker (src/ingressi/kiosk/sw.js) with a fake worker scope, cache and network.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const SW = readFileSync(resolve(__dirname, '../../../src/ingressi/kiosk/sw.js'), 'utf8')
const ORIGIN = 'https://192.168.1.10:8787'

type Listener = (ev: unknown) => void

function load(network: (url: string) => Promise<Response>) {
  const listeners: Record<string, Listener> = {}
  const store = new Map<string, Response>()
  const cache = {
    // As the browser's: the reply of a fetch stored under its path, a failed or bad one refused.
    add: vi.fn(async (path: string) => {
      const r = await network(ORIGIN + path)
      if (!r.ok) throw new TypeError(`bad status ${r.status}`)
      store.set(path, r)
    }),
    put: vi.fn(async (key: string, r: Response) => void store.set(key, r)),
    match: vi.fn(async (key: string) => store.get(key)?.clone()),
  }
  const self = {
    location: { origin: ORIGIN },
    addEventListener: (name: string, fn: Listener) => (listeners[name] = fn),
    skipWaiting: vi.fn(),
    clients: { claim: vi.fn() },
  }
  const caches = { open: vi.fn(async () => cache), keys: vi.fn(async () => []), delete: vi.fn() }
  new Function('self', 'caches', 'fetch', SW)(self, caches, (r: { url: string }) => network(r.url))
  function get(path: string, method = 'GET', origin = ORIGIN) {
    let answer: Promise<Response> | null = null
    listeners.fetch({ request: { method, url: origin + path }, respondWith: (p: Promise<Response>) => (answer = p) })
    return answer as Promise<Response> | null
  }
  async function install() {
    let work: Promise<unknown> = Promise.resolve()
    listeners.install({ waitUntil: (p: Promise<unknown>) => (work = p) })
    await work
  }
  return { get, install, store, skipWaiting: self.skipWaiting }
}

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }))
afterEach(() => vi.useRealTimers())

describe('service worker', () => {
  it('leaves API calls, other origins, other methods and unknown paths to the network', () => {
    const sw = load(async () => new Response('x'))
    expect(sw.get('/api/visit')).toBeNull()
    expect(sw.get('/api/visit', 'POST')).toBeNull()
    expect(sw.get('/kiosk.js', 'GET', 'https://other.example')).toBeNull()
    expect(sw.get('/certificato')).toBeNull()
    expect(sw.get('/kiosk.js')).not.toBeNull()
  })

  it('asks the network first and stores a good reply; /abbina uses the entry of /', async () => {
    const sw = load(async (url) => new Response(url.endsWith('/abbina') ? 'page' : 'js', { status: 200 }))
    expect(await (await sw.get('/kiosk.js')!).text()).toBe('js')
    expect(await (await sw.get('/abbina')!).text()).toBe('page')
    await Promise.resolve()
    expect([...sw.store.keys()].sort()).toEqual(['/', '/kiosk.js'])
  })

  it('answers from the cache when the network fails or is silent for 3 s', async () => {
    let mode: 'ok' | 'fail' | 'silent' = 'ok'
    const sw = load((url) =>
      mode === 'ok'
        ? Promise.resolve(new Response('fresh ' + url))
        : mode === 'fail'
          ? Promise.reject(new TypeError('offline'))
          : new Promise<Response>(() => {}),
    )
    await sw.get('/kiosk.js')
    await Promise.resolve()
    mode = 'fail'
    expect(await (await sw.get('/kiosk.js')!).text()).toContain('fresh')
    mode = 'silent'
    const late = sw.get('/kiosk.js')!
    await vi.advanceTimersByTimeAsync(3000)
    expect(await (await late).text()).toContain('fresh')
    mode = 'fail'
    await expect(sw.get('/kiosk.css')!).rejects.toThrow()
  })

  it('installs the files one at a time: a refused one is tried again, one that never comes leaves the others in', async () => {
    const asked: string[] = []
    const refusals: Record<string, number> = { '/kiosk.css': 2, '/jsqr.js': 9 }
    let open = 0
    let most = 0
    const sw = load(async (url) => {
      const path = new URL(url).pathname
      asked.push(path)
      most = Math.max(most, ++open)
      await Promise.resolve()
      open--
      if ((refusals[path] ?? 0) > 0) {
        refusals[path]--
        throw new TypeError('connection closed')
      }
      return new Response(path)
    })
    const installed = sw.install()
    await vi.runAllTimersAsync()
    await installed
    expect([...sw.store.keys()].sort()).toEqual(['/', '/kiosk.css', '/kiosk.js', '/manifest.webmanifest'])
    expect(asked.filter((p) => p === '/kiosk.css')).toHaveLength(3)
    expect(asked.filter((p) => p === '/jsqr.js')).toHaveLength(3)
    expect(most).toBe(1)
    expect(sw.skipWaiting).toHaveBeenCalled()
  })

  it('keeps a failed reply out of the cache', async () => {
    const sw = load(async () => new Response('nope', { status: 500 }))
    expect((await sw.get('/kiosk.js')!).status).toBe(500)
    expect(sw.store.size).toBe(0)
  })
})
