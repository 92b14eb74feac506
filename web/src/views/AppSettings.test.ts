// The settings screen over a recording desktop core (the in-memory document store behind the
// `db_*` commands) and, for the language-model section, a small Ollama-speaking server on the
// loopback address reached through the real fetch.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { gunzipSync } from 'node:zlib'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { defineComponent, h } from 'vue'
import { i18n, setLocale } from '@/i18n'
import { getDb, getMeta, putMeta, takePendingImport } from '@/db'
import { MemoryCore } from '@/db/testing/memoryCore'
import { fakeBackupCommands } from '@/vault/testing/fakeBackupCore'
import { italian } from '@/gym/members/testing/record'
import { imposta } from '@/postazioni/stato'
import { applyRegional, regionalDefaults, regionalSettings } from '@/regional'
import { DownloadError } from '@/services/downloadNotices'
import { useToast } from '@/services/toast'
import { applyTheme, themePreference } from '@/theme'
import { buildDashboardBackup, readDashboardBackup } from '@/vault/dashboardBackup'
import { triggerDownload } from '@/vault/exportVault'
import { exportRefused, UNREAD_DISMISSED_KEY } from '@/vault/namedValues'
import { closedPort } from '@/athlete/testing/loopback'
import { MAX_MODEL_NAMES, MAX_MODEL_NAME_CHARS } from '@/athlete/llm'
import AppSettings from './AppSettings.vue'

vi.mock('@/vault/exportVault', async (original) => ({
  ...(await original<typeof import('@/vault/exportVault')>()),
  triggerDownload: vi.fn(),
}))

const g = globalThis as Record<string, unknown>
const KEY = 'sk-test-123'

type Reply = (req: IncomingMessage, res: ServerResponse) => void | Promise<void>
let server: Server
let base = ''
let reply: Reply = (_req, res) => void res.end()

beforeAll(async () => {
  server = createServer((req, res) => void reply(req, res))
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
})
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())))

function json(res: ServerResponse, status: number, body: unknown): void {
  res.writeHead(status, { 'content-type': 'application/json' })
  res.end(JSON.stringify(body))
}

let core: MemoryCore
/** Commands answered by the test instead of the in-memory core (the gym export among them). */
let over: Record<string, (args: Record<string, unknown>) => unknown> = {}
const mounted: VueWrapper[] = []
const Blank = defineComponent({ render: () => h('div') })

beforeEach(async () => {
  italian()
  useToast().toasts.value.splice(0)
  core = new MemoryCore()
  const gym = { version: 4, tables: { crm_settings: [], members: [] } }
  over = { crm: () => gym, ...fakeBackupCommands({ get: () => gym, set: () => {} }, { readStore: (store) => core.invoke('db_get_all', { store }), replaceStores: (stores) => core.replaceAll(stores) }) }
  g.__QV_FORCE_SQLITE__ = true
  g.__QV_INVOKE__ = async (cmd: string, args: Record<string, unknown> = {}) =>
    cmd in over ? over[cmd](args) : core.invoke(cmd, args)
  imposta({ modo: 'autonomo', principale: null, raggiungibile: null, ultimoContatto: null, errore: null, versionePrincipale: null })
  applyTheme('dark')
  vi.mocked(triggerDownload).mockClear()
  exportRefused.value = null
  localStorage.removeItem(UNREAD_DISMISSED_KEY)
})

afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  document.body.innerHTML = ''
  delete g.__QV_FORCE_SQLITE__
  delete g.__QV_INVOKE__
  vi.restoreAllMocks()
})

async function open() {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/settings', component: AppSettings },
      { path: '/import', component: Blank },
    ],
  })
  await router.push('/settings')
  const w = mount(
    { render: () => h('div', [h((router.currentRoute.value.matched[0]?.components?.default ?? Blank) as never)]) },
    {
      global: {
        plugins: [i18n, router],
        stubs: { UpdateSettings: true, CheckinSettings: true, PostazioniSettings: true },
      },
      attachTo: document.body,
    },
  )
  mounted.push(w)
  await flushPromises()
  return { w, router }
}

