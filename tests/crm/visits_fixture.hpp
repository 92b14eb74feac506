/*
 * Gives tests a gym database in which visits and settings go through the crm dispatcher, while the
 * supporting rows are written with plain SQL and so skip the dispatcher's checks. During a test,
 * lesson lookups are answered from the agenda tables, so a lesson inserted as a row takes effect
 * at once. That lookup is installed after the base set-up, and the earlier one is put back before
 * the base tear-down. Script stands apart: its source draws from a queue, so tests know each
 * random byte beforehand.
 */
#pragma once
// Front-desk tests: a fresh gym database file with shortcuts for the rows no front-desk
// sub-command makes (memberships, suspensions, certificates, lesson series, exceptions,
// bookings, devices), a scripted random source and a lesson lookup read from the agenda tables.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "crm/attendance.hpp"
#include "crm/query.hpp"
#include "crm/random.hpp"
#include "members_fixture.hpp"

namespace visits_fixture {

using members_fixture::Json;
using store::sql::Connection;
using store::sql::Value;

// Hands out the queued bytes in order; a draw the queue cannot fill fails (and empties it).
class Script {
  public:
    void push(std::initializer_list<int> bytes) {
        for (int b : bytes) bytes_.push_back(static_cast<std::uint8_t>(b));
    }
    // The bytes first..last, in order.
    void push_range(int first, int last) {
        // The counter is an int, so a range ending at 255 still stops; an eight-bit counter would
        // wrap to 0 and loop forever. A first above last queues nothing.
        for (int b = first; b <= last; ++b) bytes_.push_back(static_cast<std::uint8_t>(b));
    }
    std::size_t left() const { return bytes_.size(); }
    // The returned function holds a pointer to this object, so the Script must outlive it and stay
    // where it is. Sources made from one Script share its queue.
    crm::rng::Source source() {
        return [this](std::size_t n) -> std::optional<util::Bytes> {
            // The size is checked before an iterator moves by n. With 3 bytes queued, a draw of 4
            // empties the queue, so a later draw of 1 fails as well.
            if (bytes_.size() < n) {
                bytes_.clear();
                return std::nullopt;
            }
            util::Bytes out(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
            return out;
        };
    }

  private:
    std::deque<std::uint8_t> bytes_;
};

// The lesson of (series, date) from agenda_series and its exception row of that date: none for
// a missing series, another kind or a skip; a move's start time and duration where it sets them.
inline std::optional<crm::attendance::LessonTime> table_lesson(const Connection& c,
                                                               std::int64_t series,
                                                               crm::Date date) {
    // The date condition sits in the ON clause, so a series without an exception that day still
    // gives a row, with NULL in columns 3 to 5. In the WHERE clause it would drop those lessons.
    auto st = crm::query::prepare(
        c,
        "SELECT s.kind, s.start_time, s.duration_min, e.action, e.start_time, e.duration_min "
        "FROM agenda_series s LEFT JOIN agenda_exceptions e ON e.series_id = s.id AND "
        "e.original_date = ?2 WHERE s.id = ?1",
        {Value(series), Value(date.to_string())});
    if (!st || !st->step().value_or(false)) return std::nullopt;
    if (st->get_text(0).value_or("") != "lesson") return std::nullopt;
    // The outer layer is a failed read and the inner one a NULL; both end as an empty optional,
    // which equals neither "skip" nor "move".
    const auto action = st->get_opt_text(3).value_or(std::nullopt);
    if (action == "skip") return std::nullopt;
    crm::attendance::LessonTime t;
    t.start_time = st->get_opt_text(1).value_or(std::nullopt).value_or("");
    t.duration_min = st->get_opt_int(2).value_or(std::nullopt);
    // A move replaces just what it sets: a 60-minute lesson at 18:00 moved to 19:30 with a NULL
    // duration gives 19:30 and 60 minutes.
    if (action == "move") {
        if (auto s = st->get_opt_text(4).value_or(std::nullopt)) t.start_time = *s;
        if (auto d = st->get_opt_int(5).value_or(std::nullopt)) t.duration_min = *d;
    }
    return t;
}

class FrontDesk : public members_fixture::GymDb {
  protected:
    void SetUp() override {
        GymDb::SetUp();
        // Kept so that TearDown can put it back; the setting is not tied to this object and would
        // otherwise stay in force after the test.
        previous_lookup_ = crm::attendance::set_lesson_lookup(table_lesson);
    }
    void TearDown() override {
        crm::attendance::set_lesson_lookup(std::move(previous_lookup_));
        GymDb::TearDown();
    }

    void sql(std::string_view text) const { crm_fixtures::exec(conn(), text); }
    std::int64_t num(std::string_view text) const { return crm_fixtures::int_of(conn(), text); }
    std::string txt(std::string_view text) const { return crm_fixtures::text_of(conn(), text); }

