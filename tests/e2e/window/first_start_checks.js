// Runs inside the real window (after page_tools.js) for first_start_test.mjs: the opening is held
// at its migration (QV_TEST_HOLD_OPENING) until this script has seen its progress on screen.
(async () => {
  const { invoke, check, step, done, until, $, painted } = qv;
  const shots = await invoke('qv_test_env', { name: 'QV_TEST_SHOTS' });
  const report = { shownMs: null, openedMs: null, copyBytes: null };
  await step('the window shows the migration while it runs', async () => {
    await until('the progress of the migration', () => $('[data-testid="startup-progress"][data-phase="migrazione"]'), 120000);
    await painted();
    report.shownMs = Date.now();
    const phase = $('[data-testid="startup-phase"]').textContent.trim();
    const percent = $('[data-testid="startup-percent"]').textContent.trim();
    check('the phase is said in the page\'s language', phase === 'Aggiornamento dei dati alla nuova versione…', phase);
    check('how far it has come is shown', /^\d{1,3}%$/.test(percent), percent);
    const state = await invoke('avvio_stato');
    check('the core says the opening runs', state.inCorso === true && state.fase === 'migrazione', state);
    if (shots) await invoke('qv_test_snapshot', { path: `${shots}/first-start-progress.png` });
    await invoke('qv_test_release_opening');
  });
  await step('the application starts once the database is ready', async () => {
    await until('the first page', () => $('[data-testid="page-area"] [data-page]'), 120000);
    report.openedMs = Date.now();
    const counts = await invoke('crm', { cmd: 'crm_gym_counts', args: {} });
    check('the members are all there', counts && counts.members === 10000, counts);
  });
  await step('the copy kept is told once, with its name, size and folder', async () => {
    const copy = await until('the copy\'s notice', () => $('[data-testid="opening-copy"]'), 30000);
    const text = copy.textContent;
    check('the copy is named', text.includes('bravon.db.bak-crm-6'), text);
    check('with its size', /\(\d+,\d MB\)/.test(text), text);
    check('and its folder', text.includes('/quorvi-bravon'), text);
    const state = await invoke('avvio_stato');
    report.copyBytes = state.copie[0]?.byte ?? null;
    await painted();
    if (shots) await invoke('qv_test_snapshot', { path: `${shots}/first-start-copy.png` });
    $('[data-testid="opening-copies-ok"]').click();
    await until('the notice closed', () => !$('[data-testid="opening-copies"]'));
    const after = await invoke('avvio_stato');
    check('the copy is not told again', after.inCorso === false && after.copie.length === 0, after);
  });
  await done(report);
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
