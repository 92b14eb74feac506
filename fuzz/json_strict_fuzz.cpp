// util::json_strict::parse on any text. Without watched objects it reads exactly what the default
// reader reads (same value, same refusals); watching every object, a text is refused for a
// repeated member only when one was found (the reading stops there), and what it reads is written
// back (dump) and read again equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/json_strict.hpp"

namespace json_strict_fuzz {

namespace js = util::json_strict;
using nlohmann::json;

inline constexpr std::string_view REPEATED = "repeated member";

// What went wrong with one input, or an empty text.
inline std::string one_input(std::string_view text) {
    const json plain = json::parse(text, nullptr, false);

    auto lax = js::parse(text, {});
    if (lax.has_value() == plain.is_discarded()) return "accepts what the default reader does not";
    if (!lax) {
        if (lax.error().empty()) return "refused without a message";
    } else if (*lax != plain) {
        return "reads another value than the default reader";
    }

    bool repeated = false;
    const js::Repeats all{.watch = [](js::Path) { return true; },
                          .found = [&](js::Path, const std::string&) -> std::optional<std::string> {
                              repeated = true;
                              return std::string(REPEATED);
                          }};
    auto strict = js::parse(text, all);
    if (!strict) {
        if (strict.error() == REPEATED) {
            // The reading stops at the first repeat, before any fault further on.
            if (!repeated) return "a repeat reported where there is none";
        } else if (!plain.is_discarded() && !repeated) {
            return "refuses valid JSON: " + strict.error();
        }
        return {};
    }
    if (*strict != plain) return "the strict reading differs from the default one";
    auto again = js::parse(strict->dump(), all);
    if (!again || *again != *strict) return "a value read does not read back";
    return {};
}

}  // namespace json_strict_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!json_strict_fuzz::one_input({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
