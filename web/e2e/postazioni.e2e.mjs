// The workstations panel and banner in Chromium (Italian UI; German too for a write that may have
// run) between two bridges: the test's own bridge is the secondary; a second bridge (entrance
// server on 127.0.0.1) is the main, stopped and started again on its folder. The panel is mounted
// into each page from a bundle of its own module (the settings screen that hosts it is not part of
// this test); the banner is the page's.
import assert from 'node:assert/strict'
import { buildDir, test } from './harness.mjs'
import { pageBundle } from './bundle.mjs'
import { withPort } from './postazioni/peer.mjs'
import { newDataDir, serveStations, startMain, steppedClock } from './postazioni/principale.mjs'
import { startProxy } from './postazioni/proxy.mjs'
import { join } from 'node:path'

let bundle = null
const panelBundle = async () =>
  (bundle ??= pageBundle(
    `import { createApp, h } from 'vue'
     import { i18n } from '@/i18n'
     import { avvia, PostazioniSettings } from '@/postazioni'
     import ToastHost from '@/components/ToastHost.vue'
     import ConfirmHost from '@/components/ConfirmHost.vue'
     export async function monta() {
       i18n.global.locale.value = 'it'
       await avvia()
       const el = document.createElement('div')
       el.id = 'pannello-prova'
       el.style.cssText = 'position:fixed;top:40px;right:0;width:420px;z-index:40;background:#111'
       document.body.appendChild(el)
       createApp({ render: () => h('div', [h(PostazioniSettings), h(ToastHost), h(ConfirmHost)]) }).use(i18n).mount(el)
     }`,
    'QvPannello',
  ))

/** The address of a bridge of principale.mjs, from the line it prints on standard error. */
function urlDi(b) {
  const m = /in ascolto su (http:\/\/127\.0\.0\.1:\d+)\//.exec(b.stderr())
  assert.ok(m, 'the bridge names its address')
  return m[1]
}

/** The Italian UI (an init script; about:blank, where every page starts, has no storage). */
function italiano() {
  if (location.protocol.startsWith('http')) localStorage.setItem('qv-locale', 'it')
}

async function conPannello(page) {
  await page.evaluate(await panelBundle())
  await page.evaluate(() => window.QvPannello.monta())
  await page.waitForSelector('#pannello-prova [data-test="postazioni-riquadro"]')
}

