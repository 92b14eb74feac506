import { afterEach, describe, expect, it, vi } from 'vitest'
import { useConfirm } from './confirm'
import { useToast } from './toast'
import { LiveDatabaseRefused, pickBackupFile, pickFile, LAST_FOLDER_KEY } from './filePicker'
import { DOWNLOAD_EVENT, DownloadError, downloadNotice, watchDownloads } from './downloadNotices'
import { triggerDownload } from '@/vault/exportVault'
import { flushPromises, mount } from '@vue/test-utils'
import { clearPrintSheet, printSheet } from './printSheet'
import { LINK_EVENT, LINK_TIMEOUT_MS, linkAddress, watchLinks } from './linkNotices'
import ToastHost from '@/components/ToastHost.vue'
import { nextTick } from 'vue'
import { i18n } from '@/i18n'
import type { ShellBridge } from '@/ipc'

afterEach(() => {
  vi.useRealTimers()
  localStorage.clear()
  delete (globalThis as Record<string, unknown>).__QV_BRIDGE__
  delete (globalThis as Record<string, unknown>).__QV_FORCE_SQLITE__
})

/** The window's bridge, as the shell injects it: the handlers the page listens with, by event. */
function windowBridge(): Map<string, (e: { payload: unknown }) => void> {
  const handlers = new Map<string, (e: { payload: unknown }) => void>()
  ;(globalThis as Record<string, unknown>).__QV_BRIDGE__ = {
    invoke: vi.fn(),
    listen: vi.fn(async (name: string, h: (e: { payload: unknown }) => void) => {
      handlers.set(name, h)
      return () => handlers.delete(name)
    }),
  }
  return handlers
}

describe('toasts', () => {
  it('error 6 s, others 3.5 s, timeout 0 until dismissed', () => {
    vi.useFakeTimers()
    const { toasts, toast, dismiss } = useToast()
    const err = toast.error('broken')
    const ok = toast.success('saved')
    const sticky = toast.info({ toString: () => 'object text' }, { timeout: 0 })
    expect(ok).toBe(err + 1)
    expect(toasts.value.map((t) => [t.type, t.message])).toEqual([
      ['error', 'broken'],
      ['success', 'saved'],
      ['info', 'object text'],
    ])
    vi.advanceTimersByTime(3499)
    expect(toasts.value).toHaveLength(3)
    vi.advanceTimersByTime(1)
    expect(toasts.value.map((t) => t.id)).toEqual([err, sticky])
    vi.advanceTimersByTime(2499)
    expect(toasts.value).toHaveLength(2)
    vi.advanceTimersByTime(1)
    expect(toasts.value.map((t) => t.id)).toEqual([sticky])
    vi.advanceTimersByTime(60_000)
    expect(toasts.value).toHaveLength(1)
    dismiss(12345)
    dismiss(sticky)
    expect(toasts.value).toHaveLength(0)
  })

  it('an early dismissal leaves the later timer harmless', () => {
    vi.useFakeTimers()
    const { toasts, toast, dismiss } = useToast()
    const a = toast.success('a', { timeout: 1000 })
    dismiss(a)
    const b = toast.success('b', { timeout: 5000 })
    vi.advanceTimersByTime(1000)
    expect(toasts.value.map((t) => t.id)).toEqual([b])
    dismiss(b)
  })
})

describe('confirm', () => {
  it('a second request settles the first with false', async () => {
    const { confirm, accept, state } = useConfirm()
    const first = confirm({ title: 'One' })
    const second = confirm({ message: 'Two', danger: true })
    await expect(first).resolves.toBe(false)
    expect(state.value).toMatchObject({ title: '', message: 'Two', danger: true, confirmLabel: '' })
    accept()
    await expect(second).resolves.toBe(true)
    expect(state.value).toBeNull()
  })

  it('accept and cancel do nothing while idle', () => {
    const { accept, cancel, state } = useConfirm()
    accept()
    cancel()
    expect(state.value).toBeNull()
  })
})

