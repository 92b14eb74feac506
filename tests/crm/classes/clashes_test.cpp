// Clashes of the agenda through crm_agenda_conflicts: one table of situations, each on a day of
// its own in one database, with the clashes expected as "kind|name|a's title|b's title"; then the
// sides of a clash in full and the JSON key order. Bookings and lesson moves are written directly
// (no operation writes them yet); series, rooms, instructors, courses and members go through the
// sub-commands.

#include "crm/classes/clashes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crm/agenda/agenda_fixture.hpp"

namespace {

using namespace agenda_fixture;

// The helpers all write to or ask about `day_`, so a test sets it before calling them. Rooms,
// instructors and the course are shared by all situations; separate days keep the situations
// apart.
class ClashTest : public AgendaDb {
  protected:
    // The base part runs first because create() already needs its database.
    void SetUp() override {
        AgendaDb::SetUp();
        room_a_ = create("crm_room_create", {{"name", "Sala A"}});
        room_b_ = create("crm_room_create", {{"name", "Sala B"}});
        marco_ = create("crm_instructor_create", {{"name", "Marco"}});
        luisa_ = create("crm_instructor_create", {{"name", "Luisa"}});
        course_ = create("crm_course_create",
                         {{"name", "Yoga"}, {"defaultCapacity", 10}, {"defaultDurationMin", 60}});
    }

    // Wraps the fields in the `input` argument the create commands expect and returns the new id.
    std::int64_t create(std::string_view cmd, Json input) const {
        return ok(cmd, Json{{"input", std::move(input)}})["id"].get<std::int64_t>();
    }
    // Clashes show a person as last name then first name: Anna Rossi appears as "Rossi Anna".
    std::int64_t person(std::string_view first, std::string_view last) const {
        return create("crm_member_create", {{"firstName", first}, {"lastName", last}});
    }
    // A lesson of the day at `time`; room and instructor 0 for none.
    std::int64_t lesson(std::string_view title, std::string_view time, std::int64_t room,
                        std::int64_t instructor, int minutes = 60) const {
        Json in = {{"kind", "lesson"}, {"title", title},      {"startDate", day_},
                   {"allDay", false},  {"startTime", time},   {"durationMin", minutes},
                   {"freq", "none"},   {"courseId", course_}, {"capacity", 10}};
        // With 0 the key is left out altogether, so the lesson has no room and cannot clash over
        // one.
        if (room) in["roomId"] = room;
        if (instructor) in["instructorId"] = instructor;
        return create("crm_series_create", in);
    }
    // The member is part of the series itself, so no booking is needed; a lesson gets its members
    // through book().
    std::int64_t appointment(std::string_view title, std::string_view time,
                             std::int64_t member) const {
        return create("crm_series_create", {{"kind", "appointment"},
                                            {"category", "pt"},
                                            {"memberId", member},
                                            {"title", title},
                                            {"startDate", day_},
                                            {"allDay", false},
                                            {"startTime", time},
                                            {"durationMin", 60},
                                            {"freq", "none"}});
    }
    // An empty `date` stands for `day_`. Another date books the same series on a different
    // occurrence.
    void book(std::int64_t series, std::int64_t member, std::string_view status = "booked",
              std::string_view date = {}) const {
        exec(
            fmt::format("INSERT INTO crm_bookings (series_id, occurrence_date, member_id, "
                        "status, created_at) VALUES ({}, '{}', {}, '{}', 'x')",
                        series, date.empty() ? day_ : std::string(date), member, status));
    }
    // The range is a single day, which keeps the lessons of the other situations out of the
    // answer.
    Json conflicts() const {
        return ok("crm_agenda_conflicts", Json{{"from", day_}, {"to", day_}, {"today", day_}});
    }

