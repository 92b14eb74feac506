// Monthly figures through the crm dispatcher on a real database file.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crm/insights/gym_fixture.hpp"
#include "crm/insights/monthly.hpp"

namespace {

namespace monthly = crm::insights::monthly;
using gym_fixture::day;
using gym_fixture::GymDb;
using gym_fixture::Json;
using gym_fixture::MemberRow;
using gym_fixture::SubRow;

// The same day as the fixture's NOW, and the default `today` of the helpers below.
constexpr std::string_view T = "2024-05-10";

// Sends month ranges through the dispatcher and reads the rows back as JSON, so the tests see the
// figures as a caller would.
class MonthlyTest : public GymDb {
  protected:
    Json report(std::string_view from, std::string_view to, std::string_view today = T) const {
        return ok("crm_report_monthly", Json{{"from", from}, {"to", to}, {"today", today}});
    }
    // The row of `month` in a one-call report from January to December 2024.
    Json month(std::string_view m, std::string_view today = T) const {
        // The range is fixed, so `m` has to be a month of 2024. Another one records a failure and
        // yields a null row.
        for (const auto& r : report("2024-01", "2024-12", today))
            if (r["month"] == m) return r;
        ADD_FAILURE() << "no row " << m;
        return nullptr;
    }
};

// Every key of `expected` has that value in `row`.
void has(const Json& row, const Json& expected) {
    // Keys of `row` that `expected` leaves out are not compared. `row` is const, so operator[]
    // cannot add a key: each one asked for must exist.
    for (const auto& [k, v] : expected.items())
        EXPECT_EQ(row[k], v) << row["month"] << " " << k << " in " << row.dump();
}

// Has no month key, so it fits a row of whichever month. Counts and sums are 0, but the rates and
// the average are null, as there is nothing to divide by.
const Json ZERO_ROW = Json::parse(R"({"active":0,"newMembers":0,"renewals":0,"expired":0,
    "lost":0,"renewed":0,"renewalRate":null,"provisional":false,"soldCents":0,"refundCents":0,
    "lessonsBooked":0,"lessonsNoShow":0,"lessonFillPct":null,"workouts":0,"visits":0,
    "avgMinutes":null})");

