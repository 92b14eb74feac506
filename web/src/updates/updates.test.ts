import { APP_VERSION } from '@/services/version'
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { i18n, setLocale } from '@/i18n'
import type { EventHandler } from '@/ipc'
import {
  UpdateBanner,
  UpdateSettings,
  changelogUrl,
  checkForUpdate,
  installUpdate,
  resetUpdatesForTest,
  updateBannerDismissed,
  updateState,
} from './index'

const g = globalThis as Record<string, unknown>

const FOUND = { versione: '1.0.4', attuale: '1.0.3', note: 'Correzioni', data: '2026-12-01' }

/** Command answers by name: a value, or a function (its result or its thrown error). */
function core(answers: Record<string, unknown>) {
  const calls: Array<[string, unknown]> = []
  g.__QV_FORCE_SQLITE__ = true
  g.__QV_INVOKE__ = vi.fn(async (cmd: string, args: unknown) => {
    calls.push([cmd, args])
    const a = answers[cmd]
    return typeof a === 'function' ? (a as () => unknown)() : a
  })
  return calls
}

function listenHook() {
  const handlers: Record<string, EventHandler> = {}
  const listen = vi.fn(async (event: string, handler: EventHandler) => {
    handlers[event] = handler
    return () => {}
  })
  g.__QV_LISTEN__ = listen
  return { listen, emit: (payload: unknown) => handlers['aggiornamento:progresso']?.({ payload }) }
}

function fail(code?: string) {
  return () => Promise.reject(code ? { code, message: 'x' } : 'boom')
}

beforeEach(() => {
  resetUpdatesForTest()
  setLocale('it')
})

afterEach(() => {
  delete g.__QV_FORCE_SQLITE__
  delete g.__QV_INVOKE__
  delete g.__QV_LISTEN__
})

describe('checkForUpdate', () => {
  it('outside the desktop shell resolves null without a call and the band never shows', async () => {
    const invoke = vi.fn()
    g.__QV_INVOKE__ = invoke
    g.__QV_FORCE_SQLITE__ = false
    await expect(checkForUpdate()).resolves.toBeNull()
    expect(invoke).not.toHaveBeenCalled()
    expect(updateState.value.fase).toBe('riposo')
    expect(mount(UpdateBanner, { global: { plugins: [i18n] } }).find('[data-testid="update-banner"]').exists()).toBe(false)
  })

  it('moves through the phases of a check', async () => {
    const calls = core({ aggiornamento_controlla: FOUND })
    const p = checkForUpdate()
    expect(updateState.value.fase).toBe('controllo')
    await expect(p).resolves.toEqual(FOUND)
    expect(calls).toEqual([['aggiornamento_controlla', {}]])
    expect(updateState.value).toEqual({ fase: 'disponibile', disponibile: FOUND, progresso: null, errore: null })

    core({ aggiornamento_controlla: null })
    await expect(checkForUpdate()).resolves.toBeNull()
    expect(updateState.value).toEqual({ fase: 'aggiornato', disponibile: null, progresso: null, errore: null })
  })

  it('a silent failure leaves the previous state with phase "riposo"; a loud one records the code', async () => {
    core({ aggiornamento_controlla: FOUND })
    await checkForUpdate()
    core({ aggiornamento_controlla: fail('aggiornamento/indirizzo') })
    await expect(checkForUpdate({ silenzioso: true })).resolves.toBeNull()
    expect(updateState.value).toEqual({ fase: 'riposo', disponibile: FOUND, progresso: null, errore: null })
    await checkForUpdate()
    expect(updateState.value).toEqual({
      fase: 'errore',
      disponibile: FOUND,
      progresso: null,
      errore: 'aggiornamento/indirizzo',
    })
    core({ aggiornamento_controlla: fail() })
    await checkForUpdate()
    expect(updateState.value.errore).toBe('aggiornamento/rete')
  })
})

