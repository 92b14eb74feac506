/*
 * Checks the calendar arithmetic that subscriptions rest on, without a database. Dates are counted
 * as days from 1970-01-01, and the first tests tie that number to its text in both directions. The
 * end-date cases then turn a start and a count of days or months into a last day. The period cases
 * build on this: from a start, an end, a cancellation and suspensions they derive the status on a
 * given day and the range of days covered. Both ends of a range belong to it throughout.
 */
#include "crm/dates.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace {

using crm::Date;
using crm::Period;
using crm::Span;
using crm::Status;

// A literal that does not parse fails the test, but the test goes on with a default date, so one
// typo can bring further failures after it.
Date d(const char* s) {
    auto r = Date::parse(s);
    EXPECT_TRUE(r) << s;
    return r.value_or(Date{});
}

TEST(Date, ParseKnownDayNumbers) {
    // 2024-01-01 is day 19723, and 31 days of January plus 28 of February lead to 19782.
    EXPECT_EQ(d("2024-02-29").days(), 19782);
    EXPECT_EQ(d("0001-01-01").days(), -719162);
    EXPECT_EQ(d("9999-12-31").days(), 2932896);
    EXPECT_EQ(d("1970-01-01").days(), 0);
    EXPECT_EQ(d("1969-12-31").days(), -1);
    EXPECT_EQ(Date::from_ymd(2000, 2, 29)->to_string(), "2000-02-29");
    // 1900 is divisible by 100 but not by 400, so it has no 29 February; 2000 has one.
    EXPECT_FALSE(Date::from_ymd(1900, 2, 29));
    EXPECT_FALSE(Date::from_ymd(10000, 1, 1));
    EXPECT_FALSE(Date::from_ymd(0, 12, 31));
}

TEST(Date, ParseRefusesEverythingButTheOneForm) {
    // The last case starts with a full-width digit two, which is not an ASCII digit. Its literal
    // is split because a hex escape takes in all the hex digits that follow, here the `024`.
    for (const char* s : {"2023-02-29", "2024-13-01", "2024-00-10", "2024-04-31", "0000-01-01",
                          "2024-1-05", "2024/01/05", " 2024-01-05", "2024-01-05 ", "2024-01-0a",
                          "+024-01-05", "2024-01-05T00:00:00Z", "", "2024-01--5", "2024-01-00",
                          "\xef\xbc\x92"
                          "024-01-0"}) {
        EXPECT_FALSE(Date::parse(s)) << '"' << s << '"';
    }
}

TEST(Date, WritingAndParsingAreInverseOverTheWholeRange) {
    // Goes up by one per calendar day, so the walk also proves that day numbers have no gap and no
    // repeat.
    std::int64_t expected = Date::MIN_DAY;
    for (std::int64_t y = 1; y <= 9999; ++y) {
        for (unsigned m = 1; m <= 12; ++m) {
            for (unsigned dd = 1; dd <= crm::month_length(y, m); ++dd) {
                auto date = Date::from_ymd(y, m, dd);
                ASSERT_TRUE(date);
                ASSERT_EQ(date->days(), expected);
                const std::string text = date->to_string();
                ASSERT_EQ(text.size(), 10u);
                ASSERT_EQ(Date::parse(text), date) << text;
                ++expected;
            }
        }
    }
    // The counter stands one past the last day when the loops end.
    EXPECT_EQ(expected - 1, Date::MAX_DAY);
}

TEST(Date, WritingOutsideTheParsedRange) {
    // Dates past the parsed range can still be written, though not read back. The year then takes
    // five digits, or a minus sign within its four places. Year 0 is a leap year of 366 days, so
    // 367 days before the first valid day is 31 December of year -1.
    EXPECT_EQ(Date::from_days(Date::MAX_DAY + 1).to_string(), "10000-01-01");
    EXPECT_EQ(Date::from_days(Date::MIN_DAY - 1).to_string(), "0000-12-31");
    EXPECT_EQ(Date::from_days(Date::MIN_DAY - 367).to_string(), "-001-12-31");
    // Extreme day numbers still come back as some text, without undefined arithmetic.
    EXPECT_FALSE(Date::from_days(std::numeric_limits<std::int64_t>::max()).to_string().empty());
    EXPECT_FALSE(Date::from_days(std::numeric_limits<std::int64_t>::min()).to_string().empty());
    EXPECT_EQ(fmt::format("{}", d("2024-03-01") - 1), "2024-02-29");
}

