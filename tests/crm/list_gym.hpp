#pragma once
// A gym whose stored texts have a length of the test's choosing, and the list sub-commands over
// it: every list, report, check and judge a screen asks for, with the arguments that reach the
// gym's rows. Built through the dispatcher as the screens build a gym, then its texts written as a
// restore may bring them back (longer than the forms write), so that the same gym can be made with
// texts of any length: one with the texts the forms write is the baseline of one with longer ones.

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crm/dispatch.hpp"
#include "crm/query.hpp"
#include "store/sqlite.hpp"
#include "util/json_testo.hpp"

namespace list_gym {

using Json = nlohmann::json;
using store::sql::Connection;

inline constexpr std::string_view NOW = "2025-03-03T10:00:00Z";
inline constexpr std::string_view TODAY = "2025-03-03";  // a Monday
inline constexpr int PASSES = 30;                        // the first member's passes today
inline constexpr int APPOINTMENTS = 10;                  // the first member's daily series
inline constexpr int PLANS = 4;

inline Json call(const Connection& c, std::string_view cmd, Json args) {
    auto r = crm::dispatch::dispatch(c, cmd, std::move(args), NOW);
    if (!r)
        throw std::runtime_error(fmt::format("{}: {} {}", cmd, r.error().code, r.error().message));
    return util::json_testo::valore(*r);
}

// `n` characters of a text of two-byte characters (a cut that splits one would show).
inline std::string text(std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) out += "\u00e8";
    return out;
}

struct Gym {
    std::int64_t first = 0;   // the member with passes, appointments and a suspension
    std::int64_t linked = 0;  // the member linked to an athlete
    std::int64_t lesson = 0;  // a weekly lesson every member booked a week from today
};