TEST(ParseMonth, SevenCharactersYearAndMonthInRange) {
    using Ym = std::pair<std::int64_t, unsigned>;
    // The text must be seven characters with the dash in fifth place, but each part is read as a
    // signed number. So +024 is year 24 and +5 is month 5, while -024 and -5 parse and then fall
    // out of range. "-2024-5" has the right length but its dashes are misplaced.
    const std::vector<std::pair<std::string, std::optional<Ym>>> cases = {
        {"2024-05", Ym{2024, 5}},   {"0001-01", Ym{1, 1}},     {"9999-12", Ym{9999, 12}},
        {"+024-05", Ym{24, 5}},     {"2024-+5", Ym{2024, 5}},  {"2024-5", std::nullopt},
        {"2024-005", std::nullopt}, {"2024-13", std::nullopt}, {"2024-00", std::nullopt},
        {"0000-01", std::nullopt},  {"-024-05", std::nullopt}, {"2024--5", std::nullopt},
        {"2024/05", std::nullopt},  {"2024-5 ", std::nullopt}, {"", std::nullopt},
        {"abcd-ef", std::nullopt},  {"-2024-5", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto got = monthly::parse_month("from", text);
        if (expected) {
            ASSERT_TRUE(got) << text;
            EXPECT_EQ(*got, *expected) << text;
        } else {
            ASSERT_FALSE(got) << text;
            EXPECT_EQ(got.error().code, "crm/invalid-input");
            // The refused text is quoted exactly as given, spaces and the empty string included.
            EXPECT_EQ(got.error().message, fmt::format("mese non valido in from: «{}»", text));
        }
    }
}

TEST(Round1, HalvesAwayFromZero) {
    EXPECT_EQ(monthly::round1(37.5), 37.5);
    EXPECT_EQ(monthly::round1(2.0 / 3.0 * 100.0), 66.7);
    // 0.25 is exact in binary, so this is a true tie: it goes to 0.3, where rounding to even would
    // give 0.2. The negative case mirrors it.
    EXPECT_EQ(monthly::round1(0.25), 0.3);
    EXPECT_EQ(monthly::round1(-0.25), -0.3);
    EXPECT_EQ(monthly::round1(12.34), 12.3);
}

TEST_F(MonthlyTest, RangeChecksComeBeforeAnyRead) {
    // January 2024 to December 2026 is exactly 36 months, the widest range allowed. Ending one
    // month later, at 2027-01, is refused below.
    EXPECT_EQ(report("2024-01", "2026-12").size(), 36u);
    const auto one = report("2024-02", "2024-02");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["month"], "2024-02");
    // Crosses a year end: 2023-12 must be followed by 2024-01, with both end months included.
    const auto across = report("2023-11", "2024-02");
    std::vector<std::string> months;
    for (const auto& r : across) months.push_back(r["month"]);
    EXPECT_EQ(months, (std::vector<std::string>{"2023-11", "2023-12", "2024-01", "2024-02"}));

    struct Refusal {
        Json args;
        std::string code;
        std::string message;
    };
    // Cases with two bad arguments fix the order of the checks: `from` is reported before `to`,
    // and `today` before `from`.
    const std::vector<Refusal> refusals = {
        {{{"from", "2024-01"}, {"to", "2027-01"}, {"today", T}},
         "crm/range-too-wide",
         "al massimo 36 mesi"},
        {{{"from", "2024-5"}, {"to", "2024-06"}, {"today", T}},
         "crm/invalid-input",
         "mese non valido in from: «2024-5»"},
        {{{"from", "2024-5"}, {"to", "x"}, {"today", T}},
         "crm/invalid-input",
         "mese non valido in from: «2024-5»"},
        {{{"from", "2024-05"}, {"to", "2024-13"}, {"today", T}},
         "crm/invalid-input",
         "mese non valido in to: «2024-13»"},
        {{{"from", "2024-05"}, {"to", "2024-04"}, {"today", T}},
         "crm/invalid-input",
         "l'intervallo finisce prima di cominciare"},
        {{{"from", "2024-5"}, {"to", "2024-06"}, {"today", "10/05/2024"}},
         "crm/invalid-date",
         "data non valida in today: «10/05/2024»"},
    };
    for (const auto& r : refusals) {
        std::optional<crm::CrmError> e;
        // The call runs inside the trace, so `seen` holds whatever SQL it started.
        const auto seen = statements([&] { e = err("crm_report_monthly", r.args); });
        EXPECT_EQ(e->code, r.code) << r.args.dump();
        EXPECT_EQ(e->message, r.message) << r.args.dump();
        // An empty trace proves that the refusal came before a single statement ran on the
        // connection.
        EXPECT_TRUE(seen.empty()) << r.args.dump();
    }
}

