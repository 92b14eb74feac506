// Runs inside the real window (after page_tools.js) for card_test.mjs: opens a member's page,
// prints the check-in card in the dark and in the light theme and saves its QR image with the
// card's buttons, as the front desk does. Each print opens the print dialog, which the test answers
// with real keys: the page says "QV_PRINT_READY <n>" before it clicks, "QV_PRINT_DONE <n>" once the
// shell has seen that print end, and goes on when the test has put the printed file aside (the
// file "moved-<n>" in QV_TEST_PRINT_MARKS). The report carries the image the card shows, the
// prints and downloads as the shell saw them, and the toasts that followed.
(async () => {
  const { invoke, check, step, done, until, shellList, $, $$ } = qv;
  const report = { qr: null, prints: [], downloads: [], toasts: [] };
  const toastTexts = () => $$('.toast-host [role="status"]').map((n) => n.textContent.trim());
  const waitFor = (what, cmd, n) => shellList(what, cmd, (list) => list.length >= n && list.every((x) => x.finished !== false), 60000);
  const marks = await invoke('qv_test_env', { name: 'QV_TEST_PRINT_MARKS' });

  const print = async (n, theme) => {
    console.log('QV_PRINT_READY ' + n);
    // The print runs inside the click: the page waits here while the dialog is open.
    $('[data-testid="checkin-print"]').click();
    report.prints = await waitFor(`print in the ${theme} theme`, 'qv_test_prints', n + 1);
    console.log('QV_PRINT_DONE ' + n);
    await until(`the printed file of the ${theme} theme put aside`, () => invoke('qv_test_file_exists', { path: `${marks}/moved-${n}` }), 60000);
  };

  await step('the member card prints and saves its image', async () => {
    await until('first page', () => $('[data-testid="page-area"] [data-page]')).catch(() => null);
    const member = await invoke('crm', { cmd: 'crm_member_create', args: { input: { firstName: 'Marta', lastName: 'Rossi' } } });
    location.hash = `#/crm/iscritti/${member.id}`;
    const img = await until('QR image', () => $('[data-testid="checkin-qr"]')?.getAttribute('src'), 20000);
    report.qr = img;

    // Printed once in each theme: the dark one the program starts with, then the light one, set
    // in the settings as a person sets it.
    await print(0, 'dark');
    location.hash = '#/settings';
    (await until('theme switch', () => $('[data-test="theme-light"]'))).click();
    await until('light theme', () => document.documentElement.classList.contains('light'));
    location.hash = `#/crm/iscritti/${member.id}`;
    await until('QR image again', () => $('[data-testid="checkin-qr"]')?.getAttribute('src'), 20000);
    await print(1, 'light');
    check('both prints ran to their end', report.prints.length === 2 && report.prints.every((p) => p.finished && p.error === ''), report.prints);

    $('[data-testid="checkin-save"]').click();
    report.downloads = await waitFor('download', 'qv_test_downloads', 1);
    const path = decodeURIComponent(new URL(report.downloads[0].destination).pathname);
    await until('toast of the saved file', () => toastTexts().some((t) => t.includes(path)), 10000).catch(() => null);
    report.toasts = toastTexts();
    check('a toast names the saved file\'s full path', report.toasts.some((t) => t.includes(path)), { path, toasts: report.toasts });
  });

  await done(report);
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
