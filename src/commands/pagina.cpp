/*
 * Turns the text of a message into a command call or a shell operation, or into the refusal to
 * send back. Both kinds go through one reader that parses the text, demands an object and compares
 * the token when one is given; the other members are looked at only after that. Nothing is run
 * here and no state is kept between messages: the token and the grant test come from the caller.
 */
#include "commands/pagina.hpp"

#include <fmt/format.h>

#include "util/crypto.hpp"
#include "util/utf8.hpp"

namespace commands::pagina {

namespace {

// The message as a JSON object (holding the token, when one is given); else the rejection: the
// refusal of a message without the token, or the "app/memoria" object.
std::expected<Args, Json> oggetto(std::string_view text, std::optional<std::string_view> token,
                                  std::size_t limite = LIMITE_ARGOMENTI) {
    auto msg = leggi_messaggio(text, limite);
    // A syntax error falls through to the plain refusal below, so text that is no JSON, a value
    // that is no object and a wrong token all read the same; another parse failure gets its own
    // error object.
    if (!msg && msg.error().tipo != util::json_limitato::Rifiuto::Tipo::sintassi)
        return std::unexpected(cmd_error_json(errore_messaggio(msg.error(), limite)));
    if (!msg || !msg->is_object()) return std::unexpected(Json(rifiutata()));
    util::json_libera::Libera<Args> rifiutato(*msg);
    if (token) {
        auto t = msg->find("t");
        if (t == msg->end() || !t->is_string() ||
            !util::constant_time_equal(t->get_ref<const std::string&>(), *token))
            return std::unexpected(Json(rifiutata()));
    }
    return std::move(*msg);
}

// A string member, or the empty text.
std::string testo(const Args& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<Invocazione, Json> invocazione(std::string_view text,
                                             std::optional<std::string_view> token,
                                             std::size_t limite) {
    auto msg = oggetto(text, token, limite);
    if (!msg) return std::unexpected(std::move(msg.error()));
    util::json_libera::Libera<Args> resto(*msg);
    auto cmd = msg->find("cmd");
    if (cmd == msg->end() || !cmd->is_string())
        return std::unexpected(Json("richiesta non valida: manca il nome del comando"));
    auto args = msg->find("args");
    // Name and arguments are moved out of the tree, not copied. Arguments of the wrong type, such
    // as null or a list, pass through unchanged; only an absent member becomes {}.
    return Invocazione{std::move(cmd->get_ref<std::string&>()),
                       args == msg->end() ? Args::object() : std::move(*args)};
}

}  // namespace

std::string troppo_grande() {
    return "richiesta troppo grande";
}

std::string rifiutata() {
    return "richiesta rifiutata: non viene dalla pagina dell'applicazione";
}

std::expected<Invocazione, Json> leggi_invocazione(std::string_view text, std::string_view token) {
    return invocazione(text, token, LIMITE_ARGOMENTI);
}

std::expected<Invocazione, Json> leggi_invocazione(std::string_view text, std::size_t limite) {
    return invocazione(text, std::nullopt, limite);
}

std::expected<Operazione, std::string> leggi_operazione(
    std::string_view text, std::string_view token,
    const std::function<bool(std::string_view grant)>& consentita) {
    // Tested before parsing, so an oversized text costs no tree: 65536 bytes still pass, 65537 do
    // not.
    if (text.size() > LIMITE_OPERAZIONE) return std::unexpected(troppo_grande());
    auto msg = oggetto(text, token);
    // The error type here is plain text, so the reader's error object is dropped and each of its
    // failures becomes the same refusal.
    if (!msg) return std::unexpected(rifiutata());
    // A missing or non-string "op" gives the empty text, which matches no branch and ends in the
    // unknown-operation refusal at the bottom.
    const std::string op = testo(*msg, "op");
    auto concessa = [&](std::string_view grant) -> std::expected<void, std::string> {
        if (consentita(grant)) return {};
        return std::unexpected(fmt::format("operazione non consentita: {}", grant));
    };
    if (op == "homeDir") {
        if (auto g = concessa("path:resolve-directory"); !g) return std::unexpected(g.error());
        return CartellaHome{};
    }
    if (op == "open") {
        if (auto g = concessa("dialog:open"); !g) return std::unexpected(g.error());
        auto it = msg->find("options");
        return ApriFile{it != msg->end() && it->is_object() ? Json(*it) : Json::object()};
    }
    if (op == "readFile") {
        if (auto g = concessa("fs:read-file"); !g) return std::unexpected(g.error());
        auto it = msg->find("path");
        if (it == msg->end() || !it->is_string())
            return std::unexpected("readFile: manca il percorso");
        LeggiFile leggi{it->get<std::string>(), std::nullopt};
        if (auto m = msg->find("max"); m != msg->end()) {
            // A negative number, a fraction, a string or null is refused, not treated as absent.
            if (!m->is_number_unsigned())
                return std::unexpected("readFile: «max» non e' un intero");
            leggi.massimo = m->get<std::uint64_t>();
        }
        return leggi;
    }
    if (op == "openUrl") {
        if (auto g = concessa("opener:open-url"); !g) return std::unexpected(g.error());
        auto it = msg->find("url");
        if (it == msg->end() || !it->is_string())
            return std::unexpected("openUrl: manca l'indirizzo");
        return ApriIndirizzo{it->get<std::string>()};
    }
    return std::unexpected(
        fmt::format("operazione della shell sconosciuta: {}", util::citazione(op)));
}

}  // namespace commands::pagina
