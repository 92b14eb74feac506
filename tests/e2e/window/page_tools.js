// Helpers for the page scripts of the window tests, loaded in front of each of them (the driver
// joins the files into one script). Everything lives in the object `qv`.
const qv = (() => {
  const bridge = window.__QV_BRIDGE__;
  const invoke = (cmd, args) => bridge.invoke(cmd, args === undefined ? {} : args);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // Results survive the loads of one run in the session storage of the view.
  const KEY = 'qv-window-test-results';
  const stored = () => JSON.parse(sessionStorage.getItem(KEY) || '[]');
  const check = (name, ok, detail) => {
    const all = stored();
    all.push({ name, ok: !!ok, detail: detail === undefined ? null : detail });
    sessionStorage.setItem(KEY, JSON.stringify(all));
    return !!ok;
  };
  const step = async (name, fn) => {
    try {
      await fn();
    } catch (e) {
      check(name, false, 'eccezione: ' + (e instanceof Error ? `${e.message} (${e.stack})` : JSON.stringify(e)));
    }
  };
  const done = (extra) => invoke('qv_test_done', { report: { results: stored(), ...(extra || {}) } });

  /**
   * Resolves with the value once fn() (which may return a promise) gives something truthy; rejects
   * after `ms` naming what did not come.
   */
  const until = async (what, fn, ms = 10000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > end) throw new Error('attesa scaduta: ' + what);
      await sleep(25);
    }
  };
  /** The list a test command answers (downloads, prints), once `enough(list)`; the error shows the last one. */
  const shellList = async (what, cmd, enough, ms = 30000) => {
    let list = [];
    try {
      return await until(what, async () => enough((list = await invoke(cmd))) && list, ms);
    } catch (e) {
      throw new Error(`${e.message} (${JSON.stringify(list)})`);
    }
  };
  const $ = (sel) => document.querySelector(sel);
  const $$ = (sel) => [...document.querySelectorAll(sel)];

  /** Two animation frames: what was rendered has been painted. */
  const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

  /** The page's transitions and animations have ended (those with an end), and that is painted. */
  const settled = async (what = 'transitions') => {
    await until(what, async () => {
      const running = document.getAnimations().filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
      if (running.length === 0) return true;
      await Promise.all(running.map((a) => a.finished.catch(() => null)));
      return false;
    }, 15000);
    await painted();
  };

  /**
   * For a test that drags a file onto `zone` from outside: returns a function that says on the
   * console where the zone's centre is ("QV_DROP_READY {x, y, ...extra}", view coordinates); after
   * each time, the first drag over the zone is said too ("QV_DROP_OVER"): the test drops only then.
   */
  const dropTarget = (zone) => {
    let over = true;
    window.addEventListener('dragover', (e) => {
      if (over || !zone.contains(e.target)) return;
      over = true;
      console.log('QV_DROP_OVER');
    }, true);
    return (extra = {}) => {
      const r = zone.getBoundingClientRect();
      over = false;
      console.log('QV_DROP_READY ' + JSON.stringify({ x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), ...extra }));
    };
  };

  /** Loads `path` of the application's origin in the window; the page script runs again there. */
  const load = async (path) => {
    await invoke('qv_test_script_again');
    location.assign(path);
  };

  /**
   * The characters of `text` that the given CSS font draws as the missing-glyph box: each
   * character is drawn alone on a canvas and compared with the drawing of a code point that no
   * font covers. Marks, format and space characters are not drawn alone.
   */
  const tofu = (text, font) => {
    const canvas = document.createElement('canvas');
    canvas.width = 48;
    canvas.height = 48;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (s) => {
      g.clearRect(0, 0, 48, 48);
      g.font = font;
      g.fillStyle = '#000';
      g.textBaseline = 'top';
      g.fillText(s, 4, 4);
      const px = g.getImageData(0, 0, 48, 48).data;
      let h = 0;
      for (let i = 3; i < px.length; i += 4) h = (Math.imul(h, 31) + px[i]) | 0;
      return h;
    };
    const missing = draw('\u{10FFFD}');
    const chars = [...new Set([...text])].filter((c) => !/[\p{M}\p{Cf}\p{Z}\s]/u.test(c));
    return chars.filter((c) => draw(c) === missing);
  };

  const snapshot = async (name, whole) => {
    const dir = await invoke('qv_test_env', { name: 'QV_TEST_SHOTS' });
    await painted();
    return invoke(whole ? 'qv_test_snapshot_document' : 'qv_test_snapshot', { path: dir + '/' + name });
  };

  return { bridge, invoke, check, step, done, until, shellList, $, $$, painted, settled, load, dropTarget, tofu, snapshot };
})();
