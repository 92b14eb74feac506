// Runs inside the real window (after page_tools.js) for tips_test.mjs. A member whose name no list
// shows whole, in the member list and in the desk's today's passes: for each list the page says on
// the console where the cut name is ("QV_TIP_READY {x, y, place}", view coordinates), the test
// rests the real pointer there, and the page checks that the shared tooltip shows the whole name,
// and that it goes once the pointer has left ("QV_TIP_AWAY").
(async () => {
  const { invoke, check, step, done, until, $, painted, snapshot } = qv;
  const crm = (cmd, args) => invoke('crm', { cmd, args });
  const p = (x) => String(x).padStart(2, '0');
  const d = new Date(Date.now() - 60_000);
  const when = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  const blank = { birthDate: null, taxCode: null, sex: null, email: null, phone: null, street: null, postalCode: null, city: null, province: null, notes: '' };
  const first = 'Maria Francesca Annunziata Immacolata';
  const last = 'Della Valle Castelbarco Santamaria Orsini Bevilacqua';
  const name = `${last} ${first}`;

  const tip = () => {
    const el = $('[data-testid="tip"]');
    return el && !el.hidden ? el.textContent.trim() : null;
  };
  /** Says where `el` is and waits for the tooltip of the resting pointer, then for its going. */
  const rest = async (place, el) => {
    el.scrollIntoView({ block: 'center' });
    await painted();
    const r = el.getBoundingClientRect();
    check(`${place}: the name is cut`, el.scrollWidth > el.clientWidth + 0.5 || el.querySelector('*')?.scrollWidth > el.clientWidth, `${el.scrollWidth} > ${el.clientWidth}`);
    console.log('QV_TIP_READY ' + JSON.stringify({ x: Math.round(r.left + Math.min(40, r.width / 2)), y: Math.round(r.top + r.height / 2), place }));
    let shown = null;
    try {
      shown = await until(`${place}: tooltip`, () => tip(), 15000);
    } catch (e) {
      shown = String(e.message);
    }
    check(`${place}: the resting pointer shows the whole name`, shown === name, shown);
    await snapshot(`tips-${place}.png`);
    console.log('QV_TIP_AWAY');
    await until(`${place}: the tooltip goes`, () => tip() === null, 15000).catch(() => null);
    check(`${place}: the tooltip goes with the pointer`, tip() === null, tip());
  };

  /**
   * The element `sel` of the page at `hash`, going there again when the first-run guard has taken
   * the first navigation to the import page.
   */
  const at = (hash, sel) =>
    until(`${sel} at ${hash}`, () => {
      if (location.hash !== hash) location.hash = hash;
      return $(sel);
    }, 20000);

  await step('seed', async () => {
    const m = await crm('crm_member_create', { input: { ...blank, firstName: first, lastName: last } });
    await crm('crm_visit_register', { memberId: m.id, source: 'reception', at: when });
  });
  await step('member list', async () => {
    const row = await at('#/crm/iscritti', '[data-testid="members-table"] [data-testid="row-name"]');
    const el = row.closest('[data-tip]');
    await rest('list', el);
  });
  await step('desk', async () => {
    const el = await at('#/crm/ingressi', '[data-testid="desk-today"] [data-testid="today-line"] [data-tip]');
    await rest('desk', el);
  });
  await done();
})();
