#pragma once
// The kind of every column of every gym table (crm/stored.hpp), beside the schema
// (crm/schema.cpp): the one list the readers, the restore and the opening of a database judge
// values by. Tables in the order of crm::schema::TABLES; within a table the columns of the export
// (crm::backup::export_tables) in its order, then those the export leaves out; the list copies
// SQLite writes (`copy`) last. `tests/crm/stored_columns_test.cpp` walks every column of every
// table of a database at the current schema against it: a column the schema has and this list
// lacks, a type or NOT NULL that differs, fails there.
//
// What a value with no meaning becomes, per column the program writes (M: stored as missing by a
// restore and cleared by the opening; R: refused by a restore, cleared by the opening):
//   created_at, paired_at, last_seen_at, archived_at, revoked_at, promoted_at, notified_at,
//     cancelled_at, done_at (instants)                    M  NO_INSTANT: the row keeps what the
//                                                            stamp's presence means
//   crm_bookings.forced                                   M  NULL (no reason recorded)
//   crm_bookings.attended_at, crm_visits.device_at        M  NULL (the next pass marks it again;
//                                                            the tablet's own time is only shown)
//   crm_visits.warnings                                   M  "[]" (no warning shown for that pass)
//   crm_visits.at                                         R  NO_WALL_TIME (a pass on no day the
//                                                            screens show)
//   crm_bookings.status, crm_visits.direction, .source    R  (the schema's CHECK holds them)
//   plans.rules                                           M  "{}" (no rules: its reader's own rule)
//   crm_devices.kind, rejected_count, clock_skew_seconds  M  "tablet" (the restore's rule for a
//                                                            missing kind), 0, NULL
// Values a person types with no meaning are refused by a restore and kept by the opening; each
// reader reads them as missing (crm::stored's readers answer none).

#include <cstdint>
#include <limits>
#include <string_view>

