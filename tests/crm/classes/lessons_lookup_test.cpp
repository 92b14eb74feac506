// The batch lookups that label lessons: booking counts, move overrides and names loaded whole
// (archived rows included), and the pure lesson block and colour built from them.

#include "crm/classes/lessons.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "crm/agenda/agenda_fixture.hpp"

namespace {

using namespace agenda_fixture;
namespace lessons = crm::classes::lessons;
using lessons::Counts;
using lessons::LessonInfo;
using lessons::LessonKey;
using lessons::Override;

// Rows are seeded with raw SQL, and the ids SQLite hands back tie bookings and exceptions to their
// series. The lookups then run on the same database and are compared with exact maps keyed by
// series id and original date, so a surplus entry fails as surely as a missing one. The plain TEST
// further down needs no database: it fills Names and a Series by hand.
class LessonLookupTest : public AgendaDb {
  protected:
    // The id belongs to the connection's latest successful insert, so pass one single-row INSERT
    // and read the result before inserting again.
    std::int64_t row(std::string_view sql) const {
        exec(sql);
        return conn().last_insert_rowid();
    }
};

TEST_F(LessonLookupTest, CountsOverridesAndNamesAreLoadedInBulk) {
    const auto room =
        row("INSERT INTO crm_rooms (name, created_at, archived_at) "
            "VALUES ('Sala vecchia', 'x', 'y')");
    const auto instructor =
        row("INSERT INTO crm_instructors (name, created_at) VALUES ('Marco', 'x')");
    const auto course =
        row("INSERT INTO crm_courses (name, color, default_capacity, "
            "default_duration_min, created_at, archived_at) "
            "VALUES ('Pilates', '#112233', 10, 60, 'x', 'y')");
    const auto plain =
        row("INSERT INTO crm_courses (name, default_capacity, "
            "default_duration_min, created_at) VALUES ('Yoga', 10, 60, 'x')");
    // 2024-03-04 is a Monday, so every date used below (4, 11, 18 and 25 March) falls on the
    // weekly rule.
    const auto s = row(fmt::format(
        "INSERT INTO agenda_series (kind, title, start_date, all_day, start_time, duration_min, "
        "freq, by_weekday, created_at, course_id, capacity) VALUES ('lesson', 'Pilates', "
        "'2024-03-04', 0, '10:00', 60, 'weekly', 'MO', 'x', {}, 10)",
        course));
    // One member per booking: bookings[i] takes people[i], so a longer booking table needs a
    // higher limit here too.
    std::vector<std::int64_t> people;
    for (int i = 0; i < 8; ++i)
        people.push_back(row(fmt::format(
            "INSERT INTO members (first_name, last_name, created_at) VALUES ('S', '{}', 'x')", i)));
    struct Booking {
        const char* date;
        const char* status;
        const char* promoted;
        const char* notified;
    };
    const Booking bookings[] = {
        {"2024-03-04", "booked", nullptr, nullptr},
        {"2024-03-04", "no_show", nullptr, nullptr},
        {"2024-03-04", "booked", "p", nullptr},  // promoted, not told
        {"2024-03-04", "booked", "p", "n"},      // promoted and told
        {"2024-03-04", "waiting", nullptr, nullptr},
        {"2024-03-04", "cancelled", "p", nullptr},  // counts nowhere
        {"2024-03-11", "cancelled", nullptr, nullptr},
        {"2024-03-18", "waiting", nullptr, nullptr},
    };
    for (std::size_t i = 0; i < std::size(bookings); ++i) {
        const auto& b = bookings[i];
        // A null pointer becomes the bare SQL keyword NULL; other values are quoted, so "p" is
        // inserted as 'p'.
        const auto opt = [](const char* v) { return v ? fmt::format("'{}'", v) : "NULL"; };
        exec(
            fmt::format("INSERT INTO crm_bookings (series_id, occurrence_date, member_id, "
                        "status, promoted_at, notified_at, created_at) VALUES ({}, '{}', {}, "
                        "'{}', {}, {}, 'x')",
                        s, b.date, people[i], b.status, opt(b.promoted), opt(b.notified)));
    }
    // Four exceptions that each carry some override value: two moves, one keep and one skip. The
    // first changes day and room; the second leaves the date NULL and changes instructor and
    // capacity.
    exec(fmt::format(
        "INSERT INTO agenda_exceptions (series_id, original_date, action, date, room_id, "
        "instructor_id, capacity) VALUES ({0}, '2024-03-04', 'move', '2024-03-05', {1}, NULL, "
        "NULL), ({0}, '2024-03-11', 'move', NULL, NULL, {2}, 4), ({0}, '2024-03-18', 'keep', "
        "NULL, {1}, {2}, 9), ({0}, '2024-03-25', 'skip', NULL, {1}, NULL, NULL)",
        s, room, instructor));

    // Both ends of the range are inclusive: the bookings on 4 March and on 18 March are both
    // expected back.
    auto counts = lessons::counts_between(conn(), {s}, "2024-03-04", "2024-03-18");
    ASSERT_TRUE(counts) << counts.error().message;
    // Counts holds booked, waiting and to notify. On 4 March three booked rows plus the no_show
    // give 4, one row waits, and only the promoted booking with no notified_at is still to notify.
    // 11 March has just a cancelled booking, yet keeps an entry of zeros.
    const lessons::ByLesson<Counts> expected_counts = {
        {LessonKey{s, "2024-03-04"}, Counts{4, 1, 1}},
        {LessonKey{s, "2024-03-11"}, Counts{0, 0, 0}},
        {LessonKey{s, "2024-03-18"}, Counts{0, 1, 0}},
    };
    EXPECT_EQ(*counts, expected_counts);
    // Only the days asked for, only the series asked for.
    counts = lessons::counts_between(conn(), {s}, "2024-03-05", "2024-03-11");
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_EQ(*counts, (lessons::ByLesson<Counts>{{LessonKey{s, "2024-03-11"}, Counts{0, 0, 0}}}));
    // No booking belongs to s + 1, so the map comes back empty, without an entry of zeros for the
    // series.
    counts = lessons::counts_between(conn(), {s + 1}, "2024-03-04", "2024-03-18");
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_TRUE(counts->empty());

    auto overrides = lessons::all_overrides(conn());
    ASSERT_TRUE(overrides) << overrides.error().message;
    // Only the moves appear; the keep and the skip are left out despite their room, instructor or
    // capacity. The first move stays under its original date, 4 March, though it takes place on
    // the 5th.
    const lessons::ByLesson<Override> expected_overrides = {
        {LessonKey{s, "2024-03-04"}, Override{room, std::nullopt, std::nullopt}},
        {LessonKey{s, "2024-03-11"}, Override{std::nullopt, instructor, 4}},
    };
    EXPECT_EQ(*overrides, expected_overrides);

    auto names = lessons::names(conn());
    ASSERT_TRUE(names) << names.error().message;
    EXPECT_EQ(names->rooms, (crm::classes::catalog::Names{{room, "Sala vecchia"}}));
    EXPECT_EQ(names->instructors, (crm::classes::catalog::Names{{instructor, "Marco"}}));
    // A course with a NULL colour is still listed, with an empty optional in place of the colour.
    const std::unordered_map<std::int64_t, lessons::CourseName> courses = {
        {course, {"Pilates", "#112233"}}, {plain, {"Yoga", std::nullopt}}};
    EXPECT_EQ(names->courses, courses);

    // With the table renamed the instructor query fails, and names() must return a db/ error, not
    // a partial result. Keep this step last, since later names() calls in this test would fail
    // too.
    exec("ALTER TABLE crm_instructors RENAME TO crm_instructors_old");
    auto broken = lessons::names(conn());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().code.starts_with("db/")) << broken.error().code;
}

