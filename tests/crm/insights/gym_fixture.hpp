/*
 * Builds test data by inserting rows with plain SQL, so a test can store them in whatever order
 * and combination it needs. The helpers for members, memberships and lessons return the new row
 * id, which later calls take: a member comes before its visits and bookings, a lesson before its
 * bookings and moves. Optional values left empty become SQL NULL. Workouts go through the document
 * store instead, and a trace hook records the SQL that runs during a callback.
 */
#pragma once
// A fresh gym database file (current schema) for the member reports and the insights, with rows
// written straight into the tables (members, memberships, suspensions, certificates, visits,
// lessons, bookings, settings, workout documents) and a shortcut to the crm dispatcher.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/query.hpp"
#include "fixtures/crm/gym_db.hpp"

namespace gym_fixture {

using Json = nlohmann::json;
using store::sql::Connection;
using store::sql::Value;

// Handed to the base fixture, and written as created_at of members and as archived_at of the
// archived ones.
inline constexpr std::string_view NOW = "2024-05-10T10:00:00Z";

using crm::query::opt_int;
using crm::query::opt_text;

// A membership row; only the dates are required.
struct SubRow {
    // Tests also fill this struct by position, so a field inserted in the middle would shift their
    // values.
    std::string start;
    // The last day covered: a membership ending 2024-05-10 is still active, not expired, when
    // today is that day.
    std::string end;
    std::optional<std::string> cancelled_on = std::nullopt;
    std::optional<std::int64_t> entries_total = std::nullopt;
    std::int64_t price_cents = 5000;
    // Counts as part of the sale: price 5000 with fee 2000 adds 7000 to the month's soldCents.
    std::int64_t fee_cents = 0;
    // Falls in the month of cancelled_on, not in that of the sale.
    std::optional<std::int64_t> refund_cents = std::nullopt;
    // The instant of the sale, which may lie in an earlier month than `start`.
    std::string created_at = "2024-01-01T08:00:00Z";
};

// A member row beyond its names.
struct MemberRow {
    std::optional<std::string> phone = std::nullopt;
    // Matched with the vaultId of workout documents. Two members may share a key, and each then
    // gets the same workouts.
    std::optional<std::string> athlete_key = std::nullopt;
    bool archived = false;
};

class GymDb : public crm_fixtures::GymDbTest<Json> {
  protected:
    GymDb() : GymDbTest(NOW) {}

    void run(std::string_view sql, std::initializer_list<Value> params) const {
        crm_fixtures::must(conn().run(sql, params), sql);
    }