describe('pickFile', () => {
  function bridge(over: Partial<ShellBridge> = {}): ShellBridge {
    const b: ShellBridge = {
      invoke: vi.fn(),
      listen: vi.fn(),
      open: vi.fn(async () => 'C:\\dati\\backup.qvbackup'),
      readFile: vi.fn(async () => new Uint8Array([1, 2, 3])),
      homeDir: vi.fn(async () => '/home/u'),
      openUrl: vi.fn(async () => null),
      ...over,
    }
    ;(globalThis as Record<string, unknown>).__QV_BRIDGE__ = b
    return b
  }

  it('yields null in the browser without opening anything', async () => {
    expect(await pickFile([])).toBeNull()
  })

  it('reads the chosen file and remembers its folder', async () => {
    const b = bridge()
    const file = await pickBackupFile()
    expect(file?.name).toBe('backup.qvbackup')
    expect(file?.type).toBe('')
    expect(new Uint8Array(await file!.arrayBuffer())).toEqual(new Uint8Array([1, 2, 3]))
    expect(b.open).toHaveBeenCalledWith({
      multiple: false,
      directory: false,
      filters: [{ name: 'Backup quorvi', extensions: ['qvbackup'] }],
      defaultPath: '/home/u',
    })
    expect(b.readFile).toHaveBeenCalledWith('C:\\dati\\backup.qvbackup')
    expect(localStorage.getItem(LAST_FOLDER_KEY)).toBe('C:\\dati')
  })

  it('starts in the last folder, then home, then nowhere', async () => {
    localStorage.setItem(LAST_FOLDER_KEY, '/srv/import')
    const b = bridge({ open: vi.fn(async () => null) })
    expect(await pickFile([{ name: 'Fogli', extensions: ['xlsx', 'csv'] }])).toBeNull()
    expect(b.open).toHaveBeenLastCalledWith(expect.objectContaining({ defaultPath: '/srv/import' }))
    expect(b.homeDir).not.toHaveBeenCalled()
    expect(b.readFile).not.toHaveBeenCalled()

    localStorage.clear()
    b.homeDir = vi.fn(async () => {
      throw new Error('no home')
    })
    await pickFile([])
    expect((b.open as ReturnType<typeof vi.fn>).mock.lastCall?.[0]).not.toHaveProperty('defaultPath')
  })

  it('a failing read rejects', async () => {
    bridge({ readFile: vi.fn(async () => Promise.reject(new Error('EACCES'))) })
    await expect(pickFile([])).rejects.toThrow('EACCES')
  })

  it("the program's live database is refused as such, and its folder is not remembered", async () => {
    const refusal = { code: 'file/database-in-uso', message: 'bravon.db e\' il database del programma in uso' }
    const b = bridge({
      open: vi.fn(async () => '/home/u/.local/share/quorvi-bravon/bravon.db'),
      readFile: vi.fn(async () => Promise.reject(refusal)),
    })
    // Read whole, or its first bytes for a check first: the same refusal.
    for (const check of [undefined, { bytes: 16, admits: async () => true }]) {
      localStorage.setItem(LAST_FOLDER_KEY, '/srv/import')
      await expect(pickFile([], check)).rejects.toBeInstanceOf(LiveDatabaseRefused)
      expect(localStorage.getItem(LAST_FOLDER_KEY)).toBe('/srv/import')
    }
    expect(b.readFile).toHaveBeenCalledTimes(2)
  })
})

