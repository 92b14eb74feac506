// Number formats: which ones make a number a date-time or a duration.

#include "tabelle/formati.hpp"

namespace tabelle {

NumFmt formato_predefinito(std::uint64_t id) {
    if (id == 46) return NumFmt::durata;
    if ((id >= 14 && id <= 22) || id == 45 || id == 47) return NumFmt::data;
    return NumFmt::nessuno;
}

// A date letter only sets a flag and the scan goes on, because a later elapsed-time bracket still
// decides: "d [h]:mm" is a duration. An unclosed quote or bracket ends the scan with what was
// found so far.
NumFmt formato_numero(std::string_view code) {
    bool date = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"') {
            const auto close = code.find('"', i + 1);
            if (close == std::string_view::npos) break;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;  // the next character is literal (or padding)
        } else if (c == '[') {
            const auto close = code.find(']', i + 1);
            if (close == std::string_view::npos) break;
            const auto inside = code.substr(i + 1, close - i - 1);
            // [h], [hh], [mm], [ss]: elapsed time.
            if (!inside.empty() && inside.find_first_not_of(inside[0]) == std::string_view::npos) {
                // Setting bit 0x20 lowers an ASCII letter, so [HH] counts as [hh]. A bracket of
                // mixed letters such as [Red] does not get here and is skipped whole, so its d
                // marks no date.
                const char k = static_cast<char>(inside[0] | 0x20);
                if (k == 'h' || k == 'm' || k == 's') return NumFmt::durata;
            }
            i = close;
        } else {
            const char k = static_cast<char>(c | 0x20);
            if (k == 'd' || k == 'm' || k == 'y' || k == 'h' || k == 's') date = true;
        }
    }
    return date ? NumFmt::data : NumFmt::nessuno;
}

}  // namespace tabelle
