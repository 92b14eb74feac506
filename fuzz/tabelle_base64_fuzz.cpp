// Random text through the strict base64 decoder: what it accepts encodes back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tabelle/base64.hpp"
#include "util/crypto.hpp"

namespace tabelle_base64_fuzz {

inline std::string one_input(std::string_view text) {
    auto r = tabelle::base64_rigoroso(text);
    if (!r) return r.error().empty() ? "a refusal without a reason" : "";
    if (util::base64_encode(*r) != text) return "accepted text that does not encode back";
    return {};
}

}  // namespace tabelle_base64_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!tabelle_base64_fuzz::one_input({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