    void archive(std::int64_t member) const {
        sql(fmt::format("UPDATE members SET archived_at = '2024-01-01T00:00:00Z' WHERE id = {}",
                        member));
    }
    // A membership row; `entries` limits the entries.
    std::int64_t membership(std::int64_t member, std::string_view start, std::string_view end,
                            std::optional<int> entries = std::nullopt,
                            std::optional<std::string_view> cancelled_on = std::nullopt) const {
        // Values are spliced into the text, so they must not hold a single quote. The quotes
        // around cancelled_on come only with a value, because a quoted 'NULL' would be stored as a
        // word.
        sql(fmt::format(
            "INSERT INTO subscriptions (member_id, plan_name, price_cents, duration_n, "
            "duration_unit, start_date, end_date, cancelled_on, created_at, entries_total) "
            "VALUES ({}, 'Pass', 1000, 1, 'month', '{}', '{}', {}, '2024-01-01T00:00:00Z', {})",
            member, start, end, cancelled_on ? fmt::format("'{}'", *cancelled_on) : "NULL",
            entries ? std::to_string(*entries) : "NULL"));
        // The row just inserted has the highest id, since the insert leaves the id to SQLite.
        return num("SELECT max(id) FROM subscriptions");
    }
    // Without `to` the suspension stays open, with to_date NULL. The membership's own end_date is
    // left as it is.
    void suspension(std::int64_t sub, std::string_view from,
                    std::optional<std::string_view> to) const {
        sql(
            fmt::format("INSERT INTO subscription_suspensions (subscription_id, from_date, "
                        "to_date) VALUES ({}, '{}', {})",
                        sub, from, to ? fmt::format("'{}'", *to) : "NULL"));
    }
    void certificate(std::int64_t member, std::string_view expires) const {
        sql(
            fmt::format("INSERT INTO medical_certificates (member_id, kind, expires_on, "
                        "created_at) VALUES ({}, 'non_agonistico', '{}', "
                        "'2024-01-01T00:00:00Z')",
                        member, expires));
    }
    // A single lesson on `date` (no start time when `start` is empty, no duration when < 0).
    std::int64_t lesson(std::string_view date, std::string_view start, int minutes) const {
        sql(fmt::format(
            "INSERT INTO agenda_series (kind, title, start_date, all_day, start_time, "
            "duration_min, freq, created_at) VALUES ('lesson', 'Yoga', '{}', 0, {}, {}, 'none', "
            "'2024-01-01T00:00:00Z')",
            date, start.empty() ? "NULL" : fmt::format("'{}'", start),
            minutes < 0 ? "NULL" : std::to_string(minutes)));
        return num("SELECT max(id) FROM agenda_series");
    }
    std::int64_t booking(std::int64_t series, std::string_view date, std::int64_t member,
                         std::string_view status = "booked") const {
        sql(
            fmt::format("INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, "
                        "created_at) VALUES ({}, '{}', {}, '{}', '2024-01-01T00:00:00Z')",
                        series, date, member, status));
        return num("SELECT max(id) FROM crm_bookings");
    }
    std::string attended(std::int64_t booking) const {
        return txt(fmt::format("SELECT attended_at FROM crm_bookings WHERE id = {}", booking));
    }
    // The hash is built from the name, so devices with different names get different hashes:
    // Ingresso gets hash-Ingresso.
    std::int64_t device(std::string_view name) const {
        sql(
            fmt::format("INSERT INTO crm_devices (name, token_hash, paired_at) VALUES ('{0}', "
                        "'hash-{0}', '2024-01-01T00:00:00Z')",
                        name));
        return num("SELECT max(id) FROM crm_devices");
    }

    // Hands back the raw result, refusals included, where pass() requires success.
    crm::Result<Json> visit(Json args) const { return call("crm_visit_register", args); }
    // A front-desk passage of the member that must succeed.
    Json pass(std::int64_t member, std::string_view at) const {
        return ok("crm_visit_register",
                  Json{{"memberId", member}, {"source", "reception"}, {"at", at}});
    }
    // The member's visits of the day as "HH:MM:SS direction", in order.
    std::vector<std::string> day_of(std::int64_t member, std::string_view day) const {
        // SQLite counts characters from 1, so position 12 skips "2024-05-10T" and leaves
        // "10:00:00". The id orders passages of the same second.
        return crm_fixtures::dump(
            conn(), fmt::format("SELECT substr(at, 12) || ' ' || direction FROM crm_visits WHERE "
                                "member_id = {} AND substr(at,1,10) = '{}' ORDER BY at, id",
                                member, day));
    }
    void marking(bool on, std::string_view today = "2024-05-10") const {
        ok("crm_settings_set",
           Json{{"settings", {{"enrollmentFeeCents", 0}, {"checkinAttendanceEnabled", on}}},
                {"today", today}});
    }

    crm::attendance::LessonLookup previous_lookup_;
};

}  // namespace visits_fixture
