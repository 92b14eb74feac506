// Runs inside the real window (after page_tools.js) for download_test.mjs: stores an athlete with
// an entry and a gym member, builds the whole-database backup twice (plain, then encrypted; the
// plain one also restored through the core, its bytes sent raw on the app's scheme) and
// saves both through the web view's download under the same file name, as the settings page
// does, and waits for the toasts that name where each file went. The report carries what the page
// handed over (name, size, SHA-256 of the bytes) and the downloads as the shell saw them end.
(async () => {
  const { invoke, check, step, done, until, shellList, $ } = qv;
  const files = [];
  let downloads = [];

  const loadScript = (src) =>
    new Promise((resolve, reject) => {
      const s = document.createElement('script');
      s.src = src;
      s.onload = resolve;
      s.onerror = () => reject(new Error('script not loaded: ' + src));
      document.head.appendChild(s);
    });
  const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
  const ended = async (n) => (downloads = await shellList(`${n} download`, 'qv_test_downloads', (list) => list.length >= n));
  const handOver = async (built, fileName) => {
    const bytes = await built.blob.arrayBuffer();
    files.push({ fileName, size: bytes.byteLength, sha256: hex(await crypto.subtle.digest('SHA-256', bytes)) });
    window.__qvDownloadTest.vault.triggerDownload(built.blob, fileName);
  };

  await step('backup saved through the download', async () => {
    await until('first page', () => $('[data-testid="page-area"] [data-page]')).catch(() => null);
    await loadScript('/qv-download-test.js');
    const { vault, db, api } = window.__qvDownloadTest;
    const handle = await db.getDb();
    await db.upsertAthlete(handle, 'finestra-backup', { displayName: 'Atleta della finestra' });
    await db.putEntries(handle, 'finestra-backup', [
      { kind: 'cardio', id: 'r1', startedAt: '2025-03-02T07:00:00.000Z', payload: { id: 'r1', km: 8 } },
    ]);
    const member = await api.members.create({ firstName: 'Anna', lastName: 'Finestra' });
    check('the member is created', typeof member.id === 'number', member);

    // The core writes the file and the page reads it at its address on the app's own scheme.
    const sent = [];
    window.__QV_INVOKE__ = (cmd, args) => (sent.push(cmd), window.__QV_BRIDGE__.invoke(cmd, args));
    const plain = await vault.buildDashboardBackup(handle, { appVersion: '1.0.3' }).finally(() => delete window.__QV_INVOKE__);
    check('the core wrote the file and the page read it at its address',
      sent.includes('backup_esporta') && !sent.includes('backup_parte'), sent);
    const read = await vault.readDashboardBackup(new Uint8Array(await plain.blob.arrayBuffer()));
    check('the backup holds the athlete, the entry and the member',
      read.inner.stores.athletes.length === 1 && read.inner.stores.entries.length === 1 &&
        read.inner.crm.tables.members.some((m) => m.last_name === 'Finestra' || m.lastName === 'Finestra'),
      { counts: read.inner.manifest.counts, members: read.inner.crm.tables.members });
    await handOver(plain, plain.fileName);
    await ended(1);

    // Restored through the core: the file goes up as raw bytes on the app's own scheme.
    sent.length = 0;
    window.__QV_INVOKE__ = (cmd, args) => (sent.push(cmd), window.__QV_BRIDGE__.invoke(cmd, args));
    const restored = await vault
      .restoreDashboardBackup(handle, new Uint8Array(await plain.blob.arrayBuffer()))
      .finally(() => delete window.__QV_INVOKE__);
    check('the file went to the core as raw bytes, then was read and restored there',
      sent.includes('backup_leggi') && sent.includes('backup_ripristina') && !sent.includes('backup_carica'), sent);
    check('the restore holds the athlete and the member', restored.athleteCount === 1 && restored.crmMembers >= 1, restored);

    // A second backup under the same name must not replace the first file.
    const sealed = await vault.buildDashboardBackup(handle, { appVersion: '1.0.3', passphrase: 'finestra' });
    await handOver(sealed, plain.fileName);
    await ended(2);
    check('both downloads ended without error', downloads.every((d) => d.error === ''), downloads);
    const paths = downloads.map((d) => decodeURIComponent(new URL(d.destination).pathname));
    const toasts = () => qv.$$('.toast-host [role="status"]').map((n) => n.textContent.trim());
    await until('a toast for each file', () => paths.every((p) => toasts().some((t) => t.includes(p)))).catch(() => null);
    check('a toast names each saved file\'s full path', paths.every((p) => toasts().some((t) => t.includes(p))), { paths, toasts: toasts() });
  });

  await done({ files, downloads });
})().catch((e) => qv.done({ error: String((e && e.stack) || e) }));
