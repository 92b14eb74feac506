// The workstation file's reader, postazioni::config::analizza, on any text. It answers a
// configuration or the parser's text; a configuration read is written back (scrivi) and read
// again equal, and the file text it gives is a fixed point.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "postazioni/config.hpp"

namespace postazione_config_fuzz {

namespace config = postazioni::config;

// What went wrong with one input, or an empty text.
inline std::string one_input(std::string_view text) {
    auto c = config::analizza(text);
    if (!c) return c.error().empty() ? "refused without a message" : "";
    const std::string written = config::scrivi(*c);
    auto again = config::analizza(written);
    if (!again) return "a configuration does not read back: " + again.error();
    if (*again != *c) return "a configuration reads back different";
    if (config::scrivi(*again) != written) return "the file text changes";
    return {};
}

}  // namespace postazione_config_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!postazione_config_fuzz::one_input({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