describe('download notices', () => {
  const t = i18n.global.t
  it.each([
    ['a saved file names its path', { percorso: '/home/ada/Scaricati/qr-rossi-marta.png', errore: null },
      { type: 'success', message: 'File saved: /home/ada/Scaricati/qr-rossi-marta.png' }],
    ['a failure names the path and the reason by its code', { percorso: '/home/ada/x.csv', codice: 'spazio', errore: 'spazio insufficiente' },
      { type: 'error', message: 'The file was not saved: /home/ada/x.csv: no space left in the download folder' }],
    ['a failure before any path gives the reason alone', { percorso: '', codice: 'nome', errore: 'nessun nome libero' },
      { type: 'error', message: 'The file was not saved: the file name is not allowed there' }],
    ['a folder that cannot be written', { percorso: '', codice: 'cartella', errore: 'impossibile scrivere nella cartella /x' },
      { type: 'error', message: 'The file was not saved: the download folder cannot be written' }],
    ['the window\'s text alone, or an unknown code, never shows the Italian text', { percorso: '/h/x.csv', codice: 'boh', errore: 'Load request cancelled' },
      { type: 'error', message: 'The file was not saved: /h/x.csv: the file could not be written' }],
    ['a path with braces and a pipe is shown as it is', { percorso: '/tmp/{a}|b.pdf', errore: null },
      { type: 'success', message: 'File saved: /tmp/{a}|b.pdf' }],
    ['nothing usable, no toast', { percorso: 42 }, null],
    ['no payload, no toast', null, null],
  ])('%s', (_name, payload, expected) => {
    i18n.global.locale.value = 'en'
    expect(downloadNotice(t, payload)).toEqual(expected)
  })

  it('listens in the window only, and toasts each ended download', async () => {
    expect(await watchDownloads(t)).toBeNull()
    const handlers = windowBridge()
    const stop = await watchDownloads(t)
    const { toasts } = useToast()
    const before = toasts.value.length
    handlers.get(DOWNLOAD_EVENT)!({ payload: { percorso: '/h/Downloads/report.csv', errore: null } })
    expect(toasts.value.slice(before).map((x) => [x.type, x.message])).toEqual([['success', 'File saved: /h/Downloads/report.csv']])
    stop!()
    expect(handlers.has(DOWNLOAD_EVENT)).toBe(false)
  })

  it('a host that serves the commands without the window (a test driver) settles a save at once', async () => {
    const g = globalThis as Record<string, unknown>
    g.__QV_FORCE_SQLITE__ = true
    g.__QV_LISTEN__ = vi.fn(async () => () => {})
    const url = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:qv/1')
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {})
    try {
      expect(await watchDownloads(t)).toBeNull()
      let saved = false
      void triggerDownload(new Blob(['a']), 'a.csv').then(() => (saved = true))
      await flushPromises()
      expect(saved).toBe(true)
      expect(click).toHaveBeenCalledTimes(1)
    } finally {
      url.mockRestore()
      click.mockRestore()
      delete g.__QV_LISTEN__
    }
  })

  it('a save in the window settles only when the window says how the file it names ended', async () => {
    const handlers = windowBridge()
    const stop = await watchDownloads(t)
    const url = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:qv/1')
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {})
    try {
      const ends: string[] = []
      const first = triggerDownload(new Blob(['a']), 'a.csv').then(() => ends.push('a.csv saved'), (e) => ends.push(`a.csv ${e.code}`))
      const second = triggerDownload(new Blob(['b']), 'b.qvbackup').then(() => ends.push('b saved'), (e) => ends.push(`b ${e instanceof DownloadError ? e.code : e}`))
      await flushPromises()
      expect(ends).toEqual([])
      handlers.get(DOWNLOAD_EVENT)!({ payload: { percorso: '/h/b.qvbackup', nome: 'b.qvbackup', codice: 'spazio', errore: 'x' } })
      await flushPromises()
      expect(ends).toEqual(['b spazio'])
      handlers.get(DOWNLOAD_EVENT)!({ payload: { percorso: '/h/a.csv', nome: 'a.csv', codice: null, errore: null } })
      await Promise.all([first, second])
      expect(ends).toEqual(['b spazio', 'a.csv saved'])
    } finally {
      url.mockRestore()
      click.mockRestore()
      stop!()
      delete (globalThis as Record<string, unknown>).__QV_BRIDGE__
    }
  })
})