describe('installUpdate', () => {
  it('shows progress as a capped percentage, hidden without a usable total', async () => {
    let finish: (v: unknown) => void = () => {}
    core({ aggiornamento_controlla: FOUND, aggiornamento_installa: () => new Promise((r) => (finish = r)) })
    const { listen, emit } = listenHook()
    await checkForUpdate()
    const p = installUpdate()
    await flushPromises()
    expect(updateState.value).toEqual({ fase: 'installazione', disponibile: FOUND, progresso: 0, errore: null })
    const cases: Array<[unknown, number | null]> = [
      [{ scaricati: 50, totale: 200 }, 25],
      [{ scaricati: 1, totale: 3 }, 33],
      [{ scaricati: 500, totale: 200 }, 100],
      [{ scaricati: 50, totale: null }, null],
      [{ scaricati: 50, totale: 0 }, null],
      [undefined, null],
    ]
    for (const [payload, expected] of cases) {
      emit(payload)
      expect(updateState.value.progresso, JSON.stringify(payload)).toBe(expected)
      expect(updateState.value.fase).toBe('installazione')
    }
    finish(null)
    await p
    expect(updateState.value.fase).toBe('installazione') // the core restarts the application
    core({ aggiornamento_installa: null })
    await installUpdate()
    expect(listen).toHaveBeenCalledTimes(1) // attached once per page
  })

  it('a failed install, then "aggiornamento/nessuno" without a new check', async () => {
    core({ aggiornamento_controlla: FOUND, aggiornamento_installa: fail('aggiornamento/installazione') })
    listenHook()
    await checkForUpdate()
    await installUpdate()
    expect(updateState.value).toEqual({
      fase: 'errore',
      disponibile: FOUND,
      progresso: 0,
      errore: 'aggiornamento/installazione',
    })
    core({ aggiornamento_installa: fail('aggiornamento/nessuno') })
    await installUpdate()
    expect(updateState.value.errore).toBe('aggiornamento/nessuno')
    expect(updateState.value.disponibile).toEqual(FOUND)
    core({ aggiornamento_installa: fail() })
    await installUpdate()
    expect(updateState.value.errore).toBe('aggiornamento/installazione')
  })

  it('goes on without progress when the listener cannot be attached', async () => {
    core({ aggiornamento_installa: fail('aggiornamento/nessuno') })
    g.__QV_LISTEN__ = () => Promise.reject(new Error('no events'))
    await installUpdate()
    expect(updateState.value.fase).toBe('errore')
  })
})

describe('changelogUrl', () => {
  it('uses the language part of the locale', () => {
    expect(changelogUrl('it')).not.toBe(changelogUrl('en'))
    expect(changelogUrl('pt-BR')).toBe(changelogUrl('pt'))
    expect(changelogUrl('pt-BR')).toContain('/pt/')
    expect(changelogUrl('')).toBe(changelogUrl('en'))
    expect(changelogUrl('DE')).toBe(changelogUrl('de'))
  })
})

