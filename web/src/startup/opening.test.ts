import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { i18n } from '@/i18n'
import DatabaseStopNotice from './DatabaseStopNotice.vue'
import OpeningCopyNotice from './OpeningCopyNotice.vue'
import StartupProgress from './StartupProgress.vue'
import { STOP_EVENT, sizeText, waitForOpening, type OpeningState } from './opening'

const COPY = { nome: 'bravon.db.bak-crm-6', cartella: '/home/anna/.local/share/quorvi-bravon', byte: 86_042_624 }

/** The core's answers of avvio_stato in turn (the last one repeated), and every command sent. */
function core(states: Partial<OpeningState>[]) {
  const sent: string[] = []
  let i = 0
  globalThis.__QV_FORCE_SQLITE__ = true
  globalThis.__QV_INVOKE__ = (async (cmd: string) => {
    sent.push(cmd)
    if (cmd === 'avvio_stato') return { inCorso: false, fase: '', frazione: 0, copie: [], ...states[Math.min(i++, states.length - 1)] }
    if (cmd === 'avvio_copie_dette') return null
    throw `comando sconosciuto: ${cmd}`
  }) as typeof globalThis.__QV_INVOKE__
  return sent
}

describe('the opening at start-up', () => {
  beforeEach(() => {
    i18n.global.locale.value = 'it'
  })
  afterEach(() => {
    delete globalThis.__QV_INVOKE__
    delete globalThis.__QV_FORCE_SQLITE__
    delete globalThis.__QV_LISTEN__
    vi.useRealTimers()
  })

  it('is waited for while it runs, every reading handed on; one not running is not waited for', async () => {
    core([
      { inCorso: true, fase: 'copia', frazione: 0.5 },
      { inCorso: true, fase: 'migrazione', frazione: 0.25 },
      { inCorso: false, fase: 'migrazione', frazione: 1, copie: [COPY] },
    ])
    const seen: string[] = []
    const end = await waitForOpening((s) => seen.push(`${s.fase} ${s.frazione}`), 1)
    expect(seen).toEqual(['copia 0.5', 'migrazione 0.25'])
    expect(end?.copie).toEqual([COPY])

    const none: string[] = []
    expect((await waitForOpening(() => none.push('x'), 1))?.inCorso).toBe(false)
    expect(none).toEqual([])
    // A core without the command, or the browser: nothing to wait for.
    globalThis.__QV_INVOKE__ = (async () => Promise.reject('comando sconosciuto: avvio_stato')) as typeof globalThis.__QV_INVOKE__
    expect(await waitForOpening(() => none.push('x'), 1)).toBeNull()
  })

  it('shows the phase and how far it has come, in the language of the page', async () => {
    i18n.global.locale.value = 'de'
    const w = mount(StartupProgress, { props: { state: { inCorso: true, fase: 'migrazione', frazione: 0.427, copie: [], fermo: null } }, global: { plugins: [i18n] } })
    expect(w.get('[data-testid="startup-phase"]').text()).toBe('Daten werden auf die neue Version aktualisiert…')
    expect(w.get('[data-testid="startup-percent"]').text()).toBe('42%')
    expect(w.get('[role="progressbar"]').attributes('aria-valuenow')).toBe('42')
    await w.setProps({ state: { inCorso: true, fase: 'verifica', frazione: 0.1, copie: [], fermo: null } })
    expect(w.get('[data-testid="startup-phase"]').text()).toBe('Datenbank wird geöffnet…')
    w.unmount()
  })

  it('tells once of the copies the opening made, with name, size and folder, and when they may go', async () => {
    const sent = core([{ inCorso: false, fase: 'migrazione', frazione: 1, copie: [COPY] }])
    const w = mount(OpeningCopyNotice, { global: { plugins: [i18n] }, attachTo: document.body })
    await flushPromises()
    const text = w.get('[data-testid="opening-copy"]').text()
    expect(text).toContain('bravon.db.bak-crm-6 (86,0 MB)')
    expect(text).toContain(COPY.cartella)
    expect(w.text()).toContain('Il programma non la elimina da solo.')
    await w.get('[data-testid="opening-copies-ok"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="opening-copies"]').exists()).toBe(false)
    expect(sent).toEqual(['avvio_stato', 'avvio_copie_dette'])
    w.unmount()

    // Nothing made: nothing told.
    core([{ inCorso: false, copie: [] }])
    const none = mount(OpeningCopyNotice, { global: { plugins: [i18n] } })
    await flushPromises()
    expect(none.find('[data-testid="opening-copies"]').exists()).toBe(false)
    none.unmount()
  })

  it('tells once that the database stopped, as it happens or to a page loaded after it, in the language of the page', async () => {
    i18n.global.locale.value = 'de'
    const listening = new Map<string, (e: { payload: unknown }) => void>()
    globalThis.__QV_LISTEN__ = (async (event: string, handler: (e: { payload: unknown }) => void) => {
      listening.set(event, handler)
      return () => listening.delete(event)
    }) as unknown as typeof globalThis.__QV_LISTEN__
    core([{}])
    const w = mount(DatabaseStopNotice, { global: { plugins: [i18n] }, attachTo: document.body })
    await flushPromises()
    expect(w.find('[data-testid="database-stop"]').exists()).toBe(false)
    const stop = { file: 'bravon.db-shm', motivo: 'bravon.db-shm e\' stato cambiato da un altro programma' }
    listening.get(STOP_EVENT)?.({ payload: stop })
    await flushPromises()
    expect(w.get('[data-testid="database-stop-text"]').text()).toContain('Die Dateien der Datenbank (bravon.db-shm)')
    expect(w.text()).toContain('Schließen Sie quorvi Bravon und öffnen Sie es erneut')
    await w.get('[data-testid="database-stop-ok"]').trigger('click')
    // Told once: the same stop told again shows nothing.
    listening.get(STOP_EVENT)?.({ payload: stop })
    await flushPromises()
    expect(w.find('[data-testid="database-stop"]').exists()).toBe(false)
    w.unmount()
    expect(listening.has(STOP_EVENT)).toBe(false)

    // A page loaded after the stop reads it.
    i18n.global.locale.value = 'it'
    core([{ fermo: { file: 'bravon.db', motivo: 'x' } }])
    const later = mount(DatabaseStopNotice, { global: { plugins: [i18n] } })
    await flushPromises()
    expect(later.get('[data-testid="database-stop-text"]').text()).toContain('I file del database (bravon.db)')
    later.unmount()
  })

  it('writes sizes in megabytes in the number format of the language', () => {
    expect(sizeText(86_042_624, 'it')).toBe('86,0 MB')
    expect(sizeText(381_400_000, 'en')).toBe('381.4 MB')
    expect(sizeText(10, 'de')).toBe('0,1 MB')
  })
})
