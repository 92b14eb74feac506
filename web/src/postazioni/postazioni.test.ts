// @vitest-environment node
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type { EventHandler } from '@/ipc'

const g = globalThis as Record<string, unknown>

type Module = typeof import('./index')

/** Fresh module state (the state is read once per page). */
async function fresh(): Promise<Module> {
  vi.resetModules()
  return import('./index')
}

function listenHook() {
  const handlers: Record<string, EventHandler> = {}
  g.__QV_LISTEN__ = vi.fn(async (event: string, handler: EventHandler) => {
    handlers[event] = handler
    return () => {}
  })
  return (event: string, payload: unknown) => handlers[event]?.({ payload })
}

const SECONDARIA = {
  modo: 'postazione',
  principale: { indirizzo: '192.168.1.10', nome: 'Reception' },
  raggiungibile: true,
  ultimoContatto: 1750000000,
  errore: null,
  versionePrincipale: '1.0.3',
  bloccataFino: null,
  orologio: null,
  validoDal: null,
  validoAl: null,
}

let consoleError: ReturnType<typeof vi.spyOn>

// The first import transforms the module's whole graph (seconds, many more on a loaded machine);
// later fresh imports only evaluate it again. Done once here, so no test carries that cost.
beforeAll(() => import('./index'), 180_000)

// Every test runs on fake intervals, which end with it: a module left by a test in a state that
// retries (a main out of reach, dates that disagree) would otherwise keep a real 5-s retry running
// into the tests after it, calling whatever invoke hook they install (on a loaded machine a test
// lasts long enough to meet one of its ticks).
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  delete g.__QV_FORCE_SQLITE__
  delete g.__QV_INVOKE__
  delete g.__QV_LISTEN__
  consoleError.mockRestore()
})

