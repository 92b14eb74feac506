// Gzip request bodies through the entrance server's decoder under a lowered cap, and
// Accept-Encoding values through gzip_fra. Input: one byte choosing which, then the bytes.
// Decoding must answer the bytes (at most the cap) or one of its three refusals, and leave no
// decoding counted as running.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingressi/lettura.hpp"
#include "ingressi/trasporto.hpp"
#include "util/gzip.hpp"

namespace ingressi_decomprimi_fuzz {

inline constexpr std::size_t TETTO = 1 << 20;

inline std::string un_caso(std::string_view input) {
    if (input.empty()) return {};
    const std::string_view dati = input.substr(1);
    if (input[0] & 1) {
        (void)ingressi::http::gzip_fra(dati);
        return {};
    }
    auto r = ingressi::http::decomprimi(dati, TETTO);
    if (ingressi::http::decompressioni_in_corso() != 0) return "a decoding is still counted";
    if (r) {
        if (r->size() > TETTO) return "over the cap";
        // What decodes must come back the same through a round trip.
        auto z = util::gzip::comprimi(*r);
        if (!z || util::gzip::decomprimi(*z, TETTO) != *r) return "round trip differs";
        return {};
    }
    const auto& e = r.error();
    if (!((e.stato == 400 && e.codice == "bad-request") ||
          (e.stato == 413 && e.codice == "too-large")))
        return "unexpected refusal " + std::to_string(e.stato);
    return {};
}

}  // namespace ingressi_decomprimi_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ingressi_decomprimi_fuzz::un_caso({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
