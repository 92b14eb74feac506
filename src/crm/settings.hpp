#pragma once
// The gym's settings: rows of the key/value table `crm_settings` (every value is text, switches
// are "1" and "0"). This module is the only code that reads or writes these keys, apart from the
// schema migrations and the CRM export and import.
//
// Keys
// ----
// | key                          | value                | absent row | JSON field |
// |------------------------------|----------------------|------------|-----------------------------|
// | `enrollment_fee_cents`       | decimal cents        | 0          | `enrollmentFeeCents` | |
// `checkin_pin_enabled`        | "1" / "0"            | on         | `checkinPinEnabled`         |
// | `checkin_tablet_enabled`     | "1" / "0"            | off        | `checkinTabletEnabled` | |
// `checkin_attendance_enabled` | "1" / "0"            | off        | `checkinAttendanceEnabled`  |
// | `checkin_attendance_since`   | YYYY-MM-DD or ""     | ""         | (read with `read_setting`) |
// | `checkin_port`               | decimal TCP port     | 8787       | `checkinPort` | |
// `stations_enabled`           | "1" / "0"            | off        | (`stations_enabled`)        |
//
// Reading never fails on a missing or malformed value, only on a database failure: a switch is
// on exactly when its text is "1" (so "true", " 1" or "" are off), the fee and the port are an
// optional sign and ASCII digits within the signed 64-bit range, anything else gives the
// default. A stored port is not range-checked when read.
//
// For other modules
// -----------------
// - `get(conn)`: the five settings of `CrmSettings` (the enrollment fee of a first sale, the PIN
//   switch of the entrance tablet, the tablet server switch and port, attendance marking).
// - `read_setting(conn, "checkin_attendance_since")`: the day attendance marking was last
//   switched on (empty or absent: never), for judging missed lessons.
// - `stations_enabled(conn)` / `set_stations_enabled(conn, on)`: the workstations switch.
// - `set(conn, settings, today)`: the whole object is written; fields the caller leaves out of
//   the JSON take their defaults, not the stored values (callers send the object they read).
//
// All functions take the open connection and never open a transaction of their own: a writing
// caller runs them inside its transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "crm/json_read.hpp"
#include "store/sqlite.hpp"

namespace crm::settings {

using store::sql::Connection;

inline constexpr std::string_view ENROLLMENT_FEE_CENTS = "enrollment_fee_cents";
inline constexpr std::string_view CHECKIN_PIN_ENABLED = "checkin_pin_enabled";
inline constexpr std::string_view CHECKIN_TABLET_ENABLED = "checkin_tablet_enabled";
inline constexpr std::string_view CHECKIN_ATTENDANCE_ENABLED = "checkin_attendance_enabled";
inline constexpr std::string_view CHECKIN_ATTENDANCE_SINCE = "checkin_attendance_since";
inline constexpr std::string_view CHECKIN_PORT = "checkin_port";
inline constexpr std::string_view STATIONS_ENABLED = "stations_enabled";

inline constexpr std::int64_t DEFAULT_PORT = 8787;
inline constexpr std::int64_t MIN_PORT = 1024;
inline constexpr std::int64_t MAX_PORT = 65535;

// The settings object of crm_settings_get and crm_settings_set. JSON:
// {enrollmentFeeCents, checkinPinEnabled, checkinTabletEnabled, checkinAttendanceEnabled,
//  checkinPort}. On input the fee is required, the others default to the values below; keys not
// listed are ignored; null or a wrong JSON kind is refused by the reader.
struct CrmSettings {
    std::int64_t enrollment_fee_cents = 0;
    bool checkin_pin_enabled = true;
    bool checkin_tablet_enabled = false;
    bool checkin_attendance_enabled = false;
    std::int64_t checkin_port = DEFAULT_PORT;

    bool operator==(const CrmSettings&) const = default;

    static constexpr std::string_view json_name = "CrmSettings";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{
            required("enrollmentFeeCents", &CrmSettings::enrollment_fee_cents),
            defaulted("checkinPinEnabled", &CrmSettings::checkin_pin_enabled),
            defaulted("checkinTabletEnabled", &CrmSettings::checkin_tablet_enabled),
            defaulted("checkinAttendanceEnabled", &CrmSettings::checkin_attendance_enabled),
            defaulted("checkinPort", &CrmSettings::checkin_port)};
    }
};
void to_json(nlohmann::json& j, const CrmSettings& s);
void to_json(nlohmann::ordered_json& j, const CrmSettings& s);

// The value text of `key`, or none when the row is absent.
Result<std::optional<std::string>> read_setting(const Connection& conn, std::string_view key);
// Inserts the row or replaces its value.
Result<void> write_setting(const Connection& conn, std::string_view key, std::string_view value);

// The five settings, each read on its own (fee, PIN, tablet, attendance, port).
Result<CrmSettings> get(const Connection& conn);

// Validates, writes every key and answers the settings as read back. Refusals, before anything
// is written ("crm/invalid-input"):
//   "la quota d'iscrizione non puo' essere negativa"   a negative fee
//   "la porta del tablet va da 1024 a 65535"           a port outside 1024..65535
// Switching attendance marking from off to on records `today` in `checkin_attendance_since`;
// saving with it already on leaves that day alone; switching it off writes only the switch.
Result<CrmSettings> set(const Connection& conn, const CrmSettings& s, Date today);

// True only when the row `stations_enabled` holds exactly "1".
Result<bool> stations_enabled(const Connection& conn);
// Writes "1" or "0".
Result<void> set_stations_enabled(const Connection& conn, bool on);

// A stored decimal: an optional "+" or "-", then one or more ASCII digits and nothing else,
// within the signed 64-bit range; none otherwise.
std::optional<std::int64_t> parse_integer(std::string_view text);

}  // namespace crm::settings
