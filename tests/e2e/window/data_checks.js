// Runs inside the real window (qv-bravon-window-test, QV_TEST_SCRIPT, after page_tools.js) for
// data_test.mjs: the data commands from the page, and the GTK main loop while a data call waits on
// a database that another process holds.
(async () => {
  const results = [];
  const check = (name, ok, detail) => results.push({ name, ok: !!ok, detail: detail === undefined ? null : detail });
  const { until } = qv;
  const invoke = (cmd, args) => window.__QV_BRIDGE__.invoke(cmd, args);
  const settle = async (promise) => {
    try {
      return { resolved: await promise };
    } catch (e) {
      return { rejected: e };
    }
  };
  const sorted = (v) =>
    Array.isArray(v) ? v.map(sorted)
      : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])]))
        : v;
  const step = async (name, fn) => {
    try {
      await fn();
    } catch (e) {
      check(name, false, 'eccezione: ' + String((e && e.message) || JSON.stringify(e)));
    }
  };

  await step('documents', async () => {
    const doc = { vaultId: 'finestra-1', displayName: "Atleta «è» l'uno", n: [1, -2.5, null], nested: { z: true, a: 'x' } };
    const put = await settle(invoke('db_put', { store: 'athletes', doc }));
    check('db_put from the page resolves with null', put.resolved === null, put);
    const got = await settle(invoke('db_get', { store: 'athletes', key: 'finestra-1' }));
    check('db_get returns the document that db_put stored',
      JSON.stringify(got.resolved) === JSON.stringify(sorted(doc)), got);
    const missing = await settle(invoke('db_get', { store: 'athletes', key: 'nessuno' }));
    check('db_get of a missing key resolves with null', missing.resolved === null, missing);
    const empty = await settle(invoke('db_is_empty', {}));
    check('db_is_empty sees the athlete', empty.resolved === false, empty);
    const unknownStore = await settle(invoke('db_get', { store: 'nessuno', key: 1 }));
    check('a store error rejects with {code, message}',
      unknownStore.rejected && unknownStore.rejected.code === 'db/unknown-store' &&
      unknownStore.rejected.message === 'store sconosciuto: nessuno', unknownStore);
    const badKey = await settle(invoke('db_get', { store: 'athletes', key: 3.5 }));
    check('an ill-typed key is refused with a plain string naming command and argument',
      typeof badKey.rejected === 'string' && badKey.rejected.includes('db_get') && badKey.rejected.includes('key'), badKey);
    const crm = await settle(invoke('crm', { cmd: 'crm_nessuno', args: {} }));
    check('crm with an unknown sub-command', crm.rejected && crm.rejected.code === 'crm/unknown-command', crm);
    const stato = await settle(invoke('postazioni_stato', {}));
    check('postazioni_stato on a standalone computer',
      JSON.stringify(stato.resolved) ===
        '{"modo":"autonomo","principale":null,"raggiungibile":null,"ultimoContatto":null,"errore":null,"versionePrincipale":null,"bloccataFino":null,"orologio":null,"validoDal":null,"validoAl":null}', stato);
  });

  await step('text road', async () => {
    const bridge = window.__QV_BRIDGE__;
    // The answer's text, its parts joined.
    const text = async (cmd, parts) => {
      const r = await settle(bridge.invokeText(cmd, parts));
      return 'resolved' in r ? { resolved: r.resolved.join(''), parts: r.resolved.length } : r;
    };
    const put = await text('db_put', ['{"store":"athletes",', '"doc":{"vaultId":"finestra-2","displayName":"Testo «è» \\"q\\""', ',"n":[1,-2.5,null]}}']);
    check('invokeText: a write sent as text in parts answers the envelope\'s text', put.resolved === '{"ok":null}', put);
    const viaText = await text('db_get', ['{"store":"athletes","key":"finestra-2"}']);
    const viaValue = await settle(invoke('db_get', { store: 'athletes', key: 'finestra-2' }));
    check('invokeText: a read answers the text the value road reads',
      typeof viaText.resolved === 'string' && JSON.stringify(JSON.parse(viaText.resolved)) === JSON.stringify({ ok: viaValue.resolved }) &&
      viaValue.resolved.displayName === 'Testo «è» "q"', { viaText, viaValue });
    const err = await text('db_get', ['{"store":"nessuno","key":1}']);
    check('invokeText: the core\'s error comes in the envelope',
      err.resolved === '{"error":{"code":"db/unknown-store","message":"store sconosciuto: nessuno"}}', err);
    const notJson = await text('db_get', ['{"store":']);
    check('invokeText: a text that is no call is refused in the envelope',
      typeof notJson.resolved === 'string' && JSON.parse(notJson.resolved).error.startsWith('richiesta non valida'), notJson);
    for (const parts of ['{"store":"athletes","key":"x"}', [1], null]) {
      const bad = await settle(bridge.invokeText('db_get', parts));
      check('invokeText: parts that are not a list of strings are refused with a plain string', typeof bad.rejected === 'string', { parts, bad });
    }
    // A long session, past one message each way: the same document through both roads is stored
    // as the same text (checked from outside by data_test.mjs) and read back alike.
    const samples = Array.from({ length: 120000 }, (_, t) => ({ t, hr: 120 + (t % 40), vKmh: 12.345, dM: t * 3.3, lat: 46.07 + t / 1e6 }));
    const longDoc = (vaultId) => ({ vaultId, displayName: 'Lunga', samples });
    check('db_put of a long session by value', (await settle(invoke('db_put', { store: 'athletes', doc: longDoc('finestra-lunga-v') }))).resolved === null);
    const parts = ['{"store":"athletes","doc":{"vaultId":"finestra-lunga-t","displayName":"Lunga","samples":['];
    for (let i = 0; i < samples.length; i += 5000) parts.push((i > 0 ? ',' : '') + JSON.stringify(samples.slice(i, i + 5000)).slice(1, -1));
    parts.push(']}}');
    const longPut = await text('db_put', parts);
    check('invokeText: a long session sent in parts is stored', longPut.resolved === '{"ok":null}', longPut);
    const back = await text('db_get', ['{"store":"athletes","key":"finestra-lunga-t"}']);
    const backValue = await settle(invoke('db_get', { store: 'athletes', key: 'finestra-lunga-v' }));
    check('invokeText: the long session read back in parts is the one the value road reads',
      typeof back.resolved === 'string' && back.parts >= 2 &&
      JSON.stringify(JSON.parse(back.resolved)) === JSON.stringify({ ok: backValue.resolved }).replace('finestra-lunga-v', 'finestra-lunga-t'),
      { length: back.resolved && back.resolved.length, parts: back.parts });
  });

  await step('main loop', async () => {
    await invoke('qv_test_ticks', {}); // starts the 20 ms timer on the GTK main loop
    await until('the first tick of the timer', async () => (await invoke('qv_test_ticks', {})) > 0, 30000);
    // Held until released below (a minute at most): the write waits however slow the machine.
    await invoke('qv_test_hold_db', { ms: 60000 });
    const before = await invoke('qv_test_ticks', {});
    let settled = false;
    const put = settle(invoke('db_put', { store: 'meta', doc: { key: 'finestra', value: 'dopo' } })).then((r) => {
      settled = true;
      return r;
    });
    // A blocked loop would not fire the 20 ms timer at all while the write waits.
    let middle = before;
    await until('five ticks of the timer while the write waits',
      async () => (middle = await invoke('qv_test_ticks', {})) - before >= 5 || settled, 30000).catch(() => null);
    const stillWaiting = !settled;
    await invoke('qv_test_release_db', {});
    const r = await put;
    const after = await invoke('qv_test_ticks', {});
    check('the write waited for the other process and then went through', r.resolved === null && stillWaiting, { r });
    check('while the write waited, the page got answers through the main loop', stillWaiting, { middle, before });
    check('a timer on the GTK main loop kept firing while the write waited',
      middle - before >= 5 && after >= middle, { before, middle, after });
    const back = await settle(invoke('db_get', { store: 'meta', key: 'finestra' }));
    check('the waiting write is stored', back.resolved && back.resolved.value === 'dopo', back);
  });

  await invoke('qv_test_done', { report: { results } });
})().catch((e) => {
  window.__QV_BRIDGE__.invoke('qv_test_done', { report: { results: [{ name: 'script', ok: false, detail: String(e) }] } });
});
