// The check-in card and its tablet section against a recording `__QV_INVOKE__` double.
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { i18n } from '@/i18n'
import { useConfirm } from '@/services/confirm'
import { useToast } from '@/services/toast'
import { italian } from '@/gym/members/testing/record'
import CheckinSettings from './CheckinSettings.vue'
import type { Dispositivo, StatoIngressi } from './api'

vi.mock('qrcode', () => ({ toDataURL: vi.fn(async (u: string) => `data:image/png;qr,${u}`) }))

type Handler = (args: Record<string, unknown>) => unknown
interface Sent {
  cmd: string
  args: Record<string, unknown>
}

const SETTINGS = {
  enrollmentFeeCents: 1500,
  checkinPinEnabled: false,
  checkinAttendanceEnabled: true,
  checkinTabletEnabled: true,
  checkinPort: 8787,
}

function stato(over: Partial<StatoIngressi> = {}): StatoIngressi {
  return {
    attivo: true,
    porta: 8787,
    indirizzi: ['192.168.1.10'],
    errore: null,
    tipoErrore: null,
    impronta: 'AB:CD',
    rifiuti: [],
    finestraAperta: false,
    scadenzaCertificato: '2027-01-01',
    scadenzaRadice: '2036-01-01',
    ...over,
  }
}

function device(over: Partial<Dispositivo> = {}): Dispositivo {
  return {
    id: 1,
    name: 'Ingresso',
    pairedAt: '2026-01-05T08:00:00Z',
    lastSeenAt: null,
    revokedAt: null,
    clockSkewSeconds: null,
    rejectedCount: 0,
    needsPairing: false,
    kind: 'tablet',
    appVersion: null,
    ip: '192.168.1.20',
    ...over,
  }
}

let sent: Sent[]
let mounted: { unmount(): void }[] = []
let listeners: Record<string, (ev: { payload: unknown }) => void>
let unlistened: number

function record(handlers: Record<string, Handler>) {
  sent = []
  globalThis.__QV_INVOKE__ = (<T>(name: string, named?: Record<string, unknown>): Promise<T> => {
    let cmd = name
    let args = JSON.parse(JSON.stringify(named ?? {})) as Record<string, unknown>
    if (name === 'crm') {
      cmd = args.cmd as string
      args = (args.args ?? {}) as Record<string, unknown>
    }
    sent.push({ cmd, args })
    const h = handlers[cmd]
    if (!h) return Promise.reject({ code: 'crm/unknown-command', message: cmd })
    return Promise.resolve()
      .then(() => h(args))
      .then((v) => JSON.parse(JSON.stringify(v ?? null)) as T)
  }) as typeof globalThis.__QV_INVOKE__
}

const of = (cmd: string) => sent.filter((s) => s.cmd === cmd).map((s) => s.args)
const toasts = () => useToast().toasts.value.map((t) => [t.type, t.message])

async function open(over: Record<string, Handler> = {}) {
  record({
    crm_settings_get: () => SETTINGS,
    crm_settings_set: (a) => a.settings,
    ingressi_stato: () => stato(),
    ingressi_imposta: (a) => stato({ attivo: Boolean(a.attivo) }),
    ingressi_dispositivi: () => [],
    ingressi_collega: () => ({
      url: 'https://192.168.1.10:8787/abbina?t=123456&f=AB',
      urls: ['https://192.168.1.10:8787/abbina?t=123456&f=AB', 'https://10.0.0.5:8787/abbina?t=123456&f=AB'],
      scade: Math.floor(Date.now() / 1000) + 125,
      impronta: 'AB:CD',
    }),
    ingressi_chiudi_collegamento: () => null,
    ingressi_scollega: () => null,
    ...over,
  })
  const wrapper = mount(CheckinSettings, { global: { plugins: [i18n] }, attachTo: document.body })
  mounted.push(wrapper)
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  italian()
  useToast().toasts.value.splice(0)
  globalThis.__QV_FORCE_SQLITE__ = true
  listeners = {}
  unlistened = 0
  globalThis.__QV_LISTEN__ = (async (event: string, handler: (ev: { payload: unknown }) => void) => {
    listeners[event] = handler
    return () => {
      unlistened++
    }
  }) as unknown as typeof globalThis.__QV_LISTEN__
})

