#include "postazioni/codice.hpp"

#include <nlohmann/json.hpp>

#include "util/base64url.hpp"

namespace postazioni::codice {

std::string codifica(const CodiceCollegamento& k) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["h"] = k.h;
    j["p"] = k.p;
    j["c"] = k.c;
    j["f"] = k.f;
    // Invalid UTF-8 in a text is replaced rather than thrown on: the fields come from this
    // machine's own state, and encoding never fails.
    std::string payload = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return std::string(PREFISSO) + util::base64url_encode(payload);
}

}  // namespace postazioni::codice