describe('avvia', { timeout: 20_000 }, () => {
  it('outside the desktop shell makes the state standalone without any call', async () => {
    const invoke = vi.fn()
    g.__QV_INVOKE__ = invoke
    const m = await fresh()
    expect(m.postazione.value).toBeNull()
    expect(m.inPostazione.value).toBe(false)
    const first = m.avvia()
    expect(m.avvia()).toBe(first)
    await first
    expect(m.postazione.value?.modo).toBe('autonomo')
    expect(m.inPostazione.value).toBe(false)
    expect(invoke).not.toHaveBeenCalled()
  })

  it('reads the state once inside the shell and follows the event', async () => {
    g.__QV_FORCE_SQLITE__ = true
    const invoke = vi.fn(async () => SECONDARIA)
    g.__QV_INVOKE__ = invoke
    const emit = listenHook()
    const m = await fresh()
    const ricarica = vi.spyOn(m.pagina, 'ricarica').mockImplementation(() => {})

    await Promise.all([m.avvia(), m.avvia()])
    expect(invoke).toHaveBeenCalledTimes(1)
    expect(invoke).toHaveBeenCalledWith('postazioni_stato', {})
    expect(m.postazione.value).toEqual(SECONDARIA)
    expect(m.inPostazione.value).toBe(true)

    // The link to the main changes: same mode, no reload.
    emit('postazione-stato', { ...SECONDARIA, raggiungibile: false, errore: 'postazione/irraggiungibile' })
    expect(m.postazione.value?.raggiungibile).toBe(false)
    // Not a status record: ignored.
    emit('postazione-stato', { modo: 'altro' })
    expect(m.postazione.value?.errore).toBe('postazione/irraggiungibile')
    expect(ricarica).not.toHaveBeenCalled()

    // Leaving the main: the page reloads, once.
    emit('postazione-stato', { modo: 'autonomo', principale: null })
    expect(m.inPostazione.value).toBe(false)
    emit('postazione-stato', SECONDARIA)
    expect(ricarica).toHaveBeenCalledTimes(1)
  })

  it('a pairing made while the page starts is seen, whichever call it falls after', async () => {
    g.__QV_FORCE_SQLITE__ = true
    // The core is paired right after the page's first call to it, read or subscription: an event
    // reaches only those already listening, so the page must listen before it reads.
    let core: Record<string, unknown> = { modo: 'autonomo', principale: null }
    const emit = listenHook()
    const listen = g.__QV_LISTEN__ as (e: string, h: EventHandler) => Promise<() => void>
    let collegata = false
    const collega = () => {
      if (collegata) return
      collegata = true
      core = SECONDARIA
      emit('postazione-stato', core)
    }
    g.__QV_LISTEN__ = vi.fn(async (event: string, handler: EventHandler) => {
      const stop = await listen(event, handler)
      collega()
      return stop
    })
    g.__QV_INVOKE__ = vi.fn(async () => {
      const risposta = core
      collega()
      return risposta
    })
    const m = await fresh()
    vi.spyOn(m.pagina, 'ricarica').mockImplementation(() => {})
    await m.avvia()
    expect(m.postazione.value).toEqual(SECONDARIA)
  })

  it("an event that comes while the state is read is newer than the read's answer", async () => {
    g.__QV_FORCE_SQLITE__ = true
    // The page's first calls reach a main that refuses the certificate for this computer's clock:
    // the state changes after the read was answered, before that answer reaches the page.
    const emit = listenHook()
    const orologio = { ...SECONDARIA, raggiungibile: false, errore: 'postazione/orologio', orologio: 978350400 }
    g.__QV_INVOKE__ = vi.fn(async () => {
      const risposta = { ...SECONDARIA, raggiungibile: null }
      emit('postazione-stato', orologio)
      return risposta
    })
    const m = await fresh()
    vi.spyOn(m.pagina, 'ricarica').mockImplementation(() => {})
    await m.avvia()
    expect(m.postazione.value).toEqual(orologio)
  })

  it('does not reload between standalone and main', async () => {
    g.__QV_FORCE_SQLITE__ = true
    g.__QV_INVOKE__ = vi.fn(async () => ({ modo: 'autonomo' }))
    const emit = listenHook()
    const m = await fresh()
    const ricarica = vi.spyOn(m.pagina, 'ricarica').mockImplementation(() => {})
    await m.avvia()
    emit('postazione-stato', { modo: 'principale' })
    expect(m.postazione.value?.modo).toBe('principale')
    expect(ricarica).not.toHaveBeenCalled()
  })

  it('a failed read is logged, keeps the state unread and never rejects', async () => {
    g.__QV_FORCE_SQLITE__ = true
    const failure = { code: 'app/thread', message: 'x' }
    g.__QV_INVOKE__ = vi.fn(async () => {
      throw failure
    })
    const emit = listenHook()
    const m = await fresh()
    await expect(m.avvia()).resolves.toBeUndefined()
    expect(consoleError).toHaveBeenCalledWith('[qv-bravon] lettura dello stato della postazione fallita:', failure)
    expect(m.postazione.value).toBeNull()
    // The event still arrives afterwards.
    emit('postazione-stato', { modo: 'principale' })
    expect(m.postazione.value?.modo).toBe('principale')
  })
})

describe('testoErrore', { timeout: 20_000 }, () => {
  const t = (key: string, named?: Record<string, unknown>) => (named ? `${key}(${String(named.quale)})` : key)

  it('names the side to update from the current state unless told otherwise', async () => {
    g.__QV_FORCE_SQLITE__ = true
    g.__QV_INVOKE__ = vi.fn(async () => ({ ...SECONDARIA, versionePrincipale: '1.1.0' }))
    g.__QV_LISTEN__ = vi.fn(async () => () => {})
    const m = await fresh()
    expect(m.testoErrore(t, 'postazione/versione')).toBe('postazioni.errori.versione(postazioni.quale.principale)')
    await m.avvia()
    expect(m.testoErrore(t, 'postazione/versione')).toBe('postazioni.errori.versione(postazioni.quale.postazione)')
    expect(m.testoErrore(t, 'postazione/versione', { versionePrincipale: '1.0.2' })).toBe(
      'postazioni.errori.versione(postazioni.quale.principale)',
    )
    expect(m.testoErrore(t, 'crm/member-not-found')).toBeNull()
    expect(m.chiaveErrore('postazione/codice-non-valido')).toBe('postazioni.errori.codiceNonValido')
  })
})

