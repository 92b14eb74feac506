// Churn-risk signals through the crm dispatcher on a real database file.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crm/insights/gym_fixture.hpp"
#include "crm/insights/risk.hpp"

namespace {

namespace risk = crm::insights::risk;
using gym_fixture::day;
using gym_fixture::GymDb;
using gym_fixture::Json;
using gym_fixture::MemberRow;
using gym_fixture::SubRow;

// The fixed "today" of the whole suite. It is handed to the report as an argument, so the results
// do not depend on the machine's clock.
constexpr std::string_view T = "2024-05-10";

// Turns an offset from T into date text, negative for the past: rel(-28) is "2024-04-12" and
// rel(-84) is "2024-02-16".
std::string rel(int n) {
    return (day(T) + n).to_string();
}

class RiskTest : public GymDb {
  protected:
    Json at_risk() const { return ok("crm_report_at_risk", Json{{"today", T}}); }

    // A member holding a membership from T-100 to T+100 unless told otherwise.
    std::int64_t holder(std::string_view last, int start = -100, int end = 100,
                        const MemberRow& row = {}) const {
        // The membership is inserted after the member, but the member's id is what comes back. A
        // test that needs the membership's id must call sub itself, or read the last inserted row
        // id straight after this call.
        const auto m = member("Socio", last, row);
        sub(m, rel(start), rel(end));
        return m;
    }
};

// The member's record in the answer, or null.
Json record(const Json& list, std::int64_t id) {
    for (const auto& r : list)
        if (r["memberId"] == id) return r;
    // Null means the report left the member out, which is how the tests assert that no signal was
    // raised.
    return nullptr;
}

Json signals(const Json& list, std::int64_t id) {
    const auto r = record(list, id);
    // The null check is needed because r is const: reading a key of a const null JSON value is not
    // allowed, whereas this way a missing member simply fails the comparison.
    return r.is_null() ? Json(nullptr) : r["signals"];
}

// The rule is previous >= 2 and 4 x recent < previous, strictly. With 8 and 2 the product equals 8
// and nothing is raised; with 9 and 2, 8 is below 9 and the signal appears.
TEST(Drop, PreviousAtLeastTwoAndFourTimesRecentBelowIt) {
    struct Case {
        std::int64_t previous;
        std::int64_t recent;
        bool raised;
    };
    // The last two rows sit at the edge of the integer range. INT64_MAX / 4 times four is still 3
    // below INT64_MAX, while one more makes a product that no longer fits in 64 bits, so a plain
    // multiplication would not do.
    for (const auto& c : std::vector<Case>{{1, 0, false},
                                           {2, 0, true},
                                           {4, 1, false},
                                           {5, 1, true},
                                           {8, 2, false},
                                           {9, 2, true},
                                           {0, 0, false},
                                           {INT64_MAX, INT64_MAX / 4, true},
                                           {INT64_MAX, INT64_MAX / 4 + 1, false}}) {
        // The recent count goes first here, the reverse of the order in Case; swapping them would
        // still compile.
        const auto s = risk::drop(c.recent, c.previous);
        EXPECT_EQ(s.has_value(), c.raised) << c.previous << " " << c.recent;
        if (s) {
            EXPECT_EQ(*s, (risk::Signal{"workouts_drop", c.recent, c.previous, std::nullopt}));
        }
    }
}

// Recent runs from T-28 to T-1 and previous from T-84 to T-29. The memberships end at T+100, far
// enough to keep "expiring" out of the expected signals.
TEST_F(RiskTest, DropWindowsCountRecordsFromTMinus84ToTMinus1) {
    const auto yoga = lesson(10);
    const auto pilates = lesson(10);
    // Lessons: T-29 and T-84 previous, T-85 in neither, T booked ahead (no "inactive").
    const auto lessons = holder("Lezioni");
    for (const int d : {-29, -84, -85, 0}) booking(yoga, rel(d), lessons);
    // A no-show still counts as a lesson: two yoga bookings in the previous window plus this one
    // give the 3 expected below.
    booking(pilates, rel(-29), lessons, "no_show");
    // The same with a lesson on T-28, which is recent: 4 x 1 is not below 3.
    const auto lessons_recent = holder("LezioniRecenti");
    for (const int d : {-28, -29, -84, 0}) booking(yoga, rel(d), lessons_recent);
    booking(pilates, rel(-29), lessons_recent);
    // Visits: two entries on one day count twice; today's entry is activity but in no window.
    const auto visits = holder("Visite");
    visit(visits, rel(-40) + "T09:00:00", "in");
    visit(visits, rel(-40) + "T18:00:00", "in");
    // Were this entry counted as recent, 4 x 1 would not be below 2 and the expected drop would
    // vanish.
    visit(visits, rel(0) + "T09:00:00", "in");
    // Workouts of the linked athlete: 5 previous, 1 recent.
    const auto athlete = holder("Atleta", -100, 100, MemberRow{.athlete_key = "ath-1"});
    // The workout on T-84 decides the case: without it previous would be 4, and 4 x 1 is not below
    // 4.
    for (const int d : {-30, -31, -50, -60, -84}) workout("ath-1", rel(d) + "T07:00:00Z");
    workout("ath-1", rel(-3) + "T07:00:00Z");

    const auto got = at_risk();
    EXPECT_EQ(signals(got, lessons),
              Json::parse(R"([{"kind":"lessons_drop","recent":0,"previous":3}])"));
    EXPECT_TRUE(record(got, lessons_recent).is_null()) << got.dump();
    EXPECT_EQ(signals(got, visits),
              Json::parse(R"([{"kind":"visits_drop","recent":0,"previous":2}])"));
    EXPECT_EQ(signals(got, athlete),
              Json::parse(R"([{"kind":"workouts_drop","recent":1,"previous":5}])"));
    EXPECT_EQ(record(got, athlete)["athleteKey"], "ath-1");
    EXPECT_EQ(got.size(), 3u) << got.dump();
}

// The two limits differ by a day. After a last activity, 14 days raise nothing and 15 do; with no
// activity at all the days run from the membership's start, and 14 are already enough.
TEST_F(RiskTest, InactiveAfterFourteenDaysWithoutActivityOrBookingAhead) {
    const auto day14 = holder("Quattordici");
    visit(day14, rel(-14) + "T09:00:00", "in");
    const auto day15 = holder("Quindici");
    visit(day15, rel(-15) + "T09:00:00", "in");
    const auto started14 = holder("Iniziato14", -14);
    const auto started13 = holder("Iniziato13", -13);
    const auto ahead = holder("Prenotato");
    // The booking three days ahead is enough to silence "inactive", although this member has done
    // nothing in 100 days.
    booking(lesson(10), rel(3), ahead);
    // The latest of lessons, workouts and visits counts.
    const auto mixed = holder("Misto", -100, 100, MemberRow{.athlete_key = "ath-m"});
    // The three kinds lie 40, 20 and 16 days back, so 16 is expected. One record of each kind
    // stays below the two that a drop needs.
    visit(mixed, rel(-40) + "T09:00:00", "in");
    workout("ath-m", rel(-20) + "T07:00:00Z");
    booking(lesson(10), rel(-16), mixed);
    // Away since before the windows: the latest entry counts, not a later exit alone nor a pass
    // without a valid date.
    const auto away = holder("Lontano", -300);
    visit(away, rel(-200) + "T09:00:00", "in");
    visit(away, rel(-120) + "T09:00:00", "in");
    visit(away, rel(-90) + "T18:00:00", "out");
    // As text this date sorts after the entry on T-120, which is 2024-01-11, so a plain maximum
    // over the strings would pick it.
    visit(away, "2024-02-00T09:00:00", "in");

    const auto got = at_risk();
    EXPECT_TRUE(record(got, day14).is_null());
    EXPECT_EQ(signals(got, day15), Json::parse(R"([{"kind":"inactive","days":15}])"));
    EXPECT_EQ(signals(got, started14), Json::parse(R"([{"kind":"inactive","days":14}])"));
    EXPECT_TRUE(record(got, started13).is_null());
    EXPECT_TRUE(record(got, ahead).is_null());
    EXPECT_EQ(signals(got, mixed), Json::parse(R"([{"kind":"inactive","days":16}])"));
    EXPECT_EQ(signals(got, away), Json::parse(R"([{"kind":"inactive","days":120}])"));
}

// The days are the membership's end minus today, and 0 to 14 inclusive raise the signal.
TEST_F(RiskTest, ExpiringWithinFourteenDaysUnlessAnotherMembershipFollows) {
    // Each has a visit yesterday: no drop, no "inactive".
    const auto busy = [&](std::string_view last, int end) {
        const auto m = holder(last, -100, end);
        visit(m, rel(-1) + "T09:00:00", "in");
        return m;
    };
    const auto end0 = busy("Oggi", 0);
    const auto end14 = busy("Quattordici", 14);
    const auto end15 = busy("Quindici", 15);
    const auto renewed = busy("Rinnovato", 5);
    sub(renewed, rel(6), rel(36));
    const auto void_renewal = busy("RinnovoAnnullato", 5);
    // Cancelled on its own first day, the renewal has no day in effect, so the first membership's
    // end still counts.
    sub(void_renewal, SubRow{rel(6), rel(36), rel(6)});
    const auto suspended = member("Socio", "Sospeso");
    // The suspension covers 10 days, both ends included, and they are added to the end: T-5
    // becomes T+5, which also keeps the membership in effect today.
    suspension(sub(suspended, rel(-100), rel(-5)), rel(-30), rel(-21));
    visit(suspended, rel(-1) + "T09:00:00", "in");
    const auto cancelling = busy("Disdetta", 100);
    run("UPDATE subscriptions SET cancelled_on = ?1 WHERE member_id = ?2",
        {gym_fixture::Value(rel(3)), gym_fixture::Value(cancelling)});

    const auto got = at_risk();
    EXPECT_EQ(signals(got, end0), Json::parse(R"([{"kind":"expiring","days":0}])"));
    EXPECT_EQ(record(got, end0)["subscriptionEnd"], rel(0));
    EXPECT_EQ(signals(got, end14), Json::parse(R"([{"kind":"expiring","days":14}])"));
    EXPECT_TRUE(record(got, end15).is_null());
    EXPECT_TRUE(record(got, renewed).is_null());
    EXPECT_EQ(signals(got, void_renewal), Json::parse(R"([{"kind":"expiring","days":5}])"));
    EXPECT_EQ(signals(got, suspended), Json::parse(R"([{"kind":"expiring","days":5}])"));
    EXPECT_EQ(record(got, suspended)["subscriptionEnd"], rel(5));
    // The end is cut to the day before the cancellation.
    EXPECT_EQ(signals(got, cancelling), Json::parse(R"([{"kind":"expiring","days":2}])"));
    EXPECT_EQ(record(got, cancelling)["subscriptionEnd"], rel(2));
}

TEST_F(RiskTest, OnlyMembersWithAMembershipInEffectTodayAreLooked) {
    // None of these has any activity, so each would be "inactive" if it were looked at.
    const auto ended = holder("Scaduto", -100, -1);
    const auto paused = holder("Sospeso");
    // This relies on the membership being the last row holder inserted on this connection, so no
    // other insert may come between the two lines.
    suspension(conn().last_insert_rowid(), rel(-2));
    const auto cancelled = holder("Disdetto");
    // A cancellation dated today leaves yesterday as the last day in effect.
    run("UPDATE subscriptions SET cancelled_on = ?1 WHERE member_id = ?2",
        {gym_fixture::Value(rel(0)), gym_fixture::Value(cancelled)});
    const auto archived = holder("Archiviato", -100, 100, MemberRow{.archived = true});
    const auto future = holder("Futuro", 1, 100);
    // An exhausted pass is still in effect: entry counts are not looked at.
    const auto pass = member("Socio", "Tessera");
    sub(pass, SubRow{rel(-100), rel(100), std::nullopt, 1});
    visit(pass, rel(-60) + "T09:00:00", "in");
    // Two memberships in effect: the one ending last is current.
    const auto both = member("Socio", "Doppio", MemberRow{.phone = "333 1"});
    sub(both, rel(-50), rel(5));
    // This membership starts later but ends last, so it sets both values: 20 days without activity
    // rather than 50, and an end at T+30 that raises no "expiring", as T+5 would.
    sub(both, rel(-20), rel(30));

    const auto got = at_risk();
    for (const auto id : {ended, paused, cancelled, archived, future})
        EXPECT_TRUE(record(got, id).is_null()) << id;
    EXPECT_EQ(signals(got, pass), Json::parse(R"([{"kind":"inactive","days":60}])"));
    EXPECT_EQ(record(got, both),
              Json::parse(fmt::format(R"({{"memberId":{},"memberName":"Doppio Socio",
                  "phone":"333 1","athleteKey":null,"subscriptionEnd":"{}",
                  "signals":[{{"kind":"inactive","days":20}}]}})",
                                      both, rel(30))));
}

