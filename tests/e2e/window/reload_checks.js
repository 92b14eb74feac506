// Runs inside the real window (after page_tools.js) for reload_test.mjs, once per load of the
// page: the stage it is at is kept in the view's local storage, which outlives the page's process.
//   0: the first page, on the import page; it says where to click ("QV_RELOAD_HOLD {x, y}": on the
//      drop zone) and holds its thread: the test presses a key, which the page cannot take, then
//      clicks there, which the shell holds behind the key, and ends the page's process once the
//      window says it holds the click. The click was made on the page that went: the shell must
//      drop it, never hand it to the page loaded again (where it would open the drop zone's file
//      chooser): the new page was handed no press before its own first click.
//   1: the page the shell loaded again after its process ended; one click on Members and two keys
//      in the members' search, each made by the test with real events once the page says where
//      ("QV_RELOAD_CLICK {x, y}", "QV_RELOAD_TYPE {x, y, text}"); then a plain reload.
//   2: the same clicks and keys after the plain reload, on Plans and Members.
// Each click and key must reach the page (the route changes, the field holds the keys) with the
// shell holding nothing for the page that went (qv_test_input: nothing owed).
(async () => {
  const { invoke, check, step, done, until, $, painted, settled } = qv;
  const STAGE = 'qv-window-test-reload-stage';
  const stage = Number(localStorage.getItem(STAGE) || '0');
  const say = (what, value) => console.log(`QV_RELOAD_${what}` + (value === undefined ? '' : ' ' + JSON.stringify(value)));
  const centre = (el) => {
    const r = el.getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  };
  const navLink = (path) => until(`the link to ${path}`, () => $(`nav a[href="#${path}"]`), 30000);
  const pageReady = async () => {
    await until('first page', () => $('[data-testid="page-area"] [data-page]'), 60000);
    await settled();
  };
  const owed = async () => invoke('qv_test_input');

  /** One real click on a side link: the route must follow, with nothing held for an older page. */
  const clickThrough = async (label, path) => {
    const link = await navLink(path);
    const before = await owed();
    check(`${label}: nothing owed before the first click`, before.keys === 0 && before.presses === 0, before);
    let pressed = 0;
    const onPress = () => pressed++;
    window.addEventListener('mousedown', onPress, true);
    say('CLICK', centre(link));
    await until(`${label}: the click reaches the page`, () => location.hash.startsWith(`#${path}`), 20000)
      .then(() => check(`${label}: the first click reaches the new page`, pressed === 1, { pressed }))
      .catch((e) => check(`${label}: the first click reaches the new page`, false, { error: String(e), hash: location.hash, pressed }));
    window.removeEventListener('mousedown', onPress, true);
  };

  /** A click in the members' search and two keys: the field must hold them. */
  const typeThrough = async (label) => {
    const field = await until('the members search', () => $('[data-testid="members-search"]'), 30000);
    await painted();
    say('TYPE', { ...centre(field), text: 'ro' });
    await until(`${label}: the keys reach the page`, () => field.value === 'ro', 20000)
      .then(() => check(`${label}: the first keys reach the new page`, true))
      .catch((e) => check(`${label}: the first keys reach the new page`, false, { error: String(e), value: field.value }));
  };

  if (stage === 0) {
    await step('the first page', async () => {
      await pageReady();
      const zone = await until('the drop zone', () => $('[data-testid="file-drop-zone"]'), 30000);
      localStorage.setItem(STAGE, '1');
      await invoke('qv_test_script_again');
      say('HOLD', centre(zone));
      // The page's thread held until its process is ended (a minute at most).
      const end = Date.now() + 60000;
      while (Date.now() < end) {
        // busy, as a page that hangs
      }
      check('the page\'s process was ended while the page was held', false);
    });
    return;
  }
  if (stage === 1) {
    await step('after the page\'s process ended, the first click and keys of the page loaded again reach it', async () => {
      await pageReady();
      const input = await owed();
      check('the click held for the page that went is not handed to the page loaded again', input.pressesHanded === 0 && input.keysHanded === 0, input);
      check('the page loaded again is on the import page', location.hash.startsWith('#/import'), location.hash);
      await clickThrough('reloaded after its process ended', '/crm/iscritti');
      await typeThrough('reloaded after its process ended');
    });
    localStorage.setItem(STAGE, '2');
    await invoke('qv_test_script_again');
    location.reload();
    return;
  }
  await step('after a plain reload, the first click and keys of the page reach it', async () => {
    await pageReady();
    await clickThrough('plain reload', '/crm/piani');
    await clickThrough('plain reload, again', '/crm/iscritti');
    await typeThrough('plain reload');
  });
  localStorage.removeItem(STAGE);
  await done();
})().catch((e) => qv.done({ error: String(e && e.stack ? e.stack : e) }));