describe('links no program opened', () => {
  it('copies the mail address, the number or the whole address of a link', () => {
    const cases: [string, string][] = [
      ['mailto:supporto@quorvi.invalid', 'supporto@quorvi.invalid'],
      ['mailto:anna%2Brossi@example.com?subject=Il%20tuo%20codice&body=Ciao', 'anna+rossi@example.com'],
      ['tel:+39%20333%201234567', '+39 333 1234567'],
      ['https://ollama.com/download?x=1#y', 'https://ollama.com/download?x=1#y'],
      ['mailto:%E0%A4%A', '%E0%A4%A'],
    ]
    for (const [url, address] of cases) expect([url, linkAddress(url)]).toEqual([url, address])
  })

  it('listens in the window only, and says in the screen\'s language which address to copy', async () => {
    const t = i18n.global.t
    expect(await watchLinks(t)).toBeNull()
    const handlers = windowBridge()
    const stop = await watchLinks(t)
    const writeText = vi.fn(async () => {})
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    const host = mount(ToastHost, { attachTo: document.body })
    const { toasts } = useToast()
    toasts.value = []
    vi.useFakeTimers()
    i18n.global.locale.value = 'it'
    try {
      handlers.get(LINK_EVENT)!({ payload: { indirizzo: 'mailto:supporto@quorvi.invalid?subject=x', errore: 'nessuna applicazione' } })
      handlers.get(LINK_EVENT)!({ payload: { errore: 'no address' } })
      expect(toasts.value.map((x) => [x.type, x.message, x.copy])).toEqual([
        [
          'error',
          "Nessun programma di questo computer ha potuto aprire il collegamento. Copia l'indirizzo: supporto@quorvi.invalid",
          { text: 'supporto@quorvi.invalid', label: 'Copia', done: 'Copiato' },
        ],
      ])
      // The toast offers the address to copy, says when it is copied, and stays long enough.
      await nextTick()
      const button = host.get('[data-testid="toast-copy"]')
      expect(button.text()).toBe('Copia')
      await button.trigger('click')
      await Promise.resolve()
      await nextTick()
      expect(writeText).toHaveBeenCalledWith('supporto@quorvi.invalid')
      expect(host.get('[data-testid="toast-copy"]').text()).toBe('Copiato')
      vi.advanceTimersByTime(LINK_TIMEOUT_MS - 1)
      expect(toasts.value).toHaveLength(1)
      vi.advanceTimersByTime(1)
      expect(toasts.value).toHaveLength(0)
    } finally {
      i18n.global.locale.value = 'en'
      host.unmount()
    }
    stop!()
    expect(handlers.has(LINK_EVENT)).toBe(false)
  })
})

describe('printSheet', () => {
  afterEach(() => clearPrintSheet())
  const card = '<!DOCTYPE html><html><head><title>Anna &amp; Co</title><style>h1{}</style></head>' +
    '<body><h1>Anna &amp; Co</h1><script>window.hacked = 1</script><p>PIN: <b>1</b></p></body></html>'

  it('prints the document alone in one sheet, then puts the page back after printing', () => {
    document.title = 'quorvi Bravon'
    let seen: { sheets: number; text: string; title: string; scripts: number } | null = null
    const print = vi.spyOn(window, 'print').mockImplementation(() => {
      const sheets = document.querySelectorAll('body > .print-sheet')
      seen = { sheets: sheets.length, text: sheets[0]?.textContent ?? '', title: document.title, scripts: sheets[0]?.querySelectorAll('script, style').length ?? -1 }
    })
    printSheet(card)
    printSheet(card)
    expect(print).toHaveBeenCalledTimes(2)
    expect(seen).toEqual({ sheets: 1, text: 'Anna & CoPIN: 1', title: 'Anna & Co', scripts: 0 })
    expect((window as unknown as Record<string, unknown>).hacked).toBeUndefined()
    window.dispatchEvent(new Event('afterprint'))
    expect(document.querySelector('.print-sheet')).toBeNull()
    expect(document.title).toBe('quorvi Bravon')
  })

  it('a page that cannot print throws and keeps nothing', () => {
    document.title = 'quorvi Bravon'
    vi.spyOn(window, 'print').mockImplementation(() => {
      throw new Error('no printing here')
    })
    expect(() => printSheet(card)).toThrow('no printing here')
    expect(document.querySelector('.print-sheet')).toBeNull()
    expect(document.title).toBe('quorvi Bravon')
  })
})