TEST_F(MonthlyTest, TheCurrentMonthStopsAtTodayAndLaterMonthsAreZeros) {
    // Sold on 20 March but starting on 1 April: the money belongs to March, the new member to
    // April.
    const auto a = member("Anna", "A", MemberRow{.athlete_key = "ath-a"});
    sub(a, SubRow{"2024-04-01", "2024-05-12", std::nullopt, std::nullopt, 5000, 0, std::nullopt,
                  "2024-03-20T10:00:00Z"});
    // Archived, yet still counted among active and new members, sales and visits.
    const auto b = member("Bruno", "B", MemberRow{.archived = true});
    sub(b, SubRow{"2024-05-01", "2024-06-30", std::nullopt, std::nullopt, 9000, 0, std::nullopt,
                  "2024-05-01T10:00:00Z"});
    // Sold later this month: not yet counted.
    sub(b, SubRow{"2024-07-01", "2024-07-31", std::nullopt, std::nullopt, 3000, 0, std::nullopt,
                  "2024-05-20T10:00:00Z"});
    // Starts after today: neither active nor new in May.
    const auto c = member("Carla", "C");
    sub(c, SubRow{"2024-05-15", "2024-06-14", std::nullopt, std::nullopt, 1000, 0, std::nullopt,
                  "2024-05-09T10:00:00Z"});
    // One visit falls in April and two in May up to today. The one on 11 May is after today and
    // left out.
    for (const auto at : {"2024-04-30T09:00:00", "2024-05-01T09:00:00", "2024-05-10T09:00:00",
                          "2024-05-11T09:00:00"})
        visit(b, at, "in");
    const auto yoga = lesson(10);
    for (const auto d : {"2024-05-02", "2024-05-10", "2024-05-20"}) booking(yoga, d, a);
    workout("ath-a", "2024-05-03T07:00:00Z");
    workout("ath-a", "2024-05-15T07:00:00Z");

    const auto rows = report("2024-04", "2024-07");
    ASSERT_EQ(rows.size(), 4u);
    // Anna is active and new. Nothing is sold, because her sale was in March and the others come
    // in May.
    has(rows[0], Json::parse(R"({"month":"2024-04","active":1,"newMembers":1,"renewals":0,
        "expired":0,"soldCents":0,"visits":1,"lessonsBooked":0})"));
    // Active are Anna, until 12 May, and Bruno. Sold is 9000 + 1000 = 10000: Carla's sale on 9 May
    // counts although her membership has not started. The lesson on 20 May and the workout on 15
    // May lie after today.
    has(rows[1], Json::parse(R"({"month":"2024-05","active":2,"newMembers":1,"renewals":0,
        "expired":0,"soldCents":10000,"visits":2,"lessonsBooked":2,"lessonsNoShow":0,
        "workouts":1,"provisional":false})"));
    // June and July begin after today, so they stay at zero even though Bruno's memberships reach
    // into them.
    for (const auto i : {2, 3}) has(rows[i], ZERO_ROW);
    EXPECT_EQ(rows[2]["month"], "2024-06");
    // March: the sale made then.
    has(report("2024-03", "2024-03")[0], Json::parse(R"({"soldCents":5000,"active":0})"));
}

TEST_F(MonthlyTest, AnExpiredMemberRenewsWithinThirtyDays) {
    const auto renewed = member("Anna", "A");
    sub(renewed, "2024-04-01", "2024-04-30");
    // 30 April plus 30 days is 30 May, the last day that still counts as a renewal. Bruno's next
    // start on 31 May is one day late.
    sub(renewed, "2024-05-30", "2024-06-29");
    const auto lost = member("Bruno", "B");
    sub(lost, "2024-04-01", "2024-04-30");
    sub(lost, "2024-05-31", "2024-06-30");
    // Ends today: not yet expired this month.
    const auto today = member("Carla", "C");
    sub(today, "2024-04-15", "2024-05-10");

    // Anna's renewal already counts on 10 May though it starts on the 30th, giving 1 of 2, or
    // 50.0. The month is provisional while the window is open.
    has(month("2024-04"), Json::parse(R"({"expired":2,"renewed":1,"lost":1,"renewalRate":50.0,
        "provisional":true})"));
    // Carla's last day is today, so she is active and not expired. With nobody expired the rate is
    // null, not 0.
    has(month("2024-05"), Json::parse(R"({"expired":0,"renewed":0,"lost":0,"renewalRate":null,
        "provisional":false,"active":1})"));
    // The window has closed once today is past 2024-05-30.
    has(month("2024-04", "2024-05-30"), Json::parse(R"({"provisional":true})"));
    has(month("2024-04", "2024-05-31"), Json::parse(R"({"expired":2,"renewed":1,
        "provisional":false})"));
    // One day later Carla has expired. She counts as lost at once, and the month is provisional
    // because she can renew until 9 June.
    has(month("2024-05", "2024-05-11"), Json::parse(R"({"expired":1,"lost":1,
        "provisional":true})"));
}

