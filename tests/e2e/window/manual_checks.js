// Runs inside the real window (after page_tools.js) for manual_test.mjs: opens the manual's index
// and clicks its download link, as a user would; then follows links that no program of this
// desktop opens (the manual's mail and web addresses, a member card's mail and WhatsApp links).
// The report carries the link's address and download name, the downloads as the shell saw them
// end, and the toast each followed link brought.
(async () => {
  const { check, step, done, until, shellList, invoke, $ } = qv;
  let link = null;
  let downloads = [];

  await step('the manual PDF saved through the download link', async () => {
    await until('first page', () => $('[data-testid="page-area"] [data-page]')).catch(() => null);
    location.hash = '#/manuale';
    const a = await until('download link', () => $('[data-page="ManualView"] [data-test="manual-pdf"]'));
    link = { href: a.getAttribute('href'), download: a.getAttribute('download') };
    check('the link names the PDF and its file name', /^\/manuale\/quorvi-bravon-manuale?\.pdf$/.test(link.href) &&
      link.href.endsWith('/' + link.download), link);
    a.click();
    downloads = await shellList('a download', 'qv_test_downloads', (list) => list.length >= 1);
    check('the download ended without error', downloads.length === 1 && downloads[0].error === '', downloads);
    const path = downloads.length ? decodeURIComponent(new URL(downloads[0].destination).pathname) : '?';
    const toasts = () => qv.$$('.toast-host [role="status"]').map((n) => n.textContent.trim());
    await until('the toast of the file', () => toasts().some((t) => t.includes(path))).catch(() => null);
    check('a toast names the saved file\'s full path', toasts().some((t) => t.includes(path)), { path, toasts: toasts() });
  });

  // On this desktop no program opens mail or web addresses (the test gives the window none): each
  // way a link leaves the page must end in a toast, in the screen's language, with the address.
  const links = [];
  await step('links that no program opens say so, with the address to copy', async () => {
    const toasts = () => qv.$$('.toast-host [role="status"]');
    // A person's click (through GTK's event processing: a user gesture) on the middle of `el`.
    const follow = async (what, address, el) => {
      // The toasts already shown, by node: one of them may leave meanwhile (its time ran out).
      const before = new Set(toasts());
      el.scrollIntoView({ block: 'center' });
      await qv.painted();
      const r = el.getBoundingClientRect();
      await invoke('qv_test_click', { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), ctrl: false });
      const toast = await until(`the toast of ${what}`, () => toasts().find((n) => !before.has(n) && n.textContent.includes(address)), 20000).catch(() => null);
      const copy = toast && toast.querySelector('[data-testid="toast-copy"]');
      links.push({ what, text: toast ? toast.textContent.replace(/\s+/g, ' ').trim() : null, copy: copy ? copy.textContent.trim() : null });
      if (toast) toast.querySelector('button[aria-label="×"]').click();
    };
    // The manual's links open in a new window (window.open).
    location.hash = '#/manuale';
    const mail = await until('the support address', () => $('[data-page="ManualView"] a[data-href^="mailto:"]'));
    await follow('the manual\'s mail address', 'supporto@quorvi.invalid', mail);
    location.hash = '#/manuale/analytics-and-ai-reports';
    const web = await until('the Ollama link', () => $('[data-page="ManualView"] a[data-href="https://ollama.com"]'), 20000);
    await follow('the manual\'s web address', 'https://ollama.com', web);
    // The check-in card in Italian: a plain mail link, and a WhatsApp link with a target.
    const select = $('[data-testid="language-select"]');
    select.value = 'it';
    select.dispatchEvent(new Event('change'));
    const m = await invoke('crm', { cmd: 'crm_member_create', args: { input: { firstName: 'Marta', lastName: 'Rossi', email: 'marta.rossi@example.com', phone: '+39 333 1234567' } } });
    location.hash = `#/crm/iscritti/${m.id}`;
    const email = await until('the card\'s mail link', () => $('[data-testid="checkin-email"]'), 20000);
    await follow('the card\'s mail link', 'marta.rossi@example.com', email);
    await follow('the card\'s WhatsApp link', 'https://wa.me/393331234567', $('[data-testid="checkin-whatsapp"]'));
  });

  await done({ link, downloads, links });
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
