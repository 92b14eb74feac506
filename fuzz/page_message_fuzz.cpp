// The shell's checks of the page's messages (commands/pagina.hpp) on any text, read both as an
// IPC message and as a shell operation. Only a JSON object carrying the page's token is taken;
// without the window's grant no operation is; everything taken is written back as a message and
// read again equal; every refusal is a non-empty text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/pagina.hpp"

namespace page_message_fuzz {

namespace pagina = commands::pagina;
using commands::Json;

// The token of the corpus's messages.
inline constexpr std::string_view TOKEN =
    "5f2a9c0e7b3d4f6a8c1e2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4a";

inline bool carries_token(std::string_view text) {
    Json msg = Json::parse(text, nullptr, false);
    if (!msg.is_object()) return false;
    auto t = msg.find("t");
    return t != msg.end() && t->is_string() && t->get_ref<const std::string&>() == TOKEN;
}

// The message that asks for `op` again.
inline Json message_of(const pagina::Operazione& op) {
    Json m{{"t", TOKEN}};
    if (std::holds_alternative<pagina::CartellaHome>(op)) {
        m["op"] = "homeDir";
    } else if (auto* open = std::get_if<pagina::ApriFile>(&op)) {
        m["op"] = "open";
        m["options"] = open->opzioni;
    } else if (auto* read = std::get_if<pagina::LeggiFile>(&op)) {
        m["op"] = "readFile";
        m["path"] = read->percorso;
    } else {
        m["op"] = "openUrl";
        m["url"] = std::get<pagina::ApriIndirizzo>(op).url;
    }
    return m;
}

inline bool same(const pagina::Operazione& a, const pagina::Operazione& b) {
    return message_of(a) == message_of(b);
}

// What went wrong with one input, or an empty text.
inline std::string one_input(std::string_view text) {
    const bool ours = carries_token(text);

    auto call = pagina::leggi_invocazione(text, TOKEN);
    if (call) {
        if (!ours) return "a call taken without the token";
        Json again_msg{{"t", TOKEN}, {"cmd", call->cmd}, {"args", call->args}};
        auto again = pagina::leggi_invocazione(again_msg.dump(), TOKEN);
        if (!again || again->cmd != call->cmd || again->args != call->args)
            return "a call does not read back";
        if (pagina::leggi_invocazione(again_msg.dump(), std::string(TOKEN.size(), '0')))
            return "a call taken with another token";
    } else if (const Json& e = call.error(); !e.is_string() ||
                                             e.get_ref<const std::string&>().empty() ||
                                             (!ours && e != pagina::rifiutata())) {
        return "a call refused with the wrong text: " + e.dump();
    }

    auto granted = pagina::leggi_operazione(text, TOKEN, [](std::string_view) { return true; });
    auto denied = pagina::leggi_operazione(text, TOKEN, [](std::string_view) { return false; });
    if (denied) return "an operation taken without its grant";
    if (denied.error().empty()) return "an operation refused without a text";
    if (!granted) {
        if (granted.error().empty()) return "an operation refused without a text";
        if (!ours && text.size() <= pagina::LIMITE_OPERAZIONE &&
            granted.error() != pagina::rifiutata())
            return "an operation refused with the wrong text: " + granted.error();
        return {};
    }
    if (!ours || text.size() > pagina::LIMITE_OPERAZIONE) return "an operation taken wrongly";
    const std::string again_text = message_of(*granted).dump();
    auto again = pagina::leggi_operazione(again_text, TOKEN, [](std::string_view) { return true; });
    if (!again || !same(*again, *granted)) return "an operation does not read back";
    return {};
}

}  // namespace page_message_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!page_message_fuzz::one_input({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
