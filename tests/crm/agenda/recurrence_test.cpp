// The recurrence engine: walks of the five frequencies, counts and until dates, the skip-ahead
// against a walk from the first period, the calendar's end, and exceptions laid over occurrences.

#include "crm/agenda/recurrence.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace crm::agenda::recurrence;
using crm::Date;

Date day(std::string_view text) {
    auto d = Date::parse(text);
    EXPECT_TRUE(d) << text;
    return d.value_or(Date());
}

std::vector<std::string> texts(const std::vector<Date>& dates) {
    std::vector<std::string> out;
    for (auto d : dates) out.push_back(d.to_string());
    return out;
}

Rule rule(std::string_view start, Freq f, std::int64_t interval = 1,
          std::vector<std::uint32_t> weekdays = {}, std::optional<std::string_view> until = {},
          std::optional<std::int64_t> count = {}) {
    Rule r;
    r.start_date = day(start);
    r.freq = f;
    r.interval = interval;
    r.by_weekday = std::move(weekdays);
    if (until) r.until_date = day(*until);
    r.count = count;
    return r;
}

std::vector<std::string> walk_texts(const Rule& r, std::string_view from, std::string_view to,
                                    std::size_t max = NO_LIMIT) {
    return texts(walk(r, day(from), day(to), max));
}

using V = std::vector<std::string>;

TEST(WalkTest, MonthlyKeepsTheDayOfMonthAndSkipsShortMonths) {
    const Rule jan31 = rule("2024-01-31", Freq::monthly);
    EXPECT_EQ(walk_texts(jan31, "2024-01-01", "2024-07-31"),
              (V{"2024-01-31", "2024-03-31", "2024-05-31", "2024-07-31"}));
    EXPECT_EQ(walk_texts(jan31, "2024-08-01", "2024-12-31"),
              (V{"2024-08-31", "2024-10-31", "2024-12-31"}));
    // Months without the day take no number of the count.
    EXPECT_EQ(
        walk_texts(rule("2024-01-31", Freq::monthly, 1, {}, {}, 3), "2024-01-01", "2030-01-01"),
        (V{"2024-01-31", "2024-03-31", "2024-05-31"}));
    // The 30th never falls in February; the 29th only in leap years.
    EXPECT_EQ(walk_texts(rule("2024-01-30", Freq::monthly), "2024-02-01", "2024-02-29"), V{});
    EXPECT_EQ(
        walk_texts(rule("2023-01-29", Freq::monthly), "2023-02-01", "2024-02-29"),
        (V{"2023-03-29", "2023-04-29", "2023-05-29", "2023-06-29", "2023-07-29", "2023-08-29",
           "2023-09-29", "2023-10-29", "2023-11-29", "2023-12-29", "2024-01-29", "2024-02-29"}));
    // Every third month.
    EXPECT_EQ(walk_texts(rule("2024-01-15", Freq::monthly, 3), "2024-02-01", "2025-01-31"),
              (V{"2024-04-15", "2024-07-15", "2024-10-15", "2025-01-15"}));
}

TEST(WalkTest, YearlyOnTheTwentyNinthOfFebruary) {
    const Rule leap = rule("2024-02-29", Freq::yearly);
    EXPECT_EQ(walk_texts(leap, "2024-03-01", "2036-12-31"),
              (V{"2028-02-29", "2032-02-29", "2036-02-29"}));
    EXPECT_EQ(walk_texts(leap, "2096-01-01", "2104-12-31"), (V{"2096-02-29", "2104-02-29"}));
    EXPECT_EQ(walk_texts(leap, "2399-01-01", "2400-12-31"), (V{"2400-02-29"}));
}

TEST(WalkTest, WeeklyCountsWeeksFromTheStartsMonday) {
    // Wednesday 2024-01-03, Mondays and Wednesdays every other week.
    const Rule r = rule("2024-01-03", Freq::weekly, 2, {1, 3});
    EXPECT_EQ(walk_texts(r, "2024-01-01", "2024-01-31"),
              (V{"2024-01-03", "2024-01-15", "2024-01-17", "2024-01-29", "2024-01-31"}));
    EXPECT_EQ(walk_texts(r, "2024-01-01", "2024-01-31", 3),
              (V{"2024-01-03", "2024-01-15", "2024-01-17"}));
    // Skip-ahead into a later week of the other parity gives nothing in that week.
    EXPECT_EQ(walk_texts(r, "2024-01-22", "2024-01-28"), V{});
    // The Monday before the start is not an occurrence and takes no number of the count.
    EXPECT_EQ(
        walk_texts(rule("2024-01-03", Freq::weekly, 1, {1, 3}, {}, 2), "2023-12-01", "2024-12-31"),
        (V{"2024-01-03", "2024-01-08"}));
}

