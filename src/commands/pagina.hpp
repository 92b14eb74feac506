#pragma once
// The checks of the page's messages to the shell, apart from any window: each message is JSON
// text that carries the page's token under "t" (the bridge script keeps it in a closure, so a
// frame or page of another origin that reaches the message handlers cannot use them).
//
// - An IPC message: {"t": token, "cmd": name, "args": {...}}; "args" absent means {}. What it
//   gives is handed to the command table as it is (the table refuses bad arguments itself). The
//   text is read within the command layer's bound (commands::leggi_messaggio): a text whose tree
//   would take more, or that memory cannot hold, is refused with the "app/memoria" object.
// - A shell operation: {"t": token, "op": name, ...} with the operation's own members, at most
//   LIMITE_OPERAZIONE bytes of text; the window must hold the operation's grant.
//
// Each reader answers what to run, or the plain text with which the page is refused.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/table.hpp"

namespace commands::pagina {

// The longest text of a shell-operation message.
inline constexpr std::size_t LIMITE_OPERAZIONE = 64 * 1024;

// "richiesta troppo grande": a shell operation's text past LIMITE_OPERAZIONE.
std::string troppo_grande();

// "richiesta rifiutata: non viene dalla pagina dell'applicazione": a message without the token.
std::string rifiutata();

struct Invocazione {
    std::string cmd;
    Args args;
};

// An IPC message: the command's name and arguments; else the rejection, a plain text or the
// {code, message} object of a text refused for its size.
std::expected<Invocazione, Json> leggi_invocazione(std::string_view text, std::string_view token);
// The same without a token: {"cmd": name, "args": {...}}, as the test bridge takes it over
// loopback HTTP; the bound is a parameter for tests.
std::expected<Invocazione, Json> leggi_invocazione(std::string_view text,
                                                   std::size_t limite = LIMITE_ARGOMENTI);

struct CartellaHome {};
struct ApriFile {
    Json opzioni;  // the "options" object; {} when absent or not an object
};
struct LeggiFile {
    std::string percorso;
    // "max": only the file's first bytes, up to this many (absent: the whole file).
    std::optional<std::uint64_t> massimo;
};
struct ApriIndirizzo {
    std::string url;
};
using Operazione = std::variant<CartellaHome, ApriFile, LeggiFile, ApriIndirizzo>;

// A shell-operation message. `consentita(grant)` tells whether the window holds the grant
// ("path:resolve-directory", "dialog:open", "fs:read-file", "opener:open-url"); the grant is
// checked before the operation's members.
std::expected<Operazione, std::string> leggi_operazione(
    std::string_view text, std::string_view token,
    const std::function<bool(std::string_view grant)>& consentita);

}  // namespace commands::pagina