TEST_F(MonthlyTest, RatesWithOneDecimal) {
    // March 2024: fills of 50 %, 100 % and a lesson without capacity.
    const auto m = member("Anna", "A");
    // One booking each fills 1 of 2 and 1 of 1 places. The result is the mean of the lessons' own
    // rates, (50 + 100) / 2 = 75.0; pooling the places would give 2 of 3, or 66.7.
    const auto two = lesson(2);
    const auto one = lesson(1);
    const auto none = lesson(std::nullopt);
    booking(two, "2024-03-05", m);
    booking(one, "2024-03-06", m);
    booking(none, "2024-03-07", m);
    // Stays of 30 and 45 minutes and an entry without exit.
    visit(m, "2024-03-05T09:00:00", "in");
    visit(m, "2024-03-05T09:30:00", "out");
    visit(m, "2024-03-06T10:00:00", "in");
    visit(m, "2024-03-06T10:45:00", "out");
    // Adds to the three visits but not to the average, which is (30 + 45) / 2 = 37.5.
    visit(m, "2024-03-07T10:00:00", "in");
    // Three members expire in March, two renew.
    for (const auto& [last, next] : std::vector<std::pair<std::string, std::string>>{
             {"X", "2024-03-20"}, {"Y", "2024-04-05"}, {"Z", "2024-05-01"}}) {
        const auto x = member("Socio", last);
        // Ending on 10 March, each can renew until 9 April. X and Y start again in time and Z does
        // not, so the rate is 2 of 3, rounded to 66.7.
        sub(x, "2024-02-01", "2024-03-10");
        sub(x, next, "2024-06-30");
    }

    has(month("2024-03"),
        Json::parse(R"({"lessonsBooked":3,"lessonFillPct":75.0,"visits":3,"avgMinutes":37.5,
        "expired":3,"renewed":2,"lost":1,"renewalRate":66.7,"provisional":false})"));
    const auto rows = report("2024-03", "2024-03");
    // Compares the written text, because JSON equality treats 75 and 75.0 as the same number and
    // would miss a rate written as an integer.
    EXPECT_EQ(rows[0]["renewalRate"].dump(), "66.7");
    EXPECT_EQ(rows[0]["lessonFillPct"].dump(), "75.0");
}

TEST_F(MonthlyTest, StaysAndLessonFillOfTheActivityInputs) {
    const auto m = member("Anna", "A");
    visit(m, "2024-02-10T09:00:00", "in");
    // 89 minutes and 29 seconds count as 89, and the 60 minutes and 31 seconds of the second stay
    // as 61. The average is (89 + 61) / 2 = 75.0.
    visit(m, "2024-02-10T10:29:29", "out");
    visit(m, "2024-02-10T18:00:00", "in");
    visit(m, "2024-02-10T19:00:31", "out");
    const auto yoga = lesson(10);
    // `auto` deduces an initializer_list here, which has no indexing, hence the arithmetic on
    // begin() below.
    const auto others = {member("B", "B"), member("C", "C"), member("D", "D")};
    booking(yoga, "2024-01-31", m);
    booking(yoga, "2024-01-31", *others.begin());
    booking(yoga, "2024-01-31", *(others.begin() + 1), "no_show");
    booking(yoga, "2024-01-31", *(others.begin() + 2), "cancelled");
    // Takes the lesson into February with 12 places, and its bookings follow although their rows
    // still say 31 January.
    move(yoga, "2024-01-31", "2024-02-01", 12);

    const auto rows = report("2024-01", "2024-02");
    has(rows[0], Json::parse(R"({"lessonsBooked":0,"lessonFillPct":null})"));
    // Two booked and one no-show make three, the cancelled one being left out. The fill uses the
    // moved capacity: 3 of 12 is 25.0, where the series' 10 places would give 30.0.
    has(rows[1], Json::parse(R"({"visits":2,"avgMinutes":75.0,"lessonsBooked":3,
        "lessonsNoShow":1,"lessonFillPct":25.0})"));
}

