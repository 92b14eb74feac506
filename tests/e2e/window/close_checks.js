// Runs inside the real window (after page_tools.js) for close_bench.mjs: with QV_TEST_TABLET=1
// it switches the entrance server on; then it says "QV_CLOSE_READY <state>" on the console and
// waits for the benchmark to close the window.
(async () => {
  const { invoke, until, $ } = qv;
  await until('first page', () => $('[data-testid="page-area"] [data-page]'), 30000).catch(() => null);
  let state = null;
  if (await invoke('qv_test_env', { name: 'QV_TEST_TABLET' })) {
    await invoke('ingressi_imposta', { attivo: true }).catch(() => null);
    state = await invoke('ingressi_stato').catch(() => null);
  }
  console.log('QV_CLOSE_READY ' + JSON.stringify({ porta: state && state.attivo ? state.porta : null }));
})();
