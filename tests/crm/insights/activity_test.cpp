// The activity inputs of the insights, called directly on a real database file.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crm/insights/activity.hpp"
#include "crm/insights/gym_fixture.hpp"

namespace {

namespace activity = crm::insights::activity;
using activity::BookingDay;
using activity::LessonFill;
using activity::VisitDay;
using activity::Workout;
using gym_fixture::day;
using gym_fixture::GymDb;
using gym_fixture::Json;
using gym_fixture::MemberRow;

class ActivityTest : public GymDb {};

TEST(TimeOfDay, SkipsTheEleventhCharacterAndReadsSignedParts) {
    struct Case {
        std::string at;
        std::optional<std::int64_t> seconds;
    };
    const std::vector<Case> cases = {
        {"2024-05-10T09:00:00", 9 * 3600},
        {"2024-05-10 10:29:29", 10 * 3600 + 29 * 60 + 29},
        {"2024-05-10T09:30", 9 * 3600 + 30 * 60},
        {"2024-05-10T+09:-1:+5", 9 * 3600 - 60 + 5},
        {"2024-05-10\xc3\xa9"
         "09:00:00",
         9 * 3600},  // a two-byte character is one character
        {"2024-05-10T10:00:00Z", std::nullopt},
        {"2024-05-10T09:00:00:00", std::nullopt},
        {"2024-05-10T09", std::nullopt},
        {"2024-05-10T09::00", std::nullopt},
        {"2024-05-10T:00:00", std::nullopt},
        {"2024-05-10T", std::nullopt},
        {"2024-05-10", std::nullopt},
        {"2024-05-10T9223372036854775807:00", std::nullopt},
        {"2024-05-10T99999999999999999999:00", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(activity::time_of_day(c.at), c.seconds) << c.at;
}

TEST_F(ActivityTest, VisitsMeasureEachStayFromTheEntryToTheExitRightAfterIt) {
    const auto a = member("Anna", "A");
    const auto b = member("Bruno", "B");
    // Inserted out of order: the query orders by member, at, id.
    visit(a, "2024-05-10T18:00:00", "in");
    visit(a, "2024-05-10T09:00:00", "in");
    visit(a, "2024-05-10T10:29:29", "out");
    visit(a, "2024-05-10T19:00:31", "out");
    // An exit read as earlier than its entry, an entry with a zone, a bare date.
    visit(a, "2024-05-11T10:00:00", "in");
    visit(a, "2024-05-11T10:0:-1", "out");
    visit(a, "2024-05-12T10:00:00Z", "in");
    visit(a, "2024-05-12T11:00:00", "out");
    visit(a, "2024-05-13", "in");
    visit(a, "2024-05-13T11:00:00", "out");
    // An entry whose exit is on the next day; a month 13 between two measured stays.
    visit(b, "2024-12-30T09:00:00", "in");
    visit(b, "2024-12-31T08:00:00", "out");
    visit(b, "2024-12-31T09:00:00", "in");
    visit(b, "2024-12-31T10:00:00", "out");
    visit(b, "2024-13-01T09:00:00", "in");
    visit(b, "2025-01-01T09:00:00", "in");
    visit(b, "2025-01-01T09:30:29", "out");
    visit(b, "2025-01-0", "in");
    // Two entries in a row: the first keeps no stay.
    visit(b, "2025-01-02T09:00:00", "in");
    visit(b, "2025-01-02T09:10:00", "in");
    visit(b, "2025-01-02T09:20:00", "out");
    // Passes of one moment go by id: the exit first, so the entry after it has no stay; then an
    // entry of the same moment as an exit with a higher id, a stay of nought.
    visit(a, "2024-05-14T10:00:00", "out");
    visit(a, "2024-05-14T10:00:00", "in");
    visit(a, "2024-05-15T10:00:00", "in");
    visit(a, "2024-05-15T10:00:00", "out");

    auto got = activity::visits(conn());
    ASSERT_TRUE(got) << got.error().message;
    const std::vector<VisitDay> expected = {
        {a, day("2024-05-10"), 89},
        {a, day("2024-05-10"), 61},
        {a, day("2024-05-11"), std::nullopt},
        {a, day("2024-05-12"), std::nullopt},
        {a, day("2024-05-13"), std::nullopt},
        {a, day("2024-05-14"), std::nullopt},
        {a, day("2024-05-15"), 0},
        {b, day("2024-12-30"), std::nullopt},
        {b, day("2024-12-31"), 60},
        {b, day("2025-01-01"), 30},
        {b, day("2025-01-02"), std::nullopt},
        {b, day("2025-01-02"), 10},
    };
    EXPECT_EQ(*got, expected);

    // A range of days reads the same records of its days, their stays included.
    for (const auto& [first, last] : {std::pair{"2024-05-10", "2024-05-10"},
                                      {"2024-05-11", "2024-12-31"},
                                      {"2024-12-31", "2025-01-02"},
                                      {"2025-01-03", "2025-12-31"}}) {
        auto part = activity::visits(conn(), day(first), day(last));
        ASSERT_TRUE(part) << part.error().message;
        std::vector<VisitDay> want;
        for (const auto& v : expected)
            if (v.day >= day(first) && v.day <= day(last)) want.push_back(v);
        EXPECT_EQ(*part, want) << first << ".." << last;
    }
}

TEST_F(ActivityTest, BookingsAreDatedByTheirLessonAndMissedOnlyWhileTracked) {
    const auto m = member("Anna", "A");
    const auto yoga = lesson(10);
    const auto today = day("2024-05-10");
    booking(yoga, "2024-05-08", m, "no_show", "2024-05-08T17:50:00");  // missed, marked or not
    booking(yoga, "2024-05-09", m, "booked", "2024-05-09T17:50:00");   // attended
    booking(yoga, "2024-05-07", m);                                    // past, unmarked
    booking(yoga, "2024-05-10", m);                                    // today: never missed
    booking(yoga, "2024-05-11", m, "waiting");
    booking(yoga, "2024-05-12", m, "cancelled");
    booking(yoga, "2024-05-01", m);  // moved to 2024-05-02
    booking(yoga, "2024-05-03", m);  // a move without a date keeps its day
    booking(yoga, "2024-05-3x", m);  // no valid date: no record
    move(yoga, "2024-05-01", "2024-05-02");
    move(yoga, "2024-05-03", std::nullopt);

    const auto missed = [&] {
        auto got = activity::bookings(conn(), today);
        EXPECT_TRUE(got) << got.error().message;
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& b : *got) {
            EXPECT_EQ(b.member_id, m);
            out.emplace_back(b.day.to_string(), b.missed);
        }
        std::ranges::sort(out);
        return out;
    };
    using Days = std::vector<std::pair<std::string, bool>>;
    // Marking off: only the no-show.
    EXPECT_EQ(missed(), (Days{{"2024-05-02", false},
                              {"2024-05-03", false},
                              {"2024-05-07", false},
                              {"2024-05-08", true},
                              {"2024-05-09", false},
                              {"2024-05-10", false}}));
    // On since 2024-05-03: the unmarked past lessons from that day.
    setting("checkin_attendance_enabled", "1");
    setting("checkin_attendance_since", "2024-05-03");
    EXPECT_EQ(missed(), (Days{{"2024-05-02", false},
                              {"2024-05-03", true},
                              {"2024-05-07", true},
                              {"2024-05-08", true},
                              {"2024-05-09", false},
                              {"2024-05-10", false}}));
    // On without a readable day, or off again with the day kept: no tracking start.
    setting("checkin_attendance_since", "");
    EXPECT_EQ(missed()[2], (std::pair<std::string, bool>{"2024-05-07", false}));
    setting("checkin_attendance_since", "2024-05-03");
    setting("checkin_attendance_enabled", "0");
    EXPECT_EQ(missed()[2], (std::pair<std::string, bool>{"2024-05-07", false}));
}

TEST_F(ActivityTest, LessonFillCountsBookedAndNoShowWithTheMovedCapacity) {
    const auto yoga = lesson(10);
    const auto open = lesson(std::nullopt);
    const auto a = member("Anna", "A");
    const auto b = member("Bruno", "B");
    const auto c = member("Carla", "C");
    const auto d = member("Dario", "D");
    const auto e = member("Elena", "E");
    booking(yoga, "2024-05-06", a);
    booking(yoga, "2024-05-06", b);
    booking(yoga, "2024-05-06", c, "no_show");
    booking(yoga, "2024-05-06", d, "cancelled");
    booking(yoga, "2024-05-06", e, "waiting");
    move(yoga, "2024-05-06", "2024-05-07", 12);
    booking(yoga, "2024-05-13", a);
    booking(open, "2024-05-06", a);
    booking(open, "2024-05-20", a, "cancelled");

    auto got = activity::lesson_fill(conn());
    ASSERT_TRUE(got) << got.error().message;
    std::vector<LessonFill> fills = *got;
    std::ranges::sort(fills, {}, [](const LessonFill& f) { return std::pair(f.day, f.capacity); });
    const std::vector<LessonFill> expected = {
        {day("2024-05-06"), 1, 0},
        {day("2024-05-07"), 3, 12},
        {day("2024-05-13"), 1, 10},
    };
    EXPECT_EQ(fills, expected);

    // A capacity with no meaning (crm/stored.hpp) reads as missing: a lesson without places.
    run("UPDATE agenda_series SET capacity = 'dieci' WHERE id = ?1", {gym_fixture::Value(yoga)});
    auto unread = activity::lesson_fill(conn());
    ASSERT_TRUE(unread) << unread.error().message;
    fills = *unread;
    std::ranges::sort(fills, {}, [](const LessonFill& f) { return std::pair(f.day, f.capacity); });
    EXPECT_EQ(fills.back(), (LessonFill{day("2024-05-13"), 1, 0}));
}

TEST_F(ActivityTest, WorkoutsOfLinkedMembersWithAStartDay) {
    const auto a = member("Anna", "A", MemberRow{.athlete_key = "ath-a"});
    const auto twin = member("Anna", "Gemella", MemberRow{.athlete_key = "ath-a"});
    member("Bruno", "B", MemberRow{.athlete_key = "ath-b", .archived = true});
    workout("ath-a", "2024-05-01T07:30:00.000Z");
    workout("ath-a", "2024-05-02");
    workout("ath-a", nullptr);  // no startedAt
    workout("ath-a", "");
    workout("ath-a", "ieri");
    workout("ath-b", "2024-05-03T07:30:00Z");  // archived member
    workout("ath-z", "2024-05-04T07:30:00Z");  // nobody linked

    auto got = activity::workouts(conn());
    ASSERT_TRUE(got) << got.error().message;
    std::vector<Workout> w = *got;
    std::ranges::sort(w, {}, [](const Workout& x) { return std::pair(x.member_id, x.day); });
    const std::vector<Workout> expected = {
        {a, day("2024-05-01")},
        {a, day("2024-05-02")},
        {twin, day("2024-05-01")},
        {twin, day("2024-05-02")},
    };
    EXPECT_EQ(w, expected);
}

}  // namespace