const texts = () => useToast().toasts.value.map((t) => `${t.type}:${t.message}`)

describe('what the screen shows', () => {
  it('a standalone desktop, a secondary workstation and the browser each get their panels', async () => {
    const panels = (w: VueWrapper) => ({
      appearance: w.find('[data-test="appearance"]').exists(),
      regional: w.find('[data-test="regional"]').exists(),
      llm: w.find('[data-test="llm"]').exists(),
      backup: w.find('[data-test="backup"]').exists(),
      updates: w.findComponent({ name: 'UpdateSettings' }).exists(),
      checkin: w.findComponent({ name: 'CheckinSettings' }).exists(),
      stations: w.findComponent({ name: 'PostazioniSettings' }).exists(),
    })
    let { w } = await open()
    expect(panels(w)).toEqual({ appearance: true, regional: true, llm: true, backup: true, updates: true, checkin: true, stations: true })
    expect(w.find('h1').text()).toBe('Impostazioni')

    imposta({ modo: 'postazione', principale: { nome: 'Banco' }, raggiungibile: true, ultimoContatto: null, errore: null, versionePrincipale: null } as never)
    await flushPromises()
    expect(panels(w)).toEqual({ appearance: true, regional: true, llm: false, backup: false, updates: true, checkin: false, stations: true })

    w.unmount()
    mounted.splice(0)
    imposta({ modo: 'autonomo', principale: null, raggiungibile: null, ultimoContatto: null, errore: null, versionePrincipale: null })
    g.__QV_FORCE_SQLITE__ = false
    ;({ w } = await open())
    expect(panels(w)).toEqual({ appearance: true, regional: true, llm: true, backup: true, updates: false, checkin: false, stations: false })
  })
})

describe('theme', () => {
  it('the current theme stores nothing; a refused write puts the old theme back with a toast', async () => {
    const { w } = await open()
    expect(w.get('[data-test="theme-dark"]').attributes('aria-pressed')).toBe('true')
    const writes = () => core.calls.filter((c) => c.cmd === 'db_put').length
    await w.get('[data-test="theme-dark"]').trigger('click')
    await flushPromises()
    expect(writes()).toBe(0)

    const enabled = () =>
      vi.waitFor(() => expect(w.get('[data-test="theme-system"]').attributes('disabled')).toBeUndefined(), { timeout: 10_000 })
    await w.get('[data-test="theme-light"]').trigger('click')
    await enabled()
    expect(themePreference.value).toBe('light')
    expect(await getMeta(await getDb(), 'theme')).toBe('light')
    expect(texts()).toEqual([])

    over.db_put = () => Promise.reject({ code: 'db/io', message: 'disco pieno' })
    await w.get('[data-test="theme-system"]').trigger('click')
    await vi.waitFor(() => expect(texts()).toEqual(['error:Qualcosa è andato storto.']), { timeout: 10_000 })
    expect(themePreference.value).toBe('light')
    expect(w.get('[data-test="theme-system"]').attributes('disabled')).toBeUndefined()
  })
})

