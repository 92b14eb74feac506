// Random bytes as the content.xml of an ods, the rest of the package fixed, through tabelle::leggi.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tabelle_fuzz.hpp"
#include "tabelle_parts_fuzz.hpp"

namespace tabelle_ods_fuzz {

inline std::string one_input(std::string_view bytes) {
    const std::string file = tabelle_fuzz::ods_with_content(bytes);
    return tabelle_fuzz::judge(tabelle::leggi("soci", tabelle::as_bytes(file)));
}

}  // namespace tabelle_ods_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!tabelle_ods_fuzz::one_input({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
