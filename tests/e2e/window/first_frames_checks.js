// Runs inside the real window (after page_tools.js) for first_frames_test.mjs. With QV_TEST_THEME
// set it stores that theme preference as the settings page does; otherwise it waits until the
// page has painted and reports when its first contentful paint came (milliseconds since the epoch).
(async () => {
  const { invoke, check, step, done, until, $, painted } = qv;
  const theme = await invoke('qv_test_env', { name: 'QV_TEST_THEME' });
  let firstPaintMs = null;
  await step(theme ? 'theme stored' : 'page painted', async () => {
    await until('first page', () => $('[data-testid="page-area"] [data-page]'), 30000);
    if (theme) {
      await invoke('db_put', { store: 'meta', doc: { key: 'theme', value: theme } });
      localStorage.setItem('qv-theme', theme);
      check('the theme is stored', (await invoke('db_get', { store: 'meta', key: 'theme' }))?.value === theme);
    } else {
      await painted();
      const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
      firstPaintMs = fcp ? performance.timeOrigin + fcp.startTime : null;
      check('the page is dark', document.documentElement.classList.contains('dark'), document.documentElement.className);
    }
  });
  await done({ firstPaintMs });
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
