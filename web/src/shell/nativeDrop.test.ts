import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

/** A drop event as the web view delivers it: its own files, or none and only these types. */
function dropEvent(files: File[], types: string[]): DragEvent {
  return { dataTransfer: { files, types } } as unknown as DragEvent
}

let emit: (payload: unknown) => void = () => {}
/** What each path holds, else "bytes of <path>"; `max` reads its start only. */
const contents = new Map<string, string>()
const read = vi.fn(async (path: string, options?: { max?: number }) => {
  const all = new TextEncoder().encode(contents.get(path) ?? `bytes of ${path}`)
  return options?.max === undefined ? all : all.subarray(0, options.max)
})

async function fresh(desktop: boolean) {
  vi.resetModules()
  delete (globalThis as Record<string, unknown>).__QV_BRIDGE__
  const listen = vi.fn(async (_name: string, h: (e: { payload: unknown }) => void) => {
    emit = (payload) => h({ payload })
    return () => {}
  })
  if (desktop) (globalThis as Record<string, unknown>).__QV_BRIDGE__ = { invoke: vi.fn(), readFile: read, listen }
  const mod = await import('./nativeDrop')
  mod.watchNativeDrops()
  // The module listens through the bridge's accessor, loaded on demand: the window's paths can
  // reach it only once it has subscribed, however long that load takes.
  if (desktop) await vi.waitFor(() => expect(listen).toHaveBeenCalled(), { timeout: 20_000 })
  return mod
}

/**
 * The window's paths sent a moment after the drop. The clock is the test's own from here on, so a
 * busy machine can never let the drop's real wait run out before the paths arrive.
 */
async function sendLater<T>(pending: Promise<T>, payload: unknown): Promise<T> {
  setTimeout(() => emit(payload), 10)
  await vi.advanceTimersByTimeAsync(10)
  return pending
}

beforeEach(() => read.mockClear())
afterEach(() => {
  vi.useRealTimers()
  delete (globalThis as Record<string, unknown>).__QV_BRIDGE__
})

describe('droppedFile', () => {
  it('takes the drop\'s own file first, in a browser and in the window alike', async () => {
    const own = new File(['x'], 'soci.xlsx')
    for (const desktop of [false, true]) {
      const { droppedFile } = await fresh(desktop)
      expect(await droppedFile(dropEvent([own], ['Files']))).toBe(own)
    }
    expect(read).not.toHaveBeenCalled()
  })

  it.each([
    ['the paths come after the drop', 'after'],
    ['the paths came before the drop handler waited', 'before'],
  ])('in the window reads the first path the window sends: %s', async (_name, when) => {
    const { droppedFile } = await fresh(true)
    vi.useFakeTimers()
    const payload = { percorsi: ['/home/ada/Scrivania/soci marzo.xlsx', '/tmp/other.csv'] }
    if (when === 'before') emit(payload)
    const file = droppedFile(dropEvent([], ['text/uri-list', 'text/html']))
    const got = when === 'after' ? await sendLater(file, payload) : await file
    expect([got?.name, await got?.text()]).toEqual(['soci marzo.xlsx', 'bytes of /home/ada/Scrivania/soci marzo.xlsx'])
    expect(read.mock.calls).toEqual([['/home/ada/Scrivania/soci marzo.xlsx']])
  })

  it('with a check, a file is read whole only once its start passed; a refused one goes no further', async () => {
    const check = { bytes: 4, admits: vi.fn(async (head: Uint8Array, whole: boolean) => head[0] === 0x7b && !whole) }
    const { droppedFile } = await fresh(true)
    const { FileRefused } = await import('@/services/filePicker')
    vi.useFakeTimers()
    contents.set('/b/ok.qvbackup', '{"format":"x"}')
    contents.set('/b/no.qvbackup', 'PK\u0003\u0004 and a hundred megabytes more')
    const ok = droppedFile(dropEvent([], ['text/uri-list']), check)
    expect(await (await sendLater(ok, { percorsi: ['/b/ok.qvbackup'] }))?.text()).toBe('{"format":"x"}')
    const no = droppedFile(dropEvent([], ['text/uri-list']), check).catch((e: unknown) => e)
    expect(await sendLater(no, { percorsi: ['/b/no.qvbackup'] })).toBeInstanceOf(FileRefused)
    expect(read.mock.calls).toEqual([['/b/ok.qvbackup', { max: 4 }], ['/b/ok.qvbackup'], ['/b/no.qvbackup', { max: 4 }]])
    // The drop's own file: its start alone is looked at.
    await expect(droppedFile(dropEvent([new File(['[1,2]'], 'x.qvbackup')], ['Files']), check)).rejects.toBeInstanceOf(FileRefused)
    const [head, whole] = check.admits.mock.calls.at(-1)!
    expect([new TextDecoder().decode(head), whole]).toEqual(['[1,2', false])
  })

  it('a drop without paths, a drag of text, an unreadable file, a browser drop without files: no file', async () => {
    expect(await (await fresh(false)).droppedFile(dropEvent([], ['text/uri-list']))).toBeNull()
    const { droppedFile, DROP_WAIT_MS } = await fresh(true)
    expect(await droppedFile(dropEvent([], ['text/plain']))).toBeNull()
    vi.useFakeTimers()
    const none = droppedFile(dropEvent([], ['text/uri-list']))
    await vi.advanceTimersByTimeAsync(DROP_WAIT_MS)
    expect(await none).toBeNull()
    read.mockRejectedValueOnce('file/not-picked')
    const failing = droppedFile(dropEvent([], ['text/uri-list']))
    expect(await sendLater(failing, { percorsi: ['/gone.qvbackup'] })).toBeNull()
  })
})
