/*
 * Prepares a database with one course and gives tests short calls to fill it and read it back.
 * Series, rooms, instructors and bookings go through the dispatcher and must succeed, while
 * members, memberships, certificates, suspensions and exceptions are inserted with SQL and so skip
 * the sub-commands' checks. The usual path is a series, then a person, then a booking, whose
 * returned ids feed the next call. The helpers share the fixture's connection and the course made
 * during set-up.
 */
#pragma once
// A fresh gym database file for the lesson, booking and copy tests, with a frozen clock, the
// sub-commands called through the crm dispatcher, and shortcuts for the rows no sub-command
// switched on here makes (members with or without membership and certificate, memberships,
// exceptions, visits).
//
// Calendar: 2030-03-04 is a Monday; the default lesson series is weekly on Mondays from that
// day, 10:00 for 60 minutes, capacity 10.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/crm/gym_db.hpp"

namespace bookings_fixture {

using Json = nlohmann::json;
using store::sql::Connection;
using store::sql::Value;

// Sent as the `today` argument of bookings, separately from the clock. It is the same day as CLOCK
// and a Monday, as the default series needs, so the two constants belong together.
inline constexpr std::string_view TODAY = "2030-03-04";
inline constexpr std::string_view CLOCK = "2030-03-04T08:00:00Z";

class Gym : public crm_fixtures::GymDbTest<Json> {
  protected:
    Gym() : GymDbTest(CLOCK) {}

    // The base set-up has to come first, since the insert below needs the open database.
    void SetUp() override {
        GymDbTest::SetUp();
        course_ =
            row("INSERT INTO crm_courses (name, color, default_capacity, "
                "default_duration_min, created_at) VALUES ('Pilates', '#336699', 10, 60, "
                "'x')");
    }

    // The error of `cmd` as "code message".
    std::string refusal(std::string_view cmd, Json args,
                        std::optional<std::string_view> now = std::nullopt) const {
        // Joins both parts so that one comparison covers them, for example "crm/member-not-found
        // iscritto inesistente".
        const auto e = err(cmd, std::move(args), now);
        return e.code + " " + e.message;
    }

    // The id is that of the connection's latest insert, so `sql` must be an INSERT; after any
    // other statement an earlier row's id would come back.
    std::int64_t row(std::string_view sql) const {
        exec(sql);
        return conn().last_insert_rowid();
    }
    std::int64_t num(std::string_view sql) const { return crm_fixtures::int_of(conn(), sql); }
    std::string text(std::string_view sql) const { return crm_fixtures::text_of(conn(), sql); }
    std::vector<std::string> dump(std::string_view sql) const {
        return crm_fixtures::dump(conn(), sql);
    }

    // A lesson series of the course through crm_series_create; `extra` overrides the defaults.
    std::int64_t series(Json extra = Json::object()) const {
        Json input{{"kind", "lesson"}, {"title", "Pilates"},   {"startDate", TODAY},
                   {"allDay", false},  {"startTime", "10:00"}, {"durationMin", 60},
                   {"freq", "weekly"}, {"byWeekday", {"MO"}},  {"courseId", course_},
                   {"capacity", 10}};
        // Each key replaces the whole default value: passing only a capacity of 2 keeps the weekly
        // Monday lesson at 10:00. A null is sent as null and does not remove the key.
        for (auto& [k, v] : extra.items()) input[k] = v;
        return ok("crm_series_create", Json{{"input", input}})["id"].get<std::int64_t>();
    }
    // A single lesson on `date`.
    std::int64_t single(std::string_view date, int capacity, std::string_view start = "10:00",
                        std::string_view title = "Pilates") const {
        // The weekday list has to be emptied along with `freq`, or the default Monday would stay
        // in the input. Course and duration keep their defaults.
        return series(Json{{"startDate", date},
                           {"freq", "none"},
                           {"byWeekday", Json::array()},
                           {"capacity", capacity},
                           {"startTime", start},
                           {"title", title}});
    }
    std::int64_t room(std::string_view name) const {
        return ok("crm_room_create", Json{{"input", {{"name", name}}}})["id"].get<std::int64_t>();
    }
    std::int64_t instructor(std::string_view name) const {
        return ok("crm_instructor_create", Json{{"input", {{"name", name}}}})["id"]
            .get<std::int64_t>();
    }

