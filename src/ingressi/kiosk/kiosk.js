// Entrance tablet: pairing, check-in by QR code or PIN, offline queue.
// One closure. When window.__QV_KIOSK__ is an object before this file loads, the
// operations are exposed on it and nothing starts (the unit tests use this).
(function () {
  'use strict';

  var PROVA = typeof window.__QV_KIOSK__ === 'object' && window.__QV_KIOSK__ !== null;

  var CHIAVI = {
    token: 'qv-kiosk-token',
    secret: 'qv-kiosk-secret',
    seq: 'qv-kiosk-seq',
    coda: 'qv-kiosk-coda',
  };
  var CHIAVE_CAMERA = 'qv-kiosk-camera';

  var DURATA_ESITO = 3000;
  var RIPROVA_CODA = 15000;
  var PAUSA_QR = 3000;
  var PASSO_QR = 250;
  var MAX_LOTTO = 500;
  var MAX_CORPO_LOTTO = 60000;
  var MAX_CODA = 5000;
  var SCARTO_MAX = 120;
  var ATTESA_RETE = 10000;
  var ATTESA_PASSAGGIO = 4000;
  var PIN_SPENTO_RIPROVA = 300000;
  var PIN_ERRORI = 5;
  var MINUTO = 60000;
  var CODA_FERMA = 600000;
  var LATO_TELA = 640;

  var TESTI = {
    it: {
      benvenuto: 'Benvenuto, {nome}',
      aPresto: 'A presto, {nome}',
      benvenutoSenzaNome: 'Benvenuto!',
      aPrestoSenzaNome: 'A presto!',
      unMomento: 'Un momento…',
      reception: 'Passa dalla reception',
      pinSconosciuto: 'PIN non riconosciuto',
      qrSconosciuto: 'QR non riconosciuto',
      riprovaFraUnMinuto: 'Riprova fra un minuto',
      nonCollegato: 'Dispositivo non collegato: collegalo dalle Impostazioni di Bravon',
      nonRaggiungibile: 'Bravon non raggiungibile, passa dalla reception',
      registrato: 'Passaggio registrato',
      inAttesa: 'In attesa: {n}',
      codaFerma: 'Bravon non raggiungibile da {n} minuti: avvisa la reception',
      orologioStorto: 'Orologio del tablet non allineato',
      pinSpento: 'PIN non attivo: usa il QR',
      mostraQr: 'Mostra il QR alla fotocamera',
      digitaPin: 'oppure digita il PIN',
      cancella: 'Cancella',
      indietro: 'Indietro',
      riprovaCamera: 'Consenti la fotocamera',
      cambiaCamera: 'Cambia fotocamera',
      cameraNegata:
        "Per leggere i QR serve la fotocamera: consenti l'accesso quando il browser lo chiede, poi tocca il pulsante qui sotto.",
      cameraAssente: 'Fotocamera non disponibile: usa il PIN.',
      installaCertificato:
        'Installa il certificato di Bravon per usare il tablet anche con Bravon spento',
      abbinaTitolo: 'Collega questo tablet',
      improntaQr: 'Impronta indicata dal QR',
      improntaNota: 'Confrontala con quella nelle Impostazioni di Bravon.',
      improntaBravon: 'Impronta del certificato di Bravon',
      improntaDiversa:
        'Le impronte non coincidono: il tablet NON è stato collegato. Controlla di essere sulla rete della palestra e riprova da Bravon.',
      improntaAssente:
        "Il link non riporta l'impronta: confronta quella qui sopra con le Impostazioni di Bravon.",
      nomeDispositivo: 'Nome del dispositivo',
      nomeEsempio: 'Ingresso principale',
      nomeNonValido: 'Scrivi un nome di al massimo 60 caratteri.',
      collega: 'Collega',
      collegato: 'Tablet collegato.',
      continua: 'Continua',
      codiceScaduto: 'Codice di collegamento non valido o scaduto: generane uno nuovo da Bravon.',
      linkIncompleto: 'Link di collegamento incompleto: riaprilo dal QR in Bravon.',
      spento: "Il tablet all'ingresso è spento nelle Impostazioni di Bravon.",
      memoriaPiena: 'Il browser non permette di salvare i dati del collegamento.',
    },
    en: {
      benvenuto: 'Welcome, {nome}',
      aPresto: 'See you soon, {nome}',
      benvenutoSenzaNome: 'Welcome!',
      aPrestoSenzaNome: 'See you soon!',
      unMomento: 'One moment…',
      reception: 'Please see the front desk',
      pinSconosciuto: 'PIN not recognised',
      qrSconosciuto: 'QR code not recognised',
      riprovaFraUnMinuto: 'Try again in a minute',
      nonCollegato: "Device not connected: connect it from Bravon's Settings",
      nonRaggiungibile: 'Bravon unreachable, please see the front desk',
      registrato: 'Check-in recorded',
      inAttesa: 'Pending: {n}',
      codaFerma: 'Bravon unreachable for {n} minutes: tell the front desk',
      orologioStorto: 'Tablet clock out of sync',
      pinSpento: 'PIN not enabled: use your QR code',
      mostraQr: 'Show your QR code to the camera',
      digitaPin: 'or type your PIN',
      cancella: 'Clear',
      indietro: 'Back',
      riprovaCamera: 'Allow the camera',
      cambiaCamera: 'Switch camera',
      cameraNegata:
        'The camera is needed to read QR codes: allow access when the browser asks, then tap the button below.',
      cameraAssente: 'Camera not available: use your PIN.',
      installaCertificato: 'Install the Bravon certificate to use the tablet even when Bravon is off',
      abbinaTitolo: 'Connect this tablet',
      improntaQr: 'Fingerprint from the QR code',
      improntaNota: "Compare it with the one in Bravon's Settings.",
      improntaBravon: 'Bravon certificate fingerprint',
      improntaDiversa:
        "The fingerprints do not match: the tablet has NOT been connected. Make sure you are on the gym's network and try again from Bravon.",
      improntaAssente: "The link carries no fingerprint: compare the one above with Bravon's Settings.",
      nomeDispositivo: 'Device name',
      nomeEsempio: 'Main entrance',
      nomeNonValido: 'Enter a name of at most 60 characters.',
      collega: 'Connect',
      collegato: 'Tablet connected.',
      continua: 'Continue',
      codiceScaduto: 'Pairing code invalid or expired: create a new one in Bravon.',
      linkIncompleto: 'Incomplete pairing link: open it again from the QR code in Bravon.',
      spento: "The entrance tablet is turned off in Bravon's Settings.",
      memoriaPiena: 'The browser does not allow saving the connection data.',
    },
  };

  var stato = {
    collegato: false,
    pinSpento: false,
    pinFermoFino: 0,
    offline: false,
    orologioStorto: false,
    erroriPin: [],
  };

  var lingua = linguaDi(navigator.language);
  var catena = Promise.resolve();
  var svuotaInCorso = null;
  var inCorso = false;
  var esitoAperto = false;
  var ultimoQr = { testo: null, ora: 0 };
  var pinDigitato = '';
  var timer = {};

  function el(id) {
    return document.getElementById(id);
  }

  // One pending timer per purpose: scheduling again replaces the previous one.
  function programma(nome, fn, ms) {
    clearTimeout(timer[nome]);
    timer[nome] = setTimeout(fn, ms);
  }

  // ---- storage ----

  function leggi(k) {
    try {
      return window.localStorage.getItem(k);
    } catch (e) {
      return null;
    }
  }

  // True only when the value reads back as written.
  function scrivi(k, v) {
    try {
      window.localStorage.setItem(k, v);
      return window.localStorage.getItem(k) === v;
    } catch (e) {
      return false;
    }
  }

  function togli(k) {
    try {
      window.localStorage.removeItem(k);
    } catch (e) {
      /* nothing to do */
    }
  }

  function credenziali() {
    var token = leggi(CHIAVI.token);
    var secret = leggi(CHIAVI.secret);
    if (typeof token !== 'string' || token === '') return null;
    if (typeof secret !== 'string' || !/^[0-9a-fA-F]{64}$/.test(secret)) return null;
    return { token: token, secret: secret };
  }

  // ---- language ----

  function linguaDi(tag) {
    return /^it($|[-_])/i.test(String(tag || '')) ? 'it' : 'en';
  }

  function impostaLingua(l) {
    lingua = l === 'it' ? 'it' : 'en';
  }

  function t(chiave, valori) {
    var s = (TESTI[lingua] && TESTI[lingua][chiave]) || TESTI.it[chiave] || chiave;
    return s.replace(/\{(\w+)\}/g, function (_, nome) {
      return valori && valori[nome] !== undefined && valori[nome] !== null ? String(valori[nome]) : '';
    });
  }

  function traduci() {
    document.documentElement.lang = lingua;
    document.querySelectorAll('[data-t]').forEach(function (n) {
      n.textContent = t(n.getAttribute('data-t'));
    });
    document.querySelectorAll('[data-t-placeholder]').forEach(function (n) {
      n.setAttribute('placeholder', t(n.getAttribute('data-t-placeholder')));
    });
    document.querySelectorAll('[data-t-aria]').forEach(function (n) {
      n.setAttribute('aria-label', t(n.getAttribute('data-t-aria')));
    });
  }

  // ---- time and signature ----

  function due(n) {
    return String(n).padStart(2, '0');
  }

  function oraLocale(d) {
    return (
      String(d.getFullYear()).padStart(4, '0') + '-' + due(d.getMonth() + 1) + '-' + due(d.getDate()) +
      'T' + due(d.getHours()) + ':' + due(d.getMinutes()) + ':' + due(d.getSeconds())
    );
  }

  function daOraLocale(s) {
    var m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$/.exec(s);
    if (!m) return NaN;
    return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]).getTime();
  }

  function esadecimale(buf) {
    var b = new Uint8Array(buf);
    var s = '';
    for (var i = 0; i < b.length; i++) s += b[i].toString(16).padStart(2, '0');
    return s;
  }

  async function firma(secret, metodo, percorso, ora, seq, corpo) {
    if (typeof secret !== 'string' || !/^(?:[0-9a-fA-F]{2})*$/.test(secret)) {
      throw new Error('signing secret is not hexadecimal');
    }
    var chiave = new Uint8Array(secret.length / 2);
    for (var i = 0; i < chiave.length; i++) chiave[i] = parseInt(secret.substr(i * 2, 2), 16);
    var enc = new TextEncoder();
    var sottile = window.crypto.subtle;
    var impronta = esadecimale(await sottile.digest('SHA-256', enc.encode(corpo)));
    var testo = [metodo, percorso, ora, String(seq), impronta].join('\n');
    var k = await sottile.importKey('raw', chiave, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return esadecimale(await sottile.sign('HMAC', k, enc.encode(testo)));
  }

  // The next sequence number, saved before use; null when storage refuses it.
  function prossimaSeq() {
    var grezzo = leggi(CHIAVI.seq);
    var n = typeof grezzo === 'string' && /^[0-9]+$/.test(grezzo) ? Number(grezzo) : 0;
    if (!Number.isSafeInteger(n) || n <= 0) n = 0;
    var nuovo = String(n + 1);
    return scrivi(CHIAVI.seq, nuovo) ? n + 1 : null;
  }

  // ---- requests: one chain, so signed requests leave in sequence order ----

  function chiamata(percorso, costruisci, firmata, attesa) {
    var r = catena.then(function () {
      return esegui(percorso, costruisci, firmata, attesa);
    });
    catena = r.then(
      function () {},
      function () {},
    );
    return r;
  }

  async function esegui(percorso, costruisci, firmata, attesa) {
    var ora, corpo;
    var intestazioni = { 'Content-Type': 'application/json' };
    try {
      ora = oraLocale(new Date());
      corpo = JSON.stringify(costruisci(ora));
      if (firmata) {
        var c = credenziali();
        if (!c) return { status: 401, data: { error: 'unauthorized' } };
        var seq = prossimaSeq();
        if (seq === null) return { status: 0, data: null, guasto: true };
        intestazioni['Authorization'] = 'Bearer ' + c.token;
        intestazioni['X-QV-Time'] = ora;
        intestazioni['X-QV-Seq'] = String(seq);
        intestazioni['X-QV-Signature'] = await firma(c.secret, 'POST', percorso, ora, seq, corpo);
      }
    } catch (e) {
      return { status: 0, data: null, guasto: true };
    }
    var ctl = typeof AbortController === 'function' ? new AbortController() : null;
    var scadenza = setTimeout(function () {
      if (ctl) ctl.abort();
    }, attesa);
    try {
      var risposta = await fetch(percorso, {
        method: 'POST',
        headers: intestazioni,
        body: corpo,
        credentials: 'omit',
        cache: 'no-store',
        signal: ctl ? ctl.signal : undefined,
      });
      var testo = await risposta.text();
      var data = null;
      try {
        data = JSON.parse(testo);
      } catch (e) {
        data = null;
      }
      if (data && typeof data.skewSeconds === 'number' && isFinite(data.skewSeconds)) {
        stato.orologioStorto = Math.abs(data.skewSeconds) > SCARTO_MAX;
      }
      return { status: risposta.status, data: data };
    } catch (e) {
      return { status: 0, data: null };
    } finally {
      clearTimeout(scadenza);
    }
  }

  // ---- pairing ----

  function normalizza(f) {
    return String(f || '').toUpperCase().replace(/[^0-9A-F]/g, '');
  }

  async function abbina(codice, nome, atteso) {
    var r = await chiamata(
      '/api/pair',
      function () {
        return { codice: String(codice).trim(), nome: String(nome).trim() };
      },
      false,
      ATTESA_RETE,
    );
    var d = r.data && typeof r.data === 'object' ? r.data : {};
    if (!(r.status === 200 && typeof d.token === 'string' && typeof d.signSecret === 'string')) {
      var motivo;
      if (r.status === 503 && d.error === 'disabled') motivo = 'spento';
      else if (r.status === 0 || r.status >= 500) motivo = 'nonRaggiungibile';
      else if (r.status === 400) motivo = 'nomeNonValido';
      else if (r.status === 429) motivo = 'riprovaFraUnMinuto';
      else motivo = 'codiceScaduto';
      return { ok: false, motivo: motivo, impronta: null };
    }
    var ricevuta = typeof d.certFingerprint === 'string' ? d.certFingerprint : '';
    if (atteso && normalizza(atteso) !== normalizza(ricevuta)) {
      return { ok: false, motivo: 'improntaDiversa', impronta: ricevuta };
    }
    if (!(scrivi(CHIAVI.token, d.token) && scrivi(CHIAVI.secret, d.signSecret) && scrivi(CHIAVI.seq, '0'))) {
      return { ok: false, motivo: 'memoriaPiena', impronta: ricevuta };
    }
    stato.collegato = true;
    stato.offline = false;
    return { ok: true, motivo: atteso ? null : 'improntaAssente', impronta: ricevuta };
  }

  function messaggioAbbina(testo, colore) {
    var m = el('messaggio-abbina');
    m.textContent = testo;
    m.className = colore ? 'messaggio ' + colore : 'messaggio';
  }

  function schermoAbbina(parametri) {
    var codice = parametri.get('t');
    var atteso = parametri.get('f');
    mostraSchermo('abbina');
    el('impronta-qr').textContent = atteso ? atteso : '—';
    var modulo = el('modulo-abbina');
    if (!codice) {
      modulo.hidden = true;
      messaggioAbbina(t('linkIncompleto'), 'rosso');
      return;
    }
    modulo.addEventListener('submit', async function (ev) {
      ev.preventDefault();
      var bottone = el('bottone-abbina');
      if (bottone.disabled) return;
      bottone.disabled = true;
      messaggioAbbina('', null);
      var esito = await abbina(codice, el('nome-dispositivo').value, atteso);
      bottone.disabled = false;
      if (esito.impronta !== null) {
        el('impronta-ricevuta').textContent = esito.impronta;
        el('impronta-bravon').hidden = false;
      }
      if (!esito.ok) {
        messaggioAbbina(t(esito.motivo), 'rosso');
        return;
      }
      modulo.hidden = true;
      messaggioAbbina(esito.motivo ? t('collegato') + ' ' + t(esito.motivo) : t('collegato'), 'verde');
      el('bottone-continua').hidden = false;
    });
    el('bottone-continua').addEventListener('click', function () {
      try {
        history.replaceState(null, '', '/');
      } catch (e) {
        /* the address stays */
      }
      apriIngresso();
    });
  }

  // ---- queue ----

  function voceValida(e) {
    if (!e || typeof e !== 'object' || Array.isArray(e)) return false;
    if (typeof e.id !== 'string' || typeof e.deviceAt !== 'string') return false;
    var haPin = Object.prototype.hasOwnProperty.call(e, 'pin');
    var haCodice = Object.prototype.hasOwnProperty.call(e, 'code');
    if (haPin === haCodice) return false;
    return haPin ? typeof e.pin === 'string' : typeof e.code === 'string';
  }

  function coda() {
    try {
      var v = JSON.parse(leggi(CHIAVI.coda));
      return Array.isArray(v) ? v.filter(voceValida) : [];
    } catch (e) {
      return [];
    }
  }

  function nuovoId() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    var b = new Uint8Array(16);
    window.crypto.getRandomValues(b);
    return esadecimale(b);
  }

  function scriviCoda(q) {
    var ok = scrivi(CHIAVI.coda, JSON.stringify(q));
    aggiornaAngoli();
    return ok;
  }

  function accoda(chiave, ora) {
    var q = coda();
    if (q.length >= MAX_CODA) return false;
    var voce = { id: nuovoId() };
    if (typeof chiave.pin === 'string') voce.pin = chiave.pin;
    else voce.code = chiave.code;
    voce.deviceAt = ora;
    q.push(voce);
    return scriviCoda(q);
  }

  function lotto(q) {
    var stima = 64;
    var voci = [];
    for (var i = 0; i < q.length && voci.length < MAX_LOTTO; i++) {
      var peso = JSON.stringify(q[i]).length + 1;
      if (stima + peso > MAX_CORPO_LOTTO) break;
      stima += peso;
      voci.push(q[i]);
    }
    return voci;
  }

  function svuota() {
    if (svuotaInCorso) return svuotaInCorso;
    svuotaInCorso = (async function () {
      for (;;) {
        var q = coda();
        if (q.length === 0 && !stato.offline) return;
        if (!credenziali()) return;
        var voci = lotto(q);
        var r = await chiamata(
          '/api/visits/batch',
          function (ora) {
            return { deviceNow: ora, items: voci };
          },
          true,
          ATTESA_RETE,
        );
        stato.offline = r.status === 0;
        if (r.status === 401) stato.collegato = false;
        if (r.status !== 200 || !r.data || !Array.isArray(r.data.results)) {
          aggiornaAngoli();
          return;
        }
        stato.collegato = true;
        var consegnati = new Set();
        r.data.results.forEach(function (x) {
          if (x && typeof x.id === 'string' && typeof x.esito === 'string') consegnati.add(x.id);
        });
        var inviati = 0;
        voci.forEach(function (v) {
          if (consegnati.has(v.id)) inviati++;
        });
        if (consegnati.size > 0) {
          var resto = coda().filter(function (v) {
            return !consegnati.has(v.id);
          });
          if (!scriviCoda(resto)) return;
        } else {
          aggiornaAngoli();
        }
        if (voci.length === 0 || inviati < voci.length) return;
      }
    })().finally(function () {
      svuotaInCorso = null;
    });
    return svuotaInCorso;
  }

  // ---- one check-in ----

  async function invia(chiave) {
    if (!credenziali()) {
      stato.collegato = false;
      return { status: 401, data: null };
    }
    var ora = oraLocale(new Date());
    if (stato.offline || svuotaInCorso) {
      return accoda(chiave, ora) ? { status: 0, data: null, accodato: true } : { status: 0, data: null };
    }
    var perPin = typeof chiave.pin === 'string';
    var r = await chiamata(
      '/api/visit',
      function () {
        return perPin ? { pin: chiave.pin } : { code: chiave.code };
      },
      true,
      ATTESA_PASSAGGIO,
    );
    if (r.guasto) return { status: 0, data: null };
    if (r.status === 0) stato.offline = true;
    if (r.status === 0 || r.status >= 500) {
      return accoda(chiave, ora) ? { status: r.status, data: r.data, accodato: true } : r;
    }
    var d = r.data || {};
    if (r.status === 200) {
      stato.collegato = true;
      if (perPin && stato.pinSpento) {
        stato.pinSpento = false;
        clearTimeout(timer.pinSpento);
        aggiornaTastierino();
      }
      if (coda().length > 0) svuota();
    } else if (r.status === 401) {
      stato.collegato = false;
    } else if (r.status === 403 && d.error === 'pin-disabled') {
      stato.pinSpento = true;
      aggiornaTastierino();
      programma(
        'pinSpento',
        function () {
          stato.pinSpento = false;
          aggiornaTastierino();
        },
        PIN_SPENTO_RIPROVA,
      );
    } else if (r.status === 404 && perPin) {
      pinSbagliato();
    } else if (r.status === 429 && perPin) {
      bloccaTastierino();
    }
    return r;
  }

  function esito(r, perQr) {
    var d = r.data && typeof r.data === 'object' ? r.data : {};
    var s = r.status;
    if (r.accodato) return { testo: t('registrato'), nome: '', colore: 'neutro' };
    if (s === 0 || s >= 500) return { testo: t('nonRaggiungibile'), nome: '', colore: 'rosso' };
    if (s === 200) {
      var nome = typeof d.firstName === 'string' ? Array.from(d.firstName.trim()).slice(0, 40).join('') : '';
      if (d.ok === false) return { testo: t('reception'), nome: nome, colore: 'rosso' };
      var uscita = d.direction === 'out';
      var testo = nome
        ? t(uscita ? 'aPresto' : 'benvenuto', { nome: nome })
        : t(uscita ? 'aPrestoSenzaNome' : 'benvenutoSenzaNome');
      return { testo: testo, nome: '', colore: 'verde' };
    }
    var chiave = 'reception';
    if (s === 404) chiave = perQr ? 'qrSconosciuto' : 'pinSconosciuto';
    else if (s === 429) chiave = 'riprovaFraUnMinuto';
    else if (s === 401) chiave = 'nonCollegato';
    else if (s === 403 && d.error === 'pin-disabled') chiave = 'pinSpento';
    return { testo: t(chiave), nome: '', colore: 'rosso' };
  }

  function mostraEsito(e) {
    var pannello = el('esito');
    pannello.className = 'esito ' + e.colore;
    el('esito-testo').textContent = e.testo;
    el('esito-nome').textContent = e.nome;
    pannello.hidden = false;
  }

  function chiudiEsito() {
    el('esito').hidden = true;
    esitoAperto = false;
    if (ultimoQr.testo !== null) ultimoQr.ora = Date.now();
  }

  async function passa(chiave) {
    if (inCorso) return;
    inCorso = true;
    mostraEsito({ testo: t('unMomento'), nome: '', colore: 'neutro' });
    var r;
    try {
      r = await invia(chiave);
    } catch (e) {
      r = { status: 0, data: null };
    }
    inCorso = false;
    esitoAperto = true;
    mostraEsito(esito(r, typeof chiave.code === 'string'));
    programma('esito', chiudiEsito, DURATA_ESITO);
    if (r.status === 401) {
      programma(
        'scollegato',
        function () {
          mostraSchermo('scollegato');
        },
        DURATA_ESITO,
      );
    }
    aggiornaAngoli();
  }

  // ---- keypad ----

  function pinSbagliato() {
    var ora = Date.now();
    stato.erroriPin = stato.erroriPin.filter(function (x) {
      return ora - x < MINUTO;
    });
    stato.erroriPin.push(ora);
    if (stato.erroriPin.length >= PIN_ERRORI) bloccaTastierino();
  }

  function bloccaTastierino() {
    stato.pinFermoFino = Date.now() + MINUTO;
    stato.erroriPin = [];
    pinDigitato = '';
    aggiornaTastierino();
    programma('sblocco', aggiornaTastierino, MINUTO + 50);
  }

  function bloccato() {
    return Date.now() < stato.pinFermoFino;
  }

  function aggiornaTastierino() {
    var colonna = el('colonna-pin');
    if (!colonna) return;
    var fermo = bloccato();
    colonna.hidden = stato.pinSpento;
    el('tastierino').classList.toggle('fermo', fermo);
    el('tastierino')
      .querySelectorAll('button')
      .forEach(function (b) {
        b.disabled = fermo;
      });
    el('pin-fermo').hidden = !fermo;
    disegnaPunti();
  }

  function disegnaPunti() {
    var punti = el('pin-cifre');
    if (!punti) return;
    Array.prototype.forEach.call(punti.children, function (p, i) {
      p.classList.toggle('pieno', i < pinDigitato.length);
    });
  }

  function premi(tasto) {
    if (inCorso || esitoAperto || bloccato() || stato.pinSpento) return;
    if (tasto === 'C') pinDigitato = '';
    else if (tasto === '<') pinDigitato = pinDigitato.slice(0, -1);
    else if (/^[0-9]$/.test(tasto) && pinDigitato.length < 6) pinDigitato += tasto;
    disegnaPunti();
    if (pinDigitato.length === 6) {
      var pin = pinDigitato;
      pinDigitato = '';
      passa({ pin: pin });
      programma('punti', disegnaPunti, 150);
    }
  }

  // ---- QR ----

  function qrNostro(testo) {
    return /^qvb1:[A-Za-z0-9]{1,40}$/.test(String(testo).trim());
  }

  function leggiQr(testo) {
    if (typeof testo !== 'string' || !qrNostro(testo)) return false;
    var s = testo.trim();
    var ora = Date.now();
    if (inCorso || esitoAperto) {
      if (s === ultimoQr.testo) ultimoQr.ora = ora;
      return false;
    }
    var nuovo = !(s === ultimoQr.testo && ora - ultimoQr.ora < PAUSA_QR);
    ultimoQr = { testo: s, ora: ora };
    if (nuovo) passa({ code: s });
    return nuovo;
  }

  // ---- camera ----

  var flusso = null;
  var rilevatore = null;
  var rilevatoreProvato = false;
  var NEGATO = ['NotAllowedError', 'SecurityError', 'PermissionDeniedError'];

  function messaggioCamera(chiave, riprova) {
    var m = el('camera-messaggio');
    m.textContent = chiave ? t(chiave) : '';
    m.hidden = !chiave;
    el('camera-riprova').hidden = !riprova;
  }

  function fermaCamera() {
    clearTimeout(timer.fotogramma);
    if (flusso) {
      flusso.getTracks().forEach(function (tr) {
        tr.stop();
      });
      flusso = null;
    }
  }

  async function avviaCamera() {
    fermaCamera();
    var md = navigator.mediaDevices;
    if (!md || typeof md.getUserMedia !== 'function') {
      messaggioCamera('cameraAssente', false);
      return;
    }
    var ricordata = leggi(CHIAVE_CAMERA);
    var retro = { video: { facingMode: 'environment' }, audio: false };
    try {
      try {
        flusso = await md.getUserMedia(
          ricordata ? { video: { deviceId: { exact: ricordata } }, audio: false } : retro,
        );
      } catch (e) {
        if (!ricordata || NEGATO.indexOf(e && e.name) >= 0) throw e;
        togli(CHIAVE_CAMERA);
        flusso = await md.getUserMedia(retro);
      }
    } catch (e) {
      if (NEGATO.indexOf(e && e.name) >= 0) messaggioCamera('cameraNegata', true);
      else messaggioCamera('cameraAssente', false);
      return;
    }
    messaggioCamera(null, false);
    var video = el('video');
    video.srcObject = flusso;
    var traccia = flusso.getVideoTracks()[0];
    var impostazioni = traccia && traccia.getSettings ? traccia.getSettings() : {};
    video.classList.toggle('specchio', impostazioni.facingMode === 'user');
    try {
      await video.play();
    } catch (e) {
      /* autoplay of a muted stream is allowed; a refusal shows a still frame */
    }
    var ingressi = await ingressiVideo();
    el('camera-cambia').hidden = ingressi.length < 2;
    await preparaRilevatore();
    programma('fotogramma', decodifica, PASSO_QR);
  }

  async function ingressiVideo() {
    try {
      var tutti = await navigator.mediaDevices.enumerateDevices();
      return tutti.filter(function (d) {
        return d.kind === 'videoinput';
      });
    } catch (e) {
      return [];
    }
  }

  async function cambiaCamera() {
    var ingressi = await ingressiVideo();
    if (ingressi.length < 2) return;
    var traccia = flusso && flusso.getVideoTracks()[0];
    var attuale = traccia && traccia.getSettings ? traccia.getSettings().deviceId : null;
    var i = ingressi.findIndex(function (d) {
      return d.deviceId === attuale;
    });
    var prossimo = i < 0 ? ingressi[0] : ingressi[(i + 1) % ingressi.length];
    scrivi(CHIAVE_CAMERA, prossimo.deviceId);
    avviaCamera();
  }

  async function preparaRilevatore() {
    if (rilevatoreProvato) return;
    rilevatoreProvato = true;
    if (typeof window.BarcodeDetector !== 'function') return;
    try {
      var formati =
        typeof window.BarcodeDetector.getSupportedFormats === 'function'
          ? await window.BarcodeDetector.getSupportedFormats()
          : [];
      if (!Array.isArray(formati) || formati.length === 0 || formati.indexOf('qr_code') >= 0) {
        rilevatore = new window.BarcodeDetector({ formats: ['qr_code'] });
      }
    } catch (e) {
      rilevatore = null;
    }
  }

  async function decodifica() {
    var video = el('video');
    try {
      if (flusso && video.readyState >= 2 && video.videoWidth > 0) {
        var testo = null;
        if (rilevatore) {
          var trovati = await rilevatore.detect(video);
          if (trovati && trovati.length) testo = trovati[0].rawValue;
        } else if (typeof window.jsQR === 'function') {
          var w = video.videoWidth;
          var h = video.videoHeight;
          var scala = Math.min(1, LATO_TELA / Math.max(w, h));
          var tela = el('tela');
          tela.width = Math.round(w * scala);
          tela.height = Math.round(h * scala);
          var ctx = tela.getContext('2d', { willReadFrequently: true });
          ctx.drawImage(video, 0, 0, tela.width, tela.height);
          var img = ctx.getImageData(0, 0, tela.width, tela.height);
          var codice = window.jsQR(img.data, img.width, img.height, { inversionAttempts: 'dontInvert' });
          if (codice) testo = codice.data;
        }
        if (typeof testo === 'string') leggiQr(testo);
      }
    } catch (e) {
      /* a frame that fails to decode is skipped */
    }
    if (flusso) programma('fotogramma', decodifica, PASSO_QR);
  }

  // ---- screens and indicators ----

  function mostraSchermo(nome) {
    ['abbina', 'ingresso', 'scollegato'].forEach(function (s) {
      var n = el('schermo-' + s);
      if (n) n.hidden = s !== nome;
    });
    if (nome === 'ingresso') avviaCamera();
    else fermaCamera();
  }

  function apriIngresso() {
    mostraSchermo('ingresso');
    aggiornaTastierino();
    aggiornaAngoli();
  }

  function aggiornaAngoli() {
    var attesa = el('in-attesa');
    if (!attesa) return;
    var q = coda();
    attesa.hidden = q.length === 0;
    attesa.textContent = q.length ? t('inAttesa', { n: q.length }) : '';
    el('orologio').hidden = !stato.orologioStorto;
    var ora = Date.now();
    var primo = Infinity;
    q.forEach(function (v) {
      var x = daOraLocale(v.deviceAt);
      if (x < primo) primo = x;
    });
    var ferma = el('coda-ferma');
    if (primo !== Infinity && ora - primo > CODA_FERMA) {
      ferma.textContent = t('codaFerma', { n: Math.floor((ora - primo) / MINUTO) });
      ferma.hidden = false;
    } else {
      ferma.hidden = true;
    }
  }

  function ciclo() {
    aggiornaAngoli();
    if (stato.collegato && credenziali() && (stato.offline || coda().length > 0)) svuota();
  }

  function registraWorker() {
    var nota = el('nota-certificato');
    if (!('serviceWorker' in navigator)) {
      nota.hidden = false;
      return;
    }
    navigator.serviceWorker.register('/sw.js', { scope: '/' }).then(
      function () {
        nota.hidden = true;
      },
      function () {
        nota.hidden = false;
      },
    );
  }

  function avvia() {
    lingua = linguaDi(navigator.language);
    traduci();
    registraWorker();
    document.querySelectorAll('#tastierino button').forEach(function (b) {
      b.addEventListener('click', function () {
        premi(b.getAttribute('data-tasto'));
      });
    });
    el('camera-riprova').addEventListener('click', avviaCamera);
    el('camera-cambia').addEventListener('click', cambiaCamera);
    stato.collegato = credenziali() !== null;
    if (location.pathname === '/abbina') {
      schermoAbbina(new URLSearchParams(location.search));
    } else if (stato.collegato) {
      apriIngresso();
    } else {
      mostraSchermo('scollegato');
    }
    aggiornaTastierino();
    aggiornaAngoli();
    setInterval(ciclo, RIPROVA_CODA);
    if (stato.collegato && (stato.offline || coda().length > 0)) svuota();
  }

  if (PROVA) {
    var esposto = window.__QV_KIOSK__;
    esposto.CHIAVI = CHIAVI;
    esposto.TESTI = TESTI;
    esposto.stato = stato;
    esposto.linguaDi = linguaDi;
    esposto.impostaLingua = impostaLingua;
    esposto.t = t;
    esposto.traduci = traduci;
    esposto.oraLocale = oraLocale;
    esposto.firma = firma;
    esposto.prossimaSeq = prossimaSeq;
    esposto.credenziali = credenziali;
    esposto.chiamata = chiamata;
    esposto.abbina = abbina;
    esposto.schermoAbbina = schermoAbbina;
    esposto.coda = coda;
    esposto.accoda = accoda;
    esposto.lotto = lotto;
    esposto.svuota = svuota;
    esposto.invia = invia;
    esposto.esito = esito;
    esposto.passa = passa;
    esposto.premi = premi;
    esposto.qrNostro = qrNostro;
    esposto.leggiQr = leggiQr;
    esposto.avviaCamera = avviaCamera;
    esposto.aggiornaAngoli = aggiornaAngoli;
    esposto.aggiornaTastierino = aggiornaTastierino;
    esposto.ciclo = ciclo;
    esposto.avvia = avvia;
  } else if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', avvia);
  } else {
    avvia();
  }
})();
