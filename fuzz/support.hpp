/*
 * Boils a whole database down to one hex digest, so that two states can be compared as strings,
 * and loads corpus files in a repeatable order. The digest comes from one text built table by
 * table: cells are tagged and length-prefixed into rows, rows are sorted, and the result is hashed
 * once at the end. An SQL error aborts the process instead of yielding a digest of partial
 * contents. The corpus loader exists only where QV_FUZZ_CORPUS gives the root folder.
 */
#pragma once
// Shared pieces of the fuzz targets and of their corpus replays.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/sqlite.hpp"
#include "util/crypto.hpp"

namespace fuzz_support {

// A SHA-256 over every row of every table of the database, the tables by name and each table's
// rows sorted, every value with its SQL type: equal digests, equal contents.
// `skip` names tables left out.
inline std::string database_digest(const store::sql::Connection& conn,
                                   const std::vector<std::string_view>& skip = {}) {
    namespace sql = store::sql;
    std::vector<std::string> tables;
    {
        auto st = conn.prepare(
            "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name COLLATE BINARY");
        if (!st) std::abort();
        while (true) {
            auto more = st->step();
            if (!more) std::abort();
            if (!*more) break;
            tables.push_back(*st->get_text(0));
        }
    }
    std::string all;
    for (const auto& t : tables) {
        if (std::find(skip.begin(), skip.end(), t) != skip.end()) continue;
        std::string quoted = "\"";
        // A quote inside a name is doubled, so a"b is queried as "a""b" and stays one identifier.
        for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += '"';
        auto st = conn.prepare("SELECT * FROM " + quoted);
        if (!st) std::abort();
        std::vector<std::string> rows;
        while (true) {
            auto more = st->step();
            if (!more) std::abort();
            if (!*more) break;
            std::string row;
            for (int c = 0; c < st->column_count(); ++c) {
                const sql::Value v = st->get_value(c);
                std::string cell;
                // The leading letter keeps types apart: integer 1 becomes I1, text 1 becomes T1,
                // and NULL is a bare N while the text N is TN.
                if (std::holds_alternative<std::monostate>(v))
                    cell = "N";
                else if (auto* i = std::get_if<std::int64_t>(&v))
                    cell = fmt::format("I{}", *i);
                else if (auto* d = std::get_if<double>(&v))
                    cell = fmt::format("R{}", *d);
                else if (auto* s = std::get_if<std::string>(&v))
                    cell = "T" + *s;
                else
                    cell = "B" + std::string(std::get<sql::Blob>(v).bytes.begin(),
                                             std::get<sql::Blob>(v).bytes.end());
                // The length marks where a cell ends even if its bytes contain ':' or ';': the
                // text ab gives "3:Tab;".
                row += fmt::format("{}:{};", cell.size(), cell);
            }
            rows.push_back(std::move(row));
        }
        // The SELECT has no ORDER BY, so its row order is not guaranteed. Duplicate rows stay and
        // count.
        std::sort(rows.begin(), rows.end());
        // Written even for a table without rows, so an empty table still differs from an absent
        // one.
        all += fmt::format("{}:{}\n", t.size(), t);
        for (const auto& r : rows) all += fmt::format("{}:{}\n", r.size(), r);
    }
    return util::hex_lower(util::sha256(all));
}

#ifdef QV_FUZZ_CORPUS
// The files of a committed corpus folder (fuzz/corpus/<name>), each as bytes, by file name.
inline std::vector<std::pair<std::string, std::string>> corpus(std::string_view name) {
    const std::filesystem::path dir = std::filesystem::path(QV_FUZZ_CORPUS) / std::string(name);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out.emplace_back(entry.path().filename().string(),
                         std::string{std::istreambuf_iterator<char>(in), {}});
    }
    // Directory iteration order is unspecified; sorting the pairs puts the file name first.
    std::sort(out.begin(), out.end());
    return out;
}
#endif

}  // namespace fuzz_support