test('pairing from the panel, the main away and back, revoked, a new root', async ({ open, context, bridge }) => {
  await context.addInitScript(italiano)
  const exe = join(buildDir, 'qv-ipc-bridge')
  const mainData = newDataDir()
  let main = await startMain(exe, mainData.dir)
  try {
    await serveStations(main)
    const { codice } = await main.invoke('postazioni_collega')

    // The secondary's page: the pairing form of the panel.
    const page = await open('/')
    await conPannello(page)
    await page.evaluate(() => (window.__primaDelRicaricamento = true))
    await page.fill('#pannello-prova [data-test="codice-incolla"]', codice)
    await page.fill('#pannello-prova [data-test="nome-postazione"]', 'Cassa 2')
    await page.click('#pannello-prova [data-test="collega-principale"]')
    await page.waitForFunction(() => !window.__primaDelRicaricamento, null, { timeout: 60_000 })
    await page.waitForSelector('[data-test="postazione-banda"]')
    const stato = await bridge.invoke('postazioni_stato')
    const nome = stato.ok.principale.nome
    assert.equal(await page.textContent('[data-test="postazione-banda"]'), `Postazione collegata a ${nome}`.trim())
    assert.equal((await main.invoke('postazioni_elenco'))[0].name, 'Cassa 2')

    // One exchange with the main while it answers, so that the dialog below has a last contact
    // to show (a busy machine may not have made one yet since the pairing).
    const collegata = await bridge.invoke('postazione_riprova')
    assert.equal(collegata.ok.raggiungibile, true)
    assert.equal(typeof collegata.ok.ultimoContatto, 'number')

    // The main's program stops: the next exchange finds its computer there (the connection is
    // refused, not unanswered) and nothing listening.
    await page.evaluate(() => (window.__stessaPagina = true))
    await main.stop()
    await bridge.invoke('postazione_riprova')
    const blocco = page.locator('[data-test="postazione-blocco"]')
    await blocco.waitFor()
    assert.match(await blocco.textContent(), /Il principale non è in ascolto al suo indirizzo/)
    assert.match(await page.textContent('[data-test="ultimo-contatto"]'), /^\s*Ultimo contatto: \d\d:\d\d:\d\d\s*$/)
    assert.match(await page.textContent('[data-test="motivo"]'), /Il computer all'indirizzo 127\.0\.0\.1 risponde, ma Bravon non è in ascolto lì/)
    assert.equal(await page.locator('[data-test="riprova"]').count(), 1)
    assert.equal(await page.locator('[data-test="ricollega"]').count(), 1)

    // Back on its folder: the next 5-second retry clears the dialog, without a reload.
    main = await startMain(exe, mainData.dir)
    await blocco.waitFor({ state: 'detached', timeout: 60_000 })
    assert.equal(await page.evaluate(() => window.__stessaPagina), true)

    // Revoked on the main.
    const [dispositivo] = await main.invoke('postazioni_elenco')
    await main.invoke('postazioni_scollega', { id: dispositivo.id })
    await bridge.invoke('postazione_riprova')
    await blocco.waitFor()
    assert.match(await page.textContent('[data-test="motivo"]'), /Il principale non riconosce più questa postazione/)

    // Revoked: pairing again in place of a retry.
    assert.equal(await page.locator('[data-test="riprova"]').count(), 0)
    assert.equal((await page.textContent('[data-test="ricollega"]')).trim(), 'Collega di nuovo')

    // A new root on the main.
    await main.invoke('ingressi_rigenera_radice')
    await bridge.invoke('postazione_riprova')
    await page.waitForFunction(
      () => /Il certificato del principale non corrisponde/.test(document.querySelector('[data-test="motivo"]')?.textContent ?? ''),
      null,
      { timeout: 60_000 },
    )
    // The certificate paired with is gone: pairing again, as the text says, in place of a retry.
    assert.equal(await page.locator('[data-test="riprova"]').count(), 0)
    assert.equal((await page.textContent('[data-test="ricollega"]')).trim(), 'Collega di nuovo')
  } finally {
    await main.stop()
    mainData.remove()
  }
})

test("the main's panel tells of a new workstation", async ({ open, context }) => {
  await context.addInitScript(italiano)
  const exe = join(buildDir, 'qv-ipc-bridge')
  const mainData = newDataDir()
  const secData = newDataDir()
  const main = await startMain(exe, mainData.dir)
  let sec = null
  try {
    await serveStations(main)
    // The page of the main's own bridge.
    const page = await open('/')
    await page.goto(`${urlDi(main)}/`)
    await page.waitForSelector('[data-testid="page-area"]')
    await conPannello(page)
    await page.waitForSelector('#pannello-prova [data-test="postazioni-interruttore"][aria-checked="true"]', {
      state: 'attached',
    })
    sec = await startMain(exe, secData.dir)
    const { codice } = await main.invoke('postazioni_collega')
    await sec.invoke('postazione_collega', { codice, nome: 'Cassa 3' })
    await page.waitForFunction(
      () => document.querySelector('#pannello-prova')?.textContent?.includes('Nuova postazione collegata: Cassa 3'),
      null,
      { timeout: 40_000 },
    )
    await page.waitForSelector('#pannello-prova [data-test="postazione"]:has-text("Cassa 3")', {
      state: 'attached',
      timeout: 40_000,
    })
  } finally {
    await sec?.stop()
    await main.stop()
    mainData.remove()
    secData.remove()
  }
})

/**
 * A secondary refused by its main (`rifiuta` does it on the main): two minutes of a desk at work,
 * a call every 5 s while the page's own timers run as long (the page's clock is Playwright's), go
 * by in a few real seconds, so the main's ten-refusal block would fall inside them. The status and
 * the dialog still give the refusal at 20 s and at 120 s, and the dialog's Pair again leads to
 * the pairing form, where a fresh code pairs the computer again at once.
 */
async function rifiutataERicollegata({ open, context, bridge }, rifiuta) {
  await context.addInitScript(italiano)
  const exe = join(buildDir, 'qv-ipc-bridge')
  const mainData = newDataDir()
  const main = await startMain(exe, mainData.dir)
  try {
    await serveStations(main)
    const { codice } = await main.invoke('postazioni_collega')
    assert.equal((await bridge.invoke('postazione_collega', { codice, nome: 'Cassa 4' })).ok?.modo, 'postazione')
    await context.clock.install()
    const page = await open('/')
    await page.waitForSelector('[data-test="postazione-banda"]')
    const lettura = () => bridge.invoke('db_get_all', { store: 'athletes' })
    assert.deepEqual(await lettura(), { ok: [] })

    await rifiuta(main)
    for (let secondi = 5; secondi <= 120; secondi += 5) {
      await page.clock.runFor(5000)
      assert.equal((await lettura()).error?.code, 'postazione/non-autorizzata', `${secondi} s`)
      if (secondi !== 20 && secondi !== 120) continue
      const stato = (await bridge.invoke('postazioni_stato')).ok
      assert.equal(stato.raggiungibile, false, `${secondi} s`)
      assert.equal(stato.errore, 'postazione/non-autorizzata', `${secondi} s`)
      await page.waitForSelector('[data-test="postazione-blocco"]')
      assert.equal((await page.textContent('#postazione-blocco-titolo')).trim(), 'Il principale non riconosce questa postazione')
      assert.match(await page.textContent('[data-test="motivo"]'), /Il principale non riconosce più questa postazione/)
    }

    // Pair again from the dialog: the page comes back on the settings' pairing form, ready for a
    // fresh code, which pairs the computer again at once.
    assert.equal(await page.locator('[data-test="riprova"]').count(), 0)
    await page.evaluate(() => (window.__primaDelRicaricamento = true))
    await page.click('[data-test="ricollega"]')
    await page.click('[data-testid="confirm-accept"]')
    await page.waitForFunction(() => !window.__primaDelRicaricamento, null, { timeout: 30_000 })
    await page.waitForSelector('[data-test="ricollega-aiuto"]', { timeout: 30_000 })
    assert.equal(await page.evaluate(() => location.hash), '#/settings')
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-test')), 'codice-incolla')
    const nuovo = (await main.invoke('postazioni_collega')).codice
    await page.evaluate(() => (window.__primaDelRicaricamento = true))
    await page.fill('[data-test="codice-incolla"]', nuovo)
    await page.fill('[data-test="nome-postazione"]', 'Cassa 4')
    await page.click('[data-test="collega-principale"]')
    await page.waitForFunction(() => !window.__primaDelRicaricamento, null, { timeout: 30_000 })
    await page.waitForSelector('[data-test="postazione-banda"]', { timeout: 30_000 })
    assert.deepEqual(await lettura(), { ok: [] })
    assert.equal((await bridge.invoke('postazioni_stato')).ok.raggiungibile, true)
  } finally {
    await main.stop()
    mainData.remove()
  }
}

test('revoked on the main: nothing more sent, the reason kept, paired again at once', ({ open, context, bridge }) =>
  rifiutataERicollegata({ open, context, bridge }, async (main) => {
    const [dispositivo] = await main.invoke('postazioni_elenco')
    await main.invoke('postazioni_scollega', { id: dispositivo.id })
  }))

test('a backup restored on the main: nothing more sent, the reason kept, paired again at once', ({
  open,
  context,
  bridge,
}) =>
  rifiutataERicollegata({ open, context, bridge }, async (main) => {
    const data = await main.invoke('crm', { cmd: 'crm_export', args: {} })
    await main.invoke('crm', { cmd: 'crm_import', args: { data } })
  }))

/**
 * A write that may have run, told on the member form of a secondary in the screen's language:
 * a member saved, the page never taking the answer (its receipt held back) and the secondary
 * killed, then the same member saved again 16 minutes later on the same boot (--avvio): the main
 * ran it at that time; and a member whose reply the proxy cut, saved again 23 hours later on
 * the boot clock: the main may have run it and its record may be gone.
 */
for (const [lang, eseguita, senzaTraccia] of [
  [
    'it',
    /^Un'operazione identica è stata eseguita sul principale il \d\d\/\d\d\/\d{4} \d\d:\d\d, ma la risposta non è arrivata a questa pagina prima che Bravon si chiudesse\./,
    /^L'operazione inviata prima, rimasta senza risposta, potrebbe essere già stata eseguita sul principale, che non ne ha più traccia/,
  ],
  [
    'de',
    /^An identical operation was carried out on the main PC on \d\d\.\d\d\.\d{4} \d\d:\d\d, but its reply did not reach this page before Bravon closed\./,
    /^The earlier attempt, which got no reply, may already have run on the main PC, which no longer has a record of it/,
  ],
]) {
  test(`a write that may have run, in ${lang}: when it ran, or no trace of it on the main`, async ({ open, context }) => {
    await context.addInitScript((l) => {
      if (location.protocol.startsWith('http')) localStorage.setItem('qv-locale', l)
    }, lang)
    const exe = join(buildDir, 'qv-ipc-bridge')
    const mainData = newDataDir()
    const secData = newDataDir()
    const main = await startMain(exe, mainData.dir)
    let boot = 1000
    const secondaria = () => startMain(exe, secData.dir, {}, ['--avvio', `avvio-1:${boot}`])
    let sec = null
    let proxy = null
    try {
      proxy = await startProxy({ port: await serveStations(main) })
      sec = await secondaria()
      const { codice } = await main.invoke('postazioni_collega')
      await sec.invoke('postazione_collega', { codice: withPort(codice, proxy.port), nome: 'Cassa 5' })
      const page = await open('/')
      // The page's receipts of answers, held back while `trattieni` is set.
      let trattieni = false
      await page.route('**/invoke', (r) =>
        trattieni && (r.request().postData() ?? '').includes('"postazione_ricevuta"') ? r.abort() : r.continue(),
      )
      let sito = null
      const salva = async (firstName, lastName, primaDelClic = () => {}) => {
        if (sito !== sec.url) {
          sito = sec.url
          await page.goto(`${sito}/`)
          await page.waitForSelector('[data-testid="app-shell"]')
        }
        await page.evaluate(() => (location.hash = '#/crm/iscritti/nuovo'))
        await page.waitForSelector('[name="firstName"]')
        await page.fill('[name="firstName"]', firstName)
        await page.fill('[name="lastName"]', lastName)
        primaDelClic()
        await page.click('[data-testid="member-save"]')
      }
      const toast = async (re) => {
        await page.waitForFunction((src) => window.__qvToasts.some((s) => new RegExp(src).test(s)), re.source, { timeout: 30_000 })
        return page.evaluate((src) => window.__qvToasts.find((s) => new RegExp(src).test(s)), re.source)
      }
      // Started again `secondi` later on the same boot: the boot clock counts them, and the real
      // seconds the test took so far, at most a minute.
      const riavvia = async (secondi) => {
        await sec.kill('SIGKILL')
        boot += secondi + 60
        sec = await secondaria()
      }
      const membri = async (lastName) =>
        (await main.invoke('crm', { cmd: 'crm_member_search', args: { text: lastName, includeArchived: true, today: '2026-01-05' } }))
          .length

      // Saved; the answer reached the page, but the page's receipt never reached the core.
      trattieni = true
      await salva('Ada', 'Risposta')
      await page.waitForFunction(() => /^#\/crm\/iscritti\/\d+$/.test(location.hash), null, { timeout: 30_000 })
      await riavvia(960)
      trattieni = false
      await salva('Ada', 'Risposta')
      assert.match(await toast(eseguita), eseguita)
      assert.equal(await membri('Risposta'), 1)
      // Entered again, it runs.
      await salva('Ada', 'Risposta')
      await page.waitForFunction(() => /^#\/crm\/iscritti\/\d+$/.test(location.hash), null, { timeout: 30_000 })
      assert.equal(await membri('Risposta'), 2)

      // Saved, the reply cut: it may have run. A day later the main's record of it may be gone.
      // Another call of the page still on its way (the member page's reads) may take the armed
      // cuts before the save's: the save is then answered, and it is tried under another name.
      const incerta = lang === 'it' ? /^Il principale potrebbe aver già registrato/ : /^The main PC may have already recorded/
      let traccia = null
      for (const nome of ['Traccia', 'Tracce', 'Tracciato']) {
        await salva('Bea', nome, () => proxy.cutNextReply(2))
        const esito = await page.waitForFunction(
          (src) =>
            window.__qvToasts.some((s) => new RegExp(src).test(s))
              ? 'incerta'
              : /^#\/crm\/iscritti\/\d+$/.test(location.hash) && 'salvata',
          incerta.source,
          { timeout: 30_000 },
        )
        if ((await esito.jsonValue()) === 'incerta') {
          traccia = nome
          break
        }
        proxy.cutNextReply(0)
      }
      assert.ok(traccia, 'the save was answered each time: the cuts went to other calls')
      await riavvia(82800)
      await salva('Bea', traccia)
      assert.match(await toast(senzaTraccia), senzaTraccia)
      assert.equal(await membri(traccia), 1)
    } finally {
      await proxy?.close()
      await sec?.stop()
      await main.stop()
      mainData.remove()
      secData.remove()
    }
  })
}

// A secondary whose clock reads 3 days behind the main's certificate (valid from yesterday): the
// page's first calls are refused for the dates, and the dialog says that the two computers' dates
// disagree, with this computer's date and the certificate's validity, in Italian and in English; it
// offers a retry, never pairing again.
test("a secondary 3 days behind the main's certificate: the dialog names both dates, in it and en", async ({ open, context }) => {
  // The UI language the test chose for this tab (Italian unless it says otherwise).
  await context.addInitScript(() => {
    if (location.protocol.startsWith('http')) localStorage.setItem('qv-locale', sessionStorage.getItem('qv-prova-lingua') ?? 'it')
  })
  const exe = join(buildDir, 'qv-ipc-bridge')
  const mainData = newDataDir()
  const secData = newDataDir()
  const clock = steppedClock(secData.dir)
  const main = await startMain(exe, mainData.dir)
  let sec = null
  try {
    await serveStations(main)
    sec = await startMain(exe, secData.dir, clock.env)
    await sec.invoke('postazione_collega', { codice: (await main.invoke('postazioni_collega')).codice, nome: 'Cassa 6' })
    await sec.kill('SIGKILL')
    clock.set(-3 * 86400)
    sec = await startMain(exe, secData.dir, clock.env)
    const page = await open('/')
    await page.goto(`${sec.url}/`)
    await page.waitForSelector('[data-test="postazione-blocco"]', { timeout: 30_000 })
    const { validoDal, validoAl, errore } = await sec.invoke('postazioni_stato')
    assert.equal(errore, 'postazione/orologio')
    const d = (s) => new Date(s * 1000)
    const p2 = (n) => String(n).padStart(2, '0')
    const it = (s) => `${p2(d(s).getDate())}/${p2(d(s).getMonth() + 1)}/${d(s).getFullYear()} ${p2(d(s).getHours())}:${p2(d(s).getMinutes())}`
    const en = (s) =>
      `${p2(d(s).getMonth() + 1)}/${p2(d(s).getDate())}/${d(s).getFullYear()} ${d(s).getHours() % 12 || 12}:${p2(d(s).getMinutes())} ` +
      (d(s).getHours() < 12 ? 'AM' : 'PM')
    const testo = async () => (await page.textContent('[data-test="motivo"]')).trim()
    assert.equal((await page.textContent('#postazione-blocco-titolo')).trim(), 'Le date di questo computer e del principale non concordano')
    const motivo = await testo()
    assert.ok(
      motivo.startsWith('Questo computer segna ') &&
        motivo.endsWith(
          `, ma il certificato del principale vale dal ${it(validoDal)} al ${it(validoAl)}: le date dei due computer non concordano. ` +
            'Controlla data e ora di questo computer e del principale, poi riprova: un nuovo codice di collegamento non serve.',
        ),
      motivo,
    )
    assert.equal(await page.locator('[data-test="riprova"]').count(), 1)
    assert.equal(await page.locator('[data-test="ricollega"]').count(), 0)

    await page.evaluate(() => sessionStorage.setItem('qv-prova-lingua', 'en'))
    await page.reload()
    await page.waitForSelector('[data-test="postazione-blocco"]', { timeout: 30_000 })
    assert.equal((await page.textContent('#postazione-blocco-titolo')).trim(), "This computer's and the main PC's dates disagree")
    const reason = await testo()
    assert.ok(
      reason.startsWith('This computer reads ') &&
        reason.endsWith(
          `, but the main PC's certificate is valid from ${en(validoDal)} to ${en(validoAl)}: the two computers' dates disagree. ` +
            'Check the date and time of this computer and of the main PC, then try again: a new pairing code will not help.',
        ),
      reason,
    )
    assert.equal((await page.textContent('[data-test="riprova"]')).trim(), 'Retry')
    assert.equal(await page.locator('[data-test="ricollega"]').count(), 0)
  } finally {
    await sec?.stop()
    await main.stop()
    mainData.remove()
    secData.remove()
  }
})
