#pragma once
// The script that the shell injects at document start into the main frame of the application's
// own origin (bravon://app) only. It defines, before any page script runs:
//
//   window.__QV_BRIDGE__ (read-only, frozen):
//     invoke(name, args = {}, options?) -> Promise<result>
//         Calls the IPC command `name` with the argument object. Resolves with the command's JSON
//         result (null for none). Rejects with the command's error object {code, message}, or
//         with a plain string when the command does not exist or an argument is missing or of
//         the wrong type (or the bridge itself fails). `options` is accepted and ignored.
//     invokeText(name, argsText) -> Promise<string[]>
//         The same call, its argument object given as its JSON text in parts (a list of strings
//         joined in order) and its answer handed back as the JSON text of the envelope the shell
//         wrote ({"ok": result}, with "ricevuta" for a write the main workstation ran, which the
//         caller hands back with `postazione_ricevuta`; or {"error": ...}), unread, in parts
//         joined in order. The call travels through chiamata_parte and risposta_parte
//         (commands/parti.hpp), in messages of a few MiB, so that a page writes and reads a long
//         text a part at a time. Rejects with a plain string when the parts are not a list of
//         strings or the bridge fails, and with the {code, message} of a refused part.
//     listen(event, handler) -> Promise<() => void>
//         Calls handler({event, payload}) for every event of that name that the core emits;
//         resolves with the function that ends the subscription.
//     open({title?, multiple?, defaultPath?, filters?: [{name, extensions: [..]}]})
//         -> Promise<string | string[] | null>
//         The native open-file dialog; null when cancelled. Picked files become readable.
//     readFile(path) -> Promise<Uint8Array>
//         The bytes of a file picked in the open dialog; any other path is refused.
//     homeDir() -> Promise<string>
//     openUrl(url) -> Promise<null>
//         Opens an http, https, mailto or tel URL with the system's handler; other schemes
//         (file: included) are refused.
//   Shell operations reject with a plain string.
//
// It tells the shell of every key press (keydown) and mouse press (pointerdown or mousedown, once
// a press) the page takes, through the handler input_handler_name, before the page's own handlers
// see it.
//
// It also adds the link rule: a primary-button click, without Meta or Alt and not already
// handled by the page, on a link whose target is "_blank" or with Ctrl or Shift held, to an
// http, https, mailto or tel address, opens it with the system's handler instead.

#include <string>
#include <string_view>

namespace shell {

// Names of the two script-message handlers: IPC commands, and shell operations.
inline constexpr const char* invoke_handler_name = "qv";
inline constexpr const char* shell_handler_name = "qvShell";
// The handler, without replies, of the page's word on the input it took: the text "<token> <page>
// <key presses> <pointer presses>", the page being its time origin and each count running since
// its load (input_order.cpp).
inline constexpr const char* input_handler_name = "qvInput";

// The script, with `token` (lower-case hex) as the value every message must carry.
std::string page_bridge_script(std::string_view token);

// Body of the function that delivers one event; called with the arguments `event` (the name)
// and `payload` (the JSON text of the payload), never with script text built from them.
inline constexpr const char* deliver_event_body =
    "const b = window.__QV_BRIDGE__; if (b && b.__deliver) b.__deliver(event, payload);";

}  // namespace shell