    std::int64_t member(std::string_view first, std::string_view last,
                        const MemberRow& m = {}) const {
        run("INSERT INTO members (first_name, last_name, phone, athlete_key, created_at, "
            "archived_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            {Value(std::string(first)), Value(std::string(last)), opt_text(m.phone),
             opt_text(m.athlete_key), Value(std::string(NOW)),
             m.archived ? Value(std::string(NOW)) : Value()});
        return conn().last_insert_rowid();
    }
    // The plan columns are fixed at one month without a plan_id. The dates come from `s` alone and
    // need not span a month.
    std::int64_t sub(std::int64_t member_id, const SubRow& s) const {
        run("INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, "
            "duration_unit, start_date, end_date, enrollment_fee_cents, cancelled_on, "
            "refund_cents, created_at, entries_total) VALUES (?1, NULL, 'Mensile', ?2, 1, "
            "'month', ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
            {Value(member_id), Value(s.price_cents), Value(s.start), Value(s.end),
             Value(s.fee_cents), opt_text(s.cancelled_on), opt_int(s.refund_cents),
             Value(s.created_at), opt_int(s.entries_total)});
        // Read straight after the insert, since the next insert on this connection replaces the
        // id.
        return conn().last_insert_rowid();
    }
    std::int64_t sub(std::int64_t member_id, std::string_view start, std::string_view end) const {
        return sub(member_id, SubRow{std::string(start), std::string(end)});
    }
    void suspension(std::int64_t sub_id, std::string_view from,
                    std::optional<std::string> to = std::nullopt) const {
        run("INSERT INTO subscription_suspensions (subscription_id, from_date, to_date, reason) "
            "VALUES (?1, ?2, ?3, '')",
            {Value(sub_id), Value(std::string(from)), opt_text(to)});
    }
    std::int64_t certificate(std::int64_t member_id, std::string_view expires) const {
        run("INSERT INTO medical_certificates (member_id, kind, expires_on, created_at) VALUES "
            "(?1, 'non_agonistico', ?2, '2024-01-01T08:00:00Z')",
            {Value(member_id), Value(std::string(expires))});
        return conn().last_insert_rowid();
    }
    void visit(std::int64_t member_id, std::string_view at, std::string_view direction) const {
        run("INSERT INTO crm_visits (member_id, at, direction, source, created_at) VALUES "
            "(?1, ?2, ?3, 'reception', '2024-01-01T08:00:00Z')",
            {Value(member_id), Value(std::string(at)), Value(std::string(direction))});
    }
    // Repeats daily from 2024-01-01, so a booking can name whichever later day it needs without
    // further setup.
    std::int64_t lesson(std::optional<std::int64_t> capacity) const {
        run("INSERT INTO agenda_series (kind, title, start_date, all_day, start_time, "
            "duration_min, freq, created_at, capacity) VALUES ('lesson', 'Yoga', '2024-01-01', "
            "0, '18:00', 60, 'daily', '2024-01-01T08:00:00Z', ?1)",
            {opt_int(capacity)});
        return conn().last_insert_rowid();
    }
    // Adds only the exception. Bookings stay filed under `original`, and the reports have to carry
    // them over to the new day and capacity.
    void move(std::int64_t series, std::string_view original, std::optional<std::string> date,
              std::optional<std::int64_t> capacity = std::nullopt) const {
        run("INSERT INTO agenda_exceptions (series_id, original_date, action, date, capacity) "
            "VALUES (?1, ?2, 'move', ?3, ?4)",
            {Value(series), Value(std::string(original)), opt_text(date), opt_int(capacity)});
    }
    void booking(std::int64_t series, std::string_view date, std::int64_t member_id,
                 std::string_view status = "booked",
                 std::optional<std::string> attended_at = std::nullopt) const {
        run("INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, created_at, "
            "attended_at) VALUES (?1, ?2, ?3, ?4, '2024-01-01T08:00:00Z', ?5)",
            {Value(series), Value(std::string(date)), Value(member_id), Value(std::string(status)),
             opt_text(attended_at)});
    }
    // Replaces the value of a key already present, so one test can switch a setting several times.
    void setting(std::string_view key, std::string_view value) const {
        run("INSERT OR REPLACE INTO crm_settings (key, value) VALUES (?1, ?2)",
            {Value(std::string(key)), Value(std::string(value))});
    }
    // A workout document of the athlete `vault`; `started_at` null leaves the key out.
    void workout(std::string_view vault, const Json& started_at) {
        // The counter rises before use, giving w1, w2 and so on, so each document has its own key.
        Json doc{{"key", "w" + std::to_string(++workouts_)}, {"vaultId", vault}};
        if (!started_at.is_null()) doc["startedAt"] = started_at;
        crm_fixtures::must(store_->put("entries", doc), "put entries");
    }

    // Every statement SQLite starts on the connection while `f` runs.
    template <class F>
    std::vector<std::string> statements(F&& f) const {
        std::vector<std::string> seen;
        // The callback receives `seen` as its context pointer and appends to it for each statement
        // that starts.
        sqlite3_trace_v2(
            conn().handle(), SQLITE_TRACE_STMT,
            [](unsigned, void* ctx, void* p, void*) -> int {
                // The SQL as it was prepared, with ?1 and the like in place of the bound values.
                const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
                static_cast<std::vector<std::string>*>(ctx)->push_back(sql ? sql : "");
                return 0;
            },
            &seen);
        f();
        // Tracing has to end before the return, as the callback holds the address of a local
        // vector.
        sqlite3_trace_v2(conn().handle(), 0, nullptr, nullptr);
        return seen;
    }

  private:
    int workouts_ = 0;
};

inline crm::Date day(std::string_view text) {
    // `text` must be a valid date, because the parse result is dereferenced without a check.
    return *crm::Date::parse(text);
}

}  // namespace gym_fixture
