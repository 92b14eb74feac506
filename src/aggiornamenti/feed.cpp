/*
 * Decides where the update feed is, which addresses may be contacted and whether a feed document
 * offers something to install. The feed address is built from the base and the major version; the
 * same address rule applies to it and to the package address found inside the document. leggi_feed
 * tells a document that does not read, which is an error, from one with nothing to offer, which is
 * an empty result. The helpers report bad input through their return values, and the JSON parser
 * is told not to throw.
 */
#include "aggiornamenti/feed.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "aggiornamenti/errore.hpp"

namespace aggiornamenti {

namespace {

bool spazio(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Well-formed UTF-8 (the value of an environment variable is only bytes).
bool testo_valido(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // n is the number of continuation bytes to come. C0 and C1 are left out because they
            // could only start overlong forms, so two-byte sequences need no range check later.
            n = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte and its n followers must all be there: E2 82 at the end of the text has 2
        // bytes left for n = 2 and is refused.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // Refuses overlong forms, values past 10FFFF and surrogates. E0 80 80 decodes to 0, below
        // 0x800; ED A0 80 decodes to D800, a surrogate.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Gives 0 to 99, or -1 when the text ends too early or holds a non-digit, so callers can test
// range and syntax together.
int due_cifre(std::string_view s, std::size_t at) {
    if (at + 2 > s.size()) return -1;
    char a = s[at], b = s[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

struct CurlUrl {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h{curl_url(), &curl_url_cleanup};
};

// libcurl allocates the part and it must go back through curl_free, hence the copy. A part that is
// missing or cannot be read comes back empty.
std::string parte(CURLU* u, CURLUPart p) {
    char* out = nullptr;
    if (curl_url_get(u, p, &out, 0) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

// Takes the host by value to lower its case in place. libcurl hands over an IPv6 host with its
// brackets, which is why they are part of the comparison.
bool host_locale(std::string host) {
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost" || host == "[::1]") return true;
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
    return false;
}

}  // namespace

std::string base() {
    const char* v = std::getenv("QV_AGGIORNAMENTI_BASE");
    if (v != nullptr) {
        std::string_view s(v);
        if (testo_valido(s)) {
            std::size_t a = 0, b = s.size();
            while (a < b && spazio(s[a])) ++a;
            while (b > a && spazio(s[b - 1])) --b;
            // The trimmed bounds only tell whether anything is left; the value itself is returned
            // with its white space.
            if (a < b) return std::string(s);
        }
    }
    return std::string(BASE_PREDEFINITA);
}

// A base "host/x//" with major 1 gives "host/x/1/latest.json".
std::string endpoint(std::string_view base, std::uint32_t major) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return fmt::format("{}/{}/latest.json", base, major);
}

// "1.0.4" gives 1 and "+2" gives 2, while "1a.0" gives 0. Without a dot the whole text is read as
// the number.
std::uint32_t versione_principale(std::string_view version) {
    std::string_view s = version.substr(0, version.find('.'));
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so n cannot overflow its 64 bits however long the text is;
        // 4294967296 already gives 0.
        if (n > 0xFFFFFFFFull) return 0;
    }
    return static_cast<std::uint32_t>(n);
}

std::string_view piattaforma() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#else
    return "linux-unknown";
#endif
}

std::expected<void, std::string> indirizzo_ammesso(std::string_view url) {
    CurlUrl u;
    if (!u.h) return std::unexpected(std::string("memoria esaurita"));
    std::string testo(url);
    // libcurl reads a C string and would stop at the first NUL, so the address checked would
    // differ from the one passed in.
    if (testo.find('\0') != std::string::npos)
        return std::unexpected(std::string("indirizzo non valido"));
    CURLUcode rc = curl_url_set(u.h.get(), CURLUPART_URL, testo.c_str(), 0);
    if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
    // The decision rests on the parts libcurl parsed, not on a prefix of the text. An unreadable
    // part is empty and matches neither rule.
    std::string scheme = parte(u.h.get(), CURLUPART_SCHEME);
    if (scheme == "https") return {};
    if (scheme == "http" && host_locale(parte(u.h.get(), CURLUPART_HOST))) return {};
    return std::unexpected(
        fmt::format("indirizzo non ammesso: serve https (http solo verso questo computer)"));
}

std::optional<std::string> data_rfc3339(std::string_view s) {
    // YYYY-MM-DD[Tt]HH:MM:SS[.frac](Z|z|+HH:MM|-HH:MM)
    if (s.size() < 20) return std::nullopt;
    int y1 = due_cifre(s, 0), y2 = due_cifre(s, 2), mo = due_cifre(s, 5), d = due_cifre(s, 8);
    if (y1 < 0 || y2 < 0 || mo < 1 || mo > 12 || d < 1 || s[4] != '-' || s[7] != '-')
        return std::nullopt;
    int y = y1 * 100 + y2;
    bool bis = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static constexpr int giorni[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gets its extra day here: 2024-02-29 passes because 28 + 1 = 29, and 1900-02-29
    // fails because 1900 is divisible by 100 but not by 400.
    if (d > giorni[mo - 1] + (mo == 2 && bis ? 1 : 0)) return std::nullopt;
    if (s[10] != 'T' && s[10] != 't') return std::nullopt;
    int h = due_cifre(s, 11), mi = due_cifre(s, 14), se = due_cifre(s, 17);
    // Second 60 is accepted because RFC 3339 allows leap seconds.
    if (h < 0 || h > 23 || s[13] != ':' || mi < 0 || mi > 59 || s[16] != ':' || se < 0 || se > 60)
        return std::nullopt;
    std::size_t i = 19;
    if (s[i] == '.') {
        std::size_t j = i + 1;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        // A dot needs at least one digit after it.
        if (j == i + 1) return std::nullopt;
        i = j;
    }
    std::string_view zona = s.substr(i);
    if (zona != "Z" && zona != "z") {
        // The zone must fill the rest of the text exactly. "2026-12-01T23:30:00.5" passes the
        // length test but leaves an empty zone and is refused here.
        if (zona.size() != 6 || (zona[0] != '+' && zona[0] != '-') || zona[3] != ':')
            return std::nullopt;
        int oh = due_cifre(zona, 1), om = due_cifre(zona, 4);
        if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    }
    return std::string(s.substr(0, 10));
}

std::expected<std::optional<Aggiornamento>, util::Errore> leggi_feed(std::string_view testo,
                                                                     std::string_view attuale,
                                                                     std::string_view platform) {
    auto rotto = [](std::string_view perche) {
        return std::unexpected(
            errore(RETE, fmt::format("documento degli aggiornamenti non valido: {}", perche)));
    };
    // With exceptions off, a syntax error gives a discarded value, which has to be tested before
    // any other use.
    nlohmann::json doc = nlohmann::json::parse(testo, nullptr, false);
    if (doc.is_discarded()) return rotto("non è JSON");
    if (!doc.is_object()) return rotto("non è un oggetto");
    auto versione = doc.find("versione");
    if (versione == doc.end() || !versione->is_string()) return rotto("manca la versione");
    auto offerta = assets::parse_semver(versione->get_ref<const std::string&>());
    if (!offerta) return rotto("versione illeggibile");
    // A missing or null field counts as absent and leaves out empty; false means that the field
    // has another type.
    auto testo_opzionale = [&](const char* nome, std::optional<std::string>& out) -> bool {
        auto it = doc.find(nome);
        if (it == doc.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    Aggiornamento a;
    if (!testo_opzionale("note", a.note)) return rotto("note non testuali");
    std::optional<std::string> data;
    if (!testo_opzionale("data", data)) return rotto("data non testuale");
    if (data) {
        a.data = data_rfc3339(*data);
        if (!a.data) return rotto("data illeggibile");
    }
    // Checked before the versions are compared, so a feed without packages is an error even when
    // it offers nothing newer.
    auto pacchetti = doc.find("pacchetti");
    if (pacchetti == doc.end() || !pacchetti->is_object()) return rotto("mancano i pacchetti");
    auto corrente = assets::parse_semver(attuale);
    // An equal or older version is a normal answer, not an error.
    if (corrente && *offerta <= *corrente) return std::optional<Aggiornamento>{};
    auto voce = pacchetti->find(std::string(platform));
    // A release not built for this platform also counts as no update.
    if (voce == pacchetti->end()) return std::optional<Aggiornamento>{};
    if (!voce->is_object()) return rotto("pacchetto non valido");
    auto url = voce->find("url");
    auto firma = voce->find("firma");
    if (url == voce->end() || !url->is_string()) return rotto("manca l'indirizzo del pacchetto");
    if (firma == voce->end() || !firma->is_string() || firma->get_ref<const std::string&>().empty())
        return rotto("manca la firma del pacchetto");
    // The package address comes from the document, so it must pass the same rule as the feed's. A
    // refusal is reported under RETE, as a fault of the document, while controlla uses INDIRIZZO
    // for the feed address.
    if (auto ok = indirizzo_ammesso(url->get_ref<const std::string&>()); !ok)
        return std::unexpected(errore(RETE, ok.error()));
    a.versione = versione->get<std::string>();
    a.attuale = std::string(attuale);
    a.url = url->get<std::string>();
    a.firma = firma->get<std::string>();
    // Kept with the update because installa compares the signature's comment against this version,
    // platform and address.
    a.piattaforma = std::string(platform);
    return std::optional<Aggiornamento>{std::move(a)};
}

}  // namespace aggiornamenti