afterEach(() => {
  for (const w of mounted) {
    try {
      w.unmount()
    } catch {
      /* already unmounted by the test */
    }
  }
  mounted = []
  vi.useRealTimers()
  document.body.innerHTML = ''
  globalThis.__QV_INVOKE__ = undefined
  globalThis.__QV_LISTEN__ = undefined
  globalThis.__QV_FORCE_SQLITE__ = undefined
})

describe('switches', () => {
  it('sends the whole settings with one key flipped; a failure changes nothing', async () => {
    const w = await open()
    await w.get('[data-testid="checkinPinEnabled"]').trigger('click')
    await flushPromises()
    expect(of('crm_settings_set')[0].settings).toEqual({ ...SETTINGS, checkinPinEnabled: true })
    expect(w.get('[data-testid="checkinPinEnabled"]').attributes('aria-checked')).toBe('true')
    expect(toasts()).toContainEqual(['success', 'Impostazione salvata.'])

    record({ crm_settings_set: () => Promise.reject({ code: 'crm/invalid-input', message: 'x' }) })
    await w.get('[data-testid="checkinAttendanceEnabled"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="checkinAttendanceEnabled"]').attributes('aria-checked')).toBe('true')
    expect(toasts().at(-1)?.[0]).toBe('error')
  })

  it('turns the tablet on through ingressi_imposta, and keeps it off when that fails', async () => {
    record({})
    const off = { ...SETTINGS, checkinTabletEnabled: false }
    let w = await open({ crm_settings_get: () => off, ingressi_imposta: () => Promise.reject({ code: 'crm/checkin-server', message: 'x' }) })
    await w.get('[data-testid="checkinTabletEnabled"]').trigger('click')
    await flushPromises()
    expect(of('ingressi_imposta')).toEqual([{ attivo: true }])
    expect(w.get('[data-testid="checkinTabletEnabled"]').attributes('aria-checked')).toBe('false')
    expect(toasts().at(-1)).toEqual(['error', 'Operazione sul server degli ingressi non riuscita.'])
    expect(of('crm_settings_set')).toEqual([])
    w.unmount()

    w = await open({ crm_settings_get: () => off })
    await w.get('[data-testid="checkinTabletEnabled"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="checkinTabletEnabled"]').attributes('aria-checked')).toBe('true')
    expect(w.find('#checkin-port').exists()).toBe(true)
  })

  it('leaves the switches disabled and no tablet section when the settings cannot be read', async () => {
    const w = await open({ crm_settings_get: () => Promise.reject({ code: 'crm/db', message: 'x' }) })
    for (const key of ['checkinPinEnabled', 'checkinAttendanceEnabled', 'checkinTabletEnabled'])
      expect(w.get(`[data-testid="${key}"]`).attributes('disabled')).toBeDefined()
    expect(w.find('[data-testid="checkin-tablet"]').exists()).toBe(false)
    expect(toasts().at(-1)?.[0]).toBe('error')
  })

  it('closes on mount a pairing window the state reports open', async () => {
    await open({ ingressi_stato: () => stato({ finestraAperta: true }) })
    expect(of('ingressi_chiudi_collegamento')).toHaveLength(1)
  })
})