// The gym on `c` (a new database at the current schema): `members` members each with a membership
// and bookings, plans, rooms, instructors, a course with its lesson, the first member's passes and
// appointments (one moved), a tablet. Then its one-line texts are stored as `line` and its notes
// and descriptions as `notes` (tax codes begin with the member's number, so that they stay apart
// in their first characters).
inline Gym build(const Connection& c, const std::string& line, const std::string& notes,
                 int members) {
    Gym g;
    const auto id = [](const Json& j) { return j.at("id").get<std::int64_t>(); };
    std::int64_t plan = 0;
    for (int i = 0; i < PLANS; ++i) {
        const auto p = id(call(c, "crm_plan_create",
                               {{"input",
                                 {{"name", fmt::format("Piano {}", i)},
                                  {"priceCents", 5000},
                                  {"durationN", 1},
                                  {"durationUnit", "month"}}}}));
        if (i == 0) plan = p;
    }
    const auto room =
        id(call(c, "crm_room_create",
                {{"input", {{"name", "Sala"}, {"capacity", 40}, {"color", "#336699"}}}}));
    call(c, "crm_room_create", {{"input", {{"name", "Studio"}}}});
    const auto instructor =
        id(call(c, "crm_instructor_create",
                {{"input", {{"name", "Dario"}, {"phone", "333 1234567"}, {"color", "#993366"}}}}));
    call(c, "crm_instructor_create", {{"input", {{"name", "Elena"}}}});
    const auto course = id(call(c, "crm_course_create",
                                {{"input",
                                  {{"name", "Yoga"},
                                   {"description", "Lezioni"},
                                   {"color", "#669933"},
                                   {"defaultCapacity", 40},
                                   {"defaultDurationMin", 60},
                                   {"defaultRoomId", room},
                                   {"defaultInstructorId", instructor}}}}));
    g.lesson = id(call(c, "crm_series_create",
                       {{"input",
                         {{"kind", "lesson"},
                          {"title", "Yoga"},
                          {"startDate", TODAY},
                          {"allDay", false},
                          {"startTime", "18:00"},
                          {"durationMin", 60},
                          {"freq", "weekly"},
                          {"byWeekday", {"MO"}},
                          {"courseId", course},
                          {"roomId", room},
                          {"instructorId", instructor},
                          {"capacity", 40}}}}));
    for (int i = 0; i < members; ++i) {
        const auto m = id(call(c, "crm_member_create",
                               {{"input",
                                 {{"firstName", "Nome"},
                                  {"lastName", "Cognome"},
                                  {"phone", "333 7654321"},
                                  {"taxCode", fmt::format("CF{:03}", i)}}}}));
        if (i == 0) g.first = m;
        if (i == 1) g.linked = m;
        call(c, "crm_subscription_sell",
             {{"input", {{"memberId", m}, {"planId", plan}, {"startDate", "2025-02-20"}}},
              {"today", TODAY}});
        if (i % 2 == 0)
            call(c, "crm_certificate_add",
                 {{"memberId", m},
                  {"input", {{"kind", "non_agonistico"}, {"expiresOn", "2025-03-20"}}}});
        call(c, "crm_booking_create",
             {{"seriesId", g.lesson},
              {"occurrenceDate", "2025-03-10"},
              {"memberId", m},
              {"force", true},
              {"today", TODAY}});
    }
    const auto sub = call(c, "crm_member_overview", {{"id", g.first}, {"today", TODAY}})["current"];
    call(c, "crm_subscription_suspend",
         {{"id", sub["id"]}, {"fromDate", "2025-03-10"}, {"reason", "Viaggio"}, {"today", TODAY}});
    call(c, "crm_member_link_athlete", {{"id", g.linked}, {"athleteKey", "atleta-1"}});
    std::int64_t appointment = 0;
    for (int i = 0; i < APPOINTMENTS; ++i) {
        const auto s = id(call(c, "crm_series_create",
                               {{"input",
                                 {{"kind", "appointment"},
                                  {"category", "consultation"},
                                  {"title", "Colloquio"},
                                  {"notes", "Note"},
                                  {"memberId", g.first},
                                  {"startDate", TODAY},
                                  {"allDay", false},
                                  {"startTime", fmt::format("{:02}:00", 8 + i)},
                                  {"durationMin", 30},
                                  {"freq", "daily"}}}}));
        if (i == 0) appointment = s;
    }
    using store::sql::Value;
    const auto run = [&](std::string_view sql, std::initializer_list<Value> params) {
        if (!crm::query::run(c, sql, params))
            throw std::runtime_error(fmt::format("not run: {}", sql));
    };
    run("BEGIN", {});
    // The first member's passes today, a moved appointment with its own title and notes, a
    // booking promoted from the waiting list, a tablet.
    for (int i = 0; i < PASSES; ++i)
        run("INSERT INTO crm_visits (member_id, at, direction, source, created_at) VALUES (?1, ?2, "
            "?3, 'reception', ?4)",
            {Value(g.first), Value(fmt::format("{}T08:{:02}:00", TODAY, i)),
             Value(std::string(i % 2 ? "out" : "in")), Value(std::string(NOW))});
    run("INSERT INTO agenda_exceptions (series_id, original_date, action, date, start_time, title, "
        "notes) VALUES (?1, '2025-03-04', 'move', '2025-03-04', '19:00', 'Spostato', 'Nota')",
        {Value(appointment)});
    run("UPDATE crm_bookings SET promoted_at = ?1 WHERE member_id = ?2",
        {Value(std::string(NOW)), Value(g.first)});
    run("INSERT INTO crm_devices (name, token_hash, paired_at, kind) VALUES ('Tablet', 'h', ?1, "
        "'tablet')",
        {Value(std::string(NOW))});
    // The texts as stored.
    const Value l(line), n(notes);
    run("UPDATE members SET first_name = ?1, last_name = ?1, email = ?1, phone = ?1, street = ?1, "
        "postal_code = ?1, city = ?1, province = ?1, tax_code = printf('%03d', id) || ?1, "
        "notes = ?2",
        {l, n});
    run("UPDATE members SET athlete_key = ?1 WHERE athlete_key IS NOT NULL", {l});
    run("UPDATE plans SET name = ?1", {l});
    run("UPDATE subscriptions SET plan_name = ?1, cancel_reason = ?1", {l});
    run("UPDATE subscription_suspensions SET reason = ?1", {l});
    run("UPDATE crm_rooms SET name = ?1, color = ?1", {l});
    run("UPDATE crm_instructors SET name = ?1, phone = ?1, color = ?1", {l});
    run("UPDATE crm_courses SET name = ?1, color = ?1, description = ?2", {l, n});
    run("UPDATE agenda_series SET title = ?1, color = ?1, notes = ?2", {l, n});
    run("UPDATE agenda_exceptions SET title = ?1, notes = ?2", {l, n});
    run("UPDATE crm_devices SET name = ?1", {l});
    run("COMMIT", {});
    return g;
}

