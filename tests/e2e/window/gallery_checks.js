// The gallery test page in the real window (after page_tools.js). The first load is the
// application's page: it asks for /gallery.html (served from QV_TEST_ASSETS under the
// application's origin), where the checks run: the stylesheet's tokens and the shared components
// in the dark theme and in the light theme, with a screenshot of the whole page in each.
(async () => {
  const { check, step, done, until, $, $$, settled, load, snapshot } = qv;
  if (location.pathname !== '/gallery.html') {
    // Leave once the application has rendered its first page: a page import cut short by the
    // navigation would be a console error of its own.
    await until('first page', () => $('[data-testid="page-area"] [data-page]')).catch(() => null);
    await load('/gallery.html');
    return;
  }
  const style = (id, prop, pseudo = null) => getComputedStyle($(`[data-testid="${id}"]`), pseudo).getPropertyValue(prop);
  const settle = async () => {
    await document.fonts.ready;
    await until('chart drawn', () => $('[data-testid="chart"] canvas'));
    await settled('the colour transitions');
  };

  await step('dark theme', async () => {
    await until('gallery mounted', () => $('[data-testid="sample-card"]'));
    await settle();
    check('the page has the bridge of the application origin', typeof window.__QV_BRIDGE__ === 'object');
    check('messages render under the content policy', ($('[data-testid="file-drop-zone"] code') || {}).textContent === '.qvbackup',
      ($('[data-testid="file-drop-zone"] code') || {}).textContent);
    check('root starts dark', document.documentElement.className === 'dark', document.documentElement.className);
    check('Inter is loaded', document.fonts.check('600 16px Inter'));
    check('body uses Inter', getComputedStyle(document.body).fontFamily.split(',')[0].replace(/"/g, '') === 'Inter',
      getComputedStyle(document.body).fontFamily);
    check('dark card background', style('sample-card', 'background-color') === 'rgb(21, 30, 42)', style('sample-card', 'background-color'));
    check('dark emerald-300 text', style('text-emerald-300', 'color') === 'rgb(110, 231, 183)', style('text-emerald-300', 'color'));
    check('rail with --rail', style('rail-set', 'background-color', '::before') === 'rgb(251, 191, 36)',
      style('rail-set', 'background-color', '::before'));
    const drawn = $$('[data-testid="icons"] svg path').filter((p) => p.getBBox().width > 0).length;
    check('every icon draws', drawn === 49, drawn);
    const shot = await snapshot('gallery-dark.png', true);
    check('screenshot of the whole page, dark', shot.written && shot.height > 900 && shot.colours > 20, shot);
  });

  await step('light theme', async () => {
    $('[data-testid="theme-light"]').click();
    await until('light root', () => document.documentElement.className === 'light');
    await settle();
    check('the choice is mirrored for the next start', localStorage.getItem('qv-theme') === 'light', localStorage.getItem('qv-theme'));
    check('light card background', style('sample-card', 'background-color') === 'rgb(255, 255, 255)', style('sample-card', 'background-color'));
    check('light slate-100 text', style('text-slate-100', 'color') === 'rgb(15, 23, 42)', style('text-slate-100', 'color'));
    check('light emerald-300 text', style('text-emerald-300', 'color') === 'rgb(4, 120, 87)', style('text-emerald-300', 'color'));
    check('a theme-dark subtree stays dark', style('forced-dark-card', 'background-color') === 'rgb(21, 30, 42)',
      style('forced-dark-card', 'background-color'));
    check('light colour scheme', getComputedStyle(document.documentElement).colorScheme === 'light',
      getComputedStyle(document.documentElement).colorScheme);
    const shot = await snapshot('gallery-light.png', true);
    check('screenshot of the whole page, light', shot.written && shot.height > 900 && shot.colours > 20, shot);
  });

  await done();
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
