#pragma once
// Where this computer keeps its data, what it is called, and a keyed identifier of it (Linux).
// Nothing here writes or keeps state: every call reads the environment and the files afresh, and
// any thread may call at any time.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

// GNU dialects of C++ predefine `linux` as a macro; the namespace below needs the plain name.
#ifdef linux
#undef linux
#endif

namespace platform {

// The data directory: "quorvi-bravon" under the user's base data directory.
std::expected<std::filesystem::path, PlatformError> data_dir();
// The database file: "bravon.db" in the data directory. Fails exactly when data_dir() fails.
std::expected<std::filesystem::path, PlatformError> db_path();

// The name of this computer: /etc/hostname, else HOSTNAME, else "Bravon principale".
std::string nome_macchina();
// The first candidate that is not empty once trimmed, trimmed; "Bravon principale" when none is.
std::string scegli_nome(std::span<const std::optional<std::string>> candidates);

// HMAC-SHA256 of the machine id under `key`, as 64 lower-case hexadecimal characters.
std::expected<std::string, PlatformError> machine_id_hash(std::string_view key);

// The variable that makes WebKit draw without accelerated compositing (which also makes
// screenshots of the window work): set to "1" when it is not set at all; any value already
// present, the empty one included, stays. Call before anything of the web view is loaded and
// before other threads exist (it changes the process environment).
inline constexpr const char* webkit_compositing_variable = "WEBKIT_DISABLE_COMPOSITING_MODE";
void default_webkit_compositing();

namespace linux {

// XDG_DATA_HOME when set, valid UTF-8 and not empty; else HOME/.local/share.
std::expected<std::filesystem::path, PlatformError> base_data_dir();

// The trimmed content of /etc/machine-id, else of /var/lib/dbus/machine-id; else the text saying
// that neither could be read.
std::expected<std::string, std::string> raw_machine_id();
// The same over given files, in order (the files above in production, fixtures in tests).
std::expected<std::string, std::string> raw_machine_id_from(
    std::span<const std::filesystem::path> files);

}  // namespace linux

}  // namespace platform