describe('regional formats', () => {
  it('previews in the language of the interface without touching the settings in force', async () => {
    const { w } = await open()
    const before = JSON.stringify(regionalSettings)
    expect(w.get('[data-test="preview"]').text()).toBe('Anteprima: 1.234,56 € · 06/10/2026 · 19:30')
    expect(w.findAll('[data-test="week-start"] option').map((o) => o.text())).toEqual(['lunedì', 'domenica', 'sabato'])
    await w.get('[data-test="time-format"]').setValue('12h')
    expect(w.get('[data-test="preview"]').text()).toBe('Anteprima: 1.234,56 € · 06/10/2026 · 7:30 PM')
    expect(JSON.stringify(regionalSettings)).toBe(before)

    i18n.global.locale.value = 'en'
    applyRegional(regionalDefaults('en'))
    await flushPromises()
    expect(w.get('[data-test="preview"]').text()).toBe('Preview: €1,234.56 · 10/06/2026 · 7:30 PM')
    expect(JSON.stringify(regionalSettings)).toBe(JSON.stringify(regionalDefaults('en')))
  })

  it('never offers the decimal separator for thousands, keeps five symbol characters, saves normalised', async () => {
    const { w } = await open()
    const thousands = () => w.findAll('[data-test="thousands"] option').map((o) => o.attributes('value'))
    expect(thousands()).toEqual(['.', "'", ' ', ''])
    expect(w.findAll('[data-test="thousands"] option').map((o) => o.text())).toEqual(['.', "'", 'Spazio', 'Nessuno'])
    expect(w.findAll('[data-test="decimal"] option').map((o) => o.text())).toEqual(['Virgola ( , )', 'Punto ( . )'])
    await w.get('[data-test="decimal"]').setValue('.')
    expect(thousands()).toEqual([',', "'", ' ', ''])

    const symbol = w.get('[data-test="currency-symbol"]')
    await symbol.setValue('CHF€$X')
    expect((symbol.element as HTMLInputElement).value).toBe('CHF€$')

    await w.get('[data-test="save"]').trigger('click')
    await flushPromises()
    expect(await getMeta(await getDb(), 'regional')).toMatchObject({ currencySymbol: 'CHF€$', decimalSeparator: '.', thousandsSeparator: ',' })
    expect(regionalSettings.currencySymbol).toBe('CHF€$')
    expect(texts()).toEqual(['success:Formati salvati.'])

    over.db_put = () => Promise.reject({ code: 'db/io', message: 'disco pieno' })
    await symbol.setValue('£')
    await w.get('[data-test="save"]').trigger('click')
    await flushPromises()
    expect(texts()).toContain('error:Qualcosa è andato storto.')
    expect(regionalSettings.currencySymbol).toBe('CHF€$')
    expect((symbol.element as HTMLInputElement).value).toBe('£')
  })

  // Italian defaults: decimal ",", thousands ".". After each choice the thousands menu shows a
  // separator (never an empty box), the one the preview writes and the save stores.
  it.each([
    [[['decimal', '.']], ',', '1,234.56 €'],
    [[['thousands', ' '], ['decimal', '.']], ' ', '1 234.56 €'],
    [[['decimal', '.'], ['decimal', ',']], '.', '1.234,56 €'],
    [[['decimal', '.'], ['thousands', "'"], ['decimal', ',']], "'", "1'234,56 €"],
    [[['thousands', ''], ['decimal', '.'], ['decimal', ',']], '', '1234,56 €'],
  ])('after the choices %j the thousands menu shows %j, what the preview writes and the save stores', async (choices, shown, money) => {
    const { w } = await open()
    const menu = () => w.get('[data-test="thousands"]').element as HTMLSelectElement
    for (const [field, value] of choices) {
      await w.get(`[data-test="${field}"]`).setValue(value)
      expect(menu().selectedIndex).toBeGreaterThanOrEqual(0)
    }
    expect(menu().value).toBe(shown)
    expect(w.get('[data-test="preview"]').text()).toBe(`Anteprima: ${money} · 06/10/2026 · 19:30`)
    await w.get('[data-test="save"]').trigger('click')
    await flushPromises()
    expect(((await getMeta(await getDb(), 'regional')) as { thousandsSeparator: string }).thousandsSeparator).toBe(shown)
  })
})