struct Case {
    std::string name;
    std::string cmd;
    Json args;
};

// The reading sub-commands of the lists, reports, checks and judges, over the gym `g`; the text a
// search and an imported row take is `typed` (what a person types: a name's first characters).
inline std::vector<Case> cases(const Gym& g, const std::string& typed) {
    const Json row = {{"firstName", typed}, {"lastName", typed}};
    return {
        {"member search",
         "crm_member_search",
         {{"text", ""}, {"includeArchived", false}, {"today", TODAY}}},
        {"member search by name",
         "crm_member_search",
         {{"text", typed.substr(0, 12)}, {"includeArchived", true}, {"today", TODAY}}},
        {"member search compact",
         "crm_member_search",
         {{"text", ""}, {"includeArchived", false}, {"today", TODAY}, {"compact", true}}},
        {"member search columns",
         "crm_member_search",
         {{"text", ""},
          {"includeArchived", false},
          {"today", TODAY},
          {"compact", true},
          {"columns", true}}},
        {"member search unlinked",
         "crm_member_search",
         {{"text", ""},
          {"includeArchived", false},
          {"today", TODAY},
          {"unlinked", true},
          {"limit", 20}}},
        {"desk day", "crm_visits_day", {{"date", TODAY}}},
        {"member visits", "crm_member_visits", {{"memberId", g.first}}},
        {"namesakes' lines", "crm_members_apart", {{"ids", Json::array({g.first, g.first + 1})}}},
        {"agenda 1 day", "crm_agenda_range", {{"from", TODAY}, {"to", TODAY}, {"today", TODAY}}},
        {"agenda 31 days",
         "crm_agenda_range",
         {{"from", TODAY}, {"to", "2025-04-02"}, {"today", TODAY}}},
        {"agenda conflicts",
         "crm_agenda_conflicts",
         {{"from", TODAY}, {"to", "2025-03-09"}, {"today", TODAY}}},
        {"member appointments",
         "crm_member_appointments",
         {{"memberId", g.first}, {"today", TODAY}}},
        {"member bookings", "crm_member_bookings", {{"memberId", g.first}, {"today", TODAY}}},
        {"bookings to notify", "crm_bookings_to_notify", {{"today", TODAY}}},
        {"booking check",
         "crm_booking_check",
         {{"seriesId", g.lesson},
          {"occurrenceDate", "2025-03-17"},
          {"memberId", g.first},
          {"today", TODAY}}},
        {"subscriptions expiring", "crm_subscriptions_expiring", {{"today", TODAY}, {"days", 60}}},
        {"subscriptions expiring compact",
         "crm_subscriptions_expiring",
         {{"today", TODAY}, {"days", 60}, {"compact", true}}},
        {"certificates expiring", "crm_certificates_expiring", {{"today", TODAY}, {"days", 30}}},
        {"members at risk", "crm_report_at_risk", {{"today", TODAY}}},
        {"monthly report",
         "crm_report_monthly",
         {{"from", "2025-01"}, {"to", "2025-03"}, {"today", TODAY}}},
        {"plans", "crm_plan_list", Json::object()},
        {"rooms", "crm_room_list", {{"includeArchived", true}}},
        {"instructors", "crm_instructor_list", {{"includeArchived", true}}},
        {"courses", "crm_course_list", {{"includeArchived", true}, {"today", TODAY}}},
        {"devices", "crm_devices_list", Json::object()},
        {"import check",
         "crm_member_import_check",
         {{"rows", Json::array({row, {{"firstName", "Nuovo"}, {"lastName", "Socio"}}})}}},
    };
}

// Pages SQLite reads from the file while `f` runs, with nothing of the file in the connection's
// cache before it: what a list costs in reading, whatever the machine's speed. The connection's
// memory map must be off (PRAGMA mmap_size = 0), so that every page is read through the cache.
template <class F>
long pages_read(const Connection& c, F&& f) {
    sqlite3* db = c.handle();
    sqlite3_db_release_memory(db);
    int now = 0, most = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &now, &most, 1);
    f();
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &now, &most, 0);
    return now;
}

}  // namespace list_gym
