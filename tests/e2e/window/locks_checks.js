// Page script of locks_test.mjs. First start: writes, then picks the program's own database in the
// open dialog of the import page (the dialog shows the data folder, opening and closing each of its
// files), sees it refused with the screen's message, lets another process read the database, then
// writes again and says how many writes were answered ok, and waits to be killed. The start after
// the kill counts what the database holds.
(async () => {
  const { invoke, check, step, until, done } = qv;
  const round = await invoke('qv_test_env', { name: 'QV_TEST_LOCKS_ROUND' });
  if (round === '2') {
    await step('the restarted window reads the database', async () => {
      const all = await invoke('db_get_all', { store: 'meta' });
      console.log('QV_LOCKS_FOUND ' + all.filter((d) => /^serie-\d+$/.test(d.key)).length);
    });
    await done();
    return;
  }
  const put = (i) =>
    invoke('db_put', { store: 'meta', doc: { key: `serie-${i}`, value: i } }).then(
      () => 1,
      () => 0,
    );
  let answered = 0;
  for (let i = 0; i < 10; i++) answered += await put(i);

  await step('the live database picked in the dialog is refused with the screen\'s message', async () => {
    // The last folder remembered is the data folder: the dialog starts in the home folder instead.
    const data = (await invoke('qv_test_env', { name: 'XDG_DATA_HOME' })) + '/quorvi-bravon';
    localStorage.setItem('qv-bravon:ultima-cartella-import', data);
    location.hash = '#/import';
    const browse = await until('the import page', () => document.querySelector('[data-testid="import-browse"]'), 30000);
    const toastsBefore = document.querySelectorAll('[role="status"]').length;
    browse.click();
    const text = await until(
      'the message',
      () => [...document.querySelectorAll('[role="status"]')].map((t) => t.textContent).find((t) => /database del programma in uso|program's own database/.test(t)),
      60000,
    );
    check("the live database picked in the dialog is refused with the screen's message", text, { toastsBefore, text });
    check('nothing of it was read: the import page stays at its first step', document.querySelector('[data-testid="import-view"]')?.dataset.step !== 'passphrase');
  });

  // The window is killed, not closed: its checks go out now.
  console.log('QV_LOCKS_CHECKS ' + (sessionStorage.getItem('qv-window-test-results') || '[]'));
  const go = await invoke('qv_test_env', { name: 'QV_TEST_LOCKS_GO' });
  console.log('QV_LOCKS_READ_NOW');
  await until('the other process has read the database', () => invoke('qv_test_file_exists', { path: go }), 60000);
  for (let i = 10; i < 40; i++) answered += await put(i);
  console.log('QV_LOCKS_WRITTEN ' + answered);
  // Held until the driver kills the window.
  await new Promise(() => {});
})();
