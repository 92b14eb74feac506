// The workstations panel and the banner against a recording `__QV_INVOKE__` double. Each test
// loads the modules afresh: the state, its retry timer and the one-reload flag live per page.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type { EventHandler } from '@/ipc'

const g = globalThis as Record<string, unknown>

type Handler = (args: Record<string, unknown>) => unknown

const SECONDARIA = {
  modo: 'postazione',
  principale: { indirizzo: '127.0.0.1', nome: 'Reception' },
  raggiungibile: true,
  ultimoContatto: 1750000000,
  errore: null,
  versionePrincipale: '1.0.3',
  bloccataFino: null,
  orologio: null,
}

let sent: { cmd: string; args: Record<string, unknown> }[]
let handlers: Record<string, EventHandler>
let wrappers: VueWrapper[]

const of = (cmd: string) => sent.filter((s) => s.cmd === cmd).map((s) => s.args)
const emit = (event: string, payload: unknown) => handlers[event]?.({ payload })

async function pagina(answers: Record<string, Handler>) {
  vi.resetModules()
  sent = []
  g.__QV_FORCE_SQLITE__ = true
  g.__QV_INVOKE__ = (cmd: string, args?: Record<string, unknown>) => {
    sent.push({ cmd, args: args ?? {} })
    const h = answers[cmd]
    if (!h) return Promise.reject({ code: 'crm/unknown-command', message: cmd })
    return Promise.resolve()
      .then(() => h(args ?? {}))
      .then((v) => JSON.parse(JSON.stringify(v ?? null)))
  }
  handlers = {}
  g.__QV_LISTEN__ = async (event: string, handler: EventHandler) => {
    handlers[event] = handler
    return () => {
      delete handlers[event]
    }
  }
  const m = await import('./index')
  const { i18n } = await import('@/i18n')
  const { italian } = await import('@/gym/members/testing/record')
  const { useToast } = await import('@/services/toast')
  const { useConfirm } = await import('@/services/confirm')
  italian()
  const ricarica = vi.spyOn(m.pagina, 'ricarica').mockImplementation(() => {})
  await m.avvia()
  const monta = async (c: unknown) => {
    const w = mount(c as never, { global: { plugins: [i18n] }, attachTo: document.body })
    wrappers.push(w)
    await flushPromises()
    return w
  }
  const toasts = () => useToast().toasts.value.map((t) => [t.type, t.message])
  const conferma = async (ok: boolean) => {
    await flushPromises()
    useConfirm().state.value?.settle(ok)
    useConfirm().state.value = null
    await flushPromises()
  }
  return { m, monta, ricarica, toasts, conferma }
}

// The first import transforms the modules' whole graph (seconds, many more on a loaded machine);
// the fresh imports of each test only evaluate them again. Done once here, so no test carries it.
beforeAll(
  () =>
    Promise.all([
      import('./index'),
      import('@/i18n'),
      import('@/gym/members/testing/record'),
      import('@/services/toast'),
      import('@/services/confirm'),
    ]),
  180_000,
)

beforeEach(() => {
  wrappers = []
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
  vi.setSystemTime(new Date('2026-03-02T10:00:00'))
})

afterEach(() => {
  for (const w of wrappers) w.unmount()
  vi.useRealTimers()
  document.body.innerHTML = ''
  delete g.__QV_FORCE_SQLITE__
  delete g.__QV_INVOKE__
  delete g.__QV_LISTEN__
})

const sel = (id: string) => `[data-test="${id}"]`

