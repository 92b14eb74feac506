#include "commands/pagina.hpp"

#include <fmt/format.h>

#include "util/crypto.hpp"
#include "util/utf8.hpp"

namespace commands::pagina {

namespace {

// The message as a JSON object holding the token, or nothing.
std::optional<Json> con_token(std::string_view text, std::string_view token) {
    Json msg = Json::parse(text, nullptr, false);
    if (!msg.is_object()) return std::nullopt;
    auto t = msg.find("t");
    if (t == msg.end() || !t->is_string() ||
        !util::constant_time_equal(t->get_ref<const std::string&>(), token))
        return std::nullopt;
    return msg;
}

// A string member, or the empty text.
std::string testo(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string rifiutata() {
    return "richiesta rifiutata: non viene dalla pagina dell'applicazione";
}

std::expected<Invocazione, std::string> leggi_invocazione(std::string_view text,
                                                          std::string_view token) {
    auto msg = con_token(text, token);
    if (!msg) return std::unexpected(rifiutata());
    auto cmd = msg->find("cmd");
    if (cmd == msg->end() || !cmd->is_string())
        return std::unexpected("richiesta non valida: manca il nome del comando");
    auto args = msg->find("args");
    return Invocazione{cmd->get<std::string>(),
                       args == msg->end() ? Json::object() : std::move(*args)};
}

std::expected<Operazione, std::string> leggi_operazione(
    std::string_view text, std::string_view token,
    const std::function<bool(std::string_view grant)>& consentita) {
    if (text.size() > LIMITE_OPERAZIONE) return std::unexpected("richiesta troppo grande");
    auto msg = con_token(text, token);
    if (!msg) return std::unexpected(rifiutata());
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
        return ApriFile{it != msg->end() && it->is_object() ? std::move(*it) : Json::object()};
    }
    if (op == "readFile") {
        if (auto g = concessa("fs:read-file"); !g) return std::unexpected(g.error());
        auto it = msg->find("path");
        if (it == msg->end() || !it->is_string())
            return std::unexpected("readFile: manca il percorso");
        LeggiFile leggi{it->get<std::string>(), std::nullopt};
        if (auto m = msg->find("max"); m != msg->end()) {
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
