// Runs inside the real window (after page_tools.js) for drop_test.mjs: on the import page, files
// that are neither a backup nor a vault are dropped QV_TEST_DROP_COUNT times, one after the other.
// Before each drop the page says where its drop zone is (qv.dropTarget, said again while no drop
// comes); each file must
// be refused with the invalid-file toast, the page staying on its drop zone (no passphrase, no
// preview, nothing sent). Once all are refused it says "QV_DROP_REFUSED_ALL" and holds, while the
// test measures the window's memory, until the file QV_TEST_DROP_MEASURED exists.
(async () => {
  const { invoke, check, step, done, until, dropTarget, $ } = qv;
  const env = (name) => invoke('qv_test_env', { name });
  const report = { drops: [], refusedAfterMs: [] };
  await step('files that are neither a backup nor a vault, dropped one after the other', async () => {
    const count = Number(await env('QV_TEST_DROP_COUNT')) || 3;
    const measured = await env('QV_TEST_DROP_MEASURED');
    await until('first page', () => $('[data-testid="page-area"] [data-page]'), 30000).catch(() => null);
    if (location.hash !== '#/import') location.hash = '#/import';
    const zone = await until('drop zone', () => $('[data-page="ImportView"] [data-testid="file-drop-zone"]'), 15000);
    // The toasts as they appear: each stays a few seconds only.
    const errors = [];
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes)
          if (n.nodeType === 1 && n.closest && n.closest('.toast-host')) errors.push(n.textContent.trim());
    }).observe(document.body, { childList: true, subtree: true });
    window.addEventListener('drop', (e) => {
      const t = e.dataTransfer;
      report.drops.push({ at: performance.now(), files: (t && t.files.length) || 0, types: Array.from((t && t.types) || []) });
    }, true);
    const invalid = (t) => t.includes('File non valido o corrotto') || t.includes('Invalid or corrupted file');
    const ready = dropTarget(zone);
    for (let n = 0; n < count; n++) {
      // Said again while no drop has come: the test drags once more each time.
      for (let attempt = 1; ; attempt++) {
        ready({ n });
        const dropped = await until(`drop ${n + 1}`, () => report.drops.length > n, 30000).catch((e) => (attempt < 3 ? null : Promise.reject(e)));
        if (dropped) break;
      }
      await until(`refusal ${n + 1}`, () => errors.filter(invalid).length > n, 30000);
      report.refusedAfterMs.push(Math.round(performance.now() - report.drops[n].at));
    }
    check('each file was refused as invalid', errors.filter(invalid).length === count, { errors, drops: report.drops });
    check('the page stayed on its drop zone', !!$('[data-page="ImportView"] [data-testid="file-drop-zone"]') &&
      !$('[data-page] input[type="password"]') && document.querySelector('[data-page="ImportView"]').dataset.step === 'pick',
      { step: document.querySelector('[data-page="ImportView"]')?.dataset.step });
    console.log('QV_DROP_REFUSED_ALL');
    await until('the test\'s measure of the memory', () => invoke('qv_test_file_exists', { path: measured }), 120000);
  });
  await done(report);
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
