// Random bytes as the workbook part, its relationships and the styles part of an xlsx (cut at
// "\n--\n"), the worksheet fixed, through tabelle::leggi: sheet names, relationships, number and
// cell formats.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tabelle_fuzz.hpp"
#include "tabelle_parts_fuzz.hpp"

namespace tabelle_cartella_fuzz {

inline std::string one_input(std::string_view bytes) {
    const std::string file = tabelle_fuzz::xlsx_with_workbook_parts(bytes);
    return tabelle_fuzz::judge(tabelle::leggi("soci", tabelle::as_bytes(file)));
}

}  // namespace tabelle_cartella_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!tabelle_cartella_fuzz::one_input({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
