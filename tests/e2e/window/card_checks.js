// Runs inside the real window (after page_tools.js) for card_test.mjs: prints a chapter of the
// manual, then opens a member's page, prints the check-in card in the dark and in the light theme
// and saves its QR image with the card's buttons, as the front desk does (the manual's print style
// stays in the document once the manual has been shown: it once left the card's page blank), then
// prints the card of a member whose last name is 125 letters without a break, and saves the image
// of a member whose name holds "/". Each print opens the print dialog, which the test answers
// with real keys: the page says "QV_PRINT_READY <n>" before it clicks, "QV_PRINT_DONE <n>" once the
// shell has seen that print end, and goes on when the test has put the printed file aside (the
// file "moved-<n>" in QV_TEST_PRINT_MARKS). The report carries the image the card shows, the
// prints and downloads as the shell saw them, and the toasts that followed.
(async () => {
  const { invoke, check, step, done, until, shellList, $, $$ } = qv;
  const report = { qr: null, prints: [], downloads: [], toasts: [], longName: 'W' + 'olkenschieber'.repeat(9) + 'x'.repeat(7) };
  const toastTexts = () => $$('.toast-host [role="status"]').map((n) => n.textContent.trim());
  const waitFor = (what, cmd, n) => shellList(what, cmd, (list) => list.length >= n && list.every((x) => x.finished !== false), 60000);
  const marks = await invoke('qv_test_env', { name: 'QV_TEST_PRINT_MARKS' });

  const print = async (n, what, button) => {
    console.log('QV_PRINT_READY ' + n);
    // The print runs inside the click: the page waits here while the dialog is open.
    $(button).click();
    report.prints = await waitFor(`print of ${what}`, 'qv_test_prints', n + 1);
    console.log('QV_PRINT_DONE ' + n);
    await until(`the printed file of ${what} put aside`, () => invoke('qv_test_file_exists', { path: `${marks}/moved-${n}` }), 60000);
  };
  const card = '[data-testid="checkin-print"]';
  // A member's page with that member's own QR image (the page is reused from one member to the next).
  const openMember = async (m, what) => {
    location.hash = `#/crm/iscritti/${m.id}`;
    await until(`the page of ${what}`, () => $('[data-testid="member-name"]')?.textContent.includes(m.lastName), 20000);
    return until(`the QR image of ${what}`, () => $('[data-testid="member-checkin"] [data-testid="checkin-qr"]')?.getAttribute('src'), 20000);
  };

  await step('the member card prints and saves its image', async () => {
    await until('first page', () => $('[data-testid="page-area"] [data-page]')).catch(() => null);
    location.hash = '#/manuale';
    (await until('the manual\'s first chapter', () => $('[data-page="ManualView"] a[href*="#/manuale/"]'), 20000)).click();
    await until('the chapter\'s print button', () => $('[data-test="manual-print"]'), 20000);
    report.chapter = $('[data-page="ManualView"] h1').textContent.trim();
    await print(0, 'the manual\'s chapter', '[data-test="manual-print"]');
    const member = await invoke('crm', { cmd: 'crm_member_create', args: { input: { firstName: 'Marta', lastName: 'Rossi' } } });
    location.hash = `#/crm/iscritti/${member.id}`;
    const img = await until('QR image', () => $('[data-testid="checkin-qr"]')?.getAttribute('src'), 20000);
    report.qr = img;

    // Printed once in each theme: the dark one the program starts with, then the light one, set
    // in the settings as a person sets it.
    await print(1, 'the card in the dark theme', card);
    location.hash = '#/settings';
    (await until('theme switch', () => $('[data-test="theme-light"]'))).click();
    await until('light theme', () => document.documentElement.classList.contains('light'));
    location.hash = `#/crm/iscritti/${member.id}`;
    await until('QR image again', () => $('[data-testid="checkin-qr"]')?.getAttribute('src'), 20000);
    await print(2, 'the card in the light theme', card);

    // A last name of 125 letters without a break: every letter must print, on one page.
    const long = await invoke('crm', { cmd: 'crm_member_create', args: { input: { firstName: 'Ada', lastName: report.longName } } });
    await openMember(long, 'the long name');
    await print(3, 'the card of the long name', card);
    check('the four prints ran to their end', report.prints.length === 4 && report.prints.every((p) => p.finished && p.error === ''), report.prints);

    await openMember(member, 'the first member');
    $('[data-testid="checkin-save"]').click();
    report.downloads = await waitFor('download', 'qv_test_downloads', 1);
    const path = decodeURIComponent(new URL(report.downloads[0].destination).pathname);
    await until('toast of the saved file', () => toastTexts().some((t) => t.includes(path)), 10000).catch(() => null);
    report.toasts = toastTexts();
    check('a toast names the saved file\'s full path', report.toasts.some((t) => t.includes(path)), { path, toasts: report.toasts });

    // A name holding "/" (and characters a file name cannot hold elsewhere) keeps every part.
    const slash = await invoke('crm', { cmd: 'crm_member_create', args: { input: { firstName: '</b> Ñandú Zoë & <b>', lastName: "Dell'Orto/Bianchi" } } });
    await openMember(slash, 'the name with "/"');
    $('[data-testid="checkin-save"]').click();
    report.downloads = await waitFor('second download', 'qv_test_downloads', 2);
  });

  await done(report);
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