describe('port', () => {
  it.each([
    ['08080', true],
    [' 9000 ', true],
    ['80', false],
    ['70000', false],
    ['8a80', false],
    ['', false],
  ])('field %j valid: %s', async (text, valid) => {
    const w = await open()
    await w.get('#checkin-port').setValue(text)
    expect(w.get('[data-testid="checkin-port-hint"]').text()).toBe(
      valid ? 'Da 1024 a 65535. Cambiala se un altro programma usa già questa.' : 'La porta va da 1024 a 65535.',
    )
    expect(w.get('[data-testid="checkin-port-save"]').attributes('disabled') === undefined).toBe(valid)
  })

  it('keeps save off for the current port unless the server reported an error', async () => {
    let w = await open()
    expect(w.get('[data-testid="checkin-port-save"]').attributes('disabled')).toBeDefined()
    w.unmount()
    w = await open({ ingressi_stato: () => stato({ attivo: false, errore: 'bind: address in use', tipoErrore: 'portBusy' }) })
    expect(w.get('[data-testid="checkin-port-save"]').attributes('disabled')).toBeUndefined()
    // Same port after a start error: no confirmation, settings then restart.
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(useConfirm().state.value).toBeNull()
    expect(sent.filter((s) => s.cmd === 'crm_settings_set' || s.cmd === 'ingressi_imposta').map((s) => s.cmd)).toEqual([
      'crm_settings_set',
      'ingressi_imposta',
    ])
    expect(of('ingressi_imposta')).toEqual([{ attivo: true }])
  })

  it('asks before moving to a new port; a refusal sends nothing', async () => {
    const w = await open()
    await w.get('#checkin-port').setValue('9000')
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(useConfirm().state.value?.message).toContain('porta 9000')
    useConfirm().cancel()
    await flushPromises()
    expect(of('crm_settings_set')).toEqual([])
    await w.get('form').trigger('submit')
    await flushPromises()
    useConfirm().accept()
    await flushPromises()
    expect(of('crm_settings_set')[0].settings).toEqual({ ...SETTINGS, checkinPort: 9000 })
    expect(of('ingressi_imposta')).toEqual([{ attivo: true }])
    expect(toasts().at(-1)).toEqual(['success', 'Porta cambiata: il server è ripartito. Ricollega i tablet.'])
  })

  it('keeps the stored port though the restart fails', async () => {
    const w = await open({ ingressi_imposta: () => Promise.reject({ code: 'crm/checkin-server', message: 'x' }) })
    await w.get('#checkin-port').setValue('9000')
    await w.get('form').trigger('submit')
    await flushPromises()
    useConfirm().accept()
    await flushPromises()
    expect((w.get('#checkin-port').element as HTMLInputElement).value).toBe('9000')
    expect(w.get('[data-testid="checkin-port-save"]').attributes('disabled')).toBeDefined()
  })

  it.each([
    ['portBusy', "Il server non è partito sulla porta 8787: la porta è già usata da un altro programma. Scegline un'altra qui sotto."],
    ['strano', 'Il server non è partito sulla porta 8787: bind failed'],
    [null, 'Il server non è partito sulla porta 8787: bind failed'],
  ])('error kind %s', async (tipoErrore, line) => {
    const w = await open({ ingressi_stato: () => stato({ attivo: false, errore: 'bind failed', tipoErrore }) })
    expect(w.get('[data-testid="checkin-server-error"]').text()).toBe(line)
  })

  it("says this computer's clock reads before this version of the program, with both dates, also with the server stopped", async () => {
    const segna = Math.floor(new Date(2020, 0, 1, 9, 30).getTime() / 1000)
    const programma = Date.UTC(2026, 11, 18) / 1000
    const w = await open({ ingressi_stato: () => stato({ orologio: { segna, programma } }) })
    expect(w.get('[data-testid="checkin-server-clock"]').text()).toBe(
      'Questo computer segna 01/01/2020 09:30, una data precedente a questa versione di Bravon (18/12/2026): data e ora ' +
        "sono sbagliate. Finché non le correggi, il server non crea nuovi certificati (tiene quello che ha, se c'è).",
    )
    expect(w.find('[data-testid="checkin-server-error"]').exists()).toBe(false)
    expect(w.find('[data-testid="checkin-addresses"]').exists()).toBe(true)
    expect(w.find('[data-testid="checkin-authority-ahead"]').exists()).toBe(false)

    const spento = await open({
      ingressi_stato: () => stato({ attivo: false, errore: 'certificato: data e ora sbagliate', tipoErrore: 'certificate', orologio: { segna, programma } }),
    })
    expect(spento.get('[data-testid="checkin-server-error"]').text()).toContain('8787')
    expect(spento.get('[data-testid="checkin-server-clock"]').text()).toContain('01/01/2020 09:30')
  })

  it('says an authority made while the clock was ahead starts after a date that may be right, and offers a new one', async () => {
    const segna = Math.floor(new Date(2026, 11, 18, 10, 5).getTime() / 1000)
    const radice = Math.floor(new Date(2026, 11, 20, 1, 0).getTime() / 1000)
    let rigenerata = false
    const w = await open({
      ingressi_stato: () => stato(rigenerata ? {} : { radiceFutura: { segna, radice } }),
      ingressi_rigenera_radice: () => {
        rigenerata = true
        return stato()
      },
    })
    const avviso = w.get('[data-testid="checkin-authority-ahead"]')
    expect(avviso.text()).toContain(
      'Il certificato di Bravon vale solo dal 20/12/2026, dopo la data che segna questo computer (18/12/2026 10:05): è stato ' +
        "creato mentre l'orologio era avanti, e fino al 20/12/2026 tablet e postazioni non si collegano. Se la data di questo " +
        'computer è giusta, crea un nuovo certificato di Bravon, poi reinstallalo sui tablet e ricollega le postazioni.',
    )
    expect(avviso.text()).not.toMatch(/sbagliat|correggi/)
    expect(w.find('[data-testid="checkin-server-clock"]').exists()).toBe(false)
    await w.get('[data-testid="authority-ahead-regenerate"]').trigger('click')
    await flushPromises()
    expect(useConfirm().state.value?.message).toBe('I tablet dovranno reinstallarlo (restano collegati); le postazioni andranno collegate di nuovo.')
    useConfirm().accept()
    await flushPromises()
    expect(of('ingressi_rigenera_radice')).toHaveLength(1)
    expect(w.find('[data-testid="checkin-authority-ahead"]').exists()).toBe(false)
  })
})

