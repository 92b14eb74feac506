import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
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
}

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
