// The lesson lookups that a history of bookings and a member's list make many of in one read-only
// call share a FindCache: every answer through the cache, refusals and failures included, must
// be the answer without it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bookings_fixture.hpp"
#include "crm/classes/lessons.hpp"

namespace {

using bookings_fixture::Json;
namespace lessons = crm::classes::lessons;

class FindCacheTest : public bookings_fixture::Gym {};

crm::Date day(std::string_view text) {
    return *crm::Date::parse(text);
}

// An answer as text: the lesson's JSON, or the error's code and message.
std::string shown(const crm::Result<lessons::Lesson>& r) {
    if (!r) return r.error().code + " " + r.error().message;
    return nlohmann::ordered_json(*r).dump();
}

TEST_F(FindCacheTest, LookupsThroughOneCacheAnswerWhatSingleLookupsAnswer) {
    const auto s = series(Json{{"byWeekday", {"MO", "TH"}}, {"capacity", 3}});
    const auto other = series(Json{{"startTime", "18:00"}});
    const auto r = room("Sala A");
    const auto gone = series();
    exec(fmt::format("DELETE FROM agenda_series WHERE id = {}", gone));
    const auto task = ok("crm_series_create", Json{{"input",
                                                    {{"kind", "task"},
                                                     {"title", "Pulizie"},
                                                     {"startDate", "2030-03-04"},
                                                     {"allDay", true},
                                                     {"days", 1},
                                                     {"freq", "weekly"},
                                                     {"byWeekday", {"MO"}}}}})["id"]
                          .get<std::int64_t>();
    move(s, "2030-03-11", ", date, start_time, room_id, capacity",
         fmt::format(", '2030-03-12', '20:00', {}, 8", r));
    skip(s, "2030-03-14");
    // A move whose capacity has no meaning: it reads as missing, the series' capacity holds.
    move(s, "2030-03-18", ", date, capacity", ", '2030-03-19', 'molti'");
    book(s, "2030-03-07", person("Rossi"));
    book(other, "2030-03-11", person("Bianchi"));

    struct Lookup {
        std::int64_t series;
        std::string_view date;
    };
    const std::vector<Lookup> lookups{
        {s, "2030-03-04"},     {s, "2030-03-07"},    {s, "2030-03-11"}, {s, "2030-03-14"},
        {s, "2030-03-18"},     {s, "2030-03-05"},    {s, "2030-03-21"}, {other, "2030-03-11"},
        {gone, "2030-03-04"},  {task, "2030-03-04"}, {s, "2030-03-11"}, {gone, "2030-03-11"},
        {other, "2030-03-18"}, {s, "2030-03-18"}};
    const auto today = day("2030-03-08");
    lessons::FindCache cache;
    lessons::FindCache no_counts;
    no_counts.counts = false;
    int failures = 0;
    for (const auto& l : lookups) {
        SCOPED_TRACE(fmt::format("{} {}", l.series, l.date));
        const auto alone = lessons::find(conn(), l.series, day(l.date), today);
        EXPECT_EQ(shown(lessons::find(conn(), l.series, day(l.date), today, &cache)), shown(alone));
        auto bare = lessons::find(conn(), l.series, day(l.date), today, &no_counts);
        if (alone) {
            ASSERT_TRUE(bare);
            auto expected = *alone;
            expected.info.booked = expected.info.waiting = expected.info.to_notify = 0;
            EXPECT_EQ(shown(bare), shown(expected));
        } else {
            ++failures;
            EXPECT_EQ(shown(bare), shown(alone));
        }
    }
    EXPECT_EQ(failures, 5);
    // The moved lesson carries its override, the booked one its count.
    const auto moved = lessons::find(conn(), s, day("2030-03-11"), today, &cache);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->date, "2030-03-12");
    EXPECT_EQ(moved->info.room_name, "Sala A");
    EXPECT_EQ(moved->info.capacity, 8);
    EXPECT_EQ(lessons::find(conn(), s, day("2030-03-07"), today, &cache)->info.booked, 1);
    const auto unread = lessons::find(conn(), s, day("2030-03-18"), today, &cache);
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->date, "2030-03-19");
    EXPECT_EQ(unread->info.capacity, 3);
}

}  // namespace