    std::int64_t room_a_ = 0, room_b_ = 0, marco_ = 0, luisa_ = 0, course_ = 0;
    // Kept as text for the inputs and SQL. The setups read it when they run, so a change made
    // between two helper calls takes effect at once.
    std::string day_;
};

// The expected lists also fix the order of the clashes and which side is `a`.
TEST_F(ClashTest, SituationsAndTheirClashes) {
    struct Case {
        const char* name;
        // A function, because the table is built before the days are handed out; the loop calls it
        // once `day_` is set.
        std::function<void()> setup;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"back to back in one room",
         [&] {
             // L1 ends at 10:00 as L2 begins. The end is not part of the lesson, so this is no
             // overlap.
             lesson("L1", "09:00", room_a_, 0);
             lesson("L2", "10:00", room_a_, 0);
         },
         {}},
        {"overlap in one room",
         [&] {
             lesson("L1", "09:00", room_a_, 0);
             lesson("L2", "09:30", room_a_, 0);
         },
         {"room|Sala A|L1|L2"}},
        {"same room, instructor and member",
         [&] {
             // One overlapping pair gives a clash for each thing shared, in the order room,
             // instructor, member.
             const auto m = person("Anna", "Rossi");
             book(lesson("L1", "09:00", room_a_, marco_), m);
             book(lesson("L2", "09:30", room_a_, marco_), m);
         },
         {"room|Sala A|L1|L2", "instructor|Marco|L1|L2", "member|Rossi Anna|L1|L2"}},
        {"different rooms and instructors",
         [&] {
             // The times overlap but nothing is shared, so overlap alone is not a clash.
             lesson("L1", "09:00", room_a_, marco_);
             lesson("L2", "09:30", room_b_, luisa_);
         },
         {}},
        {"a waiting member counts",
         [&] {
             // The rooms differ, leaving the member as the only thing in common. Being on the
             // waiting list counts like being booked.
             const auto m = person("Anna", "Rossi");
             book(lesson("L1", "09:00", room_a_, 0), m, "waiting");
             book(lesson("L2", "09:30", room_b_, 0), m);
         },
         {"member|Rossi Anna|L1|L2"}},
        {"a no-show does not",
         [&] {
             // Two pairs, one for each status that does not count. For both people the other
             // booking is a normal one, so the status alone decides.
             const auto m = person("Anna", "Rossi");
             book(lesson("L1", "09:00", room_a_, 0), m, "no_show");
             book(lesson("L2", "09:30", room_b_, 0), m);
             const auto c = person("Carla", "Cancellata");
             book(lesson("L3", "11:00", room_a_, 0), c, "cancelled");
             book(lesson("L4", "11:30", room_b_, 0), c);
         },
         {}},
        {"an appointment and a lesson of its member",
         [&] {
             // The member comes from the appointment on one side and from a booking on the other;
             // 10:00-11:00 and 10:15-11:15 overlap.
             const auto m = person("Anna", "Rossi");
             appointment("A1", "10:00", m);
             book(lesson("L1", "10:15", room_a_, 0), m);
         },
         {"member|Rossi Anna|A1|L1"}},
        {"two appointments of one member",
         [&] {
             // Same member and same time, yet no clash is reported between two appointments.
             const auto m = person("Anna", "Rossi");
             appointment("A1", "10:00", m);
             appointment("A2", "10:00", m);
         },
         {}},
        {"a start time stored with one hour digit (an earlier version's restore) is that hour",
         [&] {
             lesson("L1", "09:00", room_a_, 0);
             // Created with a valid time and then changed by SQL. Both lessons start at nine, so
             // they overlap once 9:00 is read as a time.
             const auto odd = lesson("L2", "09:00", room_a_, 0);
             exec(fmt::format("UPDATE agenda_series SET start_time = '9:00' WHERE id = {}", odd));
         },
         {"room|Sala A|L1|L2"}},
        {"shared members by their lower-case names",
         [&] {
             // All members shared by a pair go into one clash, with their names joined. The
             // lower-case bianchi comes before Rossi, where plain byte order would put the capital
             // first.
             const auto rossi = person("Anna", "Rossi");
             const auto bianchi = person("Luca", "bianchi");
             const auto l1 = lesson("L1", "09:00", room_a_, 0);
             const auto l2 = lesson("L2", "09:30", room_b_, 0);
             for (auto m : {rossi, bianchi}) {
                 book(l1, m);
                 book(l2, m, "waiting");
             }
         },
         {"member|bianchi Luca, Rossi Anna|L1|L2"}},
        {"three lessons in one room, by start times",
         [&] {
             // L3 is created first so that ids and start times disagree. All three overlap one
             // another, giving three pairs, each with the earlier lesson as `a`.
             lesson("L3", "09:30", room_a_, 0);
             lesson("L1", "09:00", room_a_, 0);
             lesson("L2", "09:15", room_a_, 0);
         },
         {"room|Sala A|L1|L2", "room|Sala A|L1|L3", "room|Sala A|L2|L3"}},
        {"a long lesson meets each one that starts before its end, however short the others",
         [&] {
             // L1 lasts until 12:00. L2 is over at 10:00 and L3 starts at 10:30, so comparing
             // neighbours alone would miss L1 with L3. L4 starts exactly at the end of L1 and
             // stays out.
             lesson("L1", "09:00", room_a_, 0, 180);
             lesson("L2", "09:30", room_a_, 0, 30);
             lesson("L3", "10:30", room_a_, 0);
             lesson("L4", "12:00", room_a_, 0);
         },
         {"room|Sala A|L1|L2", "room|Sala A|L1|L3"}},
        {"a booking of another day of the series does not count",
         [&] {
             // Both lessons are on this day, but the second booking is for seven days later, so
             // the member is in just one of them.
             const auto m = person("Anna", "Rossi");
             book(lesson("L1", "09:00", room_a_, 0), m);
             const auto later = (*crm::Date::parse(day_) + 7).to_string();
             book(lesson("L2", "09:30", room_b_, 0), m, "booked", later);
         },
         {}},
        {"a lesson moved here keeps the members of its rule date",
         [&] {
             const auto m = person("Anna", "Rossi");
             // Rule date the day before; moved to this day at 09:30, another room.
             const auto moved = day_;
             // `day_` is set back for a moment so that lesson() and book() write the rule date;
             // the move below then brings the lesson to the day under test.
             day_ = (*crm::Date::parse(moved) - 1).to_string();
             const auto l1 = lesson("L1", "09:00", room_a_, 0);
             book(l1, m);
             // The booking stays under the rule date, so members must be looked up by that date
             // and not by the one moved to. The new room differs from L2's, which leaves no room
             // clash.
             exec(
                 fmt::format("INSERT INTO agenda_exceptions (series_id, original_date, action, "
                             "date, start_time, room_id) VALUES ({}, '{}', 'move', '{}', "
                             "'09:30', {})",
                             l1, day_, moved, room_b_));
             // Restored before L2 is made and before the loop asks for the clashes of the day.
             day_ = moved;
             // L2 starts at 09:00 and the moved L1 at 09:30, so L2 is side `a`.
             book(lesson("L2", "09:00", room_a_, 0), m);
         },
         {"member|Rossi Anna|L2|L1"}},
    };
    auto day = *crm::Date::parse("2024-04-02");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Steps of two leave a free day before each situation. The moved lesson uses it for its
        // rule date without meeting another case.
        day = day + 2;
        day_ = day.to_string();
        c.setup();
        std::vector<std::string> got;
        for (const auto& clash : conflicts()) {
            // The date is that of the day on which the lessons meet, also for the moved one.
            EXPECT_EQ(clash["date"], day_);
            got.push_back(fmt::format(
                "{}|{}|{}|{}", clash["kind"].get<std::string>(), clash["name"].get<std::string>(),
                clash["a"]["title"].get<std::string>(), clash["b"]["title"].get<std::string>()));
        }
        // Compared as a list: a missing, extra or misplaced clash fails the case.
        EXPECT_EQ(got, c.expected);
    }
}