describe('UpdateBanner', () => {
  function band() {
    return mount(UpdateBanner, { global: { plugins: [i18n] } })
  }

  it('offers the update, shows the install in progress without a close button, and the failure', async () => {
    core({ aggiornamento_controlla: FOUND, aggiornamento_installa: fail('aggiornamento/installazione') })
    const { emit } = listenHook()
    const w = band()
    expect(w.html()).not.toContain('update-banner')
    await checkForUpdate({ silenzioso: true })
    await flushPromises()
    expect(w.text()).toContain('È disponibile quorvi Bravon 1.0.4.')
    expect(w.find('a').attributes()).toMatchObject({ target: '_blank', rel: 'noopener noreferrer', href: changelogUrl('it') })
    expect(w.find('[role="alert"]').exists()).toBe(false)

    let finish: (v: unknown) => void = () => {}
    core({ aggiornamento_installa: () => new Promise((_, reject) => (finish = reject)) })
    await w.find('[data-test="aggiorna"]').trigger('click')
    await flushPromises()
    expect(w.text()).toContain('Scarico e installo la versione 1.0.4')
    expect(w.find('[data-test="chiudi-avviso"]').exists()).toBe(false)
    expect(w.text()).toContain('0%')
    emit({ scaricati: 10, totale: null })
    await flushPromises()
    expect(w.text()).not.toContain('%')
    emit({ scaricati: 30, totale: 40 })
    await flushPromises()
    expect(w.text()).toContain('75%')

    finish({ code: 'aggiornamento/installazione', message: 'la firma del pacchetto non corrisponde' })
    await flushPromises()
    expect(w.find('[role="alert"]').text()).toBe("L'aggiornamento non è andato a buon fine: riprova.")
    expect(w.text()).not.toContain('aggiornamento/')
    expect(w.text()).not.toContain('firma')
    expect(w.find('[data-test="aggiorna"]').exists()).toBe(true)
  })

  it('a failed check shows the band only when an update was found before', async () => {
    core({ aggiornamento_controlla: fail('aggiornamento/rete') })
    const w = band()
    await checkForUpdate()
    await flushPromises()
    expect(w.find('[data-testid="update-banner"]').exists()).toBe(false)
    core({ aggiornamento_controlla: FOUND })
    await checkForUpdate()
    core({ aggiornamento_controlla: fail('aggiornamento/rete') })
    await checkForUpdate()
    await flushPromises()
    expect(w.find('[role="alert"]').exists()).toBe(true)
  })

  it('a packaged install points to the package manager in the band and the panel, never installing', async () => {
    const calls = core({ aggiornamento_controlla: { ...FOUND, installabile: false } })
    const w = band()
    const panel = mount(UpdateSettings, { global: { plugins: [i18n] } })
    await checkForUpdate()
    await flushPromises()
    const packageManager = 'scarica il nuovo pacchetto .deb e installalo con il gestore dei pacchetti.'
    expect(w.text()).toContain('È disponibile quorvi Bravon 1.0.4.')
    expect(w.text()).toContain(packageManager)
    expect(w.find('[data-test="aggiorna"]').exists()).toBe(false)
    expect(w.find('[data-test="chiudi-avviso"]').exists()).toBe(true)
    expect(panel.find('[data-testid="update-status"]').text()).toContain(packageManager)
    expect(panel.find('button.btn-primary').exists()).toBe(false)
    expect(panel.find('[data-test="cerca-aggiornamenti"]').exists()).toBe(true)
    expect(calls.map(([cmd]) => cmd)).toEqual(['aggiornamento_controlla'])
  })

  it('closed stays closed in every phase until a check from the settings panel', async () => {
    core({ aggiornamento_controlla: FOUND, aggiornamento_installa: fail('aggiornamento/nessuno') })
    listenHook()
    const w = band()
    const panel = mount(UpdateSettings, { global: { plugins: [i18n] } })
    await checkForUpdate()
    await flushPromises()
    await w.find('[data-test="chiudi-avviso"]').trigger('click')
    expect(updateBannerDismissed.value).toBe(true)
    expect(w.find('[data-testid="update-banner"]').exists()).toBe(false)
    await panel.find('button').trigger('click') // "Aggiorna ora" of the panel
    await flushPromises()
    expect(updateState.value.fase).toBe('errore')
    expect(w.find('[data-testid="update-banner"]').exists()).toBe(false)
    await panel.find('[data-test="cerca-aggiornamenti"]').trigger('click')
    await flushPromises()
    expect(updateBannerDismissed.value).toBe(false)
    expect(w.find('[data-testid="update-banner"]').exists()).toBe(true)
  })
})

describe('UpdateSettings', () => {
  it('shows the status line and the right button by phase', async () => {
    const w = mount(UpdateSettings, { global: { plugins: [i18n] } })
    const status = () => (w.find('[data-testid="update-status"]').exists() ? w.find('[data-testid="update-status"]').text() : null)
    const check = () => w.find('[data-test="cerca-aggiornamenti"]')
    expect(w.find('h2').text()).toBe('Aggiornamenti')
    expect(w.text()).toContain(`Versione installata: ${APP_VERSION}`)

    const cases: Array<[Partial<typeof updateState.value>, string | null, string | null, boolean]> = [
      [{ fase: 'riposo' }, null, 'Cerca aggiornamenti', false],
      [{ fase: 'controllo' }, null, 'Controllo…', true],
      [{ fase: 'aggiornato' }, "Hai già l'ultima versione.", 'Cerca aggiornamenti', false],
      [{ fase: 'disponibile', disponibile: FOUND }, 'È disponibile quorvi Bravon 1.0.4.', null, false],
      [{ fase: 'installazione', disponibile: FOUND }, null, 'Cerca aggiornamenti', true],
      [
        { fase: 'errore', errore: 'aggiornamento/rete' },
        'Non riesco a controllare gli aggiornamenti. Controlla la connessione e riprova.',
        'Cerca aggiornamenti',
        false,
      ],
    ]
    for (const [state, line, button, disabled] of cases) {
      updateState.value = { fase: 'riposo', disponibile: null, progresso: null, errore: null, ...state }
      await flushPromises()
      expect(status(), state.fase).toBe(line)
      if (button === null) {
        expect(check().exists()).toBe(false)
        expect(w.find('button.btn-primary').text()).toBe('Aggiorna ora')
      } else {
        expect(check().text(), state.fase).toBe(button)
        expect(check().attributes('disabled') !== undefined, state.fase).toBe(disabled)
      }
    }
    expect(w.text()).not.toContain('aggiornamento/')
    expect(w.find('a').attributes('href')).toBe(changelogUrl('it'))
  })
})