TEST(WalkTest, BoundsCountsAndSingleEvents) {
    const Rule daily10 = rule("2024-03-01", Freq::daily, 1, {}, {}, 10);
    EXPECT_EQ(walk_texts(daily10, "2024-03-08", "2024-03-31"),
              (V{"2024-03-08", "2024-03-09", "2024-03-10"}));
    EXPECT_EQ(walk_texts(rule("2024-03-01", Freq::daily, 1, {}, "2024-03-03"), "2024-01-01",
                         "2024-12-31"),
              (V{"2024-03-01", "2024-03-02", "2024-03-03"}));
    // Until before start, window the wrong way round, max 0.
    EXPECT_EQ(walk_texts(rule("2024-03-01", Freq::daily, 1, {}, "2024-02-28"), "2024-01-01",
                         "2024-12-31"),
              V{});
    EXPECT_EQ(walk_texts(rule("2024-03-01", Freq::daily), "2024-03-10", "2024-03-05"), V{});
    EXPECT_EQ(walk_texts(rule("2024-03-01", Freq::daily), "2024-03-01", "2024-03-05", 0), V{});
    // A single event: its start when in the window, nothing else.
    const Rule once = rule("2024-03-05", Freq::none);
    EXPECT_EQ(walk_texts(once, "2024-03-01", "2024-03-31"), (V{"2024-03-05"}));
    EXPECT_EQ(walk_texts(once, "2024-03-06", "2024-03-31"), V{});
    EXPECT_EQ(first(once), day("2024-03-05"));
    EXPECT_TRUE(is_occurrence(daily10, day("2024-03-10")));
    EXPECT_FALSE(is_occurrence(daily10, day("2024-03-11")));
    EXPECT_FALSE(is_occurrence(rule("2024-01-31", Freq::monthly), day("2024-02-29")));
    EXPECT_EQ(first(rule("2024-01-03", Freq::weekly, 1, {1})), day("2024-01-08"));
    EXPECT_EQ(first(rule("2024-03-01", Freq::daily, 1, {}, {}, 0)), std::nullopt);
}

// The skip-ahead must give exactly what a walk from the first period gives (a count that is never
// reached forces the first period), for every frequency, interval, weekday set and window.
TEST(WalkTest, SkipAheadAgreesWithAWalkFromTheFirstPeriod) {
    std::mt19937_64 rng(20240601);
    const Freq freqs[] = {Freq::none, Freq::daily, Freq::weekly, Freq::monthly, Freq::yearly};
    const Date base = day("1975-01-01");
    for (int i = 0; i < 3000; ++i) {
        Rule r;
        r.freq = freqs[rng() % 5];
        r.start_date = base + static_cast<std::int64_t>(rng() % 20000);
        r.interval = 1 + static_cast<std::int64_t>(rng() % (i % 3 == 0 ? 99 : 4));
        if (r.freq == Freq::weekly)
            for (std::uint32_t n = 1; n <= 7; ++n)
                if (rng() % 3 == 0 || r.by_weekday.empty()) r.by_weekday.push_back(n);
        if (rng() % 4 == 0) r.until_date = r.start_date + static_cast<std::int64_t>(rng() % 9000);
        const Date from = base + static_cast<std::int64_t>(rng() % 25000);
        const Date to = from + static_cast<std::int64_t>(rng() % 400);
        Rule from_first = r;
        from_first.count = std::numeric_limits<std::int64_t>::max();
        const auto max = (rng() % 5 == 0) ? std::size_t{1} : NO_LIMIT;
        ASSERT_EQ(walk(r, from, to, max), walk(from_first, from, to, max))
            << freq_text(r.freq) << " start " << r.start_date << " interval " << r.interval
            << " window " << from << ".." << to;
    }
}