describe('language-model server', () => {
  it('what is typed before the stored settings arrive is kept; the rest is read from the store; Save waits for them', async () => {
    await putMeta(await getDb(), 'llm_config', { enabled: false, provider: 'ollama', baseUrl: 'http://stored:1', apiKey: KEY, headers: {}, model: 'old:1b' })
    let release = () => {}
    const gate = new Promise<void>((resolve) => (release = resolve))
    over.db_get = async (args) => {
      if (args.key === 'llm_config') await gate
      return core.invoke('db_get', args)
    }
    const { w } = await open()
    expect(w.get('[data-test="llm-save"]').attributes('disabled')).toBeDefined()
    await w.get('[data-test="llm-enabled"]').trigger('click')
    await w.get('[data-test="llm-base-url"]').setValue(base)
    release()
    await flushPromises()
    expect((w.get('[data-test="llm-base-url"]').element as HTMLInputElement).value).toBe(base)
    expect(w.get('[data-test="llm"] fieldset').attributes('disabled')).toBeUndefined()
    await w.get('[data-test="llm-save"]').trigger('click')
    await flushPromises()
    expect(await getMeta(await getDb(), 'llm_config')).toEqual({ enabled: true, provider: 'ollama', baseUrl: base, apiKey: KEY, headers: {}, model: 'old:1b' })
  })

  it('tests the connection, lists the models and keeps a stored model the server lacks', async () => {
    await putMeta(await getDb(), 'llm_config', { enabled: true, provider: 'ollama', baseUrl: base, apiKey: '', headers: {}, model: 'old:1b' })
    reply = (req, res) => {
      if (req.url === '/api/version') return json(res, 200, { version: '0.1.2' })
      if (req.url === '/api/tags') return json(res, 200, { models: [{ name: 'llama3:8b' }, { name: 'qwen:4b' }] })
      json(res, 404, {})
    }
    const { w } = await open()
    await w.get('[data-test="llm-test"]').trigger('click')
    await vi.waitFor(() => expect(w.findAll('[data-test="llm-model"] option')).toHaveLength(4))
    expect(w.get('[data-test="llm-result"]').text()).toBe('Connesso · v0.1.2')
    expect(w.get('[data-test="llm-result"]').classes()).toContain('text-emerald-400')
    expect(w.findAll('[data-test="llm-model"] option').map((o) => o.text())).toEqual(['— seleziona —', 'old:1b', 'llama3:8b', 'qwen:4b'])
    expect((w.get('[data-test="llm-model"]').element as HTMLSelectElement).value).toBe('old:1b')

    // Failures say what the Think Center says, in the screen's language: a server's own text after
    // "LLM error:", a status without one, no server at the address.
    const result = async () => {
      await w.get('[data-test="llm-test"]').trigger('click')
      // A probe that succeeds is followed by the model list, whose failure replaces its line.
      await vi.waitFor(() => expect(w.find('[data-test="llm-result"]').classes()).toContain('text-rose-400'))
      return w.get('[data-test="llm-result"]').text()
    }
    reply = (_req, res) => json(res, 500, { error: 'internal boom from server' })
    expect(await result()).toBe('Errore LLM: internal boom from server')
    reply = (_req, res) => json(res, 503, {})
    expect(await result()).toBe("Il server del modello ha avuto l'errore 503: riprova; se si ripete, guarda il registro del server.")
    reply = (req, res) => {
      if (req.url === '/api/version') json(res, 200, { version: '1' })
      else res.end('<!doctype html>')
    }
    expect(await result()).toBe(
      "La risposta del server del modello non è comprensibile: controlla nelle impostazioni che l'indirizzo sia quello di un server compatibile con Ollama.",
    )
    await w.get('[data-test="llm-base-url"]').setValue(`http://127.0.0.1:${await closedPort()}`)
    expect(await result()).toBe(
      "Il server del modello non risponde o ha chiuso la connessione: controlla che sia avviato e che l'indirizzo nelle impostazioni sia giusto, poi riprova.",
    )
    setLocale('de')
    await flushPromises()
    expect(w.get('[data-test="llm-result"]').text()).toBe(
      'Der Server des Modells ist nicht erreichbar oder hat die Verbindung getrennt: prüfe, ob er läuft und ob seine Adresse in den Einstellungen stimmt, und versuche es dann noch einmal.',
    )
    expect(texts()).toEqual([])
  })

  it("a server's long version and error show cut with the rest a click away; a long model list is offered up to its bound", async () => {
    const version = `9.${'x'.repeat(60 * 1024)}`
    const names = Array.from({ length: MAX_MODEL_NAMES + 500 }, (_, i) => (i === 3 ? 'L'.repeat(MAX_MODEL_NAME_CHARS + 1) : i === 5 ? `m5-${'n'.repeat(200)}` : `m${i}`))
    reply = (req, res) => {
      if (req.url === '/api/version') return json(res, 200, { version })
      if (req.url === '/api/tags') return json(res, 200, { models: names.map((name) => ({ name })) })
      json(res, 404, {})
    }
    await putMeta(await getDb(), 'llm_config', { enabled: true, provider: 'ollama', baseUrl: base, apiKey: '', headers: {}, model: '' })
    const { w } = await open()
    await w.get('[data-test="llm-test"]').trigger('click')
    await vi.waitFor(() => expect(w.find('[data-test="llm-models-cut"]').exists()).toBe(true))
    const shown = w.get('[data-test="llm-result"]').text()
    expect(shown.startsWith(`Connesso · v9.${'x'.repeat(100)}`)).toBe(true)
    expect(shown.length).toBeLessThan(300)
    await w.get('[data-test="long-text-more"]').trigger('click')
    expect(w.get('[data-test="long-text-whole"]').text()).toBe(`Connesso · v${version}`)
    await w.get('[data-test="long-text-less"]').trigger('click')
    expect(w.find('[data-test="long-text-whole"]').exists()).toBe(false)

    // The first MAX_MODEL_NAMES names that are not too long, in order; an option shows at most 80
    // characters of a name, the whole name its tooltip and value.
    const options = w.findAll('[data-test="llm-model"] option').slice(1)
    expect(options).toHaveLength(MAX_MODEL_NAMES)
    expect(options.map((o) => o.attributes('value'))).toEqual(names.filter((n) => n.length <= MAX_MODEL_NAME_CHARS).slice(0, MAX_MODEL_NAMES))
    expect(options[4].text()).toBe(`m5-${'n'.repeat(76)}…`)
    expect(options[4].attributes('title')).toBe(names[5])
    expect(w.get('[data-test="llm-models-cut"]').text()).toBe(
      `Il server ha elencato ${names.length} modelli: qui se ne offrono ${MAX_MODEL_NAMES}, i primi al massimo ${MAX_MODEL_NAMES} con un nome di al massimo ${MAX_MODEL_NAME_CHARS} caratteri.`,
    )

    // A server's own error, past what shows at once.
    const boom = `boom ${'e'.repeat(400)}`
    reply = (_req, res) => json(res, 500, { error: boom })
    await w.get('[data-test="llm-test"]').trigger('click')
    await vi.waitFor(() => expect(w.find('[data-test="llm-result"]').classes()).toContain('text-rose-400'))
    expect(w.get('[data-test="llm-result"]').text()).toMatch(/^Errore LLM: boom e+… Mostra tutto$/)
    await w.get('[data-test="long-text-more"]').trigger('click')
    expect(w.get('[data-test="long-text-whole"]').text()).toBe(`Errore LLM: ${boom}`)
  })

  it('an answer superseded by a newer test is dropped', async () => {
    let first = true
    reply = (req, res) => {
      if (req.url !== '/api/version') return json(res, 200, { models: [] })
      if (first) {
        first = false
        setTimeout(() => json(res, 200, { version: 'old' }), 300)
      } else json(res, 200, { version: 'new' })
    }
    const { w } = await open()
    await w.get('[data-test="llm-enabled"]').trigger('click')
    await w.get('[data-test="llm-base-url"]').setValue(base)
    await w.get('[data-test="llm-test"]').trigger('click')
    await w.get('[data-test="llm-test"]').trigger('click')
    await vi.waitFor(() => expect(w.find('[data-test="llm-result"]').text()).toBe('Connesso · vnew'))
    await new Promise((r) => setTimeout(r, 400))
    await flushPromises()
    expect(w.get('[data-test="llm-result"]').text()).toBe('Connesso · vnew')
  })

  it('saves while off with every field, refuses without claiming success, never shows the key', async () => {
    const errors = vi.spyOn(console, 'error')
    const warns = vi.spyOn(console, 'warn')
    const logs = vi.spyOn(console, 'log')
    await putMeta(await getDb(), 'llm_config', { enabled: false, baseUrl: 'http://127.0.0.1:1', apiKey: KEY, model: 'm', extra: { keep: 1 } })
    reply = (_req, res) => json(res, 401, { error: `bad key ${KEY}` })
    const { w } = await open()
    const key = w.get('[data-test="llm-api-key"]')
    expect(key.attributes('type')).toBe('password')
    expect(key.attributes('autocomplete')).toBe('off')
    expect(w.get('fieldset').attributes('disabled')).toBeDefined()

    await w.get('[data-test="llm-base-url"]').setValue(base)
    await w.get('[data-test="llm-save"]').trigger('click')
    await flushPromises()
    expect(await getMeta(await getDb(), 'llm_config')).toEqual({
      enabled: false,
      provider: 'ollama',
      baseUrl: base,
      apiKey: KEY,
      headers: {},
      model: 'm',
      extra: { keep: 1 },
    })
    expect(texts()).toEqual(['success:Salvato'])

    await w.get('[data-test="llm-enabled"]').trigger('click')
    await w.get('[data-test="llm-test"]').trigger('click')
    await vi.waitFor(() => expect(w.get('[data-test="llm-result"]').text()).toBe('Errore LLM: bad key ••••'))
    await w.get('[data-test="llm-base-url"]').setValue('http://127.0.0.1:1')
    await w.get('[data-test="llm-refresh"]').trigger('click')
    await vi.waitFor(() => expect(w.get('[data-test="llm-result"]').text()).toMatch(/^Il server del modello non risponde/))

    over.db_put = () => Promise.reject({ code: 'db/io', message: `disco pieno ${KEY}` })
    await w.get('[data-test="llm-save"]').trigger('click')
    await flushPromises()
    expect(texts()).toEqual(['success:Salvato', 'error:Qualcosa è andato storto.'])

    expect(document.body.textContent).not.toContain(KEY)
    expect(texts().join()).not.toContain(KEY)
    for (const spy of [errors, warns, logs])
      for (const call of spy.mock.calls) expect(JSON.stringify(call.map(String))).not.toContain(KEY)
  })
})

