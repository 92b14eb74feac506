import { afterEach, describe, expect, it, vi } from 'vitest'
import { getHomeDir, getInvoke, getInvokeText, getListen, getOpen, getReadFile, isDesktop } from './index'
import type { IpcEvent, ShellBridge } from './index'

function fakeBridge(overrides: Partial<ShellBridge> = {}): ShellBridge {
  return {
    invoke: vi.fn(async () => 'from-bridge'),
    listen: vi.fn(async () => () => {}),
    open: vi.fn(async () => '/home/u/a.qvbackup'),
    readFile: vi.fn(async () => new Uint8Array([1, 2, 3])),
    homeDir: vi.fn(async () => '/home/u'),
    openUrl: vi.fn(async () => null),
    ...overrides,
  }
}

const g = globalThis as Record<string, unknown>

afterEach(() => {
  delete g.__QV_BRIDGE__
  delete g.__QV_INVOKE__
  delete g.__QV_INVOKE_TEXT__
  delete g.__QV_LISTEN__
  delete g.__QV_FORCE_SQLITE__
})

describe('isDesktop', () => {
  it.each([
    { force: undefined, bridge: false, want: false },
    { force: undefined, bridge: true, want: true },
    { force: false, bridge: true, want: false },
    { force: true, bridge: false, want: true },
    { force: 'true', bridge: false, want: false },
    { force: 'false', bridge: true, want: true },
    { force: 1, bridge: false, want: false },
  ])('switch $force, bridge $bridge -> $want', ({ force, bridge, want }) => {
    if (force !== undefined) g.__QV_FORCE_SQLITE__ = force
    if (bridge) window.__QV_BRIDGE__ = fakeBridge()
    expect(isDesktop()).toBe(want)
  })

  it('reads the switch on every call', () => {
    window.__QV_BRIDGE__ = fakeBridge()
    expect(isDesktop()).toBe(true)
    g.__QV_FORCE_SQLITE__ = false
    expect(isDesktop()).toBe(false)
  })
})

describe('getInvokeText', () => {
  it('is the bridge’s, or a host’s that goes with its __QV_INVOKE__; none for a host that replaced invoke alone', async () => {
    expect(getInvokeText()).toBeUndefined()
    const invokeText = vi.fn(async () => ['{"ok":1}'])
    window.__QV_BRIDGE__ = fakeBridge({ invokeText })
    expect(await getInvokeText()!('db_get', ['{}'])).toEqual(['{"ok":1}'])
    expect(invokeText).toHaveBeenCalledWith('db_get', ['{}'])
    window.__QV_BRIDGE__ = fakeBridge()
    expect(getInvokeText()).toBeUndefined()

    const invoke = vi.fn(async () => null)
    g.__QV_INVOKE__ = invoke
    expect(getInvokeText()).toBeUndefined()
    const road = Object.assign(vi.fn(async () => ['{"ok":2}']), { invoke })
    g.__QV_INVOKE_TEXT__ = road
    expect(getInvokeText()).toBe(road)
    g.__QV_INVOKE__ = vi.fn(async () => null)
    expect(getInvokeText()).toBeUndefined()
  })
})

describe('getInvoke', () => {
  it('uses an __QV_INVOKE__ installed after start-up on the next call', async () => {
    const bridge = fakeBridge()
    window.__QV_BRIDGE__ = bridge
    expect(await getInvoke()('db_is_empty', {})).toBe('from-bridge')

    const hook = vi.fn(async () => 'from-hook')
    g.__QV_INVOKE__ = hook
    expect(await getInvoke()('db_get', { store: 'meta', key: 'theme' })).toBe('from-hook')
    expect(hook).toHaveBeenCalledWith('db_get', { store: 'meta', key: 'theme' })
    expect(bridge.invoke).toHaveBeenCalledTimes(1)
  })

  it('hands the name, the arguments ({} when absent) and the options to the bridge', async () => {
    const bridge = fakeBridge()
    window.__QV_BRIDGE__ = bridge
    await getInvoke()('aggiornamento_controlla')
    await getInvoke()('crm', { cmd: 'crm_settings_get', args: {} }, { timeout: 5 })
    expect(bridge.invoke).toHaveBeenNthCalledWith(1, 'aggiornamento_controlla', {})
    expect(bridge.invoke).toHaveBeenNthCalledWith(2, 'crm', { cmd: 'crm_settings_get', args: {} }, { timeout: 5 })
  })

  it('passes a command error through unchanged', async () => {
    const err = { code: 'db/unknown-store', message: 'store sconosciuto: x' }
    window.__QV_BRIDGE__ = fakeBridge({ invoke: vi.fn(async () => Promise.reject(err)) })
    await expect(getInvoke()('db_get_all', { store: 'x' })).rejects.toBe(err)
  })

  it('rejects every call and subscription outside the shell when forced to the desktop paths', async () => {
    g.__QV_FORCE_SQLITE__ = true
    expect(isDesktop()).toBe(true)
    await expect(getInvoke()('db_get_all', { store: 'athletes' })).rejects.toThrow(/bridge/)
    const listen = await getListen()
    await expect(listen('postazione-stato', () => {})).rejects.toThrow(/bridge/)
  })
})

describe('getListen', () => {
  it('prefers __QV_LISTEN__, read at the moment of use', async () => {
    const bridge = fakeBridge()
    window.__QV_BRIDGE__ = bridge
    const hook = vi.fn(async () => () => {})
    g.__QV_LISTEN__ = hook
    await (await getListen())('ingressi-abbinato', () => {})
    expect(hook).toHaveBeenCalledWith('ingressi-abbinato', expect.any(Function))
    expect(bridge.listen).not.toHaveBeenCalled()
  })

  it('registers with the bridge; the handler gets the event object, null payload included', async () => {
    const handlers = new Map<string, (e: IpcEvent) => void>()
    const stop = vi.fn()
    window.__QV_BRIDGE__ = fakeBridge({
      listen: vi.fn(async (name: string, h: (e: IpcEvent) => void) => {
        handlers.set(name, h)
        return stop
      }),
    })
    const seen: unknown[] = []
    const unlisten = await (await getListen())('postazione-stato', (e) => seen.push(e.payload))
    handlers.get('postazione-stato')!({ payload: null })
    handlers.get('postazione-stato')!({ payload: { modo: 'autonomo' } })
    expect(seen).toEqual([null, { modo: 'autonomo' }])
    unlisten()
    expect(stop).toHaveBeenCalledTimes(1)
  })
})

describe('shell helpers', () => {
  it('open, readFile and homeDir go to the bridge', async () => {
    const bridge = fakeBridge()
    window.__QV_BRIDGE__ = bridge
    const filters = [{ name: 'Backup quorvi', extensions: ['qvbackup'] }]
    expect(await (await getOpen())({ filters, defaultPath: '/home/u' })).toBe('/home/u/a.qvbackup')
    expect(bridge.open).toHaveBeenCalledWith({ filters, defaultPath: '/home/u' })
    expect(await (await getReadFile())('/home/u/a.qvbackup')).toEqual(new Uint8Array([1, 2, 3]))
    expect(await (await getHomeDir())()).toBe('/home/u')
  })

  it('reject without the bridge', async () => {
    await expect((await getOpen())()).rejects.toThrow(/bridge/)
    await expect((await getReadFile())('/x')).rejects.toThrow(/bridge/)
    await expect((await getHomeDir())()).rejects.toThrow(/bridge/)
  })
})
