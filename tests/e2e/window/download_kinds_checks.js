// Runs inside the real window (after page_tools.js) for download_test.mjs: saves an athlete's
// vault export, the reports' CSV, the tablet certificate and, twice, the QR image of a member
// whose names make its file name longer than a file system takes, with their own buttons, as a
// user does, and after each waits for the toast that names where the file went; the certificate's
// own success toast, which the page shows only once the window has said the file is saved, must
// follow. The report carries the downloads as the shell saw them end and the toasts.
(async () => {
  const { invoke, check, step, done, until, shellList, $, $$ } = qv;
  let downloads = [];
  const toasts = () => $$('.toast-host [role="status"]').map((n) => n.textContent.trim());
  const go = async (hash, selector) => {
    location.hash = hash;
    await until(hash, () => location.hash === hash, 15000);
    return until(selector, () => $(selector), 15000);
  };
  const save = async (what, button) => {
    const before = downloads.length;
    await until(`${what}: button enabled`, () => !button.disabled, 15000);
    button.click();
    downloads = await shellList(what, 'qv_test_downloads', (list) => list.length > before);
    const d = downloads[before];
    const path = decodeURIComponent(new URL(d.destination).pathname);
    await until(`${what}: toast`, () => toasts().some((t) => t.includes(path)), 10000).catch(() => null);
    check(`${what}: saved, and a toast names its full path`, d.error === '' && toasts().some((t) => t.includes(path)), { d, toasts: toasts() });
  };

  await step('each kind of download', async () => {
    await until('first page', () => $('[data-testid="page-area"] [data-page]'), 30000).catch(() => null);
    await until('first navigation', () => location.hash === '#/import', 30000).catch(() => null);
    await invoke('db_put', { store: 'athletes', doc: { vaultId: 'win-kinds', displayName: 'Atleta finestra', color: '#2dd4bf', anchors: {} } });
    await save('vault export', await go('#/a/win-kinds/settings', '[data-testid="export-button"]'));
    await save('reports CSV', await go('#/crm/report?tab=trend', '[data-testid="export-csv"]'));
    await invoke('ingressi_imposta', { attivo: true });
    const certificate = await go('#/settings', '[data-testid="bravon-cert-download"]');
    await save('tablet certificate', certificate);
    // The page's toast names the file alone ("…: quorvi-bravon.crt"), the window's its full path.
    const pageSaid = () => toasts().some((t) => t.includes(': quorvi-bravon.crt'));
    await until('tablet certificate: the page\'s toast', () => pageSaid() && !certificate.disabled, 10000).catch(() => null);
    check('tablet certificate: the page says it is saved once the window has', pageSaid() && !certificate.disabled, { toasts: toasts() });
    // Two hundred accented letters in each name: "qr-<last>-<first>.png" is 808 bytes.
    const long = await invoke('crm', {
      cmd: 'crm_member_create',
      args: { input: { firstName: 'à'.repeat(200), lastName: 'è'.repeat(200) } },
    });
    const qr = await go(`#/crm/iscritti/${long.id}`, '[data-testid="checkin-save"]');
    await save('QR image with a long name', qr);
    await save('the same QR image again', qr);
  });

  await done({ downloads });
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