describe('whole backup', () => {
  it('needs a passphrase only when ticked; a plain file carries no key; the chosen file goes to the import page', async () => {
    await putMeta(await getDb(), 'llm_config', { enabled: true, baseUrl: base, apiKey: KEY, headers: { Authorization: 'Basic x' }, model: 'm' })
    const { w, router } = await open()
    const button = () => w.get('[data-test="backup-export"]')
    await w.get('[data-test="backup-encrypt"]').setValue(true)
    expect(button().attributes('disabled')).toBeDefined()
    await w.get('[data-test="backup-passphrase"]').setValue('segreta')
    expect(button().attributes('disabled')).toBeUndefined()
    await w.get('[data-test="backup-encrypt"]').setValue(false)

    await button().trigger('click')
    await vi.waitFor(() => expect(triggerDownload).toHaveBeenCalledTimes(1))
    const [blob, name] = vi.mocked(triggerDownload).mock.calls[0]
    expect(name).toMatch(/^quorvi-dashboard-\d{4}-\d\d-\d\d\.qvbackup$/)
    const text = gunzipSync(new Uint8Array(await (blob as Blob).arrayBuffer())).toString('utf8')
    expect(text).not.toContain(KEY)
    const plain = await readDashboardBackup(new Uint8Array(await (blob as Blob).arrayBuffer()))
    const meta = (plain.inner.stores as { meta: { key: string; value: Record<string, unknown> }[] }).meta
    expect(meta.find((m) => m.key === 'llm_config')?.value).toMatchObject({ apiKey: '', headers: {}, baseUrl: base })
    expect(texts()).toEqual(['success:Backup esportato'])
    // The stored record keeps the key.
    expect(await getMeta(await getDb(), 'llm_config')).toMatchObject({ apiKey: KEY })

    over.backup_esporta = () => Promise.reject({ code: 'db/io', message: 'x' })
    await button().trigger('click')
    await vi.waitFor(() => expect(texts()).toContain("error:Errore durante l'esportazione"))
    expect(triggerDownload).toHaveBeenCalledTimes(1)

    const file = new File(['x'], 'dati.qvbackup')
    const input = w.get('[data-test="backup-file"]')
    Object.defineProperty(input.element, 'files', { value: [file] })
    await input.trigger('change')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/import')
    expect(takePendingImport()).toEqual({ file, vaultId: null })
  })

  it('seals the file under the passphrase typed twice alike, and writes nothing, saying why, while the entries differ', async () => {
    const { w } = await open()
    await w.get('[data-test="backup-encrypt"]').setValue(true)
    await w.get('[data-test="backup-passphrase"]').setValue('Sole-Luna7')
    const differ = () => w.find('[data-test="backup-passphrase-differ"]')
    // A click that overtook the last keys of the second entry, and one with nothing repeated.
    for (const repeated of ['Sole-Lu', '']) {
      await w.get('[data-test="backup-passphrase-repeat"]').setValue(repeated)
      const before = texts().length
      await w.get('[data-test="backup-export"]').trigger('click')
      await flushPromises()
      expect(triggerDownload).not.toHaveBeenCalled()
      expect(texts().slice(before)).toEqual(['error:Le due passphrase non coincidono: il backup non è stato esportato.'])
      expect(differ().text()).toBe('Le due passphrase non coincidono: il backup non è stato esportato.')
    }

    await w.get('[data-test="backup-passphrase-repeat"]').setValue('Sole-Luna7')
    await w.get('[data-test="backup-export"]').trigger('click')
    await vi.waitFor(() => expect(triggerDownload).toHaveBeenCalledTimes(1))
    expect(differ().exists()).toBe(false)
    const bytes = new Uint8Array(await (vi.mocked(triggerDownload).mock.calls[0][0] as Blob).arrayBuffer())
    expect((await readDashboardBackup(bytes, { passphrase: 'Sole-Luna7' })).envelope.encrypted).toBe(true)
    await expect(readDashboardBackup(bytes, { passphrase: 'Sole-Lu' })).rejects.toMatchObject({ code: 'vault/bad-passphrase' })
  })

  it('says the backup is exported only once the window has saved it, and nothing more when it has not', async () => {
    const { w } = await open()
    let settle: { ok: () => void; fail: (e: unknown) => void } | null = null
    vi.mocked(triggerDownload).mockImplementation(() => new Promise<void>((ok, fail) => void (settle = { ok, fail })))
    try {
      for (const [outcome, expected] of [
        ['saved', ['success:Backup esportato']],
        ['no space', []],
      ] as const) {
        const before = texts().length
        await w.get('[data-test="backup-export"]').trigger('click')
        await vi.waitFor(() => expect(settle).not.toBeNull())
        await flushPromises()
        expect(texts().slice(before)).toEqual([])
        if (outcome === 'saved') settle!.ok()
        else settle!.fail(new DownloadError('spazio'))
        settle = null
        await flushPromises()
        await vi.waitFor(() => expect(w.get('[data-test="backup-export"]').attributes('disabled')).toBeUndefined())
        expect(texts().slice(before)).toEqual(expected)
      }
    } finally {
      vi.mocked(triggerDownload).mockReset()
    }
  })

  it('a file whose restore would refuse values of an earlier version is saved, and every value named is listed', async () => {
    const { w } = await open()
    const written = over.backup_esporta
    const named = [
      { motivo: 'data', tabella: 'members', colonna: 'birth_date', riga: 2, id: 7, valore: '1990-02-30' },
      { motivo: 'limiti', tabella: 'agenda_series', colonna: 'interval', riga: 1, id: 4, valore: '0', minimo: 1, massimo: 99 },
      { motivo: 'scelta', tabella: 'members', colonna: 'sex', riga: 3, id: 9, valore: 'Q' },
    ]
    over.backup_esporta = async (args) => ({ ...((await written(args)) as Record<string, unknown>), rifiutati: named, nRifiutati: 5 })
    const before = texts().length
    await w.get('[data-test="backup-export"]').trigger('click')
    await vi.waitFor(() => expect(texts().length).toBeGreaterThan(before))
    expect(triggerDownload).toHaveBeenCalled()
    expect(texts().slice(before)).toEqual([
      'error:Backup esportato, ma il suo ripristino rifiuterà 5 valori salvati da una versione precedente: li trovi elencati in Impostazioni › Backup.',
    ])
    const panel = w.get('[data-test="backup-export-refused"]')
    expect(panel.find('p').text()).toBe('Backup esportato, ma il suo ripristino rifiuterà valori salvati da una versione precedente (5):')
    expect(panel.findAll('li').map((l) => l.text())).toEqual([
      'members, colonna birth_date, riga 2 (id 7): «1990-02-30» non è una data del calendario.',
      "agenda_series, colonna interval, riga 1 (id 4): «0» è fuori dall'intervallo 1–99.",
      'members, colonna sex, riga 3 (id 9): «Q» non è uno dei valori ammessi in questa colonna.',
      '… e altri 2.',
    ])
    // It stays on the page until dismissed, also after the page was left and opened again.
    w.unmount()
    const again = (await open()).w
    await again.get('[data-test="backup-export-refused-dismiss"]').trigger('click')
    expect(again.find('[data-test="backup-export-refused"]').exists()).toBe(false)
  })

  it('the values the opening of the database kept with no meaning are listed until that list is dismissed', async () => {
    const unread = {
      n: 2,
      valori: [
        { motivo: 'limiti', tabella: 'agenda_series', colonna: 'interval', riga: 2, id: 2, valore: '0', minimo: 1, massimo: 99 },
        { motivo: 'data', tabella: 'members', colonna: 'birth_date', riga: 1, id: 1, valore: 'ieri' },
      ],
    }
    const gym = over.crm
    over.crm = (args) => (args.cmd === 'crm_unread_values' ? unread : gym(args))
    let { w } = await open()
    await vi.waitFor(() => expect(w.find('[data-test="backup-unread"]').exists()).toBe(true))
    expect(w.get('[data-test="backup-unread"]').findAll('li').map((l) => l.text())).toEqual([
      "agenda_series, colonna interval, riga 2 (id 2): «0» è fuori dall'intervallo 1–99.",
      'members, colonna birth_date, riga 1 (id 1): «ieri» non è una data del calendario.',
    ])
    await w.get('[data-test="backup-unread-dismiss"]').trigger('click')
    expect(w.find('[data-test="backup-unread"]').exists()).toBe(false)
    // The same list stays dismissed; a changed one shows again.
    w.unmount()
    w = (await open()).w
    await flushPromises()
    expect(w.find('[data-test="backup-unread"]').exists()).toBe(false)
    unread.n = 1
    unread.valori = unread.valori.slice(1)
    w.unmount()
    w = (await open()).w
    await vi.waitFor(() => expect(w.find('[data-test="backup-unread"]').exists()).toBe(true))
  })

  it('an encrypted backup keeps the key', { timeout: 60_000 }, async () => {
    const db = await getDb()
    await putMeta(db, 'llm_config', { apiKey: KEY, headers: { Authorization: 'Basic x' } })
    const built = await buildDashboardBackup(db, { passphrase: 'segreta', appVersion: '1.0.3' })
    const read = await readDashboardBackup(new Uint8Array(await built.blob.arrayBuffer()), { passphrase: 'segreta' })
    const meta = (read.inner.stores as { meta: { key: string; value: Record<string, unknown> }[] }).meta
    expect(meta.find((m) => m.key === 'llm_config')?.value).toEqual({ apiKey: KEY, headers: { Authorization: 'Basic x' } })
  })
})
