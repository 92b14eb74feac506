// Feed documents through the update feed reader. Every input must answer nothing, an update
// whose version is greater than the running one, or an "aggiornamento/rete" error with a message;
// never throw.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aggiornamenti/errore.hpp"
#include "aggiornamenti/feed.hpp"

namespace aggiornamenti_feed_fuzz {

// What went wrong with one document, or an empty text.
inline std::string one_feed(std::string_view text) {
    auto r = aggiornamenti::leggi_feed(text, "1.0.3", "linux-x86_64");
    if (!r) {
        if (r.error().code != aggiornamenti::RETE || r.error().message.empty())
            return "unexpected error: " + r.error().code + " " + r.error().message;
        return {};
    }
    if (*r) {
        const auto& a = **r;
        auto v = assets::parse_semver(a.versione);
        if (!v || !(*v > assets::SemVer{1, 0, 3})) return "not newer: " + a.versione;
        if (a.firma.empty() || a.url.empty()) return "empty package";
        if (a.data && a.data->size() != 10) return "bad date: " + *a.data;
    }
    (void)aggiornamenti::data_rfc3339(text);
    return {};
}

}  // namespace aggiornamenti_feed_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!aggiornamenti_feed_fuzz::one_feed({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