describe('retry of an unreachable main', { timeout: 20_000 }, () => {
  const IRRAGGIUNGIBILE = { ...SECONDARIA, raggiungibile: false, errore: 'postazione/irraggiungibile' }

  /** Fresh module on a secondary in the given state; `postazione_riprova` answers from `riprova`. */
  async function secondaria(iniziale: unknown, riprova: () => unknown) {
    g.__QV_FORCE_SQLITE__ = true
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === 'postazioni_stato') return iniziale
      if (cmd === 'postazione_riprova') return riprova()
      throw { code: 'crm/unknown-command', message: cmd }
    })
    g.__QV_INVOKE__ = invoke
    const emit = listenHook()
    const m = await fresh()
    const ricarica = vi.spyOn(m.pagina, 'ricarica').mockImplementation(() => {})
    await m.avvia()
    const riprove = () => invoke.mock.calls.filter(([c]) => c === 'postazione_riprova').length
    return { m, emit, ricarica, riprove }
  }

  it('retries every 5 s while the main is away and stops once it answers, without a reload', async () => {
    let risposta: () => unknown = () => {
      throw { code: 'postazione/irraggiungibile', message: 'connessione rifiutata' }
    }
    const { m, ricarica, riprove } = await secondaria(IRRAGGIUNGIBILE, () => risposta())
    expect(m.CADENZA_RIPROVA).toBe(5000)
    await vi.advanceTimersByTimeAsync(4999)
    expect(riprove()).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(riprove()).toBe(1)
    await vi.advanceTimersByTimeAsync(5000)
    expect(riprove()).toBe(2)
    // The expected failure while the main is away leaves the console alone.
    expect(consoleError).not.toHaveBeenCalled()

    risposta = () => SECONDARIA
    await vi.advanceTimersByTimeAsync(5000)
    expect(riprove()).toBe(3)
    expect(m.postazione.value?.raggiungibile).toBe(true)
    await vi.advanceTimersByTimeAsync(60_000)
    expect(riprove()).toBe(3)
    expect(ricarica).not.toHaveBeenCalled()
  })

  it('any other failure of a retry is logged and answers null', async () => {
    const failure = { code: 'postazione/certificato', message: 'x' }
    const { m } = await secondaria(IRRAGGIUNGIBILE, () => {
      throw failure
    })
    await expect(m.riprova()).resolves.toBeNull()
    expect(consoleError).toHaveBeenCalledWith('[qv-bravon] riprova della postazione:', failure)
  })

  it('one retry in flight at a time', async () => {
    let libera!: (v: unknown) => void
    const { m, riprove } = await secondaria(IRRAGGIUNGIBILE, () => new Promise((r) => (libera = r)))
    const a = m.riprova()
    expect(m.riprova()).toBe(a)
    await vi.advanceTimersByTimeAsync(0)
    libera(SECONDARIA)
    await a
    expect(riprove()).toBe(1)
    expect(m.riprova()).not.toBe(a)
  })

  it.each([
    ['postazione/config-illeggibile'],
    ['postazione/non-autorizzata'],
    ['postazione/versione'],
    ['postazione/spente'],
  ])(
    'does not run with %s; a manual retry is one exchange',
    async (errore) => {
      const { m, riprove } = await secondaria({ ...SECONDARIA, raggiungibile: false, errore }, () => ({
        ...SECONDARIA,
        raggiungibile: false,
        errore,
      }))
      await vi.advanceTimersByTimeAsync(60_000)
      expect(riprove()).toBe(0)
      await m.riprova()
      expect(riprove()).toBe(1)
      await vi.advanceTimersByTimeAsync(60_000)
      expect(riprove()).toBe(1)
    },
  )

  it('stops when a retry finds the main refusing this workstation', async () => {
    const rifiutata = { ...SECONDARIA, raggiungibile: false, errore: 'postazione/non-autorizzata' }
    let emetti: (evento: string, payload: unknown) => void = () => {}
    const { emit, riprove } = await secondaria(IRRAGGIUNGIBILE, () => {
      // The core tells the new status by its event and answers the retry with the refusal.
      emetti('postazione-stato', rifiutata)
      throw { code: 'postazione/non-autorizzata', message: 'il principale non riconosce questa postazione' }
    })
    emetti = emit
    await vi.advanceTimersByTimeAsync(5000)
    expect(riprove()).toBe(1)
    await vi.advanceTimersByTimeAsync(120_000)
    expect(riprove()).toBe(1)
  })

  it('an event that makes the main unreachable starts it; the stop function ends it', async () => {
    const { m, emit, riprove } = await secondaria(SECONDARIA, () => IRRAGGIUNGIBILE)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(riprove()).toBe(0)
    emit('postazione-stato', IRRAGGIUNGIBILE)
    await vi.advanceTimersByTimeAsync(5000)
    expect(riprove()).toBe(1)
    const smetti = await m.ascoltaPostazione()
    smetti()
    await vi.advanceTimersByTimeAsync(20_000)
    expect(riprove()).toBe(1)
  })
})

