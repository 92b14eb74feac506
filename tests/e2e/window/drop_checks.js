// Runs inside the real window (after page_tools.js) for drop_test.mjs: opens the page
// QV_TEST_DROP_PAGE, says on the console where its drop zone is (qv.dropTarget) and waits for the
// test's real drag to drop a file there; then the page must show QV_TEST_DROP_SHOWS (a selector)
// holding the text QV_TEST_DROP_TEXT, when one is given.
(async () => {
  const { invoke, check, step, done, until, settled, dropTarget, $, $$ } = qv;
  const env = (name) => invoke('qv_test_env', { name });
  const report = { drops: [] };
  await step('a file dropped on the drop zone', async () => {
    const [hash, shows, text] = [await env('QV_TEST_DROP_PAGE'), await env('QV_TEST_DROP_SHOWS'), await env('QV_TEST_DROP_TEXT')];
    await until('first page', () => $('[data-testid="page-area"] [data-page]'), 30000).catch(() => null);
    // A fresh profile's first navigation (to the import page) is over before the test's own.
    await until('first navigation', () => location.hash === '#/import', 30000).catch(() => null);
    const before = location.hash === hash ? null : $('[data-testid="page-area"] [data-page]');
    location.hash = hash;
    // The zone of the page asked for, once the page before it has gone and its transitions ended.
    await until('page', () => location.hash === hash, 15000);
    const zone = await until('the drop zone of ' + hash, () => {
      const pages = $$('[data-testid="page-area"] [data-page]');
      return pages.length === 1 && pages[0] !== before && pages[0].querySelector('[data-testid="file-drop-zone"]');
    }, 15000);
    await settled('the page\'s transitions');
    window.addEventListener('drop', (e) => {
      const t = e.dataTransfer;
      report.drops.push({
        inZone: !!(e.target.closest && e.target.closest('[data-testid="file-drop-zone"]')),
        files: (t && t.files.length) || 0,
        types: Array.from((t && t.types) || []),
      });
    }, true);
    const ready = dropTarget(zone);
    report.readyAt = location.hash;
    // Said again while no drop has come: the test drags once more each time.
    for (let attempt = 1; ; attempt++) {
      ready();
      const dropped = await until('drop', () => report.drops.length > 0, 30000).catch((e) => (attempt < 3 ? null : Promise.reject(e)));
      if (dropped) break;
    }
    const shown = await until(`${shows} after the drop`, () => $(shows), 15000).catch(() => null);
    check('the page took the dropped file', shown !== null && (!text || shown.textContent.trim() === text),
      { shown: shown && shown.textContent.trim(), drops: report.drops, page: location.hash, readyAt: report.readyAt });
  });
  await done(report);
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