TEST(WalkTest, EndsAtTheCalendarsEndAndSurvivesHugeIntervals) {
    const Date far = Date::from_days(std::numeric_limits<std::int64_t>::max() / 2);
    EXPECT_EQ(texts(walk(rule("9999-12-29", Freq::daily), day("9999-12-01"), far, NO_LIMIT)),
              (V{"9999-12-29", "9999-12-30", "9999-12-31"}));
    EXPECT_EQ(texts(walk(rule("9999-11-15", Freq::monthly), day("9999-01-01"), far, NO_LIMIT)),
              (V{"9999-11-15", "9999-12-15"}));
    EXPECT_EQ(texts(walk(rule("9998-06-01", Freq::yearly), day("9998-01-01"), far, NO_LIMIT)),
              (V{"9998-06-01", "9999-06-01"}));
    EXPECT_EQ(
        texts(walk(rule("9999-12-27", Freq::weekly, 1, {1, 7}), day("9999-12-01"), far, NO_LIMIT)),
        (V{"9999-12-27"}));  // a Monday; its Sunday would be 10000-01-02
    // Intervals far beyond what validation accepts (imported rows): only the start, no overflow.
    const auto huge = std::numeric_limits<std::int64_t>::max();
    for (Freq f : {Freq::daily, Freq::weekly, Freq::monthly, Freq::yearly}) {
        Rule r =
            rule("2024-01-01", f, huge,
                 f == Freq::weekly ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
        EXPECT_EQ(texts(walk(r, day("2000-01-01"), far, NO_LIMIT)), (V{"2024-01-01"}))
            << freq_text(f);
        r.count = huge;
        EXPECT_EQ(texts(walk(r, day("2024-01-02"), far, NO_LIMIT)), V{}) << freq_text(f);
    }
    EXPECT_EQ(first(rule("2024-01-01", Freq::daily, huge / 3)), day("2024-01-01"));
}

TEST(WeekdayTest, CodesAndNumbers) {
    const char* codes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    for (std::uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(weekday_number(codes[i]), i + 1);
        EXPECT_EQ(weekday_code(i + 1), codes[i]);
    }
    for (const char* bad : {"mo", "Mo", "MON", "M", "", " MO", "XX"})
        EXPECT_EQ(weekday_number(bad), std::nullopt) << bad;
    EXPECT_EQ(weekday(day("2024-01-01")), 0);  // Monday
    EXPECT_EQ(weekday(day("1969-12-28")), 6);  // Sunday before the epoch
}

Exception move(std::string_view original, std::string_view to,
               std::optional<std::string> time = {}) {
    Exception e;
    e.original_date = day(original);
    e.action = Action::move;
    e.date = day(to);
    e.start_time = std::move(time);
    e.title = "Spostata";
    return e;
}

Exception plain(std::string_view original, Action a, bool done = false) {
    Exception e;
    e.original_date = day(original);
    e.action = a;
    e.done = done;
    return e;
}

std::vector<std::string> listed(const std::vector<Occurrence>& occ) {
    std::vector<std::string> out;
    for (const auto& o : occ)
        out.push_back(o.date.to_string() + "<" + o.original_date.to_string() + " " +
                      o.start_time.value_or("-") + (o.done ? " done" : ""));
    return out;
}

TEST(OccurrencesTest, MovesSkipsAndDoneMarks) {
    const Rule daily = rule("2024-03-01", Freq::daily);
    const Shape shape{60, "09:00", 1};
    const std::vector<Exception> ex = {move("2024-03-10", "2024-03-20", "18:00"),
                                       plain("2024-03-11", Action::skip),
                                       plain("2024-03-12", Action::keep, true)};
    auto in = [&](std::string_view from, std::string_view to) {
        return occurrences(daily, shape, ex, day(from), day(to));
    };
    // The move shows at its new date (after the plain occurrence, by time), not at the old one.
    EXPECT_EQ(listed(in("2024-03-20", "2024-03-20")),
              (V{"2024-03-20<2024-03-20 09:00", "2024-03-20<2024-03-10 18:00"}));
    const auto window = in("2024-03-15", "2024-03-25");
    EXPECT_EQ(window.size(), 12u);
    EXPECT_EQ(window[6].original_date, day("2024-03-10"));
    EXPECT_EQ(window[6].title, "Spostata");
    EXPECT_EQ(window[6].duration_min, 60);  // the shape's where the move sets none
    EXPECT_EQ(listed(in("2024-03-09", "2024-03-12")),
              (V{"2024-03-09<2024-03-09 09:00", "2024-03-12<2024-03-12 09:00 done"}));
    // A move is placed by its new date alone, even when its original date is no rule date.
    const std::vector<Exception> stray = {move("2023-01-01", "2024-02-10"),
                                          plain("2024-02-01", Action::skip)};
    EXPECT_EQ(listed(occurrences(rule("2024-03-01", Freq::none), shape, stray, day("2024-02-01"),
                                 day("2024-02-29"))),
              (V{"2024-02-10<2023-01-01 09:00"}));
}

TEST(OccurrencesTest, SeveralDaysLookBackAndOrder) {
    const Rule weekly = rule("2024-03-01", Freq::weekly, 1, {5});  // Fridays
    EXPECT_EQ(
        listed(occurrences(weekly, Shape{{}, {}, 3}, {}, day("2024-03-03"), day("2024-03-05"))),
        (V{"2024-03-01<2024-03-01 -"}));
    EXPECT_EQ(listed(occurrences(weekly, Shape{60, "10:00", 1}, {}, day("2024-03-03"),
                                 day("2024-03-05"))),
              V{});
    // A move of several days touching the window from before it.
    const std::vector<Exception> ex = {move("2024-03-08", "2024-03-02")};
    EXPECT_EQ(
        listed(occurrences(weekly, Shape{{}, {}, 3}, ex, day("2024-03-04"), day("2024-03-06"))),
        (V{"2024-03-02<2024-03-08 -"}));
    // No start time comes first on a day.
    const std::vector<Exception> early = {move("2024-03-08", "2024-03-01", "09:00")};
    EXPECT_EQ(
        listed(occurrences(weekly, Shape{{}, {}, 1}, early, day("2024-03-01"), day("2024-03-01"))),
        (V{"2024-03-01<2024-03-01 -", "2024-03-01<2024-03-08 09:00"}));
    EXPECT_EQ(exception_on(early, day("2024-03-08")), &early[0]);
    EXPECT_EQ(exception_on(early, day("2024-03-01")), nullptr);
}

}  // namespace