describe('commands', { timeout: 20_000 }, () => {
  it('the serving switch moves between standalone and main without a reload', async () => {
    g.__QV_FORCE_SQLITE__ = true
    const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'postazioni_stato') return { modo: 'autonomo' }
      if (cmd === 'postazioni_imposta') return { indirizzi: ['127.0.0.1'], porta: 8787, attivo: args?.attivo }
      return null
    })
    g.__QV_INVOKE__ = invoke
    listenHook()
    const m = await fresh()
    const ricarica = vi.spyOn(m.pagina, 'ricarica').mockImplementation(() => {})
    await m.avvia()
    await expect(m.impostaPostazioni(true)).resolves.toMatchObject({ indirizzi: ['127.0.0.1'], porta: 8787 })
    expect(invoke).toHaveBeenLastCalledWith('postazioni_imposta', { attivo: true })
    expect(m.postazione.value?.modo).toBe('principale')
    await m.impostaPostazioni(false)
    expect(m.postazione.value?.modo).toBe('autonomo')
    expect(ricarica).not.toHaveBeenCalled()
  })

  it('pairing reloads the page once; the wrappers send their arguments', async () => {
    g.__QV_FORCE_SQLITE__ = true
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === 'postazioni_stato') return { modo: 'autonomo' }
      if (cmd === 'postazione_collega') return { ...SECONDARIA, raggiungibile: null, ultimoContatto: null }
      if (cmd === 'postazione_dati_locali') return true
      if (cmd === 'postazioni_elenco') return [{ id: 1, name: 'Cassa' }]
      if (cmd === 'postazioni_collega') return { codice: 'qvpost1.x', scade: 5 }
      return null
    })
    g.__QV_INVOKE__ = invoke
    const emit = listenHook()
    const m = await fresh()
    const ricarica = vi.spyOn(m.pagina, 'ricarica').mockImplementation(() => {})
    await m.avvia()
    await m.collega('qvpost1.abc', 'Cassa')
    expect(invoke).toHaveBeenCalledWith('postazione_collega', { codice: 'qvpost1.abc', nome: 'Cassa' })
    // The core's event with the same record changes nothing more.
    emit('postazione-stato', { ...SECONDARIA, raggiungibile: null, ultimoContatto: null })
    expect(ricarica).toHaveBeenCalledTimes(1)
    expect(await m.datiLocali()).toBe(true)
    expect(await m.elencoPostazioni()).toEqual([{ id: 1, name: 'Cassa' }])
    expect(await m.apriCollegamento()).toEqual({ codice: 'qvpost1.x', scade: 5 })
    await m.scollegaPostazione(7)
    expect(invoke).toHaveBeenCalledWith('postazioni_scollega', { id: 7 })
    await m.chiudiCollegamento()
    expect(invoke).toHaveBeenCalledWith('postazioni_chiudi_collegamento', {})
    const arrivate: unknown[] = []
    const stop = await m.ascoltaCollegamenti((p) => arrivate.push(p))
    expect(typeof stop).toBe('function')
    emit('postazioni-collegata', { id: 2, name: 'Sala', ip: '127.0.0.9' })
    expect(arrivate).toEqual([{ id: 2, name: 'Sala', ip: '127.0.0.9' }])
  })

  it('ascoltaCollegamenti answers null when listening fails', async () => {
    g.__QV_FORCE_SQLITE__ = true
    g.__QV_LISTEN__ = vi.fn(async () => {
      throw new Error('no')
    })
    const m = await fresh()
    await expect(m.ascoltaCollegamenti(() => {})).resolves.toBeNull()
  })
})
