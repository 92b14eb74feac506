// Runs inside the real window (after page_tools.js) for manual_test.mjs: opens the manual's index
// and clicks its download link, as a user would. The report carries the link's address and
// download name and the downloads as the shell saw them end.
(async () => {
  const { check, step, done, until, shellList, $ } = qv;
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

  await done({ link, downloads });
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
