/*
 * Builds the archive inside a growable libzip memory source, closes it, then reopens that same
 * source and reads the finished bytes into the returned string; a failed open, add or close is
 * thrown as std::runtime_error.
 */
#pragma once
// Test-only: a ZIP archive in memory from (name, content) pairs, deflated, through libzip.

#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tabelle_test {

inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!src) throw std::runtime_error("zip source");
    // zip_close drops the archive's own reference to src, so this extra one keeps the buffer alive
    // for the read below, until zip_source_free gives it back.
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip open");
    for (const auto& [name, content] : parts) {
        zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
        if (!s || zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE) < 0)
            throw std::runtime_error("zip add " + name);
    }
    if (zip_close(z) < 0) throw std::runtime_error("zip close");
    std::string out;
    if (zip_source_open(src) < 0) throw std::runtime_error("zip reopen");
    char buf[65536];
    for (zip_int64_t n; (n = zip_source_read(src, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    zip_source_close(src);
    zip_source_free(src);
    zip_error_fini(&err);
    return out;
}

}  // namespace tabelle_test
