#include "shell/page_bridge.hpp"

#include <nlohmann/json.hpp>

namespace shell {

namespace {

// TOKEN is replaced by the token as a JSON string literal.
constexpr std::string_view kScript = R"js((() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'bravon:' || location.host !== 'app') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.qv || !handlers.qvShell) return;
  const TOKEN = __TOKEN__;
  const postInvoke = handlers.qv.postMessage.bind(handlers.qv);
  const postShell = handlers.qvShell.postMessage.bind(handlers.qvShell);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;
  const isArray = Array.isArray;
  const joinParts = Function.prototype.call.bind(Array.prototype.join);
  const decode64 = window.atob.bind(window);
  const logError = console.error.bind(console);

  const failureText = (e) => (e && typeof e.message === 'string' ? e.message : String(e));

  // A message is the text {"t":TOKEN, ...members}, put together from the separately written token
  // and members: no object holding the token is ever given to code the page can change (a toJSON
  // or a getter on Object.prototype would see it). A member whose value has no JSON text is left
  // out, as JSON.stringify leaves out such a property.
  const member = (name, value) => {
    const text = stringify(value);
    return text === undefined ? '' : ',"' + name + '":' + text;
  };
  const messageText = (a, b) => '{"t":' + stringify(TOKEN) + a + (b === undefined ? '' : b) + '}';

  // A result that carries a receipt (a write the main workstation ran for this one) is handed
  // back once the page holds it, so that the core forgets the write.
  const acknowledge = (receipt) => {
    const args = ',"args":{"ricevuta":' + stringify(String(receipt)) + '}';
    postInvoke(messageText(member('cmd', 'postazione_ricevuta'), args)).catch((e) =>
      logError('[qv-bravon] ricevuta non consegnata', failureText(e)));
  };

  // The native side answers every message with the text of {"ok": value} or {"error": value}.
  const send = (post, build) => {
    let text;
    try {
      text = build();
    } catch (e) {
      return Promise.reject(failureText(e));
    }
    return post(text).then(
      (answer) => {
        const envelope = parse(answer);
        if (hasOwn.call(envelope, 'ok')) {
          if (typeof envelope.ricevuta === 'string') acknowledge(envelope.ricevuta);
          return envelope.ok;
        }
        throw envelope.error;
      },
      (e) => {
        throw failureText(e);
      },
    );
  };

  // The text road: a call whose arguments the page wrote as JSON text itself, in parts. The call's
  // text {"cmd", "args"} goes in messages of about TEXT_PART characters (chiamata_parte), whole
  // parts of the page's joined, and its answer's text comes back in parts (risposta_parte), handed
  // to the page unread: no message of the call holds the page's thread for the whole text.
  const TEXT_PART = 1 << 22;
  const sendText = (cmd, argsText) => {
    if (!isArray(argsText)) return Promise.reject('invokeText: gli argomenti non sono un elenco di testi');
    for (let i = 0; i < argsText.length; i++) {
      if (typeof argsText[i] !== 'string') return Promise.reject('invokeText: gli argomenti non sono un elenco di testi');
    }
    const call = (name, args) => send(postInvoke, () => messageText(member('cmd', name), member('args', args)));
    return (async () => {
      let id = '';
      let group = ['{"cmd":' + stringify(String(cmd)) + ',"args":'];
      let size = group[0].length;
      for (let i = 0; i < argsText.length; i++) {
        group[group.length] = argsText[i];
        size += argsText[i].length;
        if (size >= TEXT_PART) {
          id = (await call('chiamata_parte', { id, testo: joinParts(group, ''), fine: false })).id;
          group = [];
          size = 0;
        }
      }
      group[group.length] = '}';
      let answer = await call('chiamata_parte', { id, testo: joinParts(group, ''), fine: true });
      const parts = [answer.testo];
      const read = answer.id;
      while (!answer.fine) {
        answer = await call('risposta_parte', { id: read });
        parts[parts.length] = answer.testo;
      }
      return parts;
    })();
  };

  const listeners = new Map();

  const deliver = (event, payloadText) => {
    const entries = listeners.get(event);
    if (!entries || entries.size === 0) return;
    let payload;
    try {
      payload = parse(payloadText);
    } catch (e) {
      logError('[qv-bravon] evento illeggibile', event, e);
      return;
    }
    for (const entry of [...entries]) {
      try {
        entry.handler({ event, payload });
      } catch (e) {
        logError('[qv-bravon]', e);
      }
    }
  };

