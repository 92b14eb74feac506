/*
 * Turns the typed settings into text rows of one key/value table and back. Reads go through one
 * lookup by key, whose text is then judged as a switch or a decimal, with a default supplied by
 * the caller for an absent row. Saving checks the values, compares the attendance switch with the
 * stored one, upserts the keys and reads everything back. No state is kept between calls, so what
 * one call writes reaches the next only through the connection.
 */
#include "crm/settings.hpp"

#include <charconv>
#include <utility>

#include "crm/attendance.hpp"
#include "crm/query.hpp"

namespace crm::settings {

namespace {

using query::lift;
using store::sql::Value;

// "1" and "0", the only texts a switch is written as.
std::string_view flag(bool on) {
    return on ? "1" : "0";
}

// A switch: on exactly when the text is "1"; the default when the row is absent.
Result<bool> read_switch(const Connection& conn, std::string_view key, bool absent) {
    auto v = read_setting(conn, key);
    if (!v) return std::unexpected(std::move(v.error()));
    // Tests for the row, not for its text: with `absent` true, a missing row gives on, while a row
    // holding "" goes on to the comparison and gives off.
    if (!*v) return absent;
    return **v == "1";
}

// A decimal setting; the default when the row is absent or the text does not parse.
Result<std::int64_t> read_integer(const Connection& conn, std::string_view key,
                                  std::int64_t fallback) {
    auto v = read_setting(conn, key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return fallback;
    // A text such as "80a" gives `fallback`, but "-5" parses and is returned as it stands; range
    // checks belong to `set`.
    return parse_integer(**v).value_or(fallback);
}

}  // namespace

namespace {
// One body serves both JSON kinds, so their keys cannot drift apart. They must also match the
// names in `json_fields`: an object read here and sent back would otherwise lose a defaulted field
// to its default. `ordered_json` keeps the order written here, while `json` sorts the keys.
template <class J>
void write_CrmSettings(J& j, const CrmSettings& s) {
    j = J{{"enrollmentFeeCents", s.enrollment_fee_cents},
          {"checkinPinEnabled", s.checkin_pin_enabled},
          {"checkinTabletEnabled", s.checkin_tablet_enabled},
          {"checkinAttendanceEnabled", s.checkin_attendance_enabled},
          {"checkinPort", s.checkin_port}};
}
}  // namespace

void to_json(nlohmann::json& j, const CrmSettings& s) {
    write_CrmSettings(j, s);
}
void to_json(nlohmann::ordered_json& j, const CrmSettings& s) {
    write_CrmSettings(j, s);
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // from_chars takes a leading "-" but not a "+".
    std::string_view digits = text;
    // After the "+" is dropped, "+-5" would reach from_chars as a valid "-5", so a second sign is
    // refused here.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    // Looks past the "-" only for the checks; `digits` keeps it for the conversion. A lone "-"
    // leaves nothing and is refused.
    const std::string_view unsigned_part = digits.front() == '-' ? digits.substr(1) : digits;
    if (unsigned_part.empty()) return std::nullopt;
    for (char c : unsigned_part)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // All characters are digits by now, so this catches overflow: 9223372036854775807 passes,
    // 9223372036854775808 gives none.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

Result<std::optional<std::string>> read_setting(const Connection& conn, std::string_view key) {
    auto st = query::prepare(conn, "SELECT value FROM crm_settings WHERE key = ?1",
                             {Value(std::string(key))});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    // An absent row is a success holding no value, which lets callers tell it from a database
    // error and from an empty text.
    if (!*row) return std::optional<std::string>{};
    auto v = lift(query::text_of(*st, 0));
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<std::string>(std::move(*v));
}

Result<void> write_setting(const Connection& conn, std::string_view key, std::string_view value) {
    // The upsert relies on `key` being the table's primary key; without that uniqueness ON
    // CONFLICT would have nothing to match.
    return query::run(conn,
                      "INSERT INTO crm_settings (key, value) VALUES (?1, ?2)\n"
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                      {Value(std::string(key)), Value(std::string(value))});
}

Result<CrmSettings> get(const Connection& conn) {
    CrmSettings s;
    // The fallbacks in this function equal the member defaults of `CrmSettings`; change both
    // together, or an absent row and an omitted JSON field would mean different things.
    auto fee = read_integer(conn, ENROLLMENT_FEE_CENTS, 0);
    if (!fee) return std::unexpected(std::move(fee.error()));
    s.enrollment_fee_cents = *fee;
    auto pin = read_switch(conn, CHECKIN_PIN_ENABLED, true);
    if (!pin) return std::unexpected(std::move(pin.error()));
    s.checkin_pin_enabled = *pin;
    auto tablet = read_switch(conn, CHECKIN_TABLET_ENABLED, false);
    if (!tablet) return std::unexpected(std::move(tablet.error()));
    s.checkin_tablet_enabled = *tablet;
    auto attendance = read_switch(conn, CHECKIN_ATTENDANCE_ENABLED, false);
    if (!attendance) return std::unexpected(std::move(attendance.error()));
    s.checkin_attendance_enabled = *attendance;
    auto port = read_integer(conn, CHECKIN_PORT, DEFAULT_PORT);
    if (!port) return std::unexpected(std::move(port.error()));
    s.checkin_port = *port;
    return s;
}

Result<CrmSettings> set(const Connection& conn, const CrmSettings& s, Date today) {
    // 1-2. Checks, before anything is written.
    if (s.enrollment_fee_cents < 0)
        return std::unexpected(
            CrmError::invalid_input("la quota d'iscrizione non puo' essere negativa"));
    if (s.checkin_port < MIN_PORT || s.checkin_port > MAX_PORT)
        return std::unexpected(CrmError::invalid_input("la porta del tablet va da 1024 a 65535"));

    // 3. Attendance marking switched from off to on: remember the day it starts from.
    bool recompute_today = false;
    if (s.checkin_attendance_enabled) {
        // Must run before the writes below: once the new switch is stored, off to on could no
        // longer be seen.
        auto current = get(conn);
        if (!current) return std::unexpected(std::move(current.error()));
        if (!current->checkin_attendance_enabled) {
            if (auto w = write_setting(conn, CHECKIN_ATTENDANCE_SINCE, today.to_string()); !w)
                return std::unexpected(std::move(w.error()));
            recompute_today = true;
        }
    }

    // 4. Every key, in a fixed order.
    const std::pair<std::string_view, std::string> writes[] = {
        {ENROLLMENT_FEE_CENTS, std::to_string(s.enrollment_fee_cents)},
        {CHECKIN_PIN_ENABLED, std::string(flag(s.checkin_pin_enabled))},
        {CHECKIN_TABLET_ENABLED, std::string(flag(s.checkin_tablet_enabled))},
        {CHECKIN_ATTENDANCE_ENABLED, std::string(flag(s.checkin_attendance_enabled))},
        {CHECKIN_PORT, std::to_string(s.checkin_port)},
    };
    // Stops at the first failure, with the earlier keys already written on this connection.
    for (const auto& [key, value] : writes)
        if (auto w = write_setting(conn, key, value); !w)
            return std::unexpected(std::move(w.error()));

    // 5. With the switch now stored as on, today's entries mark today's lesson bookings; a
    //    failure fails the save, so the caller's transaction undoes every key.
    if (recompute_today)
        if (auto r = attendance::ricalcola_oggi(conn, today); !r)
            return std::unexpected(std::move(r.error()));

    // 6. The settings as stored now.
    return get(conn);
}

Result<bool> stations_enabled(const Connection& conn) {
    return read_switch(conn, STATIONS_ENABLED, false);
}

Result<void> set_stations_enabled(const Connection& conn, bool on) {
    return write_setting(conn, STATIONS_ENABLED, flag(on));
}

}  // namespace crm::settings
