// Runs inside the real window (qv-bravon-window-test, QV_TEST_SCRIPT, after page_tools.js) once the
// application's page has loaded. Every check goes through the page bridge that the shell injected;
// the report goes back with the test-only command qv_test_done, which prints it and closes the
// window. Each wait is for a condition, bounded, and names what did not come.
(async () => {
  const results = [];
  const check = (name, ok, detail) => results.push({ name, ok: !!ok, detail: detail === undefined ? null : detail });
  // Where the script stands, for the shell's note on a run that has not reported.
  const at = (what) => (window.__qvWindowTestAt = what + ' at ' + Math.round(performance.now()) + ' ms');
  const until = (what, fn, ms = 30000) => {
    at('waiting for ' + what + ' in ' + window.__qvWindowTestStep);
    return qv.until(what, fn, ms);
  };
  const bridge = window.__QV_BRIDGE__;
  const invoke = (cmd, args) => bridge.invoke(cmd, args);
  const rejection = async (promise) => {
    try {
      return { resolved: await promise };
    } catch (e) {
      return { rejected: e };
    }
  };
  const env = (name) => invoke('qv_test_env', { name });
  const step = async (name, fn) => {
    window.__qvWindowTestStep = name;
    at('step ' + name);
    try {
      await fn();
    } catch (e) {
      check(name, false, 'eccezione: ' + String((e && e.message) || JSON.stringify(e)));
    }
  };

  let fcpEpochMs = null;

  // The start that follows a restart only shows that the window and the bridge are back.
  if ((await env('QV_TEST_RESTARTED')) === '1') {
    check('after a restart the page and the bridge work again', (await invoke('qv_test_echo', { value: 'di nuovo' })) === 'di nuovo');
    await invoke('qv_test_done', { report: { results, restarted: true } });
    return;
  }

  await step('bridge', async () => {
    check('bridge present before page scripts, frozen, not replaceable',
      typeof bridge === 'object' && Object.isFrozen(bridge) &&
      !Object.getOwnPropertyDescriptor(window, '__QV_BRIDGE__').writable,
      Object.keys(bridge));
  });

  await step('page', async () => {
    // Module scripts ran: the app mounted something.
    const mounted = () => document.querySelector('#app') && document.querySelector('#app').children.length > 0;
    await until('the web UI mounted', mounted).catch(() => null);
    const app = document.querySelector('#app');
    check('web UI mounted (module scripts run)', mounted(), app ? app.innerHTML.slice(0, 120) : null);
    const paints = () => performance.getEntriesByType('paint');
    const paint = await until('a paint entry', () => paints().find((e) => e.name === 'first-contentful-paint') || paints()[0])
      .catch(() => null);
    if (paint) fcpEpochMs = performance.timeOrigin + paint.startTime;
    check('navigator.language is a real language', navigator.language && navigator.language !== 'C', navigator.language);
  });

  await step('ipc', async () => {
    const value = { a: [1, 'x', null, true], b: 'perché «virgolette» \u2028', c: { d: -1.5 } };
    const echoed = await invoke('qv_test_echo', { value });
    check('invoke round trip returns the JSON result', JSON.stringify(echoed) === JSON.stringify(value), echoed);

    const unknown = await rejection(invoke('qv_test_nessuno', {}));
    check('unknown command rejects with a plain string',
      typeof unknown.rejected === 'string' && unknown.rejected.includes('qv_test_nessuno'), unknown);

    const caseDiffers = await rejection(invoke('QV_TEST_ECHO', { value: 1 }));
    check('command names match case-sensitively', typeof caseDiffers.rejected === 'string', caseDiffers);

    const badArg = await rejection(invoke('qv_test_fail', { code: 1, message: 'm' }));
    check('ill-typed argument rejects with a plain string naming command and argument',
      typeof badArg.rejected === 'string' && badArg.rejected.includes('qv_test_fail') && badArg.rejected.includes('code'), badArg);

    const missing = await rejection(invoke('qv_test_echo', {}));
    check('missing argument rejects with a plain string', typeof missing.rejected === 'string', missing);

    const failed = await rejection(invoke('qv_test_fail', { code: 'test/errore', message: "c'e' un errore" }));
    check('body error rejects with {code, message}',
      failed.rejected && typeof failed.rejected === 'object' &&
      JSON.stringify(failed.rejected) === JSON.stringify({ code: 'test/errore', message: "c'e' un errore" }), failed);

    // Several calls in flight at once each get their own answer.
    const many = await Promise.all([...Array(20).keys()].map((i) => invoke('qv_test_echo', { value: i })));
    check('concurrent invocations are answered one by one', many.every((v, i) => v === i), many);

    // On a secondary, a write the main ran comes with a receipt that the bridge hands back once
    // the page holds the answer; a read comes with none, and the page sees the result alone.
    await invoke('qv_test_secondaria', { attiva: true });
    try {
      const letta = await invoke('db_get', { store: 'meta', key: 'qv-ricevuta' });
      const scritta = await invoke('db_put', { store: 'meta', doc: { key: 'qv-ricevuta', value: 1 } });
      check('a forwarded call answers its result alone', letta === 'dal principale' && scritta === 'dal principale',
        [letta, scritta]);
      const ricevute = await until('the receipt handed back', async () => {
        const r = await invoke('qv_test_ricevute', {});
        return r.length > 0 && r;
      }).catch(() => null);
      check('the receipt of a write the main ran is handed back, once', JSON.stringify(ricevute) === '["ricevuta-1"]',
        ricevute);
    } finally {
      await invoke('qv_test_secondaria', { attiva: false });
    }
  });

  await step('events', async () => {
    const got = [];
    const unlisten = await bridge.listen('qv-test-evento', (e) => got.push(e));
    const other = [];
    const unlistenOther = await bridge.listen('altro-evento', (e) => other.push(e));
    await invoke('qv_test_emit', { event: 'qv-test-evento', payload: { n: 1, testo: "l'evento" } });
    await invoke('qv_test_emit', { event: 'qv-test-evento', payload: null });
    await until('the two events', () => got.length >= 2).catch(() => null);
    check('events from a worker thread reach the handler as {event, payload}',
      got.length === 2 && got[0].event === 'qv-test-evento' && got[0].payload.testo === "l'evento" && got[1].payload === null,
      got);
    check('other events are not delivered to the handler', other.length === 0, other);
    unlisten();
    unlistenOther();
    // Events reach the page in the order they were sent: once one sent after it has come, an
    // event to the ended subscription would have come too.
    const marks = [];
    const unlistenMark = await bridge.listen('qv-test-segno', (e) => marks.push(e));
    await invoke('qv_test_emit', { event: 'qv-test-evento', payload: 2 });
    await invoke('qv_test_emit', { event: 'qv-test-segno', payload: null });
    await until('the event sent after the ended subscription\'s', () => marks.length > 0).catch(() => null);
    unlistenMark();
    check('unlisten ends the subscription', got.length === 2 && marks.length === 1, { got, marks });
  });

  await step('policy', async () => {
    const response = await fetch('/index.html');
    const csp = response.headers.get('content-security-policy') || '';
    check("policy header on the page with script-src 'self' and hashes",
      /(^|; )script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+(;|$)/.test(csp) && csp.includes("frame-src 'none'"), csp);
    const js = await fetch(document.querySelector('script[type=module]').src);
    check('scripts carry no policy header and are text/javascript',
      js.headers.get('content-security-policy') === null && (js.headers.get('content-type') || '').startsWith('text/javascript'),
      [js.headers.get('content-type'), js.headers.get('content-security-policy')]);
    let evalBlocked = false;
    try {
      // eslint-disable-next-line no-eval
      eval('1');
    } catch (e) {
      evalBlocked = e instanceof EvalError;
    }
    check('the policy is enforced (eval refused)', evalBlocked);
  });

  await step('storage', async () => {
    const previous = localStorage.getItem('qv-window-test');
    localStorage.setItem('qv-window-test', 'persistito');
    const db = await new Promise((resolve, reject) => {
      const r = indexedDB.open('qv-window-test', 1);
      r.onupgradeneeded = () => r.result.createObjectStore('s');
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
    const before = await new Promise((resolve, reject) => {
      const tx = db.transaction('s', 'readwrite');
      const get = tx.objectStore('s').get('k');
      tx.objectStore('s').put('valore', 'k');
      tx.oncomplete = () => resolve(get.result);
      tx.onerror = () => reject(tx.error);
    });
    db.close();
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'));
    const hex = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
    check('localStorage, IndexedDB and Web Crypto work', hex === 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
    check('storage of an earlier run', true, { localStorage: previous, indexedDB: before === undefined ? null : before });
    window.__qvPersisted = { localStorage: previous, indexedDB: before === undefined ? null : before };
  });

  await step('files', async () => {
    const home = await bridge.homeDir();
    check('homeDir is the home directory', home === (await env('HOME')), home);

    const unpicked = await rejection(bridge.readFile('/etc/hostname'));
    check('reading a file that was not picked is refused', typeof unpicked.rejected === 'string', unpicked);
    // A refusal quotes at most 200 bytes of what the page sent.
    const long = await rejection(bridge.readFile('/' + 'p'.repeat(20000)));
    check('a long path is quoted cut in its refusal',
      typeof long.rejected === 'string' && long.rejected.includes('p'.repeat(199) + '\u2026') && long.rejected.length < 300,
      String(long.rejected).length);
    // An operation's text has a bound (64 KiB): past it in UTF-16 units it is refused before it is
    // copied, past it only in UTF-8 bytes once it is.
    for (const [what, path] of [['units', 'p'.repeat(70000)], ['bytes', '\u00e9'.repeat(40000)]]) {
      const big = await rejection(bridge.readFile('/' + path));
      check(`an operation past the bound in ${what} is refused`, big.rejected === 'richiesta troppo grande', big);
    }

    const want = await env('QV_TEST_DIALOG_ANSWER');
    const picked = await bridge.open({ title: 'Scegli', filters: [{ name: 'Tabelle', extensions: ['csv'] }], defaultPath: home });
    check('the open dialog answers the picked path', picked === want, picked);
    const sloppy = await bridge.open({ title: 5, multiple: 'si', filters: 'csv', defaultPath: null });
    check('ill-typed dialog options are ignored', sloppy === want, sloppy);
    const bytes = await bridge.readFile(picked);
    const text = new TextDecoder().decode(bytes);
    check('a picked file becomes readable', bytes instanceof Uint8Array && text === (await env('QV_TEST_PICKED_TEXT')), text);
    const sibling = await rejection(bridge.readFile(picked + '.altro'));
    check('only the picked path itself is readable', typeof sibling.rejected === 'string', sibling);
    const dotted = await rejection(bridge.readFile(picked.replace(/\/([^/]+)$/, '/./$1')));
    check('another spelling of the picked path is refused', typeof dotted.rejected === 'string', dotted);
  });

  await step('urls', async () => {
    for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'ftp://example.org/x', 'data:text/html,x', '/relativo']) {
      const r = await rejection(bridge.openUrl(url));
      check('openUrl refuses ' + url, typeof r.rejected === 'string', r);
    }
    const longUrl = await rejection(bridge.openUrl('file:///' + 'u'.repeat(20000)));
    check('a long address is quoted cut in its refusal',
      typeof longUrl.rejected === 'string' && longUrl.rejected.endsWith('u'.repeat(192) + '\u2026') && longUrl.rejected.length < 300,
      String(longUrl.rejected).length);
    const ok = await rejection(bridge.openUrl('https://example.org/aperto'));
    check('openUrl opens an https URL', 'resolved' in ok, ok);
    const mail = await rejection(bridge.openUrl('mailto:ada@example.org'));
    check('openUrl opens a mailto URL', 'resolved' in mail, mail);

    const link = (href, target) => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      a.textContent = href;
      document.body.appendChild(a);
      return a;
    };
    const click = (a, init) => a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init }));

    const ctrl = link('https://example.org/ctrl');
    check('link rule: Ctrl-click on an https link is taken', click(ctrl, { ctrlKey: true }) === false);
    const blank = link('https://example.org/blank', '_blank');
    check('link rule: a link with target _blank is taken', click(blank, {}) === false);
    const fileLink = link('file:///etc/passwd', '_blank');
    check('link rule: a file: link is not taken', click(fileLink, { ctrlKey: true, shiftKey: true }) === true);
    const alt = link('https://example.org/alt', '_blank');
    check('link rule: Alt held leaves the click alone', click(alt, { altKey: true }) === true);
    const handled = link('https://example.org/gestito', '_blank');
    handled.addEventListener('click', (e) => e.preventDefault());
    click(handled, {});
    const inside = link('#/dentro');
    const notTaken = click(inside, {});
    await until('the in-app link\'s navigation', () => location.hash === '#/dentro').catch(() => null);
    check('a plain click on an in-app link navigates in the web view', notTaken && location.hash === '#/dentro', location.href);
    history.back();
    await until('the way back from #/dentro', () => location.hash !== '#/dentro').catch(() => null);
    for (const a of [ctrl, blank, fileLink, alt, handled, inside]) a.remove();

    // The shell's decision on a navigation of the main view to `uri` (the first after `from`).
    const decided = async (uri, from = 0) =>
      until('the decision on ' + uri, async () => (await invoke('qv_test_navigations')).slice(from).find((n) => n.uri === uri));
    const decisions = async () => (await invoke('qv_test_navigations')).length;
    const opened = (uri) => until('the opener\'s ' + uri, async () => (await invoke('qv_test_opened')).includes(uri));

    // A script's navigation to a mailto: address goes nowhere. Decided before this start's first
    // real click: a navigation made soon after one can count as the user's gesture.
    location.href = 'mailto:script@example.org';
    const scripted = await decided('mailto:script@example.org');
    check('a script\'s navigation to mailto: is not handed to the system', !scripted.used && !scripted.handed, scripted);

    // Real clicks through GTK's event processing: a Ctrl-click on a link without target, and a
    // click on a button whose handler opens windows (a user gesture, as in the manual).
    const place = (el, top) => Object.assign(el.style, { position: 'fixed', left: '0', top: top + 'px', width: '200px', height: '40px', display: 'block', zIndex: 99999, background: '#fff' });
    const real = link('https://example.org/vero');
    place(real, 0);
    const button = document.createElement('button');
    button.textContent = 'apri';
    place(button, 60);
    let buttonClicks = 0;
    button.addEventListener('click', () => {
      buttonClicks++;
      window.open('https://example.org/finestra');
      window.open('file:///etc/passwd');
    });
    document.body.appendChild(button);
    await qv.painted();
    await invoke('qv_test_click', { x: 20, y: 20, ctrl: true });
    await opened('https://example.org/vero').catch(() => null);
    let from = await decisions();
    await invoke('qv_test_click', { x: 20, y: 80, ctrl: false });
    await until('the button\'s click', () => buttonClicks > 0).catch(() => null);
    check('a real click reaches the page', buttonClicks === 1, buttonClicks);
    const popup = await decided('https://example.org/finestra', from).catch(() => null);
    check('window.open of an https address is handed to the system', popup && popup.newWindow && popup.handed && !popup.used, popup);
    real.remove();
    button.remove();

    // Plain real clicks on links without a target: mailto: and tel: go to the system's handler,
    // an https link goes nowhere.
    const plain = [
      { uri: 'mailto:bea@example.org', top: 120, handed: true },
      { uri: 'tel:+390612345678', top: 180, handed: true },
      { uri: 'https://example.org/semplice', top: 240, handed: false },
    ];
    for (const p of plain) place((p.link = link(p.uri)), p.top);
    await qv.painted();
    for (const p of plain) {
      from = await decisions();
      await invoke('qv_test_click', { x: 20, y: p.top + 20, ctrl: false });
      const d = await decided(p.uri, from).catch(() => null);
      check(`a plain click on ${p.uri} ${p.handed ? 'goes to the system\'s handler' : 'goes nowhere'}`,
        d && d.gesture && !d.used && d.handed === p.handed, d);
      p.link.remove();
    }
    const afterClicks = await invoke('qv_test_main_uri', {});
    check('plain clicks on mailto:, tel: and https links leave the page where it was', afterClicks.startsWith('bravon://app/'), afterClicks);

    location.href = 'https://example.org/via';
    const away = await decided('https://example.org/via').catch(() => null);
    const stillHere = await invoke('qv_test_main_uri', {});
    check('the main window does not navigate away from the application',
      away && !away.used && !away.handed && stillHere.startsWith('bravon://app/'), { away, stillHere });
  });

  await step('token', async () => {
    // Page code that hooks the serialisation of every object never sees the message's token.
    let captured = null;
    const seen = [];
    Object.defineProperty(Object.prototype, 'toJSON', {
      configurable: true,
      writable: true,
      value: function () {
        seen.push(Object.keys(this).join(','));
        if ('t' in this) captured = this.t;
        return this;
      },
    });
    let echoed;
    try {
      echoed = await invoke('qv_test_echo', { value: { n: 1 } });
      await rejection(bridge.homeDir());
      await rejection(bridge.openUrl('file:///etc/passwd'));
      await rejection(bridge.open(undefined));
    } finally {
      delete Object.prototype.toJSON;
    }
    check('the page token is out of reach of a toJSON on Object.prototype', captured === null && !seen.includes('t,cmd,args'), { captured: captured !== null, seen });
    check('messages still carry their arguments', echoed && echoed.n === 1, echoed);
    const undef = await rejection(invoke('qv_test_echo', { value: 1, other: () => 1 }));
    check('a member without JSON text is left out as before', undef.resolved === 1, undef);
  });

  await step('other origin', async () => {
    const probe = await invoke('qv_test_other_origin', {});
    check('a page of another origin has no bridge', probe.bridge === 'undefined', probe);
    check('forged messages from another origin are refused',
      probe.invoke && !('ok' in probe.invoke) && probe.shell && !('ok' in probe.shell), probe);
  });

  await step('process', async () => {
    check('compositing variable as expected', (await env('WEBKIT_DISABLE_COMPOSITING_MODE')) === (await env('QV_TEST_EXPECT_COMPOSITING')),
      await env('WEBKIT_DISABLE_COMPOSITING_MODE'));
    const shot = await invoke('qv_test_snapshot', { path: await env('QV_TEST_SNAPSHOT') });
    check('screenshot of the window shows content', shot.written && shot.width >= 1024 && shot.colours > 2, shot);
  });

  const restart = (await env('QV_TEST_RESTART')) === '1';
  await invoke('qv_test_done', { report: { results, fcpEpochMs, persisted: window.__qvPersisted || null, restart } });
})().catch((e) => {
  window.__QV_BRIDGE__.invoke('qv_test_done', { report: { results: [{ name: 'script', ok: false, detail: String(e) }] } });
});
