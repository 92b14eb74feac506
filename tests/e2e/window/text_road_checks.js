// Runs inside the real window (after page_tools.js) for text_road_bench.mjs: the same long session
// written and read by value and as text, each step's total and the page's longest task in it, and
// the bare JSON.stringify and JSON.parse of the document, reported through qv_test_done.
(async () => {
  const bridge = window.__QV_BRIDGE__;
  let last = performance.now();
  let longest = 0;
  const beat = () => { const n = performance.now(); longest = Math.max(longest, n - last); last = n; setTimeout(beat, 4); };
  setTimeout(beat, 4);
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const watch = async (work) => {
    await pause(300);
    longest = 0; last = performance.now();
    const t = performance.now();
    const extra = await work();
    const total = performance.now() - t;
    await pause(100);
    return { total: Math.round(total), longest: Math.round(longest), ...extra };
  };
  const N = 604800;
  const samples = Array.from({ length: N }, (_, t) => ({ t, hr: 120 + (t % 50), paceSec: 300 + (t % 30), vKmh: 12.345, cadence: 170, alt: 100.5 + (t % 10) / 10, dM: t * 3.3 }));
  const gps = Array.from({ length: N }, (_, t) => ({ lat: 46.0712345 + t * 1e-6, lng: 11.1212345 + t * 1e-6, alt: 100.512345, ts: 1700000000000 + t * 1000 }));
  const doc = (vaultId) => ({ vaultId, samples, gpsPoints: gps });
  const parts = ['{"store":"athletes","doc":{"vaultId":"t","samples":['];
  for (let i = 0; i < N; i += 2000) parts.push((i ? ',' : '') + JSON.stringify(samples.slice(i, i + 2000)).slice(1, -1));
  parts.push('],"gpsPoints":[');
  for (let i = 0; i < N; i += 3000) parts.push((i ? ',' : '') + JSON.stringify(gps.slice(i, i + 3000)).slice(1, -1));
  parts.push(']}}');
  const out = {};
  out.valuePut = await watch(async () => { const s = performance.now(); const p = bridge.invoke('db_put', { store: 'athletes', doc: doc('v') }); const sync = Math.round(performance.now() - s); await p; return { sync }; });
  out.textPut = await watch(async () => { const s = performance.now(); const p = bridge.invokeText('db_put', parts); const sync = Math.round(performance.now() - s); await p; return { sync }; });
  out.valueGet = await watch(async () => { await bridge.invoke('db_get', { store: 'athletes', key: 'v' }); return {}; });
  out.textGet = await watch(async () => { const t = await bridge.invokeText('db_get', ['{"store":"athletes","key":"t"}']); return { parts: t.length }; });
  const t0 = performance.now(); const big = JSON.stringify(doc('x')); out.bareStringify = Math.round(performance.now() - t0);
  const t1 = performance.now(); JSON.parse(big); out.bareParse = Math.round(performance.now() - t1);
  const t2 = performance.now(); parts.join(''); out.join = Math.round(performance.now() - t2);
  await bridge.invoke('qv_test_done', { report: out });
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_test_done', { report: { error: String(e) } }));