TEST(LessonInfoTest, OverridesNamesCapacityAndColour) {
    lessons::Names names;
    names.rooms = {{1, "Sala A"}, {2, "Sala B"}};
    names.instructors = {{7, "Marco"}};
    names.courses = {{3, {"Pilates", "#112233"}}, {4, {"Yoga", std::nullopt}}};

    crm::agenda::series::Series s;
    s.kind = "lesson";
    s.course_id = 3;
    s.room_id = 1;
    s.instructor_id = 7;
    s.capacity = 12;

    const Counts counts{3, 1, 2};
    struct Case {
        const char* name;
        std::optional<Override> override_;
        bool with_counts;
        LessonInfo expected;
    };
    // Expected values run in order: course id, room id and name, instructor id and name, capacity,
    // booked, waiting, to notify. A name follows the id in effect: room 2 gives "Sala B", while
    // unknown room 9 keeps its id with no name and does not fall back to "Sala A".
    const Case cases[] = {
        {"series values", std::nullopt, false, {3, 1, "Sala A", 7, "Marco", 12, 0, 0, 0}},
        {"counts copied", std::nullopt, true, {3, 1, "Sala A", 7, "Marco", 12, 3, 1, 2}},
        {"capacity only",
         Override{std::nullopt, std::nullopt, 4},
         false,
         {3, 1, "Sala A", 7, "Marco", 4, 0, 0, 0}},
        {"room only",
         Override{2, std::nullopt, std::nullopt},
         false,
         {3, 2, "Sala B", 7, "Marco", 12, 0, 0, 0}},
        {"unknown ids",
         Override{9, 8, std::nullopt},
         false,
         {3, 9, std::nullopt, 8, std::nullopt, 12, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // An absent override or absent counts are passed as null pointers: the series' own values
        // then stand, and the three counts are 0.
        const auto got = lessons::info(s, c.override_ ? &*c.override_ : nullptr,
                                       c.with_counts ? &counts : nullptr, names);
        EXPECT_EQ(got, c.expected) << c.name;
    }

    crm::agenda::series::Series bare;
    bare.kind = "lesson";
    EXPECT_EQ(lessons::info(bare, nullptr, nullptr, names), LessonInfo{});

    // The series has no colour of its own yet, so course 3 supplies it; once set, the series' own
    // colour wins.
    EXPECT_EQ(lessons::color_of(s, names), "#112233");
    s.color = "#abcdef";
    EXPECT_EQ(lessons::color_of(s, names), "#abcdef");
    // Without this reset the series' own colour would hide the course lookups checked next.
    s.color.reset();
    s.course_id = 4;  // a course without colour
    EXPECT_EQ(lessons::color_of(s, names), std::nullopt);
    s.course_id = 99;  // not among the names
    EXPECT_EQ(lessons::color_of(s, names), std::nullopt);
    EXPECT_EQ(lessons::color_of(bare, names), std::nullopt);

    // ordered_json keeps insertion order, so comparing the dumped text also pins the key order.
    // Empty optionals are written as null, not dropped.
    nlohmann::ordered_json j = LessonInfo{3, std::nullopt, std::nullopt, 7, "Marco", 0, 1, 2, 3};
    EXPECT_EQ(j.dump(),
              R"({"courseId":3,"roomId":null,"roomName":null,"instructorId":7,)"
              R"("instructorName":"Marco","capacity":0,"booked":1,"waiting":2,"toNotify":3})");
}

}  // namespace
