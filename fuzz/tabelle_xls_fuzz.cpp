// Random bytes as a compound file (xls: sectors, FAT, directory, BIFF8 records) through
// tabelle::leggi. Seeds: the LibreOffice xls fixtures.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tabelle_fuzz.hpp"

namespace tabelle_xls_fuzz {

inline std::string one_input(std::string_view bytes) {
    return tabelle_fuzz::judge(tabelle::leggi("soci.xls", tabelle::as_bytes(bytes)));
}

}  // namespace tabelle_xls_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!tabelle_xls_fuzz::one_input({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
