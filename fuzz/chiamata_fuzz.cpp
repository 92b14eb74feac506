// The forwarded data call's reader, Chiamata::leggi, on any text. It answers a call or the text of
// the rule broken; a call read is written back (scrivi) and read again equal, and its canonical
// text is a fixed point.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "postazioni/chiamata.hpp"

namespace chiamata_fuzz {

using postazioni::chiamata::Chiamata;

// What went wrong with one input, or an empty text.
inline std::string one_input(std::string_view text) {
    auto c = Chiamata::leggi(text);
    if (!c) return c.error().empty() ? "refused without a message" : "";
    const std::string written = c->scrivi();
    auto again = Chiamata::leggi(written);
    if (!again) return "a call does not read back: " + again.error();
    if (*again != *c) return "a call reads back different";
    if (again->scrivi() != written) return "the canonical text changes";
    (void)c->scrittura();
    return {};
}

}  // namespace chiamata_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!chiamata_fuzz::one_input({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