describe('pairing window', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
    vi.setSystemTime(new Date('2026-01-05T08:30:00Z'))
  })

  async function opened() {
    const w = await open()
    await w.get('[data-testid="checkin-connect"]').trigger('click')
    await flushPromises()
    return w
  }

  it('counts down and closes at 0 with one close call', async () => {
    const w = await opened()
    expect(w.get('[data-testid="pair-countdown"]').text()).toBe('Il codice scade fra 2:05')
    vi.advanceTimersByTime(1000)
    await flushPromises()
    expect(w.get('[data-testid="pair-countdown"]').text()).toBe('Il codice scade fra 2:04')
    vi.advanceTimersByTime(124_000)
    await flushPromises()
    expect(w.find('[data-testid="pair-dialog"]').exists()).toBe(false)
    expect(toasts()).toContainEqual(['info', 'Il codice di collegamento è scaduto.'])
    vi.advanceTimersByTime(5000)
    expect(of('ingressi_chiudi_collegamento')).toHaveLength(1)
  })

  it('shows a chip per address and redraws the QR for the chosen one', async () => {
    const { toDataURL } = await import('qrcode')
    const w = await opened()
    const chips = w.findAll('[data-testid="pair-chip"]')
    expect(chips.map((c) => c.text())).toEqual(['192.168.1.10:8787', '10.0.0.5:8787'])
    expect(w.get('[data-testid="pair-qr"]').attributes('src')).toContain('192.168.1.10')
    await chips[1].trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="pair-qr"]').attributes('src')).toContain('10.0.0.5')
    expect(w.get('[data-testid="pair-link"]').text()).toContain('10.0.0.5')
    expect(vi.mocked(toDataURL)).toHaveBeenLastCalledWith(expect.stringContaining('10.0.0.5'), { margin: 1, width: 240 })
  })

  it.each([
    ['close button', (w: Awaited<ReturnType<typeof opened>>) => w.get('[data-testid="pair-close"]').trigger('click')],
    ['backdrop', (w: Awaited<ReturnType<typeof opened>>) => w.get('[data-testid="pair-backdrop"]').trigger('click')],
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['switch off', (w: Awaited<ReturnType<typeof opened>>) => w.get('[data-testid="checkinTabletEnabled"]').trigger('click')],
    ['unmount', (w: Awaited<ReturnType<typeof opened>>) => w.unmount()],
    ['pairing event', () => listeners['ingressi-abbinato']({ payload: { id: 2, name: 'Ingresso', ip: '10.0.0.7' } })],
  ])('%s closes the window once', async (_, act) => {
    const w = await opened()
    await act(w)
    await flushPromises()
    expect(of('ingressi_chiudi_collegamento')).toHaveLength(1)
    if (_ !== 'unmount') expect(w.find('[data-testid="pair-dialog"]').exists()).toBe(false)
    await flushPromises()
    if (_ !== 'unmount') w.unmount()
    await flushPromises()
    expect(of('ingressi_chiudi_collegamento')).toHaveLength(1)
  })
})

