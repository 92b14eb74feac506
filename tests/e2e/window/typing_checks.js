// Runs inside the real window (after page_tools.js) for typing_test.mjs. On the settings page, for
// each trial: ticks the backup's passphrase box, empties both entries and says on the console where
// the two entries and the export button are ("QV_TYPE_READY {...}", view coordinates); the test
// then clicks the first entry, types, clicks the second, types and clicks the export button, with
// real key and pointer events: at once, or in a paced trial each step once the page says the step
// before has arrived whole ("QV_TYPE_NEXT"). In a trial marked busy the page holds its thread while
// the events come, as a loaded page does, so the window hands them over in its own order. The
// export is stopped at the core's call, whose passphrase is recorded: it must be the one typed, or
// no export must have run and the page must say that the two entries differ; a paced trial must
// have exported once.
(async () => {
  const { invoke, check, step, done, until, $, painted } = qv;
  const env = (name) => invoke('qv_test_env', { name });
  const report = { trials: [] };
  await step('a file is written only under the passphrase typed', async () => {
    const [want, plan] = [await env('QV_TEST_TYPE_TEXT'), JSON.parse(await env('QV_TEST_TYPE_PLAN'))];
    // The export's core call, recorded and refused: nothing is written.
    const exports = [];
    globalThis.__QV_INVOKE__ = (cmd, args, options) => {
      if (cmd === 'backup_esporta') {
        // The passphrase travels as the base64 of its UTF-8 bytes.
        exports.push(new TextDecoder().decode(Uint8Array.from(atob(args.frase || ''), (c) => c.charCodeAt(0))));
        return Promise.reject({ code: 'db/io', message: 'fermato dalla prova' });
      }
      return options === undefined ? qv.bridge.invoke(cmd, args) : qv.bridge.invoke(cmd, args, options);
    };
    await until('first page', () => $('[data-testid="page-area"] [data-page]'), 30000).catch(() => null);
    await until('first navigation', () => location.hash === '#/import', 5000).catch(() => null);
    location.hash = '#/settings';
    await until('settings', () => location.hash === '#/settings' && $('[data-test="backup-encrypt"]'), 30000);
    for (let trial = 0; trial < plan.length; trial++) {
      const box = $('[data-test="backup-encrypt"]');
      if (!box.checked) box.click();
      const [first, second] = await until('entries', () => {
        const a = $('[data-test="backup-passphrase"]');
        const b = $('[data-test="backup-passphrase-repeat"]');
        return a && b && [a, b];
      }, 15000);
      for (const input of [first, second]) {
        input.value = '';
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
      document.activeElement && document.activeElement.blur();
      const button = $('[data-test="backup-export"]');
      button.scrollIntoView({ block: 'center' });
      await painted();
      const at = (el) => {
        const r = el.getBoundingClientRect();
        return { x: Math.round(r.left + Math.min(20, r.width / 2)), y: Math.round(r.top + r.height / 2) };
      };
      const order = [];
      const times = [];
      const seen = (e) => {
        if (e.key === 'Shift') return;
        order.push(e.type === 'click' ? 'click' : 'key');
        times.push(Math.round(performance.now()));
      };
      window.addEventListener('click', seen, true);
      window.addEventListener('keydown', seen, true);
      const before = exports.length;
      const { busy, paced } = plan[trial];
      console.log('QV_TYPE_READY ' + JSON.stringify({ trial, paced, first: at(first), second: at(second), button: at(button) }));
      if (paced) {
        for (const entry of [first, second]) {
          await until('an entry typed whole', () => entry.value === want, 30000);
          console.log('QV_TYPE_NEXT ' + trial);
        }
      }
      if (busy > 0) {
        // The word above is on its way to the test (its output does not wait for the page).
        const end = performance.now() + busy;
        while (performance.now() < end) {
          // the page's thread is busy
        }
      }
      // Over when three clicks and every key have come (a click starts an export at once, if it
      // starts one) and no export is running.
      await until('events', () => order.filter((o) => o === 'click').length >= 3 && order.length >= 3 + 2 * [...want].length, 30000).catch(() => null);
      await until('no export running', () => !$('[data-test="backup"] [data-testid="backup-job"]'), 30000);
      window.removeEventListener('click', seen, true);
      window.removeEventListener('keydown', seen, true);
      const clicks = order.map((o, i) => (o === 'click' ? i : -1)).filter((i) => i >= 0);
      const lastKey = order.lastIndexOf('key');
      report.trials.push({
        busy,
        paced,
        exported: exports.slice(before),
        entries: [$('[data-test="backup-passphrase"]').value, $('[data-test="backup-passphrase-repeat"]').value],
        differSaid: !!$('[data-test="backup-passphrase-differ"]'),
        // A key typed before the export's click reached the page after it.
        overtaken: clicks.length >= 3 && lastKey > clicks[2],
        // Milliseconds from the first event taken to the last.
        spread: times.length ? times[times.length - 1] - times[0] : null,
      });
      console.log('QV_TYPE_DONE ' + trial);
    }
    for (const [i, t] of report.trials.entries()) {
      const honest = t.exported.length === 0 ? t.entries[0] !== t.entries[1] || t.entries[0] === '' : t.exported.every((p) => p === want);
      check(`trial ${i} (busy ${t.busy} ms${t.paced ? ', paced' : ''}): exported only under the passphrase typed`, honest && (!t.paced || t.exported.length === 1), t);
    }
  });
  await done(report);
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
