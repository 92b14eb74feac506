// The agenda of a date range through the crm dispatcher: range limits, the order of one day, the
// fields of series, lesson and deadline items, the membership and certificate deadlines, a
// member's coming appointments, and the fixed set of whole-table statements one call runs.
// Rows that no operation writes yet (bookings, lesson moves, unreadable stored values) are written
// directly; everything else goes through the sub-commands.

#include "crm/agenda/range.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crm/agenda/agenda_fixture.hpp"

namespace {

using namespace agenda_fixture;

// The helpers fall into groups. person, series, plan, sell and certificate create a row through
// sub-commands and return its id, so the tests work on data the write side accepted; timed,
// all_day and appointment only build the input of a series. range, keys and by_key then read the
// agenda back.
class RangeTest : public AgendaDb {
  protected:
    std::int64_t person(std::string_view first, std::string_view last) const {
        return ok("crm_member_create",
                  Json{{"input", {{"firstName", first}, {"lastName", last}}}})["id"]
            .get<std::int64_t>();
    }
    std::int64_t series(Json input) const {
        return ok("crm_series_create", Json{{"input", std::move(input)}})["id"].get<std::int64_t>();
    }
    static Json timed(std::string_view kind, std::string_view title, std::string_view date,
                      std::string_view time, Json extra = Json::object()) {
        // Defaults describe a single one-hour item. extra is merged last and overwrites keys
        // already there, so {"freq", "daily"} replaces "none" and turns it into a daily series.
        Json in = {{"kind", kind},      {"title", title},    {"startDate", date}, {"allDay", false},
                   {"startTime", time}, {"durationMin", 60}, {"freq", "none"}};
        in.update(extra);
        return in;
    }
    static Json all_day(std::string_view kind, std::string_view title, std::string_view date,
                        Json extra = Json::object()) {
        // An all-day item is measured in days, not by a start time and minutes: those two keys are
        // left out here.
        Json in = {{"kind", kind},   {"title", title}, {"startDate", date},
                   {"allDay", true}, {"days", 1},      {"freq", "none"}};
        in.update(extra);
        return in;
    }
    static Json appointment(std::int64_t member, std::string_view date, std::string_view time,
                            Json extra = Json::object()) {
        // Two layers of defaults: the member and category go in over those of timed, then the
        // caller's extra goes over both, so a caller may change any key.
        Json in = timed("appointment", "Colloquio", date, time,
                        {{"memberId", member}, {"category", "pt"}});
        in.update(extra);
        return in;
    }
    std::int64_t plan(int months) const {
        return ok("crm_plan_create", Json{{"input",
                                           {{"name", fmt::format("{} mesi", months)},
                                            {"priceCents", 1000},
                                            {"durationN", months},
                                            {"durationUnit", "month"}}}})["id"]
            .get<std::int64_t>();
    }
    std::int64_t sell(std::int64_t member, std::int64_t plan, std::string_view start) const {
        // The sale is dated on the membership's own first day, so today never lies before or after
        // the start, whatever date a test picks.
        return ok("crm_subscription_sell",
                  Json{{"input", {{"memberId", member}, {"planId", plan}, {"startDate", start}}},
                       {"today", start}})["id"]
            .get<std::int64_t>();
    }
    std::int64_t certificate(std::int64_t member, std::string_view expires) const {
        return ok("crm_certificate_add",
                  Json{{"memberId", member},
                       {"input", {{"kind", "agonistico"}, {"expiresOn", expires}}}})["id"]
            .get<std::int64_t>();
    }
    // today is separate from the range because an open suspension is counted up to it; tests that
    // do not depend on that keep the default.
    Json range(std::string_view from, std::string_view to,
               std::string_view today = "2024-01-01") const {
        return ok("crm_agenda_range", Json{{"from", from}, {"to", to}, {"today", today}});
    }
    static std::vector<std::string> keys(const Json& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i["key"].get<std::string>());
        return out;
    }
    // Returns a copy of the item. A missing key records a failure without stopping the test and
    // gives a null Json.
    static Json by_key(const Json& items, std::string_view key) {
        for (const auto& i : items)
            if (i["key"] == key) return i;
        ADD_FAILURE() << "no item " << key;
        return Json();
    }
};