describe('banner', { timeout: 30_000 }, () => {
  it('blocks while the main is away, with the last contact; the next retry clears it without a reload', async () => {
    const ultimo = Math.floor(new Date('2026-03-02T09:58:07').getTime() / 1000)
    let torna = false
    const { m, monta, ricarica } = await pagina({
      postazioni_stato: () => ({ ...SECONDARIA, raggiungibile: false, ultimoContatto: ultimo, errore: 'postazione/irraggiungibile' }),
      postazione_riprova: () => {
        if (torna) return { ...SECONDARIA, ultimoContatto: ultimo + 120 }
        throw { code: 'postazione/irraggiungibile', message: 'x' }
      },
    })
    const w = await monta(m.PostazioneBanner)
    const blocco = w.find(sel('postazione-blocco'))
    expect(blocco.find('[role="alertdialog"]').exists()).toBe(true)
    expect(blocco.text()).toContain('Il Bravon principale non risponde')
    expect(w.find(sel('ultimo-contatto')).text()).toBe('Ultimo contatto: 09:58:07')
    expect(w.find(sel('motivo')).text()).toContain('Il principale non è raggiungibile')
    expect(w.find(sel('aggiornamento')).exists()).toBe(false)

    await vi.advanceTimersByTimeAsync(5000)
    expect(of('postazione_riprova')).toHaveLength(1)
    expect(w.find(sel('postazione-blocco')).exists()).toBe(true)
    torna = true
    await vi.advanceTimersByTimeAsync(5000)
    await flushPromises()
    expect(w.find(sel('postazione-blocco')).exists()).toBe(false)
    expect(w.find(sel('postazione-banda')).text()).toBe('Postazione collegata a Reception')
    expect(ricarica).not.toHaveBeenCalled()
  })

  it('an unreadable configuration: its own title, no last contact, no retry at all', async () => {
    const { m, monta } = await pagina({
      postazioni_stato: () => ({
        modo: 'postazione',
        principale: null,
        raggiungibile: false,
        ultimoContatto: null,
        errore: 'postazione/config-illeggibile',
        versionePrincipale: null,
      }),
    })
    const w = await monta(m.PostazioneBanner)
    expect(w.find(sel('postazione-blocco')).text()).toContain('Questa postazione non può funzionare')
    expect(w.find(sel('ultimo-contatto')).exists()).toBe(false)
    expect(w.find(sel('riprova')).exists()).toBe(false)
    expect(w.find(sel('scollega')).exists()).toBe(true)
    expect(w.find(sel('motivo')).text()).toContain('La configurazione di questa postazione non si legge')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(of('postazione_riprova')).toHaveLength(0)
  })

  it('a main that no longer knows this workstation: pairing again in place of a retry, never on a timer', async () => {
    const revocata = { ...SECONDARIA, raggiungibile: false, errore: 'postazione/non-autorizzata' }
    const { m, monta, ricarica, conferma } = await pagina({
      postazioni_stato: () => revocata,
      postazione_riprova: () => revocata,
      postazione_scollega: () => ({ modo: 'autonomo', principale: null }),
    })
    const impostazioni = vi.spyOn(m.pagina, 'impostazioni').mockImplementation(() => {})
    const w = await monta(m.PostazioneBanner)
    expect(w.find('#postazione-blocco-titolo').text()).toBe('Il principale non riconosce questa postazione')
    expect(w.find(sel('motivo')).text()).toContain('Il principale non riconosce più')
    expect(w.find(sel('riprova')).exists()).toBe(false)
    expect(w.find(sel('ricollega')).text()).toBe('Collega di nuovo')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(of('postazione_riprova')).toHaveLength(0)
    await w.find(sel('ricollega')).trigger('click')
    await conferma(false)
    expect(of('postazione_scollega')).toHaveLength(0)
    expect(impostazioni).not.toHaveBeenCalled()
    await w.find(sel('ricollega')).trigger('click')
    await conferma(true)
    // Off to the settings, then out of secondary mode: the page reloads there once.
    expect(impostazioni).toHaveBeenCalledTimes(1)
    expect(of('postazione_scollega')).toHaveLength(1)
    expect(ricarica).toHaveBeenCalledTimes(1)
    expect(sessionStorage.getItem('qv-bravon:ricollega')).toBe('1')
    expect(of('postazione_riprova')).toHaveLength(0)
    sessionStorage.clear()
  })

  it('a main answering with another certificate than the one paired with offers pairing again, not a retry', async () => {
    const { m, monta } = await pagina({
      postazioni_stato: () => ({ ...SECONDARIA, raggiungibile: false, errore: 'postazione/certificato' }),
    })
    const w = await monta(m.PostazioneBanner)
    expect(w.find('#postazione-blocco-titolo').text()).toBe('Il principale risponde con un altro certificato')
    expect(w.find(sel('motivo')).text()).toContain('Il certificato del principale non corrisponde')
    expect(w.find(sel('riprova')).exists()).toBe(false)
    expect(w.find(sel('ricollega')).text()).toBe('Collega di nuovo')
    expect(w.find(sel('scollega')).exists()).toBe(true)
  })

  it.each([
    [
      'it',
      'Le date di questo computer e del principale non concordano',
      'Questo computer segna 01/01/2001 12:00, ma il certificato del principale vale dal 16/12/2026 01:00 al ' +
        '24/02/2029 01:00: le date dei due computer non concordano. Controlla data e ora di questo computer e del ' +
        'principale, poi riprova: un nuovo codice di collegamento non serve.',
      'Riprova',
    ],
    [
      'en',
      "This computer's and the main PC's dates disagree",
      "This computer reads 01/01/2001 12:00 PM, but the main PC's certificate is valid from 12/16/2026 1:00 AM to " +
        "02/24/2029 1:00 AM: the two computers' dates disagree. Check the date and time of this computer and of the " +
        'main PC, then try again: a new pairing code will not help.',
      'Retry',
    ],
  ])('the two dates disagree (%s): both dates named, a retry, no pairing again', async (lang, titolo, motivo, riprova) => {
    const orologio = {
      raggiungibile: false,
      errore: 'postazione/orologio',
      orologio: Math.floor(new Date('2001-01-01T12:00:00').getTime() / 1000),
      validoDal: Math.floor(new Date('2026-12-16T01:00:00').getTime() / 1000),
      validoAl: Math.floor(new Date('2029-02-24T01:00:00').getTime() / 1000),
    }
    const { m, monta } = await pagina({
      postazioni_stato: () => ({ ...SECONDARIA, ...orologio }),
      postazione_riprova: () => ({ ...SECONDARIA, ...orologio }),
    })
    const { i18n } = await import('@/i18n')
    const { applyLocaleDefaults } = await import('@/regional')
    i18n.global.locale.value = lang
    applyLocaleDefaults(lang)
    const w = await monta(m.PostazioneBanner)
    expect(w.find('#postazione-blocco-titolo').text()).toBe(titolo)
    expect(w.find(sel('motivo')).text()).toBe(motivo)
    expect(w.find(sel('riprova')).text()).toBe(riprova)
    expect(w.find(sel('ricollega')).exists()).toBe(false)
    // Retried on the timer: the dialog goes by itself once the dates agree.
    await vi.advanceTimersByTimeAsync(5000)
    expect(of('postazione_riprova').length).toBeGreaterThan(0)
  })

  it('nothing listening at the paired address: it says so, with a retry and pairing again', async () => {
    const { m, monta } = await pagina({
      postazioni_stato: () => ({ ...SECONDARIA, raggiungibile: false, errore: 'postazione/non-in-ascolto' }),
    })
    const w = await monta(m.PostazioneBanner)
    expect(w.find('#postazione-blocco-titolo').text()).toBe('Il principale non è in ascolto al suo indirizzo')
    expect(w.find(sel('motivo')).text()).toContain("Il computer all'indirizzo 127.0.0.1 risponde, ma Bravon non è in ascolto lì")
    expect(w.find(sel('riprova')).exists()).toBe(true)
    expect(w.find(sel('ricollega')).text()).toBe('Collega di nuovo')
  })

  it('pairing again keeps the form when the page reloads before the call to leave the main answers', async () => {
    const { m, monta, ricarica, conferma } = await pagina({
      postazioni_stato: () => ({ ...SECONDARIA, raggiungibile: false, errore: 'postazione/non-autorizzata' }),
      // The core has left the main and says so; the page reloads on it, which ends the call.
      postazione_scollega: () => {
        emit('postazione-stato', { modo: 'autonomo', principale: null })
        throw new TypeError('Failed to fetch')
      },
    })
    vi.spyOn(m.pagina, 'impostazioni').mockImplementation(() => {})
    const w = await monta(m.PostazioneBanner)
    await w.find(sel('ricollega')).trigger('click')
    await conferma(true)
    expect(ricarica).toHaveBeenCalledTimes(1)
    expect(sessionStorage.getItem('qv-bravon:ricollega')).toBe('1')
    sessionStorage.clear()
  })

  it('pairing again that cannot leave the main says why and forgets the form', async () => {
    const { m, monta, toasts, conferma } = await pagina({
      postazioni_stato: () => ({ ...SECONDARIA, raggiungibile: false, errore: 'postazione/non-autorizzata' }),
      postazione_scollega: () => {
        throw { code: 'db/io', message: 'configurazione della postazione non cancellata: x' }
      },
    })
    vi.spyOn(m.pagina, 'impostazioni').mockImplementation(() => {})
    const w = await monta(m.PostazioneBanner)
    await w.find(sel('ricollega')).trigger('click')
    await conferma(true)
    expect(toasts()).toContainEqual(['error', 'Non è stato possibile scollegare la postazione.'])
    expect(sessionStorage.getItem('qv-bravon:ricollega')).toBeNull()
    expect(w.find(sel('postazione-blocco')).exists()).toBe(true)
  })

  it.each([
    ['postazione/versione', 'Bravon va aggiornato', 'Bravon ha versioni diverse qui e sul principale'],
    ['postazione/spente', 'Postazioni spente sul principale', 'Sul principale le postazioni sono spente'],
  ])('a main that refuses this workstation (%s) says so and is retried only by hand', async (errore, titolo, motivo) => {
    const revocata = { ...SECONDARIA, raggiungibile: false, errore }
    const { m, monta } = await pagina({ postazioni_stato: () => revocata, postazione_riprova: () => revocata })
    const w = await monta(m.PostazioneBanner)
    expect(w.find('#postazione-blocco-titolo').text()).toBe(titolo)
    expect(w.find(sel('motivo')).text()).toContain(motivo)
    await vi.advanceTimersByTimeAsync(60_000)
    expect(of('postazione_riprova')).toHaveLength(0)
    await w.find(sel('riprova')).trigger('click')
    await flushPromises()
    expect(of('postazione_riprova')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(60_000)
    expect(of('postazione_riprova')).toHaveLength(1)
  })

  it.each([
    ['1.0.10', 'questa postazione', true],
    ['1.0.2', 'il PC principale', false],
  ])('a main at %s: the reason says to update %s, the update button %s', async (versione, quale, bottone) => {
    const { m, monta } = await pagina({
      postazioni_stato: () => ({
        ...SECONDARIA,
        raggiungibile: false,
        errore: 'postazione/versione',
        versionePrincipale: versione,
      }),
      postazione_riprova: () => {
        throw { code: 'postazione/versione', message: 'x' }
      },
      aggiornamento_controlla: () => null,
    })
    const w = await monta(m.PostazioneBanner)
    expect(w.find(sel('motivo')).text()).toBe(`Bravon ha versioni diverse qui e sul principale: aggiorna ${quale}.`)
    expect(w.find(sel('aggiorna-bravon')).exists()).toBe(bottone)
    if (bottone) {
      // No update known: the button checks first and installs only what the check finds.
      await w.find(sel('aggiorna-bravon')).trigger('click')
      await flushPromises()
      expect(of('aggiornamento_controlla')).toHaveLength(1)
      expect(of('aggiornamento_installa')).toHaveLength(0)
      expect(w.find(sel('aggiornamento')).text()).toContain("Hai già l'ultima versione.")
    }
  })

  it('a main that blocks this address: its own title and reason, when the block ends, retried on the timer', async () => {
    const fine = Math.floor(new Date('2026-03-02T10:14:35').getTime() / 1000)
    let bloccata = true
    const stato = () =>
      bloccata
        ? { ...SECONDARIA, raggiungibile: false, errore: 'postazione/bloccata', bloccataFino: fine }
        : { ...SECONDARIA, bloccataFino: null }
    const { m, monta } = await pagina({
      postazioni_stato: stato,
      postazione_riprova: () => {
        if (bloccata) throw { code: 'postazione/bloccata', message: 'x' }
        return stato()
      },
    })
    const w = await monta(m.PostazioneBanner)
    expect(w.find('#postazione-blocco-titolo').text()).toBe('Il principale blocca questa postazione per qualche minuto')
    expect(w.find(sel('motivo')).text()).toContain('non accetta per 15 minuti le richieste di questo PC')
    expect(w.find(sel('fine-blocco')).text()).toBe('Il blocco finisce alle 10:14:35: la postazione riprova da sola.')
    expect(w.find(sel('riprova')).exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(5000)
    expect(of('postazione_riprova')).toHaveLength(1)
    bloccata = false
    await vi.advanceTimersByTimeAsync(5000)
    await flushPromises()
    expect(w.find(sel('postazione-blocco')).exists()).toBe(false)
  })

  it('a retry while the main restores a backup says so, in the screen language; the link is up', async () => {
    const { m, monta, toasts } = await pagina({
      postazioni_stato: () => ({ ...SECONDARIA, raggiungibile: false, errore: 'postazione/irraggiungibile' }),
      postazione_riprova: () => {
        emit('postazione-stato', SECONDARIA)
        throw { code: 'postazione/ripristino', message: 'sul principale e\' in corso un ripristino' }
      },
    })
    const { i18n } = await import('@/i18n')
    i18n.global.locale.value = 'en'
    const w = await monta(m.PostazioneBanner)
    await w.find(sel('riprova')).trigger('click')
    await flushPromises()
    expect(toasts()).toContainEqual(['info', 'A restore is running on the main PC: you can look at the data, changes resume when it ends.'])
    expect(w.find(sel('postazione-blocco')).exists()).toBe(false)
  })

  it('disconnecting from the dialog asks first and reloads once', async () => {
    const { m, monta, ricarica, conferma } = await pagina({
      postazioni_stato: () => ({ ...SECONDARIA, raggiungibile: false, errore: 'postazione/irraggiungibile' }),
      postazione_scollega: () => ({ modo: 'autonomo', principale: null }),
    })
    const w = await monta(m.PostazioneBanner)
    await w.find(sel('scollega')).trigger('click')
    await conferma(false)
    expect(of('postazione_scollega')).toHaveLength(0)
    await w.find(sel('scollega')).trigger('click')
    await conferma(true)
    expect(of('postazione_scollega')).toHaveLength(1)
    expect(ricarica).toHaveBeenCalledTimes(1)
    expect(w.find(sel('postazione-blocco')).exists()).toBe(false)
  })
})

function voce(over: Record<string, unknown> = {}) {
  return {
    id: 1,
    name: 'Cassa',
    pairedAt: '2026-03-01T08:00:00Z',
    lastSeenAt: null,
    revokedAt: null,
    rejectedCount: 0,
    needsPairing: false,
    kind: 'postazione',
    ip: '127.0.0.7',
    ...over,
  }
}

describe('panel', { timeout: 30_000 }, () => {
  const SERVER = { attivo: true, indirizzi: ['127.0.0.1', '127.0.0.2'], porta: 8787 }

  it('serving: addresses, live workstations only, refusal counts, a list reload every 30 s', async () => {
    let lista = [
      voce({ id: 1, name: 'Cassa', rejectedCount: 1, appVersion: '1.0.3' }),
      voce({ id: 2, name: 'Sala', rejectedCount: 3, needsPairing: true }),
      voce({ id: 3, name: 'Vecchia', revokedAt: '2026-03-01T09:00:00Z' }),
    ]
    const { m, monta } = await pagina({
      postazioni_stato: () => ({ modo: 'principale' }),
      ingressi_stato: () => SERVER,
      postazioni_elenco: () => lista,
    })
    const w = await monta(m.PostazioniSettings)
    expect(w.find(sel('indirizzi')).text()).toContain('127.0.0.1:8787')
    expect(w.find(sel('indirizzi')).text()).toContain('127.0.0.2:8787')
    const righe = w.findAll(sel('postazione'))
    expect(righe.map((r) => r.text().split(/\s/)[0])).toEqual(['Cassa', 'Sala'])
    expect(righe[0]!.text()).toContain('1 richiesta rifiutata')
    expect(righe[0]!.text()).toContain('Versione 1.0.3')
    expect(righe[0]!.text()).toContain('Mai contattata')
    expect(righe[1]!.text()).toContain('3 richieste rifiutate')
    expect(righe[1]!.find(sel('da-ricollegare')).exists()).toBe(true)
    expect(w.find(sel('collega-a-principale')).exists()).toBe(false)

    lista = []
    await vi.advanceTimersByTimeAsync(29_999)
    expect(of('postazioni_elenco')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    expect(of('postazioni_elenco')).toHaveLength(2)
    expect(w.find(sel('elenco-postazioni')).text()).toContain('Nessuna postazione collegata.')
  })

  it('the code window: copy field, expiry time, closes on expiry within a second', async () => {
    const scade = Math.floor(Date.now() / 1000) + 3
    const { m, monta, toasts } = await pagina({
      postazioni_stato: () => ({ modo: 'principale' }),
      ingressi_stato: () => SERVER,
      postazioni_elenco: () => [],
      postazioni_collega: () => ({ codice: 'qvpost1.abc', scade }),
      postazioni_chiudi_collegamento: () => null,
    })
    const w = await monta(m.PostazioniSettings)
    await w.find(sel('collega')).trigger('click')
    await flushPromises()
    expect((w.find(sel('codice')).element as HTMLInputElement).value).toBe('qvpost1.abc')
    expect(w.find(sel('scadenza')).text()).toBe('Scade alle 10:00')
    expect(w.find(sel('collega')).attributes('disabled')).toBeDefined()
    await vi.advanceTimersByTimeAsync(2000)
    expect(w.find(sel('finestra-codice')).exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(w.find(sel('finestra-codice')).exists()).toBe(false)
    expect(toasts()).toContainEqual(['info', 'Il codice è scaduto: generane uno nuovo.'])
    expect(of('postazioni_chiudi_collegamento')).toHaveLength(1)
  })

  it('Escape, a new workstation and switching serving off close the window', async () => {
    const scade = Math.floor(Date.now() / 1000) + 1800
    let elenco = [] as unknown[]
    const { m, monta, toasts, ricarica } = await pagina({
      postazioni_stato: () => ({ modo: 'principale' }),
      ingressi_stato: () => SERVER,
      postazioni_elenco: () => elenco,
      postazioni_collega: () => ({ codice: 'qvpost1.abc', scade }),
      postazioni_chiudi_collegamento: () => null,
      postazioni_imposta: (a) => ({ ...SERVER, attivo: a.attivo }),
    })
    const w = await monta(m.PostazioniSettings)
    const apri = async () => {
      await w.find(sel('collega')).trigger('click')
      await flushPromises()
      expect(w.find(sel('finestra-codice')).exists()).toBe(true)
    }
    await apri()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(w.find(sel('finestra-codice')).exists()).toBe(false)

    await apri()
    elenco = [voce({ name: 'Sala' })]
    emit('postazioni-collegata', { id: 1, name: 'Sala', ip: '127.0.0.7' })
    await flushPromises()
    expect(toasts()).toContainEqual(['success', 'Nuova postazione collegata: Sala'])
    expect(w.find(sel('finestra-codice')).exists()).toBe(false)
    expect(w.findAll(sel('postazione'))).toHaveLength(1)

    await apri()
    await w.find(sel('postazioni-interruttore')).trigger('click')
    await flushPromises()
    expect(of('postazioni_imposta')).toEqual([{ attivo: false }])
    expect(w.find(sel('finestra-codice')).exists()).toBe(false)
    expect(of('postazioni_chiudi_collegamento')).toHaveLength(3)
    // Standalone now: the pairing form, and no reload.
    expect(w.find(sel('collega-a-principale')).exists()).toBe(true)
    expect(w.find(sel('postazioni-interruttore')).attributes('aria-checked')).toBe('false')
    expect(ricarica).not.toHaveBeenCalled()
  })

  it('pairing form: disabled on blank fields; local data asks first; success reloads once', async () => {
    const { m, monta, ricarica, conferma } = await pagina({
      postazioni_stato: () => ({ modo: 'autonomo' }),
      postazione_dati_locali: () => true,
      postazione_collega: () => ({ ...SECONDARIA, raggiungibile: null, ultimoContatto: null, versionePrincipale: null }),
    })
    const w = await monta(m.PostazioniSettings)
    const bottone = () => w.find(sel('collega-principale'))
    expect(bottone().attributes('disabled')).toBeDefined()
    await w.find(sel('codice-incolla')).setValue('   ')
    await w.find(sel('nome-postazione')).setValue('Cassa')
    expect(bottone().attributes('disabled')).toBeDefined()
    await w.find(sel('codice-incolla')).setValue('  qvpost1.abc\n')
    await w.find(sel('nome-postazione')).setValue('  ')
    expect(bottone().attributes('disabled')).toBeDefined()
    await w.find(sel('nome-postazione')).setValue(' Cassa ')
    expect(bottone().attributes('disabled')).toBeUndefined()

    await w.find(sel('collega-a-principale')).trigger('submit')
    await conferma(false)
    expect(of('postazione_collega')).toHaveLength(0)
    await w.find(sel('collega-a-principale')).trigger('submit')
    await conferma(true)
    expect(of('postazione_collega')).toEqual([{ codice: 'qvpost1.abc', nome: 'Cassa' }])
    expect(ricarica).toHaveBeenCalledTimes(1)
  })

  it('left the main to pair again: the form says so and has the focus until it pairs', async () => {
    sessionStorage.setItem('qv-bravon:ricollega', '1')
    const { m, monta, ricarica } = await pagina({
      postazioni_stato: () => ({ modo: 'autonomo' }),
      postazione_dati_locali: () => false,
      postazione_collega: () => SECONDARIA,
    })
    const w = await monta(m.PostazioniSettings)
    expect(w.find(sel('ricollega-aiuto')).text()).toBe(
      'Per collegare di nuovo questa postazione, incolla qui un codice nuovo generato sul principale.',
    )
    expect(document.activeElement).toBe(w.find(sel('codice-incolla')).element)
    w.unmount()
    const ancora = await monta(m.PostazioniSettings)
    expect(ancora.find(sel('ricollega-aiuto')).exists()).toBe(true)
    await ancora.find(sel('codice-incolla')).setValue('qvpost1.abc')
    await ancora.find(sel('nome-postazione')).setValue('Cassa')
    await ancora.find(sel('collega-a-principale')).trigger('submit')
    await flushPromises()
    expect(ricarica).toHaveBeenCalledTimes(1)
    expect(sessionStorage.getItem('qv-bravon:ricollega')).toBeNull()
  })

  it('a refused pairing shows the workstation text', async () => {
    const { m, monta, toasts } = await pagina({
      postazioni_stato: () => ({ modo: 'autonomo' }),
      postazione_dati_locali: () => false,
      postazione_collega: () => {
        throw { code: 'postazione/codice-non-valido', message: 'codice di collegamento non valido: prefisso' }
      },
    })
    const w = await monta(m.PostazioniSettings)
    await w.find(sel('codice-incolla')).setValue('abc')
    await w.find(sel('nome-postazione')).setValue('Cassa')
    await w.find(sel('collega-a-principale')).trigger('submit')
    await flushPromises()
    expect(toasts()).toContainEqual([
      'error',
      'Il codice di collegamento non è valido o è scaduto: chiedine uno nuovo sul principale.',
    ])
  })

  it('a pairing refused for the dates names both', async () => {
    const nel2001 = Math.floor(new Date('2001-01-01T12:00:00').getTime() / 1000)
    const dal = Math.floor(new Date('2026-12-16T01:00:00').getTime() / 1000)
    const al = Math.floor(new Date('2029-02-24T01:00:00').getTime() / 1000)
    const { m, monta, toasts } = await pagina({
      postazioni_stato: () => ({ modo: 'autonomo' }),
      postazione_dati_locali: () => false,
      postazione_collega: () => {
        throw { code: 'postazione/orologio', message: 'le date non concordano', dati: { orologio: nel2001, validoDal: dal, validoAl: al } }
      },
    })
    const w = await monta(m.PostazioniSettings)
    await w.find(sel('codice-incolla')).setValue('abc')
    await w.find(sel('nome-postazione')).setValue('Cassa')
    await w.find(sel('collega-a-principale')).trigger('submit')
    await flushPromises()
    expect(toasts()).toContainEqual([
      'error',
      expect.stringMatching(/^Questo computer segna 01\/01\/2001 12:00, ma il certificato del principale vale dal 16\/12\/2026 01:00 al 24\/02\/2029 01:00: /),
    ])
  })

  it.each([
    [true, null, 'Raggiungibile'],
    [null, null, 'In attesa del primo scambio'],
    [false, 'postazione/certificato', 'Il certificato del principale non corrisponde'],
    [false, null, 'Non raggiungibile'],
  ])('secondary face: raggiungibile %s, errore %s', async (raggiungibile, errore, testo) => {
    const { m, monta } = await pagina({
      postazioni_stato: () => ({ ...SECONDARIA, raggiungibile, errore }),
      postazione_riprova: () => ({ ...SECONDARIA, raggiungibile, errore }),
    })
    const w = await monta(m.PostazioniSettings)
    expect(w.find(sel('faccia-postazione')).text()).toContain('Reception')
    expect(w.find(sel('faccia-postazione')).text()).toContain('127.0.0.1')
    expect(w.find(sel('stato-principale')).text()).toContain(testo)
    expect(w.find(sel('postazioni-interruttore')).exists()).toBe(false)
    expect(of('postazioni_elenco')).toHaveLength(0)
  })
})