TEST(IsoTimestamp, KnownInstants) {
    // Negative seconds round down to the earlier day: -1 is the last second of 1969-12-31, while
    // -86400 is exactly its midnight. In 1700000000 there are 19675 whole days and 80000 seconds
    // left, which is 22:13:20.
    EXPECT_EQ(crm::iso_timestamp(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(crm::iso_timestamp(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(crm::iso_timestamp(1700000000), "2023-11-14T22:13:20Z");
    EXPECT_EQ(crm::iso_timestamp(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(crm::iso_timestamp(-86400), "1969-12-31T00:00:00Z");
    EXPECT_FALSE(crm::iso_timestamp(std::numeric_limits<std::int64_t>::min()).empty());
}

TEST(EndDate, DaysAndMonths) {
    // The end is the last day covered. In months it is the day before the same day number in the
    // target month: 2024-01-15 plus 1 gives 2024-02-14. If that month lacks the day, its last day
    // is the end, with nothing taken off: 2024-01-31 plus 1 gives 2024-02-29. In days it is start
    // + n - 1, so a count of 0 ends the day before the start.
    struct Case {
        const char* start;
        std::int64_t n;
        bool months;
        const char* end;
    } cases[] = {
        {"2024-01-31", 1, true, "2024-02-29"},  {"2023-01-31", 1, true, "2023-02-28"},
        {"2023-01-29", 1, true, "2023-02-28"},  {"2023-01-30", 1, true, "2023-02-28"},
        {"2024-02-29", 12, true, "2025-02-28"}, {"2024-02-28", 12, true, "2025-02-27"},
        {"2024-01-15", 1, true, "2024-02-14"},  {"2024-01-31", 2, true, "2024-03-30"},
        {"2024-03-30", 1, true, "2024-04-29"},  {"2024-03-31", 1, true, "2024-04-30"},
        {"2024-01-01", 12, true, "2024-12-31"}, {"2024-12-15", 1, true, "2025-01-14"},
        {"2024-03-15", -1, true, "2024-02-14"}, {"2024-01-10", 30, false, "2024-02-08"},
        {"2024-01-10", 1, false, "2024-01-10"}, {"2024-01-10", 0, false, "2024-01-09"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crm::end_date(d(c.start), c.n, c.months).to_string(), c.end)
            << c.start << " + " << c.n << (c.months ? " months" : " days");
    }
    // Absurd counts give some date rather than overflow.
    (void)crm::end_date(d("2024-01-01"), std::numeric_limits<std::int64_t>::max(), true);
    (void)crm::end_date(d("2024-01-01"), std::numeric_limits<std::int64_t>::min(), false);
}

TEST(Period, StatusAndOccupiedDays) {
    const Period plain{d("2024-01-01"), d("2024-01-31"), std::nullopt, {}};
    // The end day itself is still active; the period expires the day after.
    EXPECT_EQ(crm::status_at(plain, d("2023-12-31")), Status::future);
    EXPECT_EQ(crm::status_at(plain, d("2024-01-31")), Status::active);
    EXPECT_EQ(crm::status_at(plain, d("2024-02-01")), Status::expired);
    EXPECT_EQ(crm::occupied(plain, d("2024-01-05")), std::pair(d("2024-01-01"), d("2024-01-31")));

    // Cancelled on its first day: cancelled from then on, covers nothing.
    Period cancelled = plain;
    cancelled.cancelled_on = d("2024-01-01");
    EXPECT_EQ(crm::status_at(cancelled, d("2024-01-01")), Status::cancelled);
    EXPECT_EQ(crm::status_at(cancelled, d("2025-01-01")), Status::cancelled);
    EXPECT_EQ(crm::status_at(cancelled, d("2023-12-31")), Status::future);
    EXPECT_FALSE(crm::occupied(cancelled, d("2024-01-01")));
    // Coverage stops the day before the cancellation, here 2024-01-09. By the same rule a
    // cancellation on the first day leaves no day at all, hence the empty result above.
    cancelled.cancelled_on = d("2024-01-10");
    EXPECT_EQ(crm::occupied(cancelled, d("2024-01-05")),
              std::pair(d("2024-01-01"), d("2024-01-09")));

    // A closed suspension of 5 days moves the end by 5 days, even seen before it starts.
    Period closed = plain;
    closed.suspensions.push_back(Span{d("2024-01-10"), d("2024-01-14")});
    EXPECT_EQ(crm::status_at(closed, d("2024-01-10")), Status::suspended);
    EXPECT_EQ(crm::status_at(closed, d("2024-01-14")), Status::suspended);
    EXPECT_EQ(crm::status_at(closed, d("2024-01-15")), Status::active);
    // Past the original end of 31 January but within the five days gained, so the period is active
    // until 5 February.
    EXPECT_EQ(crm::status_at(closed, d("2024-02-05")), Status::active);
    EXPECT_EQ(crm::status_at(closed, d("2024-02-06")), Status::expired);
    EXPECT_EQ(crm::occupied(closed, d("2024-01-02"))->second, d("2024-02-05"));

    // An open suspension: suspended from its first day on; the end grows one day per day.
    Period open = plain;
    open.suspensions.push_back(Span{d("2024-01-20"), std::nullopt});
    EXPECT_EQ(crm::status_at(open, d("2024-01-19")), Status::active);
    EXPECT_EQ(crm::status_at(open, d("2024-01-20")), Status::suspended);
    // Long after the original end the period is still suspended, not expired, because the end
    // keeps moving ahead.
    EXPECT_EQ(crm::status_at(open, d("2024-06-01")), Status::suspended);
    EXPECT_EQ(crm::occupied(open, d("2024-01-19"))->second, d("2024-01-31"));
    EXPECT_EQ(crm::occupied(open, d("2024-01-20"))->second, d("2024-02-01"));
    // From 20 to 25 January, both included, are six days: 31 January plus 6 is 6 February.
    EXPECT_EQ(crm::occupied(open, d("2024-01-25"))->second, d("2024-02-06"));
}

TEST(StatusJson, LowerCaseWords) {
    nlohmann::json j = {Status::cancelled, Status::future, Status::suspended,
                        Status::expired,   Status::active, Status::exhausted};
    EXPECT_EQ(j.dump(), R"(["cancelled","future","suspended","expired","active","exhausted"])");
    // The number is pinned beside the words, so a change of the enumerator's value fails even when
    // its word stays right.
    EXPECT_EQ(static_cast<int>(Status::exhausted), 5);
}

}  // namespace
