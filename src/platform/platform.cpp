/*
 * Finds the data paths, a display name and a keyed machine identifier from environment variables
 * and small system files. Environment text enters through env_text and file text through
 * read_file; both answer an empty optional on failure, so a caller just moves on to its next
 * source. data_dir and db_path build on linux::base_data_dir and pass its error on unchanged,
 * while machine_id_hash wraps the text of linux::raw_machine_id in a PlatformError. Paths are only
 * composed here: no folder is created and no path is checked for existence.
 */
#include "platform/platform.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "util/crypto.hpp"

namespace platform {

namespace {

// Decodes each sequence to its code point instead of checking bit patterns alone, because overlong
// forms and surrogates have well-formed bytes and show only in the decoded value.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop: a sequence cut off by the end of the text would make s[i + k]
        // read past the view.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then
            // 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The lower bounds refuse overlong forms: C0 AF decodes to 0x2F, which fits in one byte,
        // so it fails.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !valid_utf8(v)) return std::nullopt;
    // Copied at once, since a later change of the environment may invalidate the pointer getenv
    // gave.
    return std::string(v);
}

// The result is a view into the argument, so callers copy it into a string while the source still
// lives.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

}  // namespace

namespace linux {

std::expected<std::filesystem::path, PlatformError> base_data_dir() {
    if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty()) {
        return std::filesystem::path(*xdg);
    }
    // An empty HOME counts as unset. Taken as it stands it would put the data directory (and the
    // database in it) under the working directory, wherever the program happened to start.
    if (auto home = env_text("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share";
    }
    return std::unexpected(PlatformError{PlatformError::DataDirUnknown{}});
}

std::expected<std::string, std::string> raw_machine_id_from(
    std::span<const std::filesystem::path> files) {
    for (const auto& file : files) {
        if (auto text = read_file(file)) {
            // A file holding only "\n" trims to nothing and counts as missing, so the next one is
            // tried.
            auto id = trim(*text);
            if (!id.empty()) return std::string(id);
        }
    }
    return std::unexpected(
        std::string("ne' /etc/machine-id ne' /var/lib/dbus/machine-id sono leggibili"));
}

std::expected<std::string, std::string> raw_machine_id() {
    static const std::array<std::filesystem::path, 2> files{"/etc/machine-id",
                                                            "/var/lib/dbus/machine-id"};
    return raw_machine_id_from(files);
}

}  // namespace linux

std::expected<std::filesystem::path, PlatformError> data_dir() {
    auto base = linux::base_data_dir();
    if (!base) return std::unexpected(base.error());
    return *base / "quorvi-bravon";
}

std::expected<std::filesystem::path, PlatformError> db_path() {
    auto base = linux::base_data_dir();
    if (!base) return std::unexpected(base.error());
    return *base / "quorvi-bravon" / "bravon.db";
}

std::string scegli_nome(std::span<const std::optional<std::string>> candidates) {
    for (const auto& c : candidates) {
        if (!c) continue;
        auto name = trim(*c);
        if (!name.empty()) return std::string(name);
    }
    return "Bravon principale";
}

std::string nome_macchina() {
    std::array<std::optional<std::string>, 2> candidates{read_file("/etc/hostname"),
                                                         env_text("HOSTNAME")};
    return scegli_nome(candidates);
}

std::expected<std::string, PlatformError> machine_id_hash(std::string_view key) {
    auto id = linux::raw_machine_id();
    if (!id) return std::unexpected(PlatformError{PlatformError::MachineIdUnreadable{id.error()}});
    // The key and the id's trimmed bytes alone decide the digest; a trailing newline in the file
    // does not change it.
    auto digest = util::hmac_sha256(key, trim(*id));
    return util::hex_lower(digest);
}

void default_webkit_compositing() {
    // overwrite = 0: a value already present, the empty one included, is kept.
    ::setenv(webkit_compositing_variable, "1", 0);
}

}  // namespace platform
