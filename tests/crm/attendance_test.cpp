// Lesson attendance from entries, on a real database file: the window's edges, which entry marks,
// the statuses that clear a mark, the marking switch (and switching it on through the settings),
// rows written only on change, the lenient reading of entry times, moved lessons, the lesson
// lookup hook, and the pair sets of series updates.

#include "crm/attendance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "visits_fixture.hpp"

namespace {

using visits_fixture::Json;
namespace attendance = crm::attendance;
constexpr std::string_view NONE = "<none>";

class AttendanceTest : public visits_fixture::FrontDesk {
  protected:
    void SetUp() override {
        FrontDesk::SetUp();
        marking(true);
        yoga_ = lesson("2024-05-10", "18:00", 60);
        // Every UPDATE of a booking leaves a line here.
        sql("CREATE TABLE booking_writes (id INTEGER);"
            "CREATE TRIGGER booking_written AFTER UPDATE ON crm_bookings BEGIN "
            "INSERT INTO booking_writes VALUES (new.id); END;");
    }
    std::int64_t writes() const { return count("booking_writes"); }
    // A new member booked on the 18:00 lesson; its booking id.
    std::pair<std::int64_t, std::int64_t> booked(std::string_view status = "booked") const {
        const auto m = member("M", std::to_string(num("SELECT count(*) FROM members")));
        return {m, booking(yoga_, "2024-05-10", m, status)};
    }
    void entry(std::int64_t member, std::string_view at, std::string_view direction = "in") const {
        sql(
            fmt::format("INSERT INTO crm_visits (member_id, at, direction, source, created_at) "
                        "VALUES ({}, '{}', '{}', 'reception', 'x')",
                        member, at, direction));
    }
    void recompute(std::int64_t member, std::string_view day = "2024-05-10") const {
        auto r = attendance::ricalcola(conn(), member, day);
        ASSERT_TRUE(r) << r.error().message;
    }
    std::int64_t yoga_ = 0;
};

TEST_F(AttendanceTest, WindowRunsFromHalfAnHourBeforeToTheEndBothIncluded) {
    struct Case {
        const char* at;
        bool marks;
    };
    for (const auto& c : {Case{"2024-05-10T17:30:00", true}, Case{"2024-05-10T19:00:00", true},
                          Case{"2024-05-10T17:29:59", false}, Case{"2024-05-10T19:00:01", false}}) {
        const auto [m, b] = booked();
        pass(m, c.at);
        EXPECT_EQ(attended(b), c.marks ? c.at : NONE) << c.at;
    }
}

TEST_F(AttendanceTest, TheFirstEntryInsideMarksAndExitsNeverDo) {
    const auto [m, b] = booked();
    pass(m, "2024-05-10T17:35:00");
    pass(m, "2024-05-10T17:40:00");  // out
    pass(m, "2024-05-10T17:45:00");
    EXPECT_EQ(attended(b), "2024-05-10T17:35:00");

    const auto [m2, b2] = booked();
    pass(m2, "2024-05-10T16:00:00");
    pass(m2, "2024-05-10T17:45:00");  // out
    EXPECT_EQ(attended(b2), NONE);

    // Deleting the 16:00 entry turns 17:45 into the entry that marks.
    ok("crm_visit_delete",
       {{"id", num(fmt::format("SELECT min(id) FROM crm_visits WHERE member_id = {}", m2))}});
    EXPECT_EQ(attended(b2), "2024-05-10T17:45:00");

    // One entry inside two back-to-back lessons marks both.
    const auto next = lesson("2024-05-10", "19:00", 60);
    const auto b3 = booking(next, "2024-05-10", m);
    recompute(m);
    EXPECT_EQ(attended(b3), NONE);  // 17:35 is before 18:30
    const auto [m4, b4] = booked();
    const auto b5 = booking(next, "2024-05-10", m4);
    pass(m4, "2024-05-10T18:45:00");
    EXPECT_EQ(attended(b4), "2024-05-10T18:45:00");
    EXPECT_EQ(attended(b5), "2024-05-10T18:45:00");
}

TEST_F(AttendanceTest, OnlyBookedBookingsKeepAMarkAndUnchangedMarksAreNotWritten) {
    std::vector<std::int64_t> ids;
    const auto [m, b] = booked();
    for (const char* status : {"no_show", "waiting", "cancelled"})
        ids.push_back(booking(lesson("2024-05-10", "18:00", 60), "2024-05-10", m, status));
    pass(m, "2024-05-10T18:00:00");
    EXPECT_EQ(attended(b), "2024-05-10T18:00:00");
    const auto before = writes();
    recompute(m);
    EXPECT_EQ(writes(), before);  // nothing changed, nothing written

    for (const auto id : ids) {
        sql(fmt::format("UPDATE crm_bookings SET attended_at = 'x' WHERE id = {}", id));
        ASSERT_TRUE(attendance::ricalcola_prenotazione(conn(), id));
        EXPECT_EQ(attended(id), NONE) << id;
    }
    sql(fmt::format("UPDATE crm_bookings SET status = 'no_show' WHERE id = {}", b));
    ASSERT_TRUE(attendance::ricalcola_prenotazione(conn(), b));
    EXPECT_EQ(attended(b), NONE);
    sql(fmt::format("UPDATE crm_bookings SET status = 'booked' WHERE id = {}", b));
    ASSERT_TRUE(attendance::ricalcola_prenotazione(conn(), b));
    EXPECT_EQ(attended(b), "2024-05-10T18:00:00");
    EXPECT_TRUE(attendance::ricalcola_prenotazione(conn(), 999));
}

TEST_F(AttendanceTest, MarkingOffChangesNothingAndSwitchingOnMarksTheDay) {
    marking(false);
    const auto [m, b] = booked();
    const auto [m2, b2] = booked();
    sql(fmt::format("UPDATE crm_bookings SET attended_at = 'old' WHERE id = {}", b2));
    pass(m, "2024-05-10T17:45:00");
    pass(m2, "2024-05-10T12:00:00");
    EXPECT_EQ(attended(b), NONE);
    EXPECT_EQ(attended(b2), "old");

    // Switching on for another day leaves this one alone; switching on for it marks it.
    marking(true, "2024-05-11");
    EXPECT_EQ(attended(b), NONE);
    marking(false);
    const auto before = writes();
    marking(true, "2024-05-10");
    EXPECT_EQ(attended(b), "2024-05-10T17:45:00");
    EXPECT_EQ(attended(b2), NONE);
    EXPECT_EQ(writes(), before + 2);
    EXPECT_EQ(txt("SELECT value FROM crm_settings WHERE key = 'checkin_attendance_since'"),
              "2024-05-10");
}

TEST_F(AttendanceTest, AFailingRecomputeFailsTheSettingsSave) {
    marking(false);
    marking(true, "2024-05-01");
    marking(false);
    const auto [m, b] = booked();
    pass(m, "2024-05-10T17:45:00");
    sql("CREATE TRIGGER no_marks BEFORE UPDATE ON crm_bookings BEGIN "
        "SELECT RAISE(ABORT, 'no marks'); END;");
    auto r =
        call("crm_settings_set",
             Json{{"settings", {{"enrollmentFeeCents", 0}, {"checkinAttendanceEnabled", true}}},
                  {"today", "2024-05-10"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(ok("crm_settings_get", nullptr)["checkinAttendanceEnabled"], false);
    EXPECT_EQ(txt("SELECT value FROM crm_settings WHERE key = 'checkin_attendance_since'"),
              "2024-05-01");
    EXPECT_EQ(attended(b), NONE);
}

TEST_F(AttendanceTest, EntryTimesAreReadLeniently) {
    struct Case {
        std::string_view at;
        std::optional<std::int64_t> second;
    };
    for (const auto& c :
         {Case{"2024-05-10T18:00:00", 64800}, Case{"2024-05-10T18:00", 64800},
          Case{"2024-05-10T18:00:0", 64800}, Case{"2024-05-10T18:0", std::nullopt},
          Case{"2024-05-10T1a:00:00", std::nullopt}, Case{"2024-05-10T18:00:xx", std::nullopt},
          Case{"2024-05-10 07:05:09Z", 25509}})
        EXPECT_EQ(attendance::entry_second(c.at), c.second) << c.at;

    // An imported entry without seconds marks with its text as stored; unreadable ones are left
    // out without failing.
    const auto [m, b] = booked();
    entry(m, "2024-05-10T17:0x");
    entry(m, "2024-05-10T18");
    entry(m, "2024-05-10T18:00");
    recompute(m);
    EXPECT_EQ(attended(b), "2024-05-10T18:00");
}

TEST_F(AttendanceTest, WindowsFollowTheLessonsStartAndDuration) {
    const auto w = [&](std::int64_t series, std::string_view date = "2024-05-10") {
        return attendance::window(conn(), series, date);
    };
    using W = attendance::Window;
    EXPECT_EQ(w(yoga_), (W{63000, 68400}));
    EXPECT_EQ(w(lesson("2024-05-10", "00:15", -1)), (W{-900, 900}));
    EXPECT_EQ(w(lesson("2024-05-10", "23:30", 90)), (W{82800, 90000}));
    for (const char* bad : {"", "8:00", "24:00", "12:60", "12.00", "12:00 "})
        EXPECT_EQ(w(lesson("2024-05-10", bad, 60)), std::nullopt) << bad;
    // A stored day with one digit for its month means that day (crm/stored.hpp).
    EXPECT_EQ(w(yoga_, "2024-5-10"), (W{63000, 68400}));
    EXPECT_EQ(w(999), std::nullopt);

    // A lesson at 00:15 never takes the previous day's entries.
    const auto early = lesson("2024-05-11", "00:15", 30);
    const auto [m, b] = booked();
    const auto b2 = booking(early, "2024-05-11", m);
    pass(m, "2024-05-10T23:50:00");
    recompute(m, "2024-05-11");
    EXPECT_EQ(attended(b2), NONE);
    pass(m, "2024-05-11T00:00:00");
    EXPECT_EQ(attended(b2), "2024-05-11T00:00:00");
    EXPECT_EQ(attended(b), NONE);
}

TEST_F(AttendanceTest, MovedLessonsUseTheirNewDayAndTime) {
    const auto [m, b] = booked();
    sql(
        fmt::format("INSERT INTO agenda_exceptions (series_id, original_date, action, date, "
                    "start_time, duration_min) VALUES ({}, '2024-05-10', 'move', '2024-05-12', "
                    "'20:00', 30)",
                    yoga_));
    pass(m, "2024-05-10T18:00:00");
    EXPECT_EQ(attended(b), NONE);
    pass(m, "2024-05-12T19:45:00");
    EXPECT_EQ(attended(b), "2024-05-12T19:45:00");

    // Pairs of a series: by effective date, not cancelled, on or before today or marked.
    const auto [m2, b2] = booked("cancelled");
    const auto [m3, b3] = booked();
    const std::int64_t ids[] = {yoga_};
    auto pairs = attendance::coppie_delle_serie(conn(), ids, *crm::Date::parse("2024-05-11"));
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs, (attendance::Coppie{{m, "2024-05-12"}}));
    pairs = attendance::coppie_delle_serie(conn(), ids, *crm::Date::parse("2024-05-12"));
    EXPECT_EQ(*pairs, (attendance::Coppie{{m, "2024-05-12"}, {m3, "2024-05-12"}}));
    (void)m2;
    (void)b2;
    (void)b3;

    // Moving the lesson back: the recompute of both pairs sets the right mark.
    sql("DELETE FROM agenda_exceptions");
    ASSERT_TRUE(attendance::ricalcola_tutte(conn(), {{m, "2024-05-10"}, {m, "2024-05-12"}}));
    EXPECT_EQ(attended(b), "2024-05-10T18:00:00");
    EXPECT_TRUE(attendance::ricalcola_tutte(conn(), {}));
}

TEST_F(AttendanceTest, TheLessonLookupDecidesWhatHasAWindow) {
    const auto [m, b] = booked();
    pass(m, "2024-05-10T18:00:00");
    ASSERT_EQ(attended(b), "2024-05-10T18:00:00");

    // Unset: marks stay as they are, whatever happens on the day.
    attendance::set_lesson_lookup({});
    EXPECT_FALSE(attendance::lesson_lookup_set());
    sql(fmt::format("UPDATE crm_bookings SET status = 'no_show' WHERE id = {}", b));
    recompute(m);
    EXPECT_EQ(attended(b), "2024-05-10T18:00:00");
    sql(fmt::format("UPDATE crm_bookings SET status = 'booked' WHERE id = {}", b));

    // Set, but the lesson is unknown to it: no window, the mark is cleared.
    attendance::set_lesson_lookup(
        [](const store::sql::Connection&, std::int64_t,
           crm::Date) -> std::optional<attendance::LessonTime> { return std::nullopt; });
    recompute(m);
    EXPECT_EQ(attended(b), NONE);

    // A lookup that throws counts as no lesson, and the recompute still succeeds.
    attendance::set_lesson_lookup([](const store::sql::Connection&, std::int64_t,
                                     crm::Date) -> std::optional<attendance::LessonTime> {
        throw std::runtime_error("boom");
    });
    recompute(m);
    EXPECT_EQ(attended(b), NONE);
}

}  // namespace
