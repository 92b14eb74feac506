#pragma once
// The register of paired devices in `crm_devices`: entrance tablets (kind "tablet") and secondary
// workstations (kind "postazione"). A pairing stores the SHA-256 of the device's token (never the
// token) and its signing secret; a revocation clears the secret and keeps the row, so revoked
// devices stay listed after the live ones.
//
// Derived states of a row: live (`revoked_at` NULL); usable for authentication (live with a
// secret); needs pairing (live without a secret, as after an import of the gym data).
//
// Every operation works on the caller's open connection and opens no transaction of its own.
// Tokens, secrets and signatures never reach an error of this module, nor `Device`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::devices {

using store::sql::Connection;
using store::sql::Statement;

inline constexpr std::string_view KIND_TABLET = "tablet";
inline constexpr std::string_view KIND_STATION = "postazione";
inline constexpr std::size_t NAME_CHARS_MAX = 60;
inline constexpr std::size_t SECRET_MIN = 32;

// One device as the user interface sees it. JSON: exactly these keys in this order, absent
// optionals as null.
struct Device {
    std::int64_t id = 0;
    std::string name;
    std::string paired_at;
    std::optional<std::string> last_seen_at;
    std::optional<std::string> revoked_at;
    std::optional<std::int64_t> clock_skew_seconds;
    std::int64_t rejected_count = 0;
    bool needs_pairing = false;
    std::string kind;
    std::optional<std::string> app_version;
    bool operator==(const Device&) const = default;
};
void to_json(nlohmann::json& j, const Device& d);
void to_json(nlohmann::ordered_json& j, const Device& d);

// What a signed request needs of a live device found by its token.
struct Credenziali {
    std::int64_t id = 0;
    std::string sign_secret;
    std::optional<std::int64_t> clock_skew_seconds;
    std::optional<std::string> mch;
};

// The select list `get` and `list` share, in the order `from_row` reads. Its texts are cut as a
// list carries them (TEXT_MAX characters, the name as its list copy: crm/schema.hpp; the program
// writes names of at most 60), whatever a restore brought back.
inline constexpr std::string_view COLUMNS =
    "id, list_name, substr(paired_at, 1, 200), substr(last_seen_at, 1, 200), "
    "substr(revoked_at, 1, 200), clock_skew_seconds, rejected_count, "
    "(revoked_at IS NULL AND sign_secret IS NULL) AS needs_pairing, substr(kind, 1, 200), "
    "substr(app_version, 1, 200)";

// The name trimmed of Unicode white space, when it has 1 to 60 characters, all printable (no
// control characters C0, DEL or C1); none otherwise.
std::optional<std::string> valid_name(std::string_view name);

// Lower-case hexadecimal SHA-256 of the token.
std::string token_hash(std::string_view token);

// A new tablet. "crm/invalid-input" "nome del dispositivo non valido", then "token o segreto
// troppo corti" (under 32 bytes); a repeated token is the store's constraint error.
Result<Device> pair(const Connection& conn, std::string_view name, std::string_view token,
                    std::string_view secret, std::string_view now);

// A new workstation. "crm/invalid-input" "nome della postazione non valido", then "token, segreto
// o macchina non validi"; a machine with a live pairing: "crm/station-mch-taken".
Result<Device> pair_station(const Connection& conn, std::string_view name, std::string_view token,
                            std::string_view secret, std::string_view mch,
                            std::string_view app_version, std::string_view now);

// "crm/device-not-found" "dispositivo inesistente" when no row has the id.
Result<Device> get(const Connection& conn, std::int64_t id);

// The credentials of the live, usable device of this kind with this token; otherwise
// "crm/device-unknown" "dispositivo non collegato".
Result<Credenziali> find(const Connection& conn, std::string_view token, std::string_view kind);

// The devices of the kind: live before revoked, newest pairing first, then highest id first.
Result<std::vector<Device>> list(const Connection& conn, std::string_view kind);

// Sets `revoked_at` (the first instant stays) and clears the secret; "crm/device-not-found" when
// no row has the id.
Result<void> revoke(const Connection& conn, std::int64_t id, std::string_view now);

// One row of COLUMNS; a NULL or mistyped required column is the row's read error.
Result<Device> from_row(const Statement& st);

}  // namespace crm::devices