namespace crm::stored {

inline constexpr std::string_view SEXES[] = {"M", "F", "X"};
inline constexpr std::string_view CERTIFICATE_KINDS[] = {"non_agonistico", "agonistico"};
inline constexpr std::string_view DURATION_UNITS[] = {"day", "month"};
inline constexpr std::string_view SERIES_KINDS[] = {"generic", "appointment", "gym_event", "task",
                                                    "lesson"};
inline constexpr std::string_view FREQUENCIES[] = {"none", "daily", "weekly", "monthly", "yearly"};
inline constexpr std::string_view EXCEPTION_ACTIONS[] = {"skip", "move", "keep"};
inline constexpr std::string_view BOOKING_STATUSES[] = {"booked", "waiting", "cancelled",
                                                        "no_show"};
// The reasons a booking needs forcing and the warnings of a pass (crm::classes::bookings,
// crm::visits): a membership, a medical certificate.
inline constexpr std::string_view REASON_CODES[] = {"subscription", "certificate"};
inline constexpr std::string_view DEVICE_KINDS[] = {"tablet", "postazione"};
inline constexpr std::string_view DIRECTIONS[] = {"in", "out"};
inline constexpr std::string_view SOURCES[] = {"reception", "pin", "qr"};

// The ranges of the numbers a person types, as the forms take them: a plan's length (1 to 3660
// days or 120 months, the larger bound), its entries, a duration in minutes, a capacity, an
// all-day entry's days, a series' interval and count.
inline constexpr std::int64_t MAX_DURATION_N = 3660;
inline constexpr std::int64_t MAX_ENTRIES = 999;
inline constexpr std::int64_t MIN_MINUTES = 5, MAX_MINUTES = 1440;
inline constexpr std::int64_t MAX_CAPACITY = 999;
inline constexpr std::int64_t MAX_DAYS = 366;
inline constexpr std::int64_t MAX_INTERVAL = 99;
inline constexpr std::int64_t MAX_COUNT = 1000;
inline constexpr std::int64_t ANY_MIN = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t ANY_MAX = std::numeric_limits<std::int64_t>::max();

namespace columns_detail {

constexpr Column key(std::string_view t) {
    return {t, "id", Kind::key, Writer::program, false, false};
}
constexpr Column ref(std::string_view t, std::string_view n, bool not_null) {
    return {t, n, Kind::reference, Writer::person, not_null, !not_null};
}
constexpr Column text(std::string_view t, std::string_view n, bool not_null,
                      Writer w = Writer::person) {
    return {t, n, Kind::text, w, not_null, !not_null};
}
constexpr Column copy(std::string_view t, std::string_view n) {
    return {t, n, Kind::copy, Writer::program, false, true, 0, 0, {}, false, false};
}
constexpr Column choice(std::string_view t, std::string_view n, bool not_null,
                        std::span<const std::string_view> values, Writer w = Writer::person) {
    return {t, n, Kind::choice, w, not_null, !not_null, 0, 0, values};
}
constexpr Column number(std::string_view t, std::string_view n, bool not_null, std::int64_t min,
                        std::int64_t max, Writer w = Writer::person) {
    return {t, n, Kind::number, w, not_null, !not_null, min, max, {}, w == Writer::program};
}
constexpr Column amount(std::string_view t, std::string_view n, bool not_null) {
    return {t, n, Kind::amount, Writer::person, not_null, !not_null};
}
constexpr Column date(std::string_view t, std::string_view n, bool not_null, bool optional) {
    return {t, n, Kind::date, Writer::person, not_null, optional};
}
constexpr Column stamp(std::string_view t, std::string_view n, bool not_null) {
    return {t, n, Kind::stamp, Writer::program, not_null, !not_null, 0, 0, {}, true};
}

}  // namespace columns_detail

// clang-format off
inline constexpr Column COLUMNS[] = {
    {"crm_settings", "key", Kind::setting, Writer::program, false, false, 0, 0, {}, false, false},
    {"crm_settings", "value", Kind::setting, Writer::person, true, false, 0, 0, {}, false, false},

    columns_detail::key("members"),
    columns_detail::text("members", "first_name", true),
    columns_detail::text("members", "last_name", true),
    columns_detail::date("members", "birth_date", false, true),
    columns_detail::text("members", "tax_code", false),
    columns_detail::choice("members", "sex", false, SEXES),
    columns_detail::text("members", "email", false),
    columns_detail::text("members", "phone", false),
    columns_detail::text("members", "street", false),
    columns_detail::text("members", "postal_code", false),
    columns_detail::text("members", "city", false),
    columns_detail::text("members", "province", false),
    columns_detail::text("members", "notes", true),
    columns_detail::text("members", "athlete_key", false),
    columns_detail::stamp("members", "created_at", true),
    columns_detail::stamp("members", "archived_at", false),
    columns_detail::text("members", "checkin_code", false, Writer::program),
    columns_detail::text("members", "checkin_pin", false),
    columns_detail::copy("members", "list_first_name"),
    columns_detail::copy("members", "list_last_name"),
    columns_detail::copy("members", "list_tax_code"),
    columns_detail::copy("members", "list_email"),
    columns_detail::copy("members", "list_phone"),
    columns_detail::copy("members", "list_street"),
    columns_detail::copy("members", "list_postal_code"),
    columns_detail::copy("members", "list_city"),
    columns_detail::copy("members", "list_province"),
    columns_detail::copy("members", "list_athlete_key"),

    columns_detail::key("medical_certificates"),
    columns_detail::ref("medical_certificates", "member_id", true),
    columns_detail::choice("medical_certificates", "kind", true, CERTIFICATE_KINDS),
    // NOT NULL, and "" where it is missing (no valid certificate), as earlier versions kept it.
    columns_detail::date("medical_certificates", "expires_on", true, true),
    columns_detail::stamp("medical_certificates", "created_at", true),

    columns_detail::key("plans"),
    columns_detail::text("plans", "name", true),
    columns_detail::amount("plans", "price_cents", true),
    columns_detail::number("plans", "duration_n", true, 1, MAX_DURATION_N),
    columns_detail::choice("plans", "duration_unit", true, DURATION_UNITS),
    {"plans", "rules", Kind::rules, Writer::program, true, false, 0, 0, {}, true},
    {"plans", "active", Kind::flag, Writer::person, true, false},
    columns_detail::copy("plans", "list_name"),

    columns_detail::key("subscriptions"),
    columns_detail::ref("subscriptions", "member_id", true),
    columns_detail::ref("subscriptions", "plan_id", false),
    // What the plan was at the sale: a person typed it (into the plan, or the sale's form).
    columns_detail::text("subscriptions", "plan_name", true),
    columns_detail::amount("subscriptions", "price_cents", true),
    columns_detail::number("subscriptions", "duration_n", true, 1, MAX_DURATION_N),
    // What the sale recorded; no reader reads a unit in it (the period is stored whole), and
    // earlier versions kept other words ("week") that a restore takes back.
    columns_detail::text("subscriptions", "duration_unit", true),
    columns_detail::date("subscriptions", "start_date", true, false),
    columns_detail::date("subscriptions", "end_date", true, false),
    columns_detail::ref("subscriptions", "renewal_of", false),
    columns_detail::amount("subscriptions", "enrollment_fee_cents", true),
    columns_detail::date("subscriptions", "cancelled_on", false, true),
    columns_detail::text("subscriptions", "cancel_reason", false),
    columns_detail::amount("subscriptions", "refund_cents", false),
    columns_detail::stamp("subscriptions", "created_at", true),
    columns_detail::number("subscriptions", "entries_total", false, 1, MAX_ENTRIES),
    columns_detail::copy("subscriptions", "list_plan_name"),
    columns_detail::copy("subscriptions", "list_cancel_reason"),

    columns_detail::key("subscription_suspensions"),
    columns_detail::ref("subscription_suspensions", "subscription_id", true),
    columns_detail::date("subscription_suspensions", "from_date", true, false),
    columns_detail::date("subscription_suspensions", "to_date", false, true),
    columns_detail::text("subscription_suspensions", "reason", true),
    columns_detail::copy("subscription_suspensions", "list_reason"),

    columns_detail::key("crm_rooms"),
    columns_detail::text("crm_rooms", "name", true),
    columns_detail::number("crm_rooms", "capacity", false, 1, MAX_CAPACITY),
    columns_detail::text("crm_rooms", "color", false),
    columns_detail::stamp("crm_rooms", "archived_at", false),
    columns_detail::stamp("crm_rooms", "created_at", true),
    columns_detail::copy("crm_rooms", "list_name"),
    columns_detail::copy("crm_rooms", "list_color"),

    columns_detail::key("crm_instructors"),
    columns_detail::text("crm_instructors", "name", true),
    columns_detail::text("crm_instructors", "phone", true),
    columns_detail::text("crm_instructors", "color", false),
    columns_detail::stamp("crm_instructors", "archived_at", false),
    columns_detail::stamp("crm_instructors", "created_at", true),
    columns_detail::copy("crm_instructors", "list_name"),
    columns_detail::copy("crm_instructors", "list_phone"),
    columns_detail::copy("crm_instructors", "list_color"),

    columns_detail::key("crm_courses"),
    columns_detail::text("crm_courses", "name", true),
    columns_detail::text("crm_courses", "description", true),
    columns_detail::text("crm_courses", "color", false),
    columns_detail::number("crm_courses", "default_capacity", true, 1, MAX_CAPACITY),
    columns_detail::number("crm_courses", "default_duration_min", true, MIN_MINUTES, MAX_MINUTES),
    columns_detail::ref("crm_courses", "default_room_id", false),
    columns_detail::ref("crm_courses", "default_instructor_id", false),
    columns_detail::stamp("crm_courses", "archived_at", false),
    columns_detail::stamp("crm_courses", "created_at", true),
    columns_detail::copy("crm_courses", "list_name"),
    columns_detail::copy("crm_courses", "list_color"),
    columns_detail::copy("crm_courses", "list_description"),

    columns_detail::key("agenda_series"),
    columns_detail::choice("agenda_series", "kind", true, SERIES_KINDS),
    columns_detail::text("agenda_series", "category", false),
    columns_detail::text("agenda_series", "title", true),
    columns_detail::text("agenda_series", "notes", true),
    columns_detail::text("agenda_series", "color", false),
    columns_detail::ref("agenda_series", "member_id", false),
    columns_detail::date("agenda_series", "start_date", true, false),
    {"agenda_series", "all_day", Kind::flag, Writer::person, true, false},
    {"agenda_series", "start_time", Kind::time, Writer::person, false, true},
    columns_detail::number("agenda_series", "duration_min", false, MIN_MINUTES, MAX_MINUTES),
    columns_detail::number("agenda_series", "days", false, 1, MAX_DAYS),
    columns_detail::choice("agenda_series", "freq", true, FREQUENCIES),
    columns_detail::number("agenda_series", "interval", true, 1, MAX_INTERVAL),
    {"agenda_series", "by_weekday", Kind::weekdays, Writer::person, false, true},
    columns_detail::date("agenda_series", "until_date", false, true),
    columns_detail::number("agenda_series", "count", false, 1, MAX_COUNT),
    columns_detail::stamp("agenda_series", "created_at", true),
    columns_detail::ref("agenda_series", "course_id", false),
    columns_detail::ref("agenda_series", "room_id", false),
    columns_detail::ref("agenda_series", "instructor_id", false),
    columns_detail::number("agenda_series", "capacity", false, 1, MAX_CAPACITY),
    columns_detail::copy("agenda_series", "list_category"),
    columns_detail::copy("agenda_series", "list_title"),
    columns_detail::copy("agenda_series", "list_color"),

    columns_detail::key("agenda_exceptions"),
    columns_detail::ref("agenda_exceptions", "series_id", true),
    columns_detail::date("agenda_exceptions", "original_date", true, false),
    columns_detail::choice("agenda_exceptions", "action", true, EXCEPTION_ACTIONS),
    columns_detail::date("agenda_exceptions", "date", false, true),
    {"agenda_exceptions", "start_time", Kind::time, Writer::person, false, true},
    columns_detail::number("agenda_exceptions", "duration_min", false, MIN_MINUTES, MAX_MINUTES),
    columns_detail::text("agenda_exceptions", "title", false),
    columns_detail::text("agenda_exceptions", "notes", false),
    columns_detail::stamp("agenda_exceptions", "done_at", false),
    columns_detail::ref("agenda_exceptions", "room_id", false),
    columns_detail::ref("agenda_exceptions", "instructor_id", false),
    columns_detail::number("agenda_exceptions", "capacity", false, 1, MAX_CAPACITY),
    columns_detail::copy("agenda_exceptions", "list_title"),
    columns_detail::copy("agenda_exceptions", "list_notes"),

    columns_detail::key("crm_bookings"),
    columns_detail::ref("crm_bookings", "series_id", true),
    // The occurrence a person booked.
    columns_detail::date("crm_bookings", "occurrence_date", true, false),
    columns_detail::ref("crm_bookings", "member_id", true),
    columns_detail::choice("crm_bookings", "status", true, BOOKING_STATUSES, Writer::program),
    {"crm_bookings", "forced", Kind::reasons, Writer::program, false, true, 0, 0, REASON_CODES,
     true},
    columns_detail::stamp("crm_bookings", "promoted_at", false),
    columns_detail::stamp("crm_bookings", "notified_at", false),
    columns_detail::stamp("crm_bookings", "created_at", true),
    columns_detail::stamp("crm_bookings", "cancelled_at", false),
    {"crm_bookings", "attended_at", Kind::wall_time, Writer::program, false, true, 0, 0, {}, true},

    columns_detail::key("crm_devices"),
    columns_detail::text("crm_devices", "name", true),
    columns_detail::text("crm_devices", "token_hash", true, Writer::program),
    columns_detail::stamp("crm_devices", "paired_at", true),
    columns_detail::stamp("crm_devices", "last_seen_at", false),
    columns_detail::stamp("crm_devices", "revoked_at", false),
    columns_detail::number("crm_devices", "clock_skew_seconds", false, ANY_MIN, ANY_MAX,
                           Writer::program),
    columns_detail::number("crm_devices", "rejected_count", true, 0, ANY_MAX, Writer::program),
    {"crm_devices", "kind", Kind::choice, Writer::program, true, false, 0, 0, DEVICE_KINDS, true},
    columns_detail::text("crm_devices", "mch", false, Writer::program),
    columns_detail::text("crm_devices", "app_version", false, Writer::program),
    // Never exported: a device's signing secret and request counter.
    {"crm_devices", "sign_secret", Kind::text, Writer::program, false, true, 0, 0, {}, false,
     false},
    {"crm_devices", "seq", Kind::number, Writer::program, true, false, 0, ANY_MAX, {}, true,
     false},
    columns_detail::copy("crm_devices", "list_name"),

    columns_detail::key("crm_visits"),
    columns_detail::ref("crm_visits", "member_id", true),
    {"crm_visits", "at", Kind::wall_time, Writer::program, true, false},
    columns_detail::choice("crm_visits", "direction", true, DIRECTIONS, Writer::program),
    columns_detail::choice("crm_visits", "source", true, SOURCES, Writer::program),
    columns_detail::ref("crm_visits", "device_id", false),
    {"crm_visits", "warnings", Kind::warnings, Writer::program, true, false, 0, 0, REASON_CODES,
     true},
    columns_detail::stamp("crm_visits", "created_at", true),
    columns_detail::text("crm_visits", "client_id", false, Writer::program),
    {"crm_visits", "device_at", Kind::wall_time, Writer::program, false, true, 0, 0, {}, true},

    // Never exported: the replies kept for replaying workstation calls.
    {"crm_station_requests", "device_id", Kind::reply, Writer::program, true, false, 0, 0, {},
     false, false},
    {"crm_station_requests", "request_id", Kind::reply, Writer::program, true, false, 0, 0, {},
     false, false},
    {"crm_station_requests", "response", Kind::reply, Writer::program, true, false, 0, 0, {},
     false, false},
    {"crm_station_requests", "at", Kind::reply, Writer::program, true, false, 0, 0, {}, false,
     false},
};
// clang-format on

// The column of the table, when the program is built (a name it lacks does not compile).
consteval const Column& of(std::string_view table, std::string_view name) {
    for (const Column& c : COLUMNS)
        if (c.table == table && c.name == name) return c;
    throw "no such column in crm::stored::COLUMNS";
}

}  // namespace crm::stored
