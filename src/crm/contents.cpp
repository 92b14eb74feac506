/*
 * Counts what a gym's data holds and turns the result into JSON. The row counts come from a single
 * statement of eight subqueries, then two settings reads supply the ninth figure, the settings
 * that differ from the defaults. The first failure ends the count and is passed on, so a partial
 * result is never returned.
 */
#include "crm/contents.hpp"

#include <utility>

#include "crm/query.hpp"
#include "crm/settings.hpp"

namespace crm::contents {

namespace {

// Shared by both overloads so that the keys cannot drift apart; the ordered type keeps them in the
// order written here, while plain json sorts them.
template <class J>
void write_counts(J& j, const GymCounts& c) {
    j = J{{"members", c.members},         {"plans", c.plans},
          {"courses", c.courses},         {"rooms", c.rooms},
          {"instructors", c.instructors}, {"events", c.events},
          {"passes", c.passes},           {"devices", c.devices},
          {"settings", c.settings}};
}

// The rows of each table, in one statement.
constexpr std::string_view COUNTS_SQL =
    "SELECT (SELECT count(*) FROM members), (SELECT count(*) FROM plans), "
    "(SELECT count(*) FROM crm_courses), (SELECT count(*) FROM crm_rooms), "
    "(SELECT count(*) FROM crm_instructors), (SELECT count(*) FROM agenda_series), "
    "(SELECT count(*) FROM crm_visits), (SELECT count(*) FROM crm_devices)";

}  // namespace

void to_json(nlohmann::json& j, const GymCounts& c) {
    write_counts(j, c);
}
void to_json(nlohmann::ordered_json& j, const GymCounts& c) {
    write_counts(j, c);
}

Result<GymCounts> counts(const Connection& conn) {
    auto st = query::prepare(conn, COUNTS_SQL);
    if (!st) return std::unexpected(std::move(st.error()));
    auto more = query::step(*st);
    if (!more) return std::unexpected(std::move(more.error()));
    GymCounts out;
    if (*more) {
        query::Row row(*st);
        // Columns are read by position, so the indexes must follow the order of the subqueries in
        // COUNTS_SQL: 5 is agenda_series, 6 is crm_visits.
        out.members = row.integer(0);
        out.plans = row.integer(1);
        out.courses = row.integer(2);
        out.rooms = row.integer(3);
        out.instructors = row.integer(4);
        out.events = row.integer(5);
        out.passes = row.integer(6);
        out.devices = row.integer(7);
        if (row.error()) return std::unexpected(*row.error());
    }
    auto s = settings::get(conn);
    if (!s) return std::unexpected(std::move(s.error()));
    auto stations = settings::stations_enabled(conn);
    if (!stations) return std::unexpected(std::move(stations.error()));
    const settings::CrmSettings fresh;
    // Each comparison adds 0 or 1: a changed fee and a changed port with the workstations on give
    // 3. The reference values are the defaults of CrmSettings.
    out.settings = (s->enrollment_fee_cents != fresh.enrollment_fee_cents) +
                   (s->checkin_pin_enabled != fresh.checkin_pin_enabled) +
                   (s->checkin_tablet_enabled != fresh.checkin_tablet_enabled) +
                   (s->checkin_attendance_enabled != fresh.checkin_attendance_enabled) +
                   (s->checkin_port != fresh.checkin_port) + (*stations ? 1 : 0);
    return out;
}

}  // namespace crm::contents