describe('devices', () => {
  it('lists live devices with their clock and refusal lines', async () => {
    const w = await open({
      ingressi_dispositivi: () => [
        device({ id: 1, name: 'Ingresso', clockSkewSeconds: 121, rejectedCount: 1 }),
        device({ id: 2, name: 'Cassa', clockSkewSeconds: -600, rejectedCount: 3 }),
        device({ id: 3, name: 'Giusto', clockSkewSeconds: 120 }),
        device({ id: 4, name: 'Nullo', clockSkewSeconds: null }),
        device({ id: 5, name: 'Revocato', revokedAt: '2026-01-04T10:00:00Z' }),
      ],
    })
    const rows = w.findAll('[data-testid="checkin-device"]')
    expect(rows.map((r) => r.find('.font-medium').text())).toEqual(['Ingresso', 'Cassa', 'Giusto', 'Nullo'])
    expect(rows[0].get('[data-testid="device-clock"]').text()).toBe("L'orologio di Ingresso è indietro di 2 minuti")
    expect(rows[1].get('[data-testid="device-clock"]').text()).toBe("L'orologio di Cassa è avanti di 10 minuti")
    expect(rows[2].find('[data-testid="device-clock"]').exists()).toBe(false)
    expect(rows[3].find('[data-testid="device-clock"]').exists()).toBe(false)
    expect(rows[0].get('[data-testid="device-rejected"]').text()).toContain('1 passaggio rifiutato')
    expect(rows[1].get('[data-testid="device-rejected"]').text()).toContain('3 passaggi rifiutati')
  })

  it('lists live devices with the tablet switch off, and nothing without them', async () => {
    let w = await open({ crm_settings_get: () => ({ ...SETTINGS, checkinTabletEnabled: false }), ingressi_dispositivi: () => [device()] })
    expect(w.findAll('[data-testid="checkin-device"]')).toHaveLength(1)
    expect(w.find('#checkin-port').exists()).toBe(false)
    w.unmount()
    w = await open({ crm_settings_get: () => ({ ...SETTINGS, checkinTabletEnabled: false }) })
    expect(w.find('[data-testid="checkin-devices"]').exists()).toBe(false)
  })

  it('on a pairing event toasts, reloads the list and closes the dialog', async () => {
    let list: Dispositivo[] = []
    const w = await open({ ingressi_dispositivi: () => list })
    await w.get('[data-testid="checkin-connect"]').trigger('click')
    await flushPromises()
    list = [device({ name: 'Ingresso' })]
    listeners['ingressi-abbinato']({ payload: { id: 1, name: 'Ingresso', ip: '127.0.0.1' } })
    await flushPromises()
    expect(toasts()).toContainEqual(['success', 'Nuovo dispositivo collegato: Ingresso'])
    expect(w.find('[data-testid="pair-dialog"]').exists()).toBe(false)
    expect(w.findAll('[data-testid="checkin-device"]')).toHaveLength(1)
  })

  it('revokes after confirmation and drops a reload begun before the revocation', async () => {
    let answerOld: (v: Dispositivo[]) => void = () => {}
    let calls = 0
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const w = await open({
      ingressi_dispositivi: () => {
        calls++
        if (calls === 2) return new Promise<Dispositivo[]>((r) => (answerOld = r))
        return calls === 1 ? [device()] : []
      },
    })
    // The 30-s reload starts, then the device is revoked before that reload answers.
    vi.advanceTimersByTime(30_000)
    await flushPromises()
    expect(calls).toBe(2)
    expect(of('ingressi_stato')).toHaveLength(2)
    await w.get('[data-testid="disconnect-1"]').trigger('click')
    await flushPromises()
    useConfirm().accept()
    await flushPromises()
    expect(of('ingressi_scollega')).toEqual([{ id: 1 }])
    expect(w.text()).toContain('Nessun dispositivo collegato.')
    answerOld([device()])
    await flushPromises()
    expect(w.text()).toContain('Nessun dispositivo collegato.')
  })

  it('undoes a subscription that completes after unmount', async () => {
    let resolve: (u: () => void) => void = () => {}
    globalThis.__QV_LISTEN__ = (() => new Promise((r) => (resolve = r))) as unknown as typeof globalThis.__QV_LISTEN__
    const w = await open()
    w.unmount()
    let undone = 0
    resolve(() => undone++)
    await flushPromises()
    expect(undone).toBe(1)
  })
})