// A series' notes are the series' (its dialog reads them with it): an occurrence carries notes
// only when it has its own, a moved one's, so the answer does not grow with the notes times the
// occurrences (a year of thirty daily series with 40 KB notes was 442 MB).
TEST_F(RangeTest, OccurrencesCarryOnlyTheirOwnNotes) {
    // Two of the three series have 10,000 characters of notes. Repeated on each of the 30 days
    // asked for, they would add 600,000 characters to the answer.
    const std::string notes(10'000, 'n');
    auto daily = [&](std::string_view title, std::string_view with) {
        return series(
            timed("generic", title, "2024-03-01", "09:00", {{"freq", "daily"}, {"notes", with}}));
    };
    const auto a = daily("A", notes);
    daily("B", notes);
    daily("C", "");
    const std::size_t with_notes = range("2024-03-01", "2024-03-30").dump().size();
    // The notes are wiped directly in the table and the same range is read again: an answer of
    // equal size shows that the stored text had not been in it.
    exec("UPDATE agenda_series SET notes = ''");
    EXPECT_EQ(range("2024-03-01", "2024-03-30").dump().size(), with_notes);

    // Moves just the occurrence of 10 March to 11 March at 10:00 and gives it notes of its own.
    // Its key goes on naming 10 March, the date the rule produced, which is how the lines below
    // find it.
    ok("crm_series_update",
       Json{{"id", a},
            {"input", timed("generic", "A", "2024-03-11", "10:00", {{"notes", "sala B"}})},
            {"scope", "one"},
            {"occurrenceDate", "2024-03-10"},
            {"today", "2024-03-01"}});
    const auto items = range("2024-03-09", "2024-03-11");
    EXPECT_EQ(by_key(items, fmt::format("series:{}:2024-03-10", a))["notes"], "sala B");
    EXPECT_TRUE(by_key(items, fmt::format("series:{}:2024-03-09", a))["notes"].is_null());
}

TEST_F(RangeTest, RangeIsCheckedBeforeAnyReadAndNoStoredValueFailsTheCall) {
    // A stored series with values that have no meaning (crm/stored.hpp): the range is checked
    // first; then the series reads as its values missing (an interval of 1), never failing the
    // call; one without a start date has no occurrence.
    exec(
        "INSERT INTO agenda_series (kind, title, start_date, all_day, days, freq, interval, "
        "created_at) VALUES ('generic', 'Rotta', '2024-01-01', 1, 1, 'daily', 0, 'x'), "
        "('generic', 'Senza data', 'ieri', 1, 1, 'daily', 1, 'x')");
    struct Case {
        const char* to;
        const char* code;
        const char* message;
    };
    // Both ends count: 2024 has 366 days, so 2024-01-01 to 2025-02-04 is 366 + 35 = 401 days, one
    // too many, while 2025-02-03 further down gives exactly 400. The second case ends one day
    // before it starts.
    const Case cases[] = {
        {"2025-02-04", "crm/range-too-wide", "al massimo 400 giorni"},
        {"2023-12-31", "crm/invalid-input", "l'intervallo finisce prima di cominciare"},
    };
    for (const char* cmd : {"crm_agenda_range", "crm_agenda_conflicts"}) {
        for (const auto& c : cases) {
            const auto e =
                err(cmd, Json{{"from", "2024-01-01"}, {"to", c.to}, {"today", "2024-01-01"}});
            EXPECT_EQ(e.code, c.code) << cmd << " " << c.to;
            EXPECT_EQ(e.message, c.message) << cmd << " " << c.to;
        }
    }
    // The answer read with interval 0 in the table is kept and compared with the one after the
    // interval is set to 1; equal answers show that the stored 0 is taken as 1.
    const auto read_as_one = range("2024-01-01", "2025-02-03");
    EXPECT_TRUE(call("crm_agenda_conflicts",
                     Json{{"from", "2024-01-01"}, {"to", "2025-02-03"}, {"today", "2024-01-01"}}));
    exec("UPDATE agenda_series SET interval = 1");
    EXPECT_EQ(range("2024-01-01", "2025-02-03"), read_as_one);
    // 400 days, both ends counted, and a single day.
    EXPECT_EQ(range("2024-01-01", "2025-02-03").size(), 400u);
    EXPECT_EQ(range("2024-03-01", "2024-03-01").size(), 1u);
    EXPECT_TRUE(ok("crm_agenda_conflicts",
                   Json{{"from", "2024-01-01"}, {"to", "2025-02-03"}, {"today", "2024-01-01"}})
                    .empty());
}

// The kind of item decides the order first, the time only within a kind: the gym event at 18:00
// comes before the appointment at 08:00. Membership and certificate deadlines lead the day. The
// series are created in a shuffled order, so creation order cannot produce the expected list by
// chance.
TEST_F(RangeTest, OneDayComesInItsFixedOrder) {
    const auto anna = person("Anna", "Rossi");
    const auto sub = sell(anna, plan(1), "2024-02-06");  // ends 2024-03-05
    const auto cert = certificate(anna, "2024-03-05");
    const std::string day = "2024-03-05";
    std::vector<std::int64_t> ids;
    ids.push_back(series(all_day("gym_event", "Open day", day)));                    // 1
    ids.push_back(series(appointment(anna, day, "09:00")));                          // 2
    ids.push_back(series(timed("gym_event", "Serata", day, "18:00")));               // 3
    ids.push_back(series(appointment(anna, day, "08:00")));                          // 4
    ids.push_back(series(timed("generic", "Presto", day, "08:00")));                 // 5
    ids.push_back(series(timed("generic", "Tardi", day, "18:00")));                  // 6
    ids.push_back(series(all_day("task", "Pulizie", day)));                          // 7
    // The three series on 6 March never appear in the list; they use up ids so that the two equal
    // items at 12:00 get 9 and 12. Compared as text, "series:12:" comes before "series:9:",
    // whereas a comparison by number would give the opposite.
    ids.push_back(series(timed("generic", "Altro giorno", "2024-03-06", "12:00")));  // 8
    ids.push_back(series(timed("generic", "Uguale", day, "12:00")));                 // 9
    ids.push_back(series(timed("generic", "Altro giorno", "2024-03-06", "12:00")));  // 10
    ids.push_back(series(timed("generic", "Altro giorno", "2024-03-06", "12:00")));  // 11
    ids.push_back(series(timed("generic", "Uguale", day, "12:00")));                 // 12
    // The expected keys below are written with literal ids, so the run stops here if the first and
    // last series did not get 1 and 12.
    ASSERT_EQ(ids.front(), 1);
    ASSERT_EQ(ids.back(), 12);

    const auto s = [&](int id) { return fmt::format("series:{}:{}", id, day); };
    const std::vector<std::string> expected = {
        fmt::format("subscription:{}", sub),
        fmt::format("certificate:{}", cert),
        s(1),
        s(7),  // all-day: gym event, then task
        s(3),  // timed gym event at 18:00 before any appointment
        s(4),
        s(2),  // appointments by start time
        s(5),
        s(12),
        s(9),
        s(6)};  // generic by start time, equal ones by key as text
    EXPECT_EQ(keys(range(day, day, day)), expected);
}

// One data set covers the fields of a series item: a moved weekly lesson with bookings, an event
// that starts before the range, a task, an archived member's appointment and a plain generic item.
TEST_F(RangeTest, SeriesItemsCarryTheirOccurrenceAndLessonData) {
    const auto room_a = ok("crm_room_create", Json{{"input", {{"name", "Sala A"}}}})["id"];
    const auto room_b = ok("crm_room_create", Json{{"input", {{"name", "Sala B"}}}})["id"];
    const auto marco = ok("crm_instructor_create", Json{{"input", {{"name", "Marco"}}}})["id"];
    const auto pilates = ok("crm_course_create", Json{{"input",
                                                       {{"name", "Pilates"},
                                                        {"color", "#112233"},
                                                        {"defaultCapacity", 12},
                                                        {"defaultDurationMin", 60}}}})["id"];
    // A weekly lesson on Mondays; the one of 11 March is moved to Tuesday 18:30 in room B.
    const auto lesson = series(timed("lesson", "Pilates", "2024-02-05", "10:00",
                                     {{"freq", "weekly"},
                                      {"byWeekday", {"MO"}},
                                      {"courseId", pilates},
                                      {"roomId", room_a},
                                      {"instructorId", marco},
                                      {"capacity", 12}}));
    // The exception gives a new date, time and room but no instructor or duration; the checks on
    // moved expect those from the series, Marco and 60 minutes. The row keeps original_date, and
    // with it the item's key and its bookings.
    exec(
        fmt::format("INSERT INTO agenda_exceptions (series_id, original_date, action, date, "
                    "start_time, room_id) VALUES ({}, '2024-03-11', 'move', '2024-03-12', "
                    "'18:30', {})",
                    lesson, room_b.get<std::int64_t>()));
    // Five bookings for the moved lesson give booked 3, as the no_show counts along with the two
    // booked ones, and waiting 1; the cancelled one counts in neither.
    const char* statuses[] = {"booked", "booked", "no_show", "waiting", "cancelled"};
    for (const char* status : statuses)
        exec(
            fmt::format("INSERT INTO crm_bookings (series_id, occurrence_date, member_id, "
                        "status, created_at) VALUES ({}, '2024-03-11', {}, '{}', 'x')",
                        lesson, person("Socio", status), status));
    // For the lesson of 4 March, a booked row with promoted_at filled makes toNotify 1. The
    // bookings of 11 March have no such value and leave it at 0.
    exec(
        fmt::format("INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, "
                    "promoted_at, created_at) VALUES ({}, '2024-03-04', {}, 'booked', 'p', 'x')",
                    lesson, person("Socio", "Promosso")));
    // Archived rooms keep their names on the lessons that use them.
    ok("crm_room_update",
       Json{{"id", room_a}, {"input", {{"name", "Sala A"}, {"archived", true}}}});

    const auto long_event = series(all_day("gym_event", "Torneo", "2024-03-02", {{"days", 3}}));
    const auto task = series(all_day("task", "Pulizie", "2024-03-05"));
    const auto carla = person("Carla", "Verdi");
    const auto meeting = series(appointment(carla, "2024-03-06", "09:00"));
    ok("crm_member_archive", Json{{"id", carla}});
    const auto loose = series(timed("generic", "Riunione", "2024-03-07", "11:00",
                                    {{"notes", "sala riunioni"}, {"color", "#abcdef"}}));

    auto items = range("2024-03-04", "2024-03-17");
    // The date in a key is the one the rule gave, not the one shown: the moved lesson has
    // 2024-03-11 in its key and 2024-03-12 in date.
    const auto key = [](std::int64_t id, const char* d) {
        return fmt::format("series:{}:{}", id, d);
    };

    const auto moved = by_key(items, key(lesson, "2024-03-11"));
    EXPECT_EQ(moved["date"], "2024-03-12");
    EXPECT_EQ(moved["endDate"], "2024-03-12");
    EXPECT_EQ(moved["occurrenceDate"], "2024-03-11");
    EXPECT_EQ(moved["startTime"], "18:30");
    EXPECT_EQ(moved["durationMin"], 60);
    EXPECT_EQ(moved["roomId"], room_b);
    EXPECT_EQ(moved["roomName"], "Sala B");
    EXPECT_EQ(moved["instructorId"], marco);
    EXPECT_EQ(moved["instructorName"], "Marco");
    EXPECT_EQ(moved["courseId"], pilates);
    EXPECT_EQ(moved["capacity"], 12);
    EXPECT_EQ(moved["booked"], 3);
    EXPECT_EQ(moved["waiting"], 1);
    EXPECT_EQ(moved["toNotify"], 0);
    EXPECT_EQ(moved["color"], "#112233");  // the course's, the series has none
    EXPECT_EQ(moved["recurring"], true);
    EXPECT_TRUE(moved["done"].is_null());

    const auto first = by_key(items, key(lesson, "2024-03-04"));
    EXPECT_EQ(first["date"], "2024-03-04");
    EXPECT_EQ(first["startTime"], "10:00");
    EXPECT_EQ(first["roomName"], "Sala A");
    EXPECT_EQ(first["booked"], 1);
    EXPECT_EQ(first["toNotify"], 1);
    std::vector<std::string> lessons;
    for (const auto& i : items)
        if (i["kind"] == "lesson") lessons.push_back(i["key"].get<std::string>());
    // The moved lesson is listed once, under its original date, and leaves nothing behind on 11
    // March.
    EXPECT_EQ(lessons,
              (std::vector<std::string>{key(lesson, "2024-03-04"), key(lesson, "2024-03-11")}));
    // A range that begins on the day the lesson was moved to, after its rule date: the lesson
    // still counts the bookings of that date.
    const auto alone = by_key(range("2024-03-12", "2024-03-12"), key(lesson, "2024-03-11"));
    EXPECT_EQ(alone["booked"], 3);
    EXPECT_EQ(alone["waiting"], 1);

    // Begun two days before the range, still covering its first day: its own date.
    const auto torneo = by_key(items, key(long_event, "2024-03-02"));
    EXPECT_EQ(torneo["date"], "2024-03-02");
    EXPECT_EQ(torneo["endDate"], "2024-03-04");
    EXPECT_EQ(torneo["allDay"], true);
    EXPECT_TRUE(torneo["startTime"].is_null());
    EXPECT_EQ(keys(items).front(), key(long_event, "2024-03-02"));

    const auto appt = by_key(items, key(meeting, "2024-03-06"));
    EXPECT_EQ(appt["memberId"], carla);
    EXPECT_EQ(appt["memberName"], "Verdi Carla");  // archived, still named
    EXPECT_EQ(appt["category"], "pt");
    EXPECT_EQ(appt["recurring"], false);
    EXPECT_TRUE(appt["done"].is_null());
    // Outside lessons the lesson members are absent altogether, not null as the unused common ones
    // are.
    EXPECT_FALSE(appt.contains("courseId"));

    const auto other = by_key(items, key(loose, "2024-03-07"));
    EXPECT_TRUE(other["memberId"].is_null());
    EXPECT_TRUE(other["memberName"].is_null());
    EXPECT_TRUE(other["notes"].is_null());  // the series' own: not repeated in its occurrences
    EXPECT_EQ(other["color"], "#abcdef");
    EXPECT_EQ(other["source"], "series");
    EXPECT_TRUE(other["detail"].is_null());

    // done is false or true for a task and null for the other kinds checked above. Marking it
    // applies to one occurrence, named by series and date.
    EXPECT_EQ(by_key(items, key(task, "2024-03-05"))["done"], false);
    ok("crm_occurrence_set_done",
       Json{{"seriesId", task}, {"occurrenceDate", "2024-03-05"}, {"done", true}});
    EXPECT_EQ(by_key(range("2024-03-04", "2024-03-17"), key(task, "2024-03-05"))["done"], true);

    // Written with its keys in the declared order, nulls included; the lesson block only on
    // lessons.
    auto listed = crm::agenda::range::agenda_range(conn(), *crm::Date::parse("2024-03-11"),
                                                   *crm::Date::parse("2024-03-12"),
                                                   *crm::Date::parse("2024-01-01"));
    ASSERT_TRUE(listed);
    const std::vector<std::string> common = {
        "source",    "key",         "seriesId", "occurrenceDate", "kind",    "category",
        "title",     "notes",       "color",    "date",           "endDate", "allDay",
        "startTime", "durationMin", "memberId", "memberName",     "detail",  "recurring",
        "done"};
    std::vector<std::string> with_lesson = common;
    for (const char* k : {"courseId", "roomId", "roomName", "instructorId", "instructorName",
                          "capacity", "booked", "waiting", "toNotify"})
        with_lesson.push_back(k);
    for (const auto& item : *listed) {
        // The typed items are converted to ordered_json because the fixture's Json sorts its keys
        // and would hide the order in which they are written.
        nlohmann::ordered_json j = item;
        std::vector<std::string> names;
        for (const auto& [k, v] : j.items()) names.push_back(k);
        EXPECT_EQ(names, item.kind == "lesson" ? with_lesson : common) << item.key;
    }
}

TEST_F(RangeTest, DeadlinesOfMembershipsAndCertificates) {
    const auto quarter = plan(3);
    // setup runs after membership A has been sold and before the range is read; it gets A's id and
    // the member's, and touches no other member's data.
    struct Case {
        const char* name;
        // What happens to membership A (2024-01-01 .. 2024-03-31) of the member; deadlines are
        // expected as "{A or B}:{date}".
        std::function<void(std::int64_t a, std::int64_t member)> setup;
        const char* today;
        std::vector<std::string> expected;
    };
    const auto cancel = [this](std::int64_t id, const char* on) {
        ok("crm_subscription_cancel",
           Json{{"id", id}, {"cancelledOn", on}, {"today", "2024-01-01"}});
    };
    // Gives subscription ids the letters used in the expected lists. The setups that sell a second
    // membership store "B" here, so the map must be declared before the cases, whose lambdas hold
    // it by reference.
    std::map<std::int64_t, std::string> label;
    // A runs to 31 March, and a membership starting on 1 April takes its deadline away, even one
    // cancelled two weeks into its run; one cancelled on its first day is void and A's deadline
    // returns. Suspended days, both ends counted, move the end: 1 to 10 February is 10 days,
    // giving 10 April. An open suspension counts up to today: 15 to 20 March is 6 days, giving 6
    // April, and a day later 7 April.
    const std::vector<Case> cases = {
        {"A alone", [](std::int64_t, std::int64_t) {}, "2024-01-01", {"A:2024-03-31"}},
        {"B follows A",
         [&](std::int64_t, std::int64_t m) { label[sell(m, quarter, "2024-04-01")] = "B"; },
         "2024-01-01",
         {"B:2024-06-30"}},
        {"B void",
         [&](std::int64_t, std::int64_t m) {
             const auto b = sell(m, quarter, "2024-04-01");
             label[b] = "B";
             cancel(b, "2024-04-01");
         },
         "2024-01-01",
         {"A:2024-03-31"}},
        {"B cancelled after its start",
         [&](std::int64_t, std::int64_t m) {
             const auto b = sell(m, quarter, "2024-04-01");
             label[b] = "B";
             cancel(b, "2024-04-15");
         },
         "2024-01-01",
         {}},
        {"closed suspension of 10 days",
         [this](std::int64_t a, std::int64_t) {
             ok("crm_subscription_suspend",
                Json{{"id", a}, {"fromDate", "2024-02-01"}, {"today", "2024-02-01"}});
             ok("crm_subscription_resume",
                Json{{"id", a}, {"toDate", "2024-02-10"}, {"today", "2024-02-10"}});
         },
         "2024-01-01",
         {"A:2024-04-10"}},
        {"open suspension, 6 days by today",
         [this](std::int64_t a, std::int64_t) {
             ok("crm_subscription_suspend",
                Json{{"id", a}, {"fromDate", "2024-03-15"}, {"today", "2024-03-15"}});
         },
         "2024-03-20",
         {"A:2024-04-06"}},
        {"open suspension, one day later",
         [this](std::int64_t a, std::int64_t) {
             ok("crm_subscription_suspend",
                Json{{"id", a}, {"fromDate", "2024-03-15"}, {"today", "2024-03-15"}});
         },
         "2024-03-21",
         {"A:2024-04-07"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own member, as earlier ones stay in the database; the loop below skips
        // the deadlines of other members.
        const auto m = person("Socio", c.name);
        const auto a = sell(m, quarter, "2024-01-01");  // 2024-01-01 .. 2024-03-31
        label[a] = "A";
        c.setup(a, m);
        std::vector<std::string> got;
        for (const auto& i : range("2024-01-01", "2024-06-30", c.today)) {
            if (i["source"] != "subscription" || i["memberId"] != m) continue;
            // "subscription:" is 13 characters long, so what remains of the key is the id.
            const auto id = std::stoll(i["key"].get<std::string>().substr(13));
            got.push_back(label[id] + ":" + i["date"].get<std::string>());
            EXPECT_EQ(i["kind"], "subscription_expiry");
            EXPECT_EQ(i["detail"], "3 mesi");
            // The last name comes first, and here it is the name of the case.
            EXPECT_EQ(i["title"], fmt::format("{} Socio", c.name));
            EXPECT_EQ(i["memberName"], i["title"]);
            EXPECT_EQ(i["endDate"], i["date"]);
            EXPECT_EQ(i["allDay"], true);
            EXPECT_TRUE(i["seriesId"].is_null());
            EXPECT_TRUE(i["notes"].is_null());
        }
        EXPECT_EQ(got, c.expected);
    }

    // Certificates: only the current one counts; an expiry that is not a date gives nothing.
    const auto current = person("Anna", "Certa");
    const auto cert = certificate(current, "2024-05-01");
    const auto renewed = person("Bruno", "Rinnovato");
    certificate(renewed, "2024-05-01");
    // The newer certificate runs out after the range, so Bruno should not be listed at all; his
    // older one, due on 1 May, would show up if replaced certificates still counted.
    certificate(renewed, "2024-08-01");
    const auto broken = person("Carlo", "Rotto");
    // Starts with a date inside the range, so it is the unreadable value written next that keeps
    // it off the list.
    const auto bad = certificate(broken, "2024-05-02");
    exec(
        fmt::format("UPDATE medical_certificates SET expires_on = '2024-5-32' WHERE id = {}", bad));
    // Archived members have no deadlines.
    const auto gone = person("Dario", "Archiviato");
    certificate(gone, "2024-05-01");
    // Three months from 1 February end on 30 April, inside the range like the certificate, so both
    // would be listed if Dario were not archived.
    sell(gone, quarter, "2024-02-01");
    ok("crm_member_archive", Json{{"id", gone}});

    std::vector<std::string> certs;
    bool gone_listed = false;
    for (const auto& i : range("2024-01-01", "2024-06-30")) {
        if (i["memberId"] == gone) gone_listed = true;
        if (i["source"] == "certificate")
            certs.push_back(fmt::format("{}|{}|{}|{}", i["key"].get<std::string>(),
                                        i["date"].get<std::string>(), i["title"].get<std::string>(),
                                        i["detail"].get<std::string>()));
    }
    EXPECT_EQ(certs, std::vector<std::string>{
                         fmt::format("certificate:{}|2024-05-01|Certa Anna|agonistico", cert)});
    EXPECT_FALSE(gone_listed);
}

TEST_F(RangeTest, MemberAppointmentsAreTheFirstTwentyComing) {
    const auto paolo = person("Paolo", "Neri");
    const auto other = person("Olga", "Bassi");
    series(appointment(paolo, "2024-03-09", "10:00"));  // yesterday: gone
    const auto daily =
        series(appointment(paolo, "2024-03-10", "10:00", {{"freq", "daily"}, {"count", 25}}));
    // An appointment of several days that began yesterday and still covers today.
    const auto retreat = series(Json{{"kind", "appointment"},
                                     {"category", "trial"},
                                     {"memberId", paolo},
                                     {"title", "Prova"},
                                     {"startDate", "2024-03-09"},
                                     {"allDay", true},
                                     {"days", 3},
                                     {"freq", "none"}});
    // None of these three should be returned: one belongs to another member, the other two are
    // Paolo's but are not appointments.
    series(appointment(other, "2024-03-10", "09:00"));
    series(timed("gym_event", "Serata", "2024-03-10", "08:00", {{"memberId", paolo}}));
    series(timed("generic", "Chiamare", "2024-03-10", "08:00", {{"memberId", paolo}}));

    const auto got =
        ok("crm_member_appointments", Json{{"memberId", paolo}, {"today", "2024-03-10"}});
    // The limit is reached with the retreat, which counts as coming because it still covers today,
    // and 19 days of the daily series, 10 to 28 March. The series has 25 occurrences and would go
    // on to 3 April.
    std::vector<std::string> expected = {fmt::format("series:{}:2024-03-09", retreat)};
    for (int d = 10; d <= 28; ++d)
        expected.push_back(fmt::format("series:{}:2024-03-{}", daily, d));
    EXPECT_EQ(keys(got), expected);

    const auto e = err("crm_member_appointments", Json{{"memberId", 999}, {"today", "2024-03-10"}});
    EXPECT_EQ(e.code, "crm/member-not-found");
    EXPECT_EQ(e.message, "iscritto inesistente");
}

// Every statement SQLite starts on the connection while `f` runs, as its SQL text, with the lists
// of ids written into it shown as "IN (ids)".
template <class F>
std::vector<std::string> statements(const Connection& c, F&& f) {
    std::vector<std::string> seen;
    // SQLite takes a plain function pointer, so the lambda captures nothing and reaches the vector
    // through the context argument, passed last. For this event p is the prepared statement, whose
    // text sqlite3_sql gives with its parameters unexpanded.
    sqlite3_trace_v2(
        c.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* p, void*) -> int {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
            // The list may be empty, so "IN ()" and "IN (4,7,12)" both become "IN (ids)" and runs
            // over different data can be compared as text.
            static const std::regex ids(R"(IN \([0-9,]*\))");
            static_cast<std::vector<std::string>*>(ctx)->push_back(
                std::regex_replace(sql ? sql : "", ids, "IN (ids)"));
            return 0;
        },
        &seen);
    f();
    // The trace must end before the function returns, since its context points to the local
    // vector; later statements would write to it.
    sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
    return seen;
}

TEST_F(RangeTest, OneCallRunsTheSameStatementsWhateverTheData) {
    const auto from = *crm::Date::parse("2024-03-01");
    const auto to = *crm::Date::parse("2024-03-31");
    const auto run = [&] {
        return statements(conn(), [&] {
            auto r = crm::agenda::range::agenda_range(conn(), from, to, from);
            ASSERT_TRUE(r) << r.error().message;
        });
    };
    // Run on an empty gym first: this is both the baseline for the later comparison and the list
    // checked against reads.
    const auto empty = run();
    // What each statement reads, in the order they run.
    const std::vector<std::string> reads = {"FROM agenda_exceptions ORDER",
                                            "FROM agenda_exceptions WHERE action = 'move'",
                                            "FROM crm_courses",
                                            "FROM crm_rooms",
                                            "FROM crm_instructors",
                                            "FROM agenda_series",
                                            "FROM members WHERE id IN",
                                            "FROM crm_bookings",
                                            "FROM members WHERE archived_at IS NULL",
                                            "subscription_suspensions",
                                            "FROM subscriptions",
                                            "medical_certificates"};
    // Fatal on purpose, because the loop below indexes empty by the positions of reads.
    ASSERT_EQ(empty.size(), reads.size()) << fmt::format("{}", fmt::join(empty, "\n"));
    for (std::size_t i = 0; i < reads.size(); ++i)
        EXPECT_NE(empty[i].find(reads[i]), std::string::npos) << i << ": " << empty[i];

    const auto quarter = plan(3);
    // Thirty members, each with a membership, a certificate and a daily appointment. One query per
    // member or per series would make the second list longer than the first.
    for (int n = 0; n < 30; ++n) {
        const auto m = person("Socio", fmt::format("N{}", n));
        sell(m, quarter, "2024-01-01");
        certificate(m, "2024-03-10");
        series(appointment(m, "2024-03-05", "10:00", {{"freq", "daily"}}));
    }
    const auto full = run();
    EXPECT_EQ(full, empty);
}

// The other twenty members have memberships, certificates and daily appointments as well, but
// three statements suffice, each narrowed by the member or by series ids. Paolo's generic series
// at 08:00 would come first in the result if it were taken for an appointment.
TEST_F(RangeTest, MemberAppointmentsReadOnlyTheMembersOwnSeries) {
    const auto paolo = person("Paolo", "Neri");
    const auto mine = series(appointment(paolo, "2024-03-10", "10:00", {{"freq", "daily"}}));
    series(timed("generic", "Chiamare", "2024-03-10", "08:00", {{"memberId", paolo}}));
    const auto quarter = plan(3);
    for (int n = 0; n < 20; ++n) {
        const auto m = person("Socio", fmt::format("N{}", n));
        sell(m, quarter, "2024-01-01");
        certificate(m, "2024-03-12");
        series(appointment(m, "2024-03-05", "10:00", {{"freq", "daily"}}));
    }
    std::vector<std::string> seen;
    const auto read = statements(conn(), [&] {
        auto r =
            crm::agenda::range::member_appointments(conn(), paolo, *crm::Date::parse("2024-03-10"));
        ASSERT_TRUE(r) << r.error().message;
        for (const auto& i : *r) seen.push_back(i.key);
    });
    // The member, the member's appointment series, their exceptions.
    const std::vector<std::string> reads = {"FROM members WHERE id",
                                            "FROM agenda_series WHERE member_id",
                                            "FROM agenda_exceptions WHERE series_id IN"};
    ASSERT_EQ(read.size(), reads.size()) << fmt::format("{}", fmt::join(read, "\n"));
    for (std::size_t i = 0; i < reads.size(); ++i)
        EXPECT_NE(read[i].find(reads[i]), std::string::npos) << i << ": " << read[i];
    // The daily series has no end date, so the limit is what stops the list. The size is asserted
    // first because front() on an empty vector is undefined.
    ASSERT_EQ(seen.size(), crm::agenda::range::APPOINTMENT_LIMIT);
    EXPECT_EQ(seen.front(), fmt::format("series:{}:2024-03-10", mine));
}

}  // namespace