TEST_F(MonthlyTest, SalesByTheirInstantRefundsByTheirCancellation) {
    const auto x = member("Anna", "A");
    sub(x, SubRow{"2024-02-01", "2024-02-29", std::nullopt, std::nullopt, 5000, 2000, std::nullopt,
                  "2024-02-01T09:00:00Z"});
    // Sold on the last evening of March for a start in April. Sale and renewal both count in
    // March.
    sub(x, SubRow{"2024-04-01", "2024-04-30", std::nullopt, std::nullopt, 5000, 0, std::nullopt,
                  "2024-03-31T18:00:00Z"});
    // Sold in April, cancelled in May with a refund.
    const auto y = member("Bruno", "B");
    // The refund of 4000 belongs to May, the month of the cancellation, and leaves April's sale of
    // 6000 whole.
    sub(y, SubRow{"2024-04-15", "2024-05-14", "2024-05-05", std::nullopt, 6000, 0, 4000,
                  "2024-04-15T09:00:00Z"});
    // Cancelled before its start: sold (counted in the money) but never a member's first.
    const auto z = member("Carla", "C");
    // Cancelled on its very first day, so it never ran. Carla's next membership therefore makes
    // her a new member in April, not a renewal.
    sub(z, SubRow{"2024-03-01", "2024-03-31", "2024-03-01", std::nullopt, 3000, 0, 3000,
                  "2024-02-20T09:00:00Z"});
    sub(z, SubRow{"2024-04-10", "2024-05-09", std::nullopt, std::nullopt, 3000, 0, std::nullopt,
                  "2024-04-10T09:00:00Z"});

    const auto rows = report("2024-02", "2024-05");
    // Sold is Anna's 5000 + 2000 fee and Carla's 3000. Only Anna is new.
    has(rows[0], Json::parse(R"({"month":"2024-02","soldCents":10000,"refundCents":0,
        "newMembers":1,"renewals":0})"));
    // soldCents is net of refunds: Anna's 5000 less Carla's 3000 leaves 2000.
    has(rows[1], Json::parse(R"({"month":"2024-03","soldCents":2000,"refundCents":3000,
        "newMembers":0,"renewals":1})"));
    has(rows[2], Json::parse(R"({"month":"2024-04","soldCents":9000,"refundCents":0,
        "newMembers":2,"renewals":0})"));
    // With no sale in May the net figure goes below zero, while refundCents stays positive.
    has(rows[3], Json::parse(R"({"month":"2024-05","soldCents":-4000,"refundCents":4000})"));
}

TEST_F(MonthlyTest, RowsWriteSeventeenKeysInOrder) {
    // Calls the function directly, since the dispatcher helper returns a plain Json, which sorts
    // its keys and would hide their order.
    auto rows = monthly::monthly(conn(), "2024-05", "2024-06", day(T));
    ASSERT_TRUE(rows) << rows.error().message;
    // ordered_json keeps the keys in the order they were written, so the dump below fixes that
    // order as well as the values.
    const nlohmann::ordered_json j = *rows;
    EXPECT_EQ(j.dump(),
              R"([{"month":"2024-05","active":0,"newMembers":0,"renewals":0,"expired":0,)"
              R"("lost":0,"renewed":0,"renewalRate":null,"provisional":false,"soldCents":0,)"
              R"("refundCents":0,"lessonsBooked":0,"lessonsNoShow":0,"lessonFillPct":null,)"
              R"("workouts":0,"visits":0,"avgMinutes":null},{"month":"2024-06","active":0,)"
              R"("newMembers":0,"renewals":0,"expired":0,"lost":0,"renewed":0,)"
              R"("renewalRate":null,"provisional":false,"soldCents":0,"refundCents":0,)"
              R"("lessonsBooked":0,"lessonsNoShow":0,"lessonFillPct":null,"workouts":0,)"
              R"("visits":0,"avgMinutes":null}])");
}

}  // namespace
