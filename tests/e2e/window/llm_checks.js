// The language-model server from the real window (after page_tools.js): the connection probe and
// streamed chats of the Think Center, sent by the application's page to a small server on the
// loopback address given by the driver (QV_TEST_LLM_URL), plain HTTP from the application's origin:
// a report, a stream without end that the page stops, and a 500 whose own text the page shows.
(async () => {
  const { invoke, check, step, done, until, $ } = qv;
  const url = await invoke('qv_test_env', { name: 'QV_TEST_LLM_URL' });
  check('the page runs on the application origin', location.origin === 'bravon://app' || location.protocol === 'bravon:', location.href);

  await step('probe', async () => {
    let outcome;
    try {
      // The request the client's probe makes: a GET with the JSON content type (a CORS preflight).
      const r = await fetch(`${url}/api/version`, { headers: { 'Content-Type': 'application/json' } });
      outcome = { status: r.status, body: await r.text() };
    } catch (e) {
      outcome = { error: String((e && e.message) || e) };
    }
    check('the version probe reaches the server and reads its answer', outcome.status === 200 && outcome.body.includes('"e2e"'), outcome);
  });

  await step('streamed chat', async () => {
    await until('shell', () => $('[data-testid="app-shell"]'));
    const day = (n) => new Date(Date.now() - n * 86400000).toISOString();
    await invoke('db_put', { store: 'athletes', doc: { vaultId: 'win-llm', displayName: 'Anna Finestra', archived: false } });
    const ops = [1, 4, 8].map((n, i) => {
      const entry = { kind: 'cardio', id: `r${i}`, startedAt: day(n), payload: { sport: 'run', distanceM: 5000, elapsedSec: 1800 } };
      return { op: 'put', doc: { key: `win-llm::cardio::r${i}`, vaultId: 'win-llm', startedAt: entry.startedAt, entry } };
    });
    await invoke('db_tx', { store: 'entries', ops });
    await invoke('db_put', {
      store: 'meta',
      doc: { key: 'llm_config', value: { enabled: true, provider: 'ollama', baseUrl: url, apiKey: '', headers: {}, model: 'win-model' } },
    });
    location.hash = '#/think';
    const row = await until('squad row', () => $('[data-testid="squad-row"][data-vault="win-llm"]'), 15000);
    row.click();
    const button = await until('generate button', () => {
      const b = $('[data-testid="generate"]');
      return b && !b.disabled ? b : null;
    });
    button.click();
    const partial = await until('first piece', () => {
      const t = ($('[data-testid="report-text"]') || {}).textContent || '';
      return t.includes('Prima parte') ? t : null;
    }, 15000).catch(() => '');
    // The server sends the rest once the page has shown the first piece.
    console.log('QV_LLM_FIRST_SHOWN');
    check('the first piece shows while the stream is still open', partial.trim() === 'Prima parte', partial);
    let text = '';
    let error = '';
    await until('report or error', () => {
      text = ($('[data-testid="report-text"]') || {}).textContent || '';
      error = ($('[data-testid="report-error"]') || {}).textContent || '';
      return text.includes('seconda parte') || error;
    }, 20000).catch(() => null);
    check('the streamed report is shown', text.includes('Prima parte e seconda parte.'), { text, error });
    await until('saved report listed', () => $('[data-testid="saved-reports"] li'), 10000).catch(() => null);
    const analyses = await invoke('db_get_all', { store: 'analyses' });
    check('the report lands in analyses', analyses.length === 1 && analyses[0].key === 'win-llm::think::summary::28', analyses.map((r) => r.key));
  });

  await step('stop and a server error', async () => {
    const enabled = () => {
      const b = $('[data-testid="generate"]');
      return b && !b.disabled ? b : null;
    };
    (await until('generate button', enabled)).click();
    await until('the endless stream on screen', () => (($('[data-testid="report-text"]') || {}).textContent || '').includes('ancora'), 15000).catch(() => null);
    const stop = $('[data-testid="stop"]');
    check('a running generation offers to stop', !!stop);
    if (stop) stop.click();
    const stopped = await until('stopped', () => $('[data-testid="report-stopped"]'), 15000).catch(() => null);
    check('the stop is said, and nothing of it is shown', !!stopped && !$('[data-testid="report-text"]'), stopped && stopped.textContent);
    (await until('generate button again', enabled, 15000)).click();
    const shown = await until('server error', () => $('[data-testid="report-error"]'), 15000).catch(() => null);
    const text = ((shown || {}).textContent || '').trim();
    check('a 500 shows the server\'s own text after the prefix, not the status', text.endsWith(': internal boom from server') && !text.includes('500'), text);
    const analyses = await invoke('db_get_all', { store: 'analyses' });
    check('neither stored a report', analyses.length === 1, analyses.map((r) => r.key));
  });

  await done();
})();
