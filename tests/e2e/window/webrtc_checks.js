// The phone link and the live page in the real window (after page_tools.js), for webrtc_test.mjs:
// what the web view offers of WebRTC, and the notice that the dialogs and the live page show in
// place of their forms when it cannot open peer connections.
(async () => {
  const { invoke, check, step, done, until, $, snapshot } = qv;
  const vaultId = 'win-rtc';
  const notice = 'This window cannot open direct connections to the phone (WebRTC is missing): open the app in a browser to receive data or follow a live session.';
  const label = (await invoke('qv_test_env', { name: 'QV_TEST_LABEL' })) || 'webrtc';
  const go = async (hash, selector) => {
    location.hash = hash;
    return until(hash, () => $(selector), 15000);
  };
  const text = (el) => (el ? el.textContent.trim() : null);

  const platform = {
    RTCPeerConnection: typeof window.RTCPeerConnection,
    webkitRTCPeerConnection: typeof window.webkitRTCPeerConnection,
    RTCDataChannel: typeof window.RTCDataChannel,
    getUserMedia: typeof navigator.mediaDevices?.getUserMedia,
    userAgent: navigator.userAgent,
  };
  check('the web view has no RTCPeerConnection', platform.RTCPeerConnection === 'undefined', platform);

  await step('athlete', async () => {
    // The first navigation of a fresh profile (to the import page) is over before the test's own.
    await until('side navigation', () => $('[data-testid="app-shell"] [data-testid="sidebar"] nav'), 15000);
    await until('first navigation', () => location.hash === '#/import', 30000).catch(() => null);
    await invoke('db_put', { store: 'athletes', doc: { vaultId, displayName: 'Prova WebRTC', color: '#2dd4bf', anchors: {} } });
  });

  await step('live page', async () => {
    const view = await go(`#/a/${vaultId}/live`, '[data-testid="live-view"]');
    await until('live card', () => view.querySelector('h1'));
    check('the live page shows the notice', text(view.querySelector('[data-testid="no-webrtc"]')) === notice,
      text(view.querySelector('[data-testid="no-webrtc"]')));
    check('the live page offers no room code form', !view.querySelector('[data-testid="live-code"]') && !view.querySelector('[data-testid="live-observe"]'));
    await snapshot(`${label}-live.png`);
  });

  await step('sync dialog', async () => {
    await go(`#/a/${vaultId}/settings`, '[data-testid="sync-open"]');
    $('[data-testid="sync-open"]').click();
    const modal = await until('sync dialog', () => $('[data-testid="sync-modal"] [data-testid="no-webrtc"]') && $('[data-testid="sync-modal"]'));
    check('the receive dialog shows the notice', text(modal.querySelector('[data-testid="no-webrtc"]')) === notice);
    check('the receive dialog offers no code field', !modal.querySelector('[data-testid="sync-code"]'));
    const close = modal.querySelector('[data-testid="sync-close"]');
    const box = close && close.getBoundingClientRect();
    check('the receive dialog keeps a visible close button', box && box.width >= 16 && box.height >= 16 &&
      getComputedStyle(close).visibility === 'visible', box && { width: box.width, height: box.height });
    check('the receive dialog has the focus', modal.contains(document.activeElement), document.activeElement && document.activeElement.outerHTML.slice(0, 80));
    await snapshot(`${label}-sync-dialog.png`);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await until('dialog closed', () => !$('[data-testid="sync-modal"]'));
    $('[data-testid="sync-open"]').click();
    (await until('sync dialog again', () => $('[data-testid="sync-modal"] [data-testid="sync-close"]'))).click();
    await until('dialog closed by its button', () => !$('[data-testid="sync-modal"]'));
  });

  await step('quick link', async () => {
    $('[data-testid="qr-toggle"]').click();
    const box = await until('quick link', () => $('[data-testid="sync-qr"] [data-testid="no-webrtc"]') && $('[data-testid="sync-qr"]'));
    check('the quick link shows the notice and no code', text(box.querySelector('[data-testid="no-webrtc"]')) === notice &&
      !box.querySelector('[data-testid="sync-qr-image"]'));
    // No link is made: the notice stands in place of the link's part (image, waiting text,
    // regenerate button), so nothing refreshes and nothing asks a signalling server.
    check('the quick link has no part of a link', !box.querySelector('[data-testid="sync-qr-image"], [data-testid="sync-qr-regenerate"]'));
  });

  await done({ platform });
})();