  const bytesOf = (base64) => {
    const bin = decode64(base64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  };

  const bridge = {
    invoke(cmd, args, _options) {
      return send(postInvoke, () =>
        messageText(member('cmd', String(cmd)), member('args', args === undefined ? {} : args)));
    },
    invokeText(cmd, argsText) {
      return sendText(cmd, argsText);
    },
    listen(event, handler) {
      if (typeof handler !== 'function') return Promise.reject('listen: il gestore non e\' una funzione');
      const name = String(event);
      let entries = listeners.get(name);
      if (!entries) listeners.set(name, (entries = new Set()));
      const entry = { handler };
      entries.add(entry);
      return Promise.resolve(() => {
        entries.delete(entry);
      });
    },
    open(options) {
      return send(postShell, () =>
        messageText(member('op', 'open'), member('options', options === undefined ? {} : options)));
    },
    readFile(path, options) {
      const max = options && typeof options.max === 'number' ? options.max : undefined;
      return send(postShell, () =>
        messageText(member('op', 'readFile'), member('path', String(path)) + member('max', max))).then(bytesOf);
    },
    homeDir() {
      return send(postShell, () => messageText(member('op', 'homeDir')));
    },
    openUrl(url) {
      return send(postShell, () => messageText(member('op', 'openUrl'), member('url', String(url))));
    },
  };
  Object.defineProperty(bridge, '__deliver', { value: deliver });
  Object.freeze(bridge);
  Object.defineProperty(window, '__QV_BRIDGE__', {
    value: bridge,
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // The input the page takes, told to the shell as it comes: the shell holds a click while keys
  // typed before it are on their way to the page, and keys while a click is.
  const inputHandler = handlers.qvInput;
  if (inputHandler) {
    const postInput = inputHandler.postMessage.bind(inputHandler);
    const page = String(performance.timeOrigin);
    let keys = 0;
    let presses = 0;
    const tell = () => {
      try {
        postInput(TOKEN + ' ' + page + ' ' + keys + ' ' + presses);
      } catch (_) {
        // the shell has gone
      }
    };
    window.addEventListener('keydown', (e) => {
      if (!e.isTrusted) return;
      keys++;
      tell();
    }, true);
    // A press of a mouse button comes as pointerdown and mousedown, with the time of the one press,
    // and either may be missing: no pointerdown while the view takes a button as still held (the
    // one that opened a context menu, whose release went to the menu), no mousedown on a disabled
    // control. Each press counts once.
    let pressedAt = -1;
    const pressed = (e) => {
      if (!e.isTrusted || e.timeStamp === pressedAt) return;
      pressedAt = e.timeStamp;
      presses++;
      tell();
    };
    window.addEventListener('pointerdown', (e) => {
      if (e.pointerType === 'mouse') pressed(e);
    }, true);
    window.addEventListener('mousedown', pressed, true);
  }

  // Link rule: links meant for another window open with the system's handler.
  const LINK_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    let link = null;
    for (const node of e.composedPath()) {
      if (node instanceof Element && (node.localName === 'a' || node.localName === 'area') &&
          node.hasAttribute('href')) {
        link = node;
        break;
      }
    }
    if (!link) return;
    const target = (link.getAttribute('target') || '').toLowerCase();
    if (!(target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(link.getAttribute('href'), document.baseURI);
    } catch (_) {
      return;
    }
    if (!LINK_SCHEMES.includes(url.protocol)) return;
    e.preventDefault();
    bridge.openUrl(url.href).catch((err) => logError('[qv-bravon]', err));
  });
})();
)js";

}  // namespace

// Returns the script with the token filled in. It has to run before the page's own code: it keeps
// references to JSON.stringify, JSON.parse, postMessage and others, and these are the originals
// only if nothing has replaced them yet. The bridge property is neither writable nor configurable,
// so a second run in the same document would throw at defineProperty. The token stays in the
// closure and is not a member of the bridge.
std::string page_bridge_script(std::string_view token) {
    // The answers this script expects are JSON texts. An own "ok" member resolves the promise,
    // even when its value is null; otherwise the promise rejects with the "error" member. A
    // failure while building the message, or of the post itself, rejects with a plain text. A
    // "ricevuta" string beside "ok" is acknowledged in a separate message that does not delay the
    // result, and a failure there is only logged. Changing the envelope on the native side
    // therefore means changing send in the script as well.
    std::string script(kScript);
    // In invokeText the page's parts are joined but not split. With a limit of 1 << 22 = 4194304
    // characters, parts of 3000000 and 2000000 go together in one message with fine false, then
    // the closing brace goes alone with fine true. A short call is a single message with fine true
    // and an empty id. The id from each chiamata_parte answer is used for the next part, so the
    // parts are sent strictly one after another; risposta_parte is then repeated until fine is
    // true.
    const std::string placeholder = "__TOKEN__";
    // Only the first occurrence is replaced, so the placeholder must not appear in the script
    // before the TOKEN line; if it were absent, replace would throw std::out_of_range. dump() adds
    // the quotes and escapes: the token a"b becomes "a\"b", a valid JavaScript string literal. It
    // throws if the token is not valid UTF-8.
    script.replace(script.find(placeholder), placeholder.size(),
                   nlohmann::json(std::string(token)).dump());
    // Two rules of the listeners at the script's end are easy to break. Input counts are running
    // totals sent with the page's time origin, so a reload starts again from zero under another
    // origin; a mouse press seen as both pointerdown and mousedown with one timestamp adds 1, not
    // 2. The link listener runs in the bubbling phase and respects defaultPrevented, so a page
    // handler can keep a click for itself. An address that resolves to a scheme outside
    // LINK_SCHEMES, such as bravon:, is left to the view.
    return script;
}

}  // namespace shell
