#pragma once
// The updater's two requests over libcurl: the feed (one GET, whole document) and the package
// (streamed to a callback chunk by chunk). Only https, or http to this computer, is spoken, on
// every redirect too; TLS is fully verified against the system's authorities.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace aggiornamenti {

struct OpzioniRete {
    // The whole feed request, connection included.
    std::chrono::milliseconds tempo_feed{20'000};
    // A download that receives no byte for this long gives up.
    std::chrono::milliseconds tempo_senza_dati{60'000};
    // A download must end within this time, redirects and connection included...
    std::chrono::milliseconds tempo_pacchetto{30 * 60'000};
    // ...and receive at least minimo_per_finestra bytes in every span of finestra (a server that
    // sends a byte now and then is as good as none).
    std::chrono::milliseconds finestra{60'000};
    std::uint64_t minimo_per_finestra = 64 * 1024;
    // The largest package, announced or received.
    std::uint64_t massimo_pacchetto = 512ull << 20;
    // A file of trusted authorities in place of the system's (tests only); empty: the system's.
    std::string autorita;
    std::size_t massimo_feed = 1 << 20;
    int massimo_rinvii = 5;
};

// The body of a successful GET of `url`; the reason otherwise (no answer in time, an error
// status, a refused address, a body above the limit).
std::expected<std::string, std::string> scarica_testo(const std::string& url,
                                                      const OpzioniRete& opzioni);

// A chunk of the body and the size the server announced (nullopt without Content-Length);
// false stops the download.
using Pezzo = std::function<bool(std::span<const std::uint8_t>, std::optional<std::uint64_t>)>;

// Streams the body of `url` to `pezzo`; the reason it stopped early otherwise (a body shorter
// than announced is a failure; a body announced or grown above massimo_pacchetto, a download
// past tempo_pacchetto or slower than minimo_per_finestra in a span of finestra stop it).
std::expected<void, std::string> scarica(const std::string& url, const OpzioniRete& opzioni,
                                         const Pezzo& pezzo);

}  // namespace aggiornamenti
