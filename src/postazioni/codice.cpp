/*
 * Turns a pairing record into one prefixed line of text and back. Encoding dumps the four members
 * as compact JSON and wraps them in base64url without judging them. Decoding runs in stages, each
 * needing the one before: strip white space, check the prefix, decode, parse strictly, check the
 * types, then check the values. The first stage that fails ends the work and names itself in the
 * error.
 */
#include "postazioni/codice.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "util/base64url.hpp"
#include "util/json_strict.hpp"

namespace postazioni::codice {

// Nothing is validated here: a record with port 0 or no addresses encodes normally and is refused
// only by `decodifica`. The ordered JSON type keeps the members in the order they are assigned.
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

namespace postazioni::codice {

namespace {

// Byte length of the white-space character at the start of `s` (0 when there is none). The
// Unicode ones are matched on their UTF-8 bytes.
std::size_t spazio(std::string_view s) {
    // Reads `s[0]` at once, so `s` must not be empty. The cast matters where plain char is signed:
    // byte 0xC2 would be negative there and match none of the constants below.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    switch (b(0)) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
            return 1;
        default:
            break;
    }
    if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
    // The longer forms need three bytes. A sequence cut short at the end of the text therefore
    // counts as no white space and is kept.
    if (s.size() < 3) return 0;
    const unsigned c0 = b(0), c1 = b(1), c2 = b(2);
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                // U+1680
    // For example, U+2003 is E2 80 83 and gives 3, while U+200B is E2 80 8B, just past the range,
    // and is kept.
    if (c0 == 0xE2 && c1 == 0x80 && c2 >= 0x80 && c2 <= 0x8A) return 3;  // U+2000..U+200A
    if (c0 == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
        return 3;                                          // U+2028, U+2029, U+202F
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    return 0;
}

// Advances byte by byte through other characters. In valid UTF-8 this cannot match in the middle
// of one, because the first bytes tested by `spazio` are never continuation bytes.
std::string senza_spazi(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        if (std::size_t n = spazio(s)) {
            s.remove_prefix(n);
            continue;
        }
        out.push_back(s.front());
        s.remove_prefix(1);
    }
    return out;
}

// `inet_pton` returns 1 only for four decimal parts, so a host name or a short form such as "10.1"
// is refused.
bool ipv4(const std::string& s) {
    in_addr a{};
    return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool hex_minuscolo(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool hex_maiuscolo(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

util::Errore non_valido(std::string_view parola) {
    return {"postazione/codice-non-valido",
            std::string("codice di collegamento non valido: ").append(parola)};
}

// Takes one piece per turn; the piece with no colon after it is the last. "AB:CD" checks AB, then
// CD, and succeeds. "AB:" leaves an empty last piece, whose size of 0 fails.
bool impronta_ben_fatta(std::string_view testo) {
    if (testo.empty()) return false;
    for (;;) {
        const std::size_t fine = testo.find(':');
        const std::string_view pezzo = testo.substr(0, fine);
        if (pezzo.size() != 2 || !hex_maiuscolo(pezzo[0]) || !hex_maiuscolo(pezzo[1])) return false;
        if (fine == std::string_view::npos) return true;
        testo.remove_prefix(fine + 1);
    }
}

std::expected<CodiceCollegamento, util::Errore> decodifica(std::string_view testo) {
    // `t` is a view into `pulito`, which must stay alive and unchanged while `t` is used.
    const std::string pulito = senza_spazi(testo);
    const std::string_view t = pulito;
    if (!t.starts_with(PREFISSO)) return std::unexpected(non_valido("prefisso"));
    auto bytes = util::base64url_decode(t.substr(PREFISSO.size()));
    if (!bytes) return std::unexpected(non_valido("base64"));

    const std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const std::string_view membri[] = {"h", "p", "c", "f"};
    // Watches the outermost object only, where the path is empty, and reports a repeat only for
    // the four known names.
    util::json_strict::Repeats ripetuti{
        [](util::json_strict::Path path) { return path.empty(); },
        [&](util::json_strict::Path, const std::string& name) -> std::optional<std::string> {
            for (auto m : membri)
                if (name == m) return std::string("ripetuto");
            return std::nullopt;
        }};
    auto v = util::json_strict::parse(json, ripetuti);
    if (!v || !v->is_object()) return std::unexpected(non_valido("contenuto"));
    const auto& o = *v;
    const auto h = o.find("h");
    const auto p = o.find("p");
    const auto c = o.find("c");
    const auto f = o.find("f");
    if (h == o.end() || p == o.end() || c == o.end() || f == o.end() || !h->is_array() ||
        !c->is_string() || !f->is_string() || !p->is_number_integer())
        return std::unexpected(non_valido("contenuto"));
    for (const auto& e : *h)
        if (!e.is_string()) return std::unexpected(non_valido("contenuto"));
    std::uint64_t porta = 0;
    // Parsed non-negative integers are stored as unsigned. Reading them as signed first could turn
    // a huge value negative, so the signed read is left to the other branch.
    if (p->is_number_unsigned()) {
        porta = p->get<std::uint64_t>();
    } else if (p->get<std::int64_t>() < 0) {
        return std::unexpected(non_valido("contenuto"));
    } else {
        porta = static_cast<std::uint64_t>(p->get<std::int64_t>());
    }
    // Must come before the cast to 16 bits, where 65536 would become 0. A port of 0 passes here
    // and is refused below with its own word.
    if (porta > 65535) return std::unexpected(non_valido("contenuto"));

    CodiceCollegamento k;
    for (const auto& e : *h) k.h.push_back(e.get<std::string>());
    k.p = static_cast<std::uint16_t>(porta);
    k.c = c->get<std::string>();
    k.f = f->get<std::string>();

    // Tested apart because the loop below would accept an empty list without checking anything.
    if (k.h.empty()) return std::unexpected(non_valido("indirizzi"));
    for (const auto& a : k.h)
        if (!ipv4(a)) return std::unexpected(non_valido("indirizzi"));
    if (k.p == 0) return std::unexpected(non_valido("porta"));
    if (k.c.size() != 32 || !std::ranges::all_of(k.c, hex_minuscolo))
        return std::unexpected(non_valido("codice"));
    if (!impronta_ben_fatta(k.f)) return std::unexpected(non_valido("impronta"));
    return k;
}

}  // namespace postazioni::codice
