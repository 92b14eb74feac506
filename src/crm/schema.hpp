#pragma once
// The gym tables: the statements that bring them from one CRM schema version to the next. Version
// k is reached by running the batch of step k on a version k - 1 schema; running steps 1 to 7 in
// order yields the current schema. Steps 3, 4 and 7 rebuild tables (agenda_series at 3,
// subscriptions at 4, every table holding texts a person types at 7) and must run through the
// migration engine, which restores each rebuilt table's AUTOINCREMENT counter and checks every
// reference afterwards.
//
// The list copies (from step 7): each one-line text a list shows has beside it a column
// `list_<name>` holding its first TEXT_MAX (200) characters, course descriptions and occurrence
// notes `list_description` and `list_notes` with their first NOTES_MAX (10,000); SQLite writes
// them with every row (stored generated columns, which no statement names when it writes and
// `pragma_table_info` does not list). They stand before the texts they copy, which come last in
// their rows: a statement that reads only the copies and the columns before them reads none of a
// long text's overflow pages.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace crm::schema {

// The current CRM schema version; the versions that exist are 1 to 7 (0: no gym tables yet).
inline constexpr std::int64_t CURRENT_VERSION = 7;

// Created by the engine before it reads the stored version; not part of any step.
inline constexpr std::string_view CREATE_SETTINGS =
    "CREATE TABLE IF NOT EXISTS crm_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

// Run after step 1, only in a run that starts without gym tables.
inline constexpr std::string_view INSERT_ENROLLMENT_FEE =
    "INSERT OR IGNORE INTO crm_settings (key, value) VALUES ('enrollment_fee_cents', '0')";

// The batch of statements of step k (1 to 7); empty for any other number.
std::string_view step_batch(int step);

// The tables a step rebuilds ("agenda_series" at 3, "subscriptions" at 4, ten at 7), or none.
std::span<const std::string_view> rebuilt_tables(int step);

// The fifteen gym tables of the current schema.
inline constexpr std::array<std::string_view, 15> TABLES = {
    "crm_settings",  "members",           "medical_certificates",
    "plans",         "subscriptions",     "subscription_suspensions",
    "crm_rooms",     "crm_instructors",   "crm_courses",
    "agenda_series", "agenda_exceptions", "crm_bookings",
    "crm_devices",   "crm_visits",        "crm_station_requests",
};

}  // namespace crm::schema