    // A member; `covered` gives a membership and a certificate valid for decades.
    std::int64_t person(std::string_view last, bool covered = true,
                        std::string_view first = "Anna") const {
        // Names are bound as parameters, so an apostrophe in them does no harm, unlike in the
        // helpers that format their SQL.
        crm_fixtures::must(
            conn().run("INSERT INTO members (first_name, last_name, created_at) "
                       "VALUES (?1, ?2, '2030-01-01T00:00:00Z')",
                       {Value(std::string(first)), Value(std::string(last))}));
        // Must be read before the membership and certificate are inserted, as each of those
        // changes the connection's last row id.
        const auto id = conn().last_insert_rowid();
        if (covered) {
            membership(id, "2020-01-01", "2099-12-31");
            certificate(id, "2099-12-31");
        }
        return id;
    }
    std::int64_t membership(std::int64_t member, std::string_view start, std::string_view end,
                            std::string_view more_columns = "",
                            std::string_view more_values = "") const {
        // The extra text is spliced in right after the last column and value, so both parts must
        // start with a comma, list the same number of items and quote their own strings: ", a, b"
        // goes with ", 1, 'x'". The dates are not checked against the one-month duration.
        return row(fmt::format(
            "INSERT INTO subscriptions (member_id, plan_name, price_cents, duration_n, "
            "duration_unit, start_date, end_date, created_at{}) VALUES ({}, 'Pass', 1000, 1, "
            "'month', '{}', '{}', '2020-01-01T00:00:00Z'{})",
            more_columns, member, start, end, more_values));
    }
    void suspension(std::int64_t sub, std::string_view from, std::string_view to) const {
        // An empty `to` is written as NULL, a suspension without an end date; anything else is
        // quoted as a date.
        exec(
            fmt::format("INSERT INTO subscription_suspensions (subscription_id, from_date, "
                        "to_date) VALUES ({}, '{}', {})",
                        sub, from, to.empty() ? "NULL" : fmt::format("'{}'", to)));
    }
    void certificate(std::int64_t member, std::string_view expires) const {
        exec(
            fmt::format("INSERT INTO medical_certificates (member_id, kind, expires_on, "
                        "created_at) VALUES ({}, 'non_agonistico', '{}', '2020-01-01T00:00:00Z')",
                        member, expires));
    }
    // The occurrence is identified by its series and its original date, so `date` is the day the
    // series would have produced.
    void skip(std::int64_t series_id, std::string_view date) const {
        exec(
            fmt::format("INSERT INTO agenda_exceptions (series_id, original_date, action) VALUES "
                        "({}, '{}', 'skip')",
                        series_id, date));
    }
    // A move of the occurrence `original`; `columns` / `values` add further columns.
    void move(std::int64_t series_id, std::string_view original, std::string_view columns = "",
              std::string_view values = "") const {
        // As with memberships, additions must begin with a comma and match in number. Left empty,
        // the row names only the series, date and action, and the other columns take their
        // defaults.
        exec(
            fmt::format("INSERT INTO agenda_exceptions (series_id, original_date, action{}) "
                        "VALUES ({}, '{}', 'move'{})",
                        columns, series_id, original, values));
    }

    // crm_booking_create, which must succeed; the booking's JSON.
    Json book(std::int64_t series_id, std::string_view date, std::int64_t member,
              std::string_view today = TODAY, bool force = false,
              std::string_view now = CLOCK) const {
        // `today` travels in the arguments and `now` as the call's clock; changing one leaves the
        // other as it was, so a test set on another day has to pass both if they are to agree.
        return ok("crm_booking_create",
                  Json{{"seriesId", series_id},
                       {"occurrenceDate", date},
                       {"memberId", member},
                       {"force", force},
                       {"today", today}},
                  now);
    }
    std::int64_t book_id(std::int64_t series_id, std::string_view date, std::int64_t member,
                         std::string_view today = TODAY) const {
        // Only `today` can be changed here; `force` stays false and the clock stays at CLOCK. Use
        // `book` for anything else.
        return book(series_id, date, member, today)["id"].get<std::int64_t>();
    }
    std::string status(std::int64_t booking) const {
        // Reads the stored row, so it shows what a later command did to the booking, not what the
        // first answer said.
        return text(fmt::format("SELECT status FROM crm_bookings WHERE id = {}", booking));
    }
    // The member ids of a list of bookings or lines, in order.
    static std::vector<std::int64_t> members_of(const Json& list) {
        // Order and duplicates are kept, so a test can compare positions; each element needs an
        // integer `memberId`.
        std::vector<std::int64_t> out;
        for (const auto& b : list) out.push_back(b["memberId"].get<std::int64_t>());
        return out;
    }

    // Filled during set-up and used by `series` as the default `courseId`, which `extra` can
    // override.
    std::int64_t course_ = 0;
};

}  // namespace bookings_fixture