// Fixes the whole shape of a clash, first as values through the command, then as text for the key
// order.
TEST_F(ClashTest, ClashSidesAndKeyOrder) {
    day_ = "2024-05-06";
    const auto m = person("Anna", "Rossi");
    const auto appt = appointment("A1", "10:00", m);
    // 45 minutes instead of the usual 60, so each side must report its own duration.
    const auto l1 = lesson("L1", "10:15", room_a_, marco_, 45);
    book(l1, m);
    const auto got = conflicts();
    // Stops here if the count is wrong, as the first element is read below.
    ASSERT_EQ(got.size(), 1u);
    // Each side carries the series id and the occurrence date, and its key is made of both, as in
    // series:7:2024-05-06.
    const Json expected = {{"kind", "member"},
                           {"date", "2024-05-06"},
                           {"name", "Rossi Anna"},
                           {"a",
                            {{"key", fmt::format("series:{}:2024-05-06", appt)},
                             {"seriesId", appt},
                             {"occurrenceDate", "2024-05-06"},
                             {"title", "A1"},
                             {"startTime", "10:00"},
                             {"durationMin", 60},
                             {"kind", "appointment"}}},
                           {"b",
                            {{"key", fmt::format("series:{}:2024-05-06", l1)},
                             {"seriesId", l1},
                             {"occurrenceDate", "2024-05-06"},
                             {"title", "L1"},
                             {"startTime", "10:15"},
                             {"durationMin", 45},
                             {"kind", "lesson"}}}};
    EXPECT_EQ(got[0], expected);

    // Called without the dispatcher to get the typed clashes, with one day serving as start, end
    // and today.
    auto direct = crm::classes::clashes::agenda_conflicts(
        conn(), *crm::Date::parse(day_), *crm::Date::parse(day_), *crm::Date::parse(day_));
    ASSERT_TRUE(direct);
    ASSERT_EQ(direct->size(), 1u);
    // An ordered JSON keeps the keys as the conversion inserts them, so its text shows their
    // order.
    const nlohmann::ordered_json j = direct->front();
    // Doubled braces are literal ones for fmt. {0} is the appointment's id and {1} the lesson's,
    // each used in both the key and seriesId.
    EXPECT_EQ(
        j.dump(),
        fmt::format(R"({{"kind":"member","date":"2024-05-06","name":"Rossi Anna","a":{{"key":)"
                    R"("series:{0}:2024-05-06","seriesId":{0},"occurrenceDate":"2024-05-06",)"
                    R"("title":"A1","startTime":"10:00","durationMin":60,"kind":)"
                    R"("appointment"}},"b":{{"key":"series:{1}:2024-05-06","seriesId":{1},)"
                    R"("occurrenceDate":"2024-05-06","title":"L1","startTime":"10:15",)"
                    R"("durationMin":45,"kind":"lesson"}}}})",
                    appt, l1));
}