TEST_F(RiskTest, MoreSignalsFirstThenEndThenNameWithoutCase) {
    // No activity: "inactive" for all; ending within 14 days adds "expiring".
    const auto rossi = member("Mario", "Rossi");
    sub(rossi, rel(-100), rel(7));
    // The lower-case name tests the tie with Rossi on the same end date: in byte order "R" comes
    // before "b" and the two would swap.
    const auto bianchi = member("anna", "bianchi");
    sub(bianchi, rel(-100), rel(7));
    const auto sooner = member("Zoe", "Zeta");
    sub(sooner, rel(-100), rel(3));
    const auto one = member("Aldo", "Alfa");
    sub(one, rel(-100), rel(50));
    const auto three = member("Ugo", "Ultimo");
    sub(three, rel(-100), rel(9));
    // Two visits in the previous window and none recent add a third signal, which puts this member
    // ahead of Zeta despite a later end.
    visit(three, rel(-40) + "T09:00:00", "in");
    visit(three, rel(-41) + "T09:00:00", "in");

    const auto got = at_risk();
    std::vector<std::int64_t> order;
    for (const auto& r : got) order.push_back(r["memberId"].get<std::int64_t>());
    EXPECT_EQ(order, (std::vector<std::int64_t>{three, sooner, bianchi, rossi, one}));
    EXPECT_EQ(got[2]["memberName"], "bianchi anna");
    EXPECT_EQ(got[0]["signals"], Json::parse(R"([{"kind":"visits_drop","recent":0,"previous":2},
        {"kind":"inactive","days":40},{"kind":"expiring","days":9}])"));

    // Declared key order when written as ordered JSON.
    auto direct = risk::at_risk(conn(), day(T));
    ASSERT_TRUE(direct);
    const nlohmann::ordered_json first = direct->at(0);
    EXPECT_EQ(first.dump(),
              fmt::format(R"({{"memberId":{},"memberName":"Ultimo Ugo","phone":null,)"
                          R"("athleteKey":null,"subscriptionEnd":"{}","signals":[)"
                          R"({{"kind":"visits_drop","recent":0,"previous":2}},)"
                          R"({{"kind":"inactive","days":40}},{{"kind":"expiring","days":9}}]}})",
                          three, rel(9)));
}

}  // namespace
