// Entrance tablet service worker: network first for the page's own files, the cached copy
// when the network fails or is slow, so the page opens with the server off.
'use strict';

var CACHE = 'qv-kiosk-v1';
var FILE = ['/', '/kiosk.js', '/kiosk.css', '/jsqr.js', '/manifest.webmanifest'];
var ATTESA = 3000;
var TENTATIVI = 3;
var PAUSA = 500;

// The files one at a time, each tried up to TENTATIVI times: on its first visit a tablet opens
// several connections at once and the server takes at most four from one address, so a file can
// be refused; one refusal must not leave the others out, as cache.addAll would. A file still
// missing is stored when the page next asks for it.
function conserva(c, i, prova) {
  if (i >= FILE.length) return Promise.resolve();
  return c.add(FILE[i]).then(
    function () {
      return conserva(c, i + 1, 1);
    },
    function () {
      if (prova >= TENTATIVI) return conserva(c, i + 1, 1);
      return new Promise(function (fatto) {
        setTimeout(fatto, PAUSA);
      }).then(function () {
        return conserva(c, i, prova + 1);
      });
    },
  );
}

self.addEventListener('install', function (ev) {
  ev.waitUntil(
    caches
      .open(CACHE)
      .then(function (c) {
        return conserva(c, 0, 1);
      })
      .catch(function () {})
      .then(function () {
        return self.skipWaiting();
      }),
  );
});

self.addEventListener('activate', function (ev) {
  ev.waitUntil(
    caches
      .keys()
      .then(function (nomi) {
        return Promise.all(
          nomi
            .filter(function (n) {
              return n !== CACHE;
            })
            .map(function (n) {
              return caches.delete(n);
            }),
        );
      })
      .then(function () {
        return self.clients.claim();
      }),
  );
});

function voce(richiesta) {
  if (richiesta.method !== 'GET') return null;
  var url = new URL(richiesta.url);
  if (url.origin !== self.location.origin) return null;
  if (url.pathname.indexOf('/api/') === 0) return null;
  if (url.pathname === '/abbina') return '/';
  return FILE.indexOf(url.pathname) >= 0 ? url.pathname : null;
}

function rispondi(richiesta, chiave) {
  var rete = fetch(richiesta).then(function (r) {
    if (r.ok) {
      var copia = r.clone();
      caches
        .open(CACHE)
        .then(function (c) {
          return c.put(chiave, copia);
        })
        .catch(function () {});
    }
    return r;
  });
  var salvata = function () {
    return caches
      .open(CACHE)
      .then(function (c) {
        return c.match(chiave);
      })
      .catch(function () {
        return undefined;
      });
  };
  return new Promise(function (risolvi, rifiuta) {
    var fatto = false;
    function daCache() {
      if (fatto) return;
      salvata().then(function (r) {
        if (fatto) return;
        if (r) {
          fatto = true;
          risolvi(r);
          return;
        }
        // Nothing cached: wait for the network, or fail with it.
        rete.then(
          function (x) {
            fatto = true;
            risolvi(x);
          },
          function (e) {
            fatto = true;
            rifiuta(e);
          },
        );
      });
    }
    var scadenza = setTimeout(daCache, ATTESA);
    rete.then(
      function (r) {
        clearTimeout(scadenza);
        if (!fatto) {
          fatto = true;
          risolvi(r);
        }
      },
      function () {
        clearTimeout(scadenza);
        daCache();
      },
    );
  });
}

self.addEventListener('fetch', function (ev) {
  var chiave = voce(ev.request);
  if (!chiave) return;
  ev.respondWith(rispondi(ev.request, chiave));
});
