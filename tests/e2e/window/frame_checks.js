// The application frame in the real window (after page_tools.js). Runs after each load of the
// application's page; the query parameter "fase" says which part of the run this load is:
//   (none)  start-up on a fresh profile: the first navigation, header, language list; adds an
//           athlete and reloads the page with fase=nav;
//   nav     every link of the side navigation and the other routes, each rendered inside the
//           shell; then each of the 14 languages re-renders the shell and draws without missing
//           glyphs; screenshots in Italian, Japanese and Hindi.
// Console errors are read by the driver from the process's standard error.
(async () => {
  const { invoke, check, step, done, until, $, $$, painted, settled, load, tofu, snapshot } = qv;
  const fase = new URLSearchParams(location.search).get('fase');
  const texts = JSON.parse((await invoke('qv_test_env', { name: 'QV_TEST_NAV_TEXTS' })) || '{}');
  const version = await invoke('qv_test_env', { name: 'QV_TEST_VERSION' });
  const shellReady = () => until('side navigation', () => $('[data-testid="app-shell"] [data-testid="sidebar"] nav'));
  const answer = async (cmd, args) => {
    try {
      return { ok: await invoke(cmd, args) };
    } catch (e) {
      return { error: e };
    }
  };

  if (!fase) {
    await step('start-up', async () => {
      await shellReady();
      const empty = await answer('db_is_empty');
      const first = empty.ok === true ? '#/import' : '#/';
      await until('first navigation', () => location.hash === first, 30000).catch(() => null);
      check('an empty store sends the first navigation to the import page', location.hash === first,
        { hash: location.hash, db_is_empty: empty });
      check('the header shows the version', !!version && ($('[data-testid="app-version"]') || {}).textContent === `v${version}`,
        { shown: ($('[data-testid="app-version"]') || {}).textContent, version });
      const options = $$('[data-testid="language-select"] option').map((o) => o.value);
      check('the language selector offers the 14 languages in order',
        JSON.stringify(options) === JSON.stringify(['en', 'it', 'es', 'fr', 'de', 'zh', 'ja', 'ko', 'hi', 'bn', 'pt', 'ru', 'id', 'tr']), options);
      check('without a stored choice the language follows the desktop (English here)', document.documentElement.lang === 'en',
        document.documentElement.lang);
    });
    const put = await answer('db_put', {
      store: 'athletes',
      doc: { vaultId: 'win-1', displayName: 'Prova Finestra', color: '#2dd4bf', archived: false },
    });
    check('an athlete for the athlete pages', 'ok' in put, put);
    sessionStorage.setItem('qv-window-athlete', 'ok' in put ? 'win-1' : '');
    await load('/index.html?fase=nav#/');
    return;
  }

  const athlete = sessionStorage.getItem('qv-window-athlete');

  await step('side navigation', async () => {
    await shellReady();
    const sidebar = $('[data-testid="sidebar"]');
    // The athlete list arrives after the side navigation has mounted.
    if (athlete) await until('Athletes group', () => sidebar.querySelector('[data-testid="athletes-toggle"]'));
    for (const toggle of ['gym-toggle', 'info-toggle', 'athletes-toggle']) {
      const b = sidebar.querySelector(`[data-testid="${toggle}"]`);
      if (b && b.getAttribute('aria-expanded') === 'false') b.click();
    }
    check('the desktop shows the Gym group', !!sidebar.querySelector('[data-testid="gym-toggle"]'));
    if (athlete) {
      const row = await until('athlete row', () => sidebar.querySelector('[data-testid="nav-athlete"] > button'));
      if (row.getAttribute('aria-expanded') === 'false') row.click();
      await until('athlete pages', () => sidebar.querySelector(`a[href="#/a/${athlete}/cardio"]`));
    }
    const links = [...new Set($$('[data-testid="sidebar"] a[href^="#/"]').map((a) => a.getAttribute('href')))];
    // General 3, Gym 8, one athlete 9, Info 3, Manual and Settings (the brand link is "#/" again).
    check('the side navigation offers its pages', links.length === (athlete ? 25 : 16), links);
    const failed = [];
    for (const href of links) {
      const a = sidebar.querySelector(`a[href="${href}"]`);
      a.click();
      try {
        await until(href, () => location.hash === href);
        await until(href + ' rendered', () => $('[data-testid="page-area"] [data-page]'));
        if (!$('[data-testid="app-shell"]')) failed.push(href + ': outside the shell');
      } catch (e) {
        failed.push(href + ': ' + e.message);
      }
    }
    check('every page of the side navigation renders inside the shell', failed.length === 0, failed);
  });

  await step('other routes', async () => {
    const v = athlete || 'win-1';
    const others = [
      [`#/a/${v}/s/cardio/7`, `#/a/${v}/s/cardio/7`, 'SessionView'],
      [`#/a/${v}/cardio/import`, `#/a/${v}/cardio/import`, 'CardioImportView'],
      [`#/a/${v}/strength/compare?a=1&b=2`, `#/a/${v}/strength/compare?a=1&b=2`, 'StrengthCompare'],
      [`#/a/${v}/strength/ex/squat`, `#/a/${v}/strength/ex/squat`, 'ExerciseProgress'],
      [`#/a/${v}/vbt`, `#/a/${v}/video?tab=vbt`, 'VideoAnalysisView'],
      [`#/a/${v}/formcheck`, `#/a/${v}/video?tab=form`, 'VideoAnalysisView'],
      [`#/a/${v}/hrv`, `#/a/${v}/load`, 'LoadFormView'],
      [`#/a/${v}/records`, `#/a/${v}/load`, 'LoadFormView'],
      ['#/crm/iscritti/nuovo', '#/crm/iscritti/nuovo', 'MemberView'],
      ['#/crm/iscritti/importa', '#/crm/iscritti/importa', 'MembersImportView'],
      ['#/crm/iscritti/12', '#/crm/iscritti/12', 'MemberView'],
      ['#/manuale/primi-passi', '#/manuale/primi-passi', 'ManualView'],
    ];
    const failed = [];
    for (const [from, to, name] of others) {
      location.hash = from;
      try {
        await until(to, () => location.hash === to);
        await until(name, () => $(`[data-testid="page-area"] [data-page="${name}"]`));
      } catch (e) {
        failed.push(`${from}: ${e.message} (at ${location.hash})`);
      }
    }
    check('the other routes and redirects render their pages', failed.length === 0, failed);
    location.hash = '#/nessuna/pagina';
    await until('no shell on an unknown path', () => !$('[data-testid="app-shell"]')).catch(() => null);
    check('a path that no route matches shows the page area alone', !$('[data-testid="app-shell"]'));
  });

  await step('languages', async () => {
    location.hash = '#/crm/iscritti';
    await shellReady();
    await until('members page', () => $('[data-testid="page-area"] [data-page]'));
    // Toasts of the routes above (a member that does not exist) would cover the screenshots.
    for (const b of $$('.toast-host [role="status"] button')) b.click();
    await until('toasts gone', () => $$('.toast-host [role="status"]').length === 0).catch(() => null);
    const select = () => $('[data-testid="language-select"]');
    const general = () => ($('[data-testid="sidebar"] [data-testid="nav-general"] .eyebrow') || {}).textContent;
    const shots = { it: 'shell-it.png', ja: 'shell-ja.png', hi: 'shell-hi.png' };
    const missing = {};
    const wrong = [];
    for (const code of [...select().options].map((o) => o.value)) {
      const s = select();
      s.value = code;
      s.dispatchEvent(new Event('change', { bubbles: true }));
      await until('lang ' + code, () => document.documentElement.lang === code);
      await painted();
      const want = texts[code];
      if (want && (select().getAttribute('aria-label') !== want.language || (general() || '').trim() !== want.general)) {
        wrong.push({ code, label: select().getAttribute('aria-label'), general: general() });
      }
      // Every text of the window, the language names of the selector included, in the font of the
      // side navigation and in the font of the page.
      const text = document.body.innerText + [...select().options].map((o) => o.textContent).join('');
      const navFont = getComputedStyle($('[data-testid="sidebar"] nav a')).font;
      const pageFont = getComputedStyle($('[data-testid="page-area"]')).font;
      const boxes = [...new Set([...tofu(text, navFont), ...tofu(text, pageFont)])];
      if (boxes.length) missing[code] = boxes.join('');
      if (shots[code]) {
        await settled('the colour transitions of the items');
        const shot = await snapshot(shots[code]);
        check(`screenshot in ${code}`, shot.written && shot.colours > 2, shot);
      }
    }
    check('each language re-renders the shell with its own texts', wrong.length === 0 && Object.keys(texts).length >= 3, wrong);
    check('every language draws without missing glyphs', Object.keys(missing).length === 0, missing);
    const s = select();
    s.value = 'en';
    s.dispatchEvent(new Event('change', { bubbles: true }));
    await until('lang en', () => document.documentElement.lang === 'en');
    check('the choice is stored', localStorage.getItem('qv-locale') === 'en', localStorage.getItem('qv-locale'));
  });

  await done();
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
