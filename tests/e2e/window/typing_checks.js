// Runs inside the real window (after page_tools.js) for typing_test.mjs. Each trial of the plan
// takes one form: it empties the form's fields and says on the console what to do in it, as view
// coordinates and texts ("QV_TYPE_READY {...}": steps of a click, a key and a text); the test then
// clicks, presses and types with real key and pointer events and clicks the form's button last: at
// once, or in a paced trial each step once the page says the step before has arrived whole
// ("QV_TYPE_NEXT"). In a trial marked busy the page holds its thread while the events come, as a
// loaded page does, so the window hands them over in its own order. In a trial marked stop the
// test stops the page's web process once the first field has the focus ("QV_TYPE_FOCUSED"), types
// and clicks the button twice, and lets the process go on after a while. The member's save is
// stopped at the core's call, whose text is recorded; the backup and the certificate are written
// for real: each trial must have saved once, with the texts typed. In a trial marked kept the page
// first opens a script dialog ("QV_TYPE_DIALOG"), into which the test types and which it closes:
// keys the window handed to the view that never reach the page.
//   member: a new member, first name, Tab, last name, Save (the gym's forms);
//   member-enter: the same, saved with Enter in the last name;
//   member-birth: as member, with a birth date typed last (the field reads it as it comes);
//   backup: the whole backup's passphrase in the settings, in its two entries, then Export: the
//   file is saved, and the test opens it with the passphrase typed;
//   certificate: a member's certificate, its expiry date typed last, then Register: the date the
//   core stores (read back, then the certificate removed for the next trial);
//   member-menu: the first name's context menu opened (right button) and closed (Escape), each
//   step once the window says so, then as member.
// After each trial the window must have heard from the page of every key and click it handed over
// in it (qv_test_input), and in a stopped trial the page must have had one press for each click but the
// one made again.
(async () => {
  const { invoke, check, step, done, until, $, painted } = qv;
  const env = (name) => invoke('qv_test_env', { name });
  const report = { trials: [] };
  const texts = JSON.parse(await env('QV_TEST_TYPE_TEXTS'));
  const plan = JSON.parse(await env('QV_TEST_TYPE_PLAN'));

  // The core's calls that save, recorded: a new member's refused (nothing is written), a backup's
  // and a certificate's passed on.
  const saves = [];
  let saving = 0;
  const passOn = (cmd, args, options) => {
    saving++;
    const sent = options === undefined ? qv.bridge.invoke(cmd, args) : qv.bridge.invoke(cmd, args, options);
    return sent.finally(() => saving--);
  };
  globalThis.__QV_INVOKE__ = (cmd, args, options) => {
    if (cmd === 'crm' && args.cmd === 'crm_member_create') {
      const input = args.args.input;
      saves.push([input.firstName, input.lastName, input.birthDate].filter(Boolean).join('|'));
      return Promise.reject({ code: 'db/io', message: 'fermato dalla prova' });
    }
    if (cmd === 'crm' && args.cmd === 'crm_certificate_add') {
      saves.push(args.args.input.expiresOn);
      return passOn(cmd, args, options);
    }
    if (cmd === 'backup_esporta') {
      // The passphrase travels as the base64 of its UTF-8 bytes.
      saves.push(new TextDecoder().decode(Uint8Array.from(atob(args.frase || ''), (c) => c.charCodeAt(0))));
      return passOn(cmd, args, options);
    }
    return options === undefined ? qv.bridge.invoke(cmd, args) : qv.bridge.invoke(cmd, args, options);
  };
  const crm = (cmd, args) => invoke('crm', { cmd, args });
  const today = () => {
    const d = new Date();
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  };
  let memberId = null;

  const forms = {
    member: {
      want: `${texts.first}|${texts.last}`,
      async open() {
        location.hash = '#/crm/iscritti/nuovo';
        await until('the new member form', () => location.hash === '#/crm/iscritti/nuovo' && $('[data-testid="member-form"] [name="lastName"]'), 30000);
      },
      fields: () => ['firstName', 'lastName'].map((n) => $(`[data-testid="member-form"] [name="${n}"]`)),
      button: () => $('[data-testid="member-save"]'),
      steps: (at, [first]) => [{ click: at(first), type: texts.first }, { key: 'Tab', type: texts.last }, { click: at(forms.member.button()) }],
      idle: () => !forms.member.button().disabled,
    },
    // The same form with a birth date typed last, in the field that reads it as it comes: Save
    // waits while the date is partly typed, so a click right after the last digit must find the
    // whole date read.
    'member-birth': {
      want: `${texts.first}|${texts.last}|${texts.birthIso}`,
      open: () => forms.member.open(),
      fields: () => [...forms.member.fields(), $('[data-testid="member-form"] input[name="birthDate"]')],
      button: () => forms.member.button(),
      steps: (at, [first, , birth]) => [
        { click: at(first), type: texts.first },
        { key: 'Tab', type: texts.last },
        { click: at(birth), type: texts.birth },
        { click: at(forms.member.button()) },
      ],
      idle: () => forms.member.idle(),
    },
    // The same form saved with Enter in the last name.
    'member-enter': {
      want: `${texts.first}|${texts.last}`,
      open: () => forms.member.open(),
      fields: () => forms.member.fields(),
      button: () => forms.member.button(),
      steps: (at, [first]) => [{ click: at(first), type: texts.first }, { key: 'Tab', type: texts.last }, { key: 'Return' }],
      idle: () => forms.member.idle(),
    },
    // The same form after the context menu of its first field (a right click, its release going to
    // the menu), which leaves the view counting a button as held at the next click.
    'member-menu': {
      want: `${texts.first}|${texts.last}`,
      open: () => forms.member.open(),
      fields: () => forms.member.fields(),
      button: () => forms.member.button(),
      steps: (at, fields) => [
        { click: at(fields[0]), button: 3, until: '[qv-window-test] menu contestuale aperto' },
        { key: 'Escape', until: '[qv-window-test] menu contestuale chiuso' },
        ...forms.member.steps(at, fields),
      ],
      idle: () => forms.member.idle(),
    },
    backup: {
      want: texts.passphrase,
      async open() {
        location.hash = '#/settings';
        await until('settings', () => location.hash === '#/settings' && $('[data-test="backup-encrypt"]'), 30000);
        const box = $('[data-test="backup-encrypt"]');
        if (!box.checked) box.click();
        await until('passphrase entry', () => $('[data-test="backup-passphrase"]'), 15000);
      },
      fields: () => [$('[data-test="backup-passphrase"]'), $('[data-test="backup-passphrase-repeat"]')].filter(Boolean),
      button: () => $('[data-test="backup-export"]'),
      steps: (at, fields) => [...fields.map((f) => ({ click: at(f), type: texts.passphrase })), { click: at(forms.backup.button()) }],
      idle: () => saving === 0 && !$('[data-test="backup"] [data-testid="backup-job"]'),
    },
    // A member's certificate, its expiry typed short in the date field last, then Register.
    certificate: {
      want: texts.certificateIso,
      async open() {
        memberId ??= (await crm('crm_member_create', { input: { firstName: 'Data', lastName: 'Intera' } })).id;
        // The member's page afresh, with no certificate on it.
        location.hash = '#/crm/iscritti/nuovo';
        await until('the new member form', () => location.hash === '#/crm/iscritti/nuovo' && !$('[data-testid="member-certificate"]'), 30000);
        location.hash = `#/crm/iscritti/${memberId}`;
        await until('the member page', () => $('[data-testid="certificate-expiry"]') && !$('[data-testid="certificate-line"]'), 30000);
      },
      fields: () => [$('[data-testid="certificate-expiry"]')],
      button: () => $('[data-testid="certificate-add"]'),
      steps: (at, [date]) => [{ click: at(date), type: texts.certificate }, { click: at(forms.certificate.button()) }],
      // The field writes the date whole as it is typed.
      shows: (typed) => (typed === texts.certificate ? texts.certificateShown : typed),
      idle: () => saving === 0,
      // The expiry the core holds, then the certificate removed and the page opened afresh.
      async stored() {
        const overview = await crm('crm_member_overview', { id: memberId, today: today() });
        const certificate = overview && overview.certificate;
        if (certificate) await crm('crm_certificate_delete', { id: certificate.id });
        await forms.certificate.open();
        return certificate ? certificate.expiresOn : null;
      },
    },
  };

  await step('every form saves the texts typed, however fast the click follows them', async () => {
    await until('first page', () => $('[data-testid="page-area"] [data-page]'), 30000).catch(() => null);
    await until('first navigation', () => location.hash === '#/import', 5000).catch(() => null);
    let open = null;
    for (let trial = 0; trial < plan.length; trial++) {
      const { form: name, busy, paced, stop = 0, kept = false } = plan[trial];
      const form = forms[name];
      if (open !== name) {
        await form.open();
        open = name;
      }
      const fields = form.fields();
      for (const input of fields) {
        input.value = '';
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
      document.activeElement && document.activeElement.blur();
      if (kept) {
        // Keys typed into a dialog of the view never reach the page: the window must count them as
        // lost once the page answers, not hold the trial's click for them.
        console.log('QV_TYPE_DIALOG ' + trial);
        alert('Prova');
      }
      // What the window handed and the page did not tell of before the trial: the trial adds nothing.
      const untoldBefore = await invoke('qv_test_input');
      form.button().scrollIntoView({ block: 'center' });
      await painted();
      const at = (el) => {
        const r = el.getBoundingClientRect();
        return { x: Math.round(r.left + Math.min(20, r.width / 2)), y: Math.round(r.top + r.height / 2) };
      };
      let steps = form.steps(at, fields);
      if (stop) {
        // The first field takes the focus on the live page; then the page's process stops, the
        // rest is typed, the button is clicked twice, and the process goes on.
        const [first, ...rest] = steps;
        const last = rest[rest.length - 1];
        steps = [
          { click: first.click, until: 'QV_TYPE_FOCUSED' },
          { stop },
          { key: first.key, type: first.type },
          ...rest,
          { click: last.click, again: true },
          { resume: stop },
        ];
        fields[0].addEventListener('focus', () => console.log('QV_TYPE_FOCUSED ' + trial), { once: true });
      }
      // The page's clicks and keys: a context menu's right click and the key that closes it are the
      // window's, and a click made again on a held one is the window's to drop.
      const clicksWanted = steps.filter((s) => s.click && !s.button && !s.again).length;
      const keysWanted = steps.filter((s) => !s.until).reduce((n, s) => n + (s.key ? 1 : 0) + (s.type ? [...s.type].length : 0), 0);
      const lastStep = steps.filter((s) => s.click || s.key || s.type).pop();
      const downloadsBefore = (await invoke('qv_test_downloads')).length;
      let presses = 0;
      const pressed = (e) => {
        if (e.isTrusted && e.pointerType === 'mouse') presses++;
      };
      window.addEventListener('pointerdown', pressed, true);
      const order = [];
      const times = [];
      // What each click hit, for the report.
      const targets = [];
      const seen = (e) => {
        if (e.key === 'Shift') return;
        if (e.type === 'click') targets.push(e.target.dataset.testid || e.target.dataset.test || e.target.name || e.target.localName);
        order.push(e.type === 'click' ? 'click' : 'key');
        times.push(Math.round(performance.now()));
      };
      window.addEventListener('click', seen, true);
      window.addEventListener('keydown', seen, true);
      const before = saves.length;
      console.log('QV_TYPE_READY ' + JSON.stringify({ trial, paced, steps }));
      if (paced) {
        // Each step once the one before has arrived: its text whole in its field.
        for (let i = 0; i < steps.length - 1; i++) {
          const field = fields[Math.min(i, fields.length - 1)];
          await until('a field typed whole', () => field.value === (form.shows ? form.shows(steps[i].type) : steps[i].type), 30000);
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
      // Over when every click and key has come (the last click saves at once, if it saves) and no
      // save is running.
      await until('events', () => order.filter((o) => o === 'click').length >= clicksWanted && order.length >= clicksWanted + keysWanted, 30000).catch(() => null);
      await until('no save running', () => form.idle(), 30000);
      // The page's word on the last of them reaches the window after it was taken.
      let untold = null;
      await until('the page has told the window of every key and click', async () => {
        untold = await invoke('qv_test_input');
        return untold.keys === untoldBefore.keys && untold.presses === untoldBefore.presses;
      }, 10000).catch(() => null);
      window.removeEventListener('click', seen, true);
      window.removeEventListener('keydown', seen, true);
      window.removeEventListener('pointerdown', pressed, true);
      const saved = saves.slice(before);
      // A backup written: the file the window saved, once it has.
      let files;
      if (name === 'backup') {
        const downloads = saved.length ? await qv.shellList('the backup saved', 'qv_test_downloads', (l) => l.length > downloadsBefore).catch(() => []) : [];
        files = downloads.slice(downloadsBefore).filter((d) => d.error === '').map((d) => d.destination);
      }
      const fieldTexts = fields.map((f) => f.value);
      const stored = form.stored ? await form.stored() : undefined;
      const clicks = order.map((o, i) => (o === 'click' ? i : -1)).filter((i) => i >= 0);
      report.trials.push({
        form: name,
        busy,
        paced,
        stop,
        kept,
        saved,
        stored,
        files,
        fields: fieldTexts,
        targets,
        untold,
        untoldBefore,
        presses,
        clicksWanted,
        // A key typed before the click that saves reached the page after it (none when a key saves).
        overtaken: lastStep.click ? clicks.length >= clicksWanted && order.lastIndexOf('key') > clicks[clicksWanted - 1] : null,
        // Milliseconds from the first event taken to the last.
        spread: times.length ? times[times.length - 1] - times[0] : null,
      });
      console.log('QV_TYPE_DONE ' + trial);
    }
    for (const [i, t] of report.trials.entries()) {
      const label = `trial ${i} (${t.form}, busy ${t.busy} ms${t.paced ? ', paced' : ''}${t.stop ? `, stopped ${t.stop} ms` : ''}${t.kept ? ', after a dialog' : ''})`;
      check(`${label}: saved once, with the texts typed`, t.saved.length === 1 && t.saved[0] === forms[t.form].want, t);
      if (t.stored !== undefined) check(`${label}: the core holds what was typed`, t.stored === forms[t.form].want, t);
      if (t.stop) check(`${label}: the page had one press for each click but the one made again`, t.presses === t.clicksWanted, t);
      check(`trial ${i} (${t.form}): the page told the window of every key and click it took`,
        t.untold && t.untold.keys === t.untoldBefore.keys && t.untold.presses === t.untoldBefore.presses, { untold: t.untold, before: t.untoldBefore });
    }
  });
  await done(report);
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
