#pragma once
// Shared by the spreadsheet reader's fuzz targets: what every answer of tabelle::leggi must be.

#include <string>

#include "tabelle/tabelle.hpp"

namespace tabelle_fuzz {

// An empty text when the answer is sound: sheets with rows all as wide as their sheet (1 to 200
// cells, at most 20,000 rows), or an error of the "tabella" area with a message.
inline std::string judge(const tabelle::Result<std::vector<tabelle::Foglio>>& r) {
    if (!r) {
        const auto& e = r.error();
        if (!e.code.starts_with("tabella/") || e.message.empty())
            return "unexpected error: " + e.code;
        return {};
    }
    if (r->empty()) return "no sheets without an error";
    for (const auto& f : *r) {
        if (f.righe.empty() || f.righe.size() > tabelle::MAX_ROWS) return "bad row count";
        const auto width = f.righe[0].celle.size();
        if (width == 0 || width > tabelle::MAX_COLUMNS) return "bad width";
        for (const auto& row : f.righe)
            if (row.celle.size() != width) return "rows of different widths";
    }
    return {};
}

}  // namespace tabelle_fuzz