// Checks the member lookup by itself: which bookings count, the empty list, and a failing query.
TEST_F(ClashTest, MembersOfLessonsComeFromOneQueryOfTheirSeries) {
    using crm::classes::clashes::Lesson;
    using crm::classes::clashes::members_of;
    day_ = "2024-05-06";
    const auto anna = person("Anna", "Rossi");
    const auto bruno = person("Bruno", "Verdi");
    const auto l1 = lesson("L1", "10:00", room_a_, 0);
    const auto l2 = lesson("L2", "10:00", room_b_, 0);
    book(l1, anna);
    // Waiting counts, so Bruno is expected in L1 beside Anna.
    book(l1, bruno, "waiting");
    book(l1, anna, "booked", "2024-05-13");  // another date of the same series
    // The sole booking of L2 does not count, so L2 should be absent from the result and not
    // present with an empty list.
    book(l2, bruno, "no_show");

    // No lessons give an empty result, not an error.
    auto none = members_of(conn(), {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto got = members_of(conn(), {Lesson{l1, day_}, Lesson{l2, day_}});
    ASSERT_TRUE(got);
    // The members of a lesson are in ascending id order, hence min and max. Anna appears once,
    // since her booking of 2024-05-13 belongs to another date.
    const crm::classes::clashes::LessonMembers expected = {
        {Lesson{l1, day_}, {std::min(anna, bruno), std::max(anna, bruno)}}};
    EXPECT_EQ(*got, expected);

    // Without the table the query has to fail. This comes last because the bookings are gone
    // afterwards.
    exec("DROP TABLE crm_bookings");
    auto failed = members_of(conn(), {Lesson{l1, day_}});
    ASSERT_FALSE(failed);
    // The database error must reach the caller; an empty result would look like lessons without
    // members.
    EXPECT_TRUE(failed.error().code.starts_with("db/")) << failed.error().code;
}

}  // namespace
