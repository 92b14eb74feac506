#pragma once
// What the gym data holds, counted row by row: what a whole restore would replace. The import
// page asks before a restore whenever any of these is not zero (or an athlete exists), and names
// them in its question.
//
// Answer of `crm_gym_counts` (a reading sub-command without arguments), keys in this order:
// {"members", "plans", "courses", "rooms", "instructors", "events", "passes", "devices",
//  "settings"}: the rows of `members`, `plans`, `crm_courses`, `crm_rooms`, `crm_instructors`,
// `agenda_series` (every series: events, appointments, reminders and lessons), `crm_visits` and
// `crm_devices` (archived, cancelled and revoked rows included), and the number of settings that
// differ from a fresh gym's: the enrollment fee (0), the PIN, tablet and attendance switches (on,
// off, off), the tablet port (8787) and the workstations switch (off), each as its reader reads it.
// Memberships, certificates, suspensions, bookings and exceptions hang on members and series and
// are not counted apart.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::contents {

using store::sql::Connection;

struct GymCounts {
    std::int64_t members = 0;
    std::int64_t plans = 0;
    std::int64_t courses = 0;
    std::int64_t rooms = 0;
    std::int64_t instructors = 0;
    std::int64_t events = 0;
    std::int64_t passes = 0;
    std::int64_t devices = 0;
    std::int64_t settings = 0;
    bool operator==(const GymCounts&) const = default;
};
void to_json(nlohmann::json& j, const GymCounts& c);
void to_json(nlohmann::ordered_json& j, const GymCounts& c);

// One read of every count; a database failure keeps the store's code.
Result<GymCounts> counts(const Connection& conn);

}  // namespace crm::contents
