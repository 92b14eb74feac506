// The read side of memberships: status, effective end, entry counting, exhaustion, renewal links,
// occupied spans and the overlap check on hand-built values, and loading from a real database
// file (statement count, order, suspensions, entry days, unreadable dates).

#include "crm/subscriptions.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <functional>

#include <string>
#include <vector>

#include "members_fixture.hpp"

namespace {

using crm::Date;
using crm::Status;
using namespace crm::subscriptions;
using members_fixture::GymDb;
using members_fixture::Json;

// Throws on text that is no date, so a mistyped literal fails its test instead of feeding an empty
// value into a comparison.
Date D(std::string_view text) {
    auto d = Date::parse(text);
    if (!d) throw std::invalid_argument(std::string(text));
    return *d;
}

// Belongs to member 1 and has no entry total, suspension, renewal link or cancellation set here;
// each test adds what it needs. The duration stays at 1 month whatever the dates are, so a span
// such as 2024-01-01 to 2024-03-31 is given by its dates, not by its duration.
Sub sub(std::int64_t id, std::string_view start, std::string_view end) {
    Sub s;
    s.id = id;
    s.member_id = 1;
    s.plan_name = "Mensile";
    s.duration_n = 1;
    s.duration_unit = "month";
    s.start_date = D(start);
    s.end_date = D(end);
    s.created_at = "2024-01-01T08:00:00Z";
    return s;
}

// Passing no end date makes an open suspension.
SuspRow susp(std::int64_t id, std::string_view from, std::optional<std::string_view> to) {
    return SuspRow{id, D(from), to ? std::optional<Date>(D(*to)) : std::nullopt, ""};
}

// The list holds the membership alone, so no neighbour can influence the result. Tests about a
// following or renewing membership build their own list.
Status status_on(const Sub& s, std::string_view day) {
    const std::vector<Sub> list{s};
    return status(s, list, D(day));
}

TEST(SubscriptionRules, StatusAndEffectiveEndThroughTheYear) {
    Sub plain = sub(1, "2024-01-01", "2024-01-31");
    struct Case {
        const char* day;
        Status want;
    };
    // Both stored days belong to the period: the first and last day are active, and the change
    // falls on the day after the end.
    for (const auto& c : std::vector<Case>{{"2023-12-31", Status::future},
                                           {"2024-01-01", Status::active},
                                           {"2024-01-31", Status::active},
                                           {"2024-02-01", Status::expired}})
        EXPECT_EQ(status_on(plain, c.day), c.want) << c.day;

    // A closed suspension of 10 days counts in full, also seen before it.
    Sub closed = plain;
    // Both ends count, so the 10th to the 19th is 10 days and 2024-01-31 moves to 2024-02-10. The
    // days below probe each side of both boundaries, and 2024-02-10 is still active.
    closed.suspensions = {susp(1, "2024-01-10", "2024-01-19")};
    EXPECT_EQ(effective_end(closed, D("2023-12-01")), D("2024-02-10"));
    for (const auto& c : std::vector<Case>{{"2024-01-09", Status::active},
                                           {"2024-01-10", Status::suspended},
                                           {"2024-01-19", Status::suspended},
                                           {"2024-01-20", Status::active},
                                           {"2024-02-10", Status::active},
                                           {"2024-02-11", Status::expired}})
        EXPECT_EQ(status_on(closed, c.day), c.want) << c.day;

    // An open suspension begun 4 days before the day adds 5 days; one that starts later, none.
    Sub open = plain;
    open.suspensions = {susp(1, "2024-01-16", std::nullopt)};
    // From the 16th to the 20th is 5 days with both counted, giving 2024-01-31 + 5 = 2024-02-05.
    // The end of an open suspension therefore depends on the day asked about.
    EXPECT_EQ(effective_end(open, D("2024-01-20")), D("2024-02-05"));
    EXPECT_EQ(status_on(open, "2024-01-20"), Status::suspended);
    EXPECT_EQ(effective_end(open, D("2024-01-15")), D("2024-01-31"));
    EXPECT_EQ(status_on(open, "2024-01-15"), Status::active);

    // Cancelled: own status before the day, cancelled from it; the end is not shortened.
    Sub cancelled = plain;
    cancelled.cancelled_on = D("2024-01-20");
    const std::vector<Sub> list{cancelled};
    EXPECT_EQ(status(cancelled, list, D("2024-01-19")), Status::active);
    EXPECT_EQ(status(cancelled, list, D("2024-01-20")), Status::cancelled);
    EXPECT_EQ(view(cancelled, list, D("2024-03-01")).effective_end, D("2024-01-31"));
    // The span stops on the day before the cancellation, even when asked on 2024-01-05, when the
    // cancellation still lies ahead.
    EXPECT_EQ(occupied_span(cancelled, list, D("2024-01-05")),
              std::pair(D("2024-01-01"), D("2024-01-19")));
}

// Void here means cancelled on its own start day: the last occupied day would be 2024-02-09,
// before the start on 2024-02-10, so it covers no day at all.
TEST(SubscriptionRules, AVoidMembershipIsNeitherRenewalNorNextNorALimit) {
    Sub first = sub(1, "2024-01-01", "2024-03-31");
    first.entries_total = 10;
    first.entry_days = {D("2024-01-05"), D("2024-02-10"), D("2024-02-11")};
    Sub voided = sub(2, "2024-02-10", "2024-03-09");
    voided.renewal_of = 1;
    voided.cancelled_on = D("2024-02-10");
    Sub later = sub(3, "2024-05-01", "2024-05-31");
    const std::vector<Sub> list{first, voided, later};

    // It still has a status, future before its start and cancelled from that day, although it
    // occupies nothing.
    EXPECT_EQ(status(voided, list, D("2024-02-09")), Status::future);
    EXPECT_EQ(status(voided, list, D("2024-02-10")), Status::cancelled);
    EXPECT_EQ(occupied_span(voided, list, D("2024-02-09")), std::nullopt);
    // The renewal link to membership 1 is stored, yet the void membership is passed over, and the
    // next one is 3 rather than 2.
    EXPECT_EQ(live_renewal(first, list), nullptr);
    EXPECT_EQ(next_of(first, list)->id, 3);
    const auto v = view(first, list, D("2024-03-01"));
    EXPECT_EQ(v.renewed_by, std::nullopt);
    EXPECT_EQ(v.followed_by, 3);
    // Had the void membership counted as the next one, counting would stop on 2024-02-09 and only
    // the entry of 2024-01-05 would be used. Instead it runs to the membership's own end and takes
    // all three.
    EXPECT_EQ(entries_until(first, list, D("2024-03-01")), D("2024-03-31"));
    EXPECT_EQ(v.entries->used, 3);
}

TEST(SubscriptionRules, EntriesCountUpToTheLimitAndExhaustOnTheLastOne) {
    Sub pass = sub(1, "2024-01-01", "2024-03-31");
    pass.entries_total = 3;
    pass.entry_days = {D("2024-01-02"), D("2024-01-10"), D("2024-01-10"), D("2024-01-20"),
                       D("2024-04-02")};
    std::vector<Sub> list{pass};
    // The third entry falls on the second visit of 2024-01-10.
    EXPECT_EQ(status(pass, list, D("2024-01-09")), Status::active);
    EXPECT_EQ(status(pass, list, D("2024-01-10")), Status::exhausted);
    // After the end, expired takes precedence over exhausted.
    EXPECT_EQ(status(pass, list, D("2024-04-01")), Status::expired);
    const auto v = view(pass, list, D("2024-01-25"));
    ASSERT_TRUE(v.entries);
    // Four of the five visits fall within the period, one more than the total of 3. The used count
    // is not capped at the total, while the remainder stops at 0 instead of going to -1.
    EXPECT_EQ(*v.entries,
              (Entries{3, 4, 0, D("2024-01-10")}));  // visits after the end: not counted
    // Seen before the exhaustion day, the day is known but not shown.
    EXPECT_EQ(exhausted_on(pass, list, D("2024-01-05")), D("2024-01-10"));
    EXPECT_EQ(view(pass, list, D("2024-01-05")).entries->exhausted_on, std::nullopt);
    // The exhaustion day ends the occupied span.
    EXPECT_EQ(occupied_span(pass, list, D("2024-01-05")),
              std::pair(D("2024-01-01"), D("2024-01-10")));

    // A suspended exhausted membership shows suspended.
    Sub suspended = pass;
    // These days come after the exhaustion on 2024-01-10, so both states apply at once and the
    // suspension has to win.
    suspended.suspensions = {susp(1, "2024-01-15", "2024-01-16")};
    list = {suspended};
    EXPECT_EQ(status(suspended, list, D("2024-01-15")), Status::suspended);

    // The next membership and a cancellation cut the counting.
    Sub next = sub(2, "2024-01-10", "2024-02-09");
    list = {pass, next};
    // Counting ends the day before the next membership starts, so both visits of 2024-01-10 fall
    // outside and only the one of 2024-01-02 is left.
    EXPECT_EQ(entries_until(pass, list, D("2024-01-25")), D("2024-01-09"));
    EXPECT_EQ(used_entries(pass, list, D("2024-01-25")), 1);
    Sub cancelled = pass;
    cancelled.cancelled_on = D("2024-01-20");
    list = {cancelled};
    // The cancellation day itself is excluded: 2024-01-02 and the two visits of 2024-01-10 count,
    // the visit of 2024-01-20 does not.
    EXPECT_EQ(used_entries(cancelled, list, D("2024-01-25")), 3);

    // No exhaustion without a positive total.
    for (std::int64_t total : {0, -1}) {
        // By 2024-03-01 four visits have been made, so a bare comparison of used against total
        // would call both of these exhausted.
        Sub odd = pass;
        odd.entries_total = total;
        list = {odd};
        EXPECT_EQ(exhausted_on(odd, list, D("2024-03-01")), std::nullopt) << total;
        EXPECT_EQ(status(odd, list, D("2024-03-01")), Status::active) << total;
    }
}

// Ids run against start order here (7 starts before 4), so the last case, which covers both spans,
// shows that the first one in the list is named and not the lowest id.
TEST(SubscriptionRules, OverlapCheckNamesTheFirstOccupiedSpanMet) {
    Sub a = sub(7, "2024-01-01", "2024-01-31");
    a.suspensions = {susp(1, "2024-01-10", "2024-01-12")};  // occupied to 2024-02-03
    Sub b = sub(4, "2024-03-01", "2024-03-31");
    const std::vector<Sub> list{a, b};
    const Date today = D("2024-01-01");
    struct Case {
        const char* first;
        const char* last;
        const char* message;  // nullptr: free
    };
    // Spans touch without overlapping: 2024-02-04 is free because the suspension moves the end of
    // membership 7 to 2024-02-03, while sharing that single day is refused. The message quotes the
    // extended end, not the stored one.
    for (const auto& c : std::vector<Case>{
             {"2023-12-01", "2023-12-31", nullptr},
             {"2024-02-04", "2024-02-29", nullptr},
             {"2024-02-03", "2024-02-10",
              "si sovrappone all'abbonamento 7 (2024-01-01 - 2024-02-03)"},
             {"2024-02-29", "2024-03-01",
              "si sovrappone all'abbonamento 4 (2024-03-01 - 2024-03-31)"},
             {"2023-12-01", "2024-12-31",
              "si sovrappone all'abbonamento 7 (2024-01-01 - 2024-02-03)"},
         }) {
        auto r = check_free(list, D(c.first), D(c.last), today);
        if (!c.message) {
            EXPECT_TRUE(r) << c.first;
            continue;
        }
        // The error may only be read from a failed result, so an unexpected success has to stop
        // the test here.
        ASSERT_FALSE(r) << c.first;
        EXPECT_EQ(r.error().code, "crm/subscription-overlap");
        EXPECT_EQ(r.error().message, c.message);
    }
}

// Ids and starts are deliberately out of step: the earliest later start belongs to 8 and 9, and
// the lowest id, 2, starts last. Choosing by id alone would give 2 for the first membership
// instead of 8.
TEST(SubscriptionRules, FollowedByIsTheEarliestLaterStartThenTheLowestId) {
    const Sub a = sub(5, "2024-01-01", "2024-01-31");
    const Sub b = sub(9, "2024-03-01", "2024-03-31");
    const Sub c = sub(8, "2024-03-01", "2024-03-31");
    const Sub d = sub(2, "2024-04-01", "2024-04-30");
    const std::vector<Sub> list{a, c, b, d};
    EXPECT_EQ(view(a, list, D("2024-01-01")).followed_by, 8);
    EXPECT_EQ(view(c, list, D("2024-01-01")).followed_by, 2);  // same start is not later
    EXPECT_EQ(view(d, list, D("2024-01-01")).followed_by, std::nullopt);
}

// The start is the first day of the period, so 30 days from 2024-01-01 end on 2024-01-30. A month
// ends the day before the same day number in the next month: 2024-04-30 gives 2024-05-29. Where
// that number does not exist, the month's last day is the end, with no day taken off: 2024-01-31
// gives 2024-02-29, not 2024-02-28.
TEST(SubscriptionRules, PlanEnds) {
    crm::plans::Plan p;
    struct Case {
        std::int64_t n;
        const char* unit;
        const char* start;
        const char* end;
    };
    for (const auto& c : std::vector<Case>{{30, "day", "2024-01-01", "2024-01-30"},
                                           {1, "month", "2024-01-01", "2024-01-31"},
                                           {1, "month", "2024-01-31", "2024-02-29"},
                                           {1, "month", "2023-01-31", "2023-02-28"},
                                           {1, "month", "2023-01-28", "2023-02-27"},
                                           {1, "month", "2024-04-30", "2024-05-29"}}) {
        p.duration_n = c.n;
        p.duration_unit = c.unit;
        EXPECT_EQ(plan_end(p, D(c.start)), D(c.end)) << c.start << " " << c.unit;
    }
    // Nothing past 9999-12-31, which could not be read back.
    p.duration_n = 1;
    // The unit is still "month", left by the last case above. The same day one month on would be
    // past the limit, but the end, one day earlier, is exactly on it and must be accepted.
    EXPECT_EQ(plan_end(p, D("9999-12-01")), D("9999-12-31"));
    p.duration_n = 2;
    // Two months from the same start would end in January of the year 10000.
    EXPECT_EQ(
        plan_end(p, D("9999-12-01")),
        std::unexpected(crm::CrmError::invalid_input("il periodo andrebbe oltre il 9999-12-31")));
    p.duration_n = 0;
    // The start itself is already past the limit; the day is reached by adding 1 to the last
    // accepted one. Only the failure is checked, not which error it carries.
    EXPECT_FALSE(plan_end(p, D("9999-12-31") + 1));
    // Units are matched with their case, so "Month" is unknown and the message repeats it as
    // given.
    p.duration_unit = "Month";
    auto r = plan_end(p, D("2024-01-01"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), crm::CrmError::invalid_input("unita' di durata sconosciuta: Month"));
}

// ---------------------------------------------------------------------------------------------
// Loading from a database file

int count_statement(unsigned, void* counter, void*, void*) {
    // SQLite calls this when a traced statement starts running; the second argument is the pointer
    // registered with the trace, here the caller's counter.
    ++*static_cast<int*>(counter);
    return 0;
}

// Works on a real database so that the SQL, its ordering and the number of statements are tested
// along with the rules.
class LoadTest : public GymDb {
  protected:
    void SetUp() override {
        GymDb::SetUp();
        // Rows are stored out of order on purpose: membership 1 starts after 2, suspension 1 after
        // 2, and the 09:00 visit precedes the 08:00 one. Member 1 has two entry-limited passes (1
        // and 4) and member 2 has none, so member 2's visit must not show up anywhere. The visit
        // of 2024-01-31 is one day before the first pass starts, and the one of 2024-02-02 is an
        // exit.
        crm_fixtures::exec(conn(), R"(
INSERT INTO members (id, first_name, last_name, created_at, notes) VALUES
  (1, 'Anna', 'Rossi', '2024-01-01T08:00:00Z', ''), (2, 'Bruno', 'Bianchi', '2024-01-01T08:00:00Z', '');
INSERT INTO subscriptions (id, member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
  start_date, end_date, created_at, entries_total) VALUES
  (1, 1, NULL, 'Dieci', 9000, 90, 'day', '2024-02-01', '2024-04-30', 't1', 10),
  (2, 1, NULL, 'Mese', 5000, 1, 'month', '2024-01-01', '2024-01-31', 't2', NULL),
  (3, 2, NULL, 'Mese', 5000, 1, 'month', '2024-01-01', '2024-01-31', 't3', NULL),
  (4, 1, NULL, 'Cinque', 5000, 30, 'day', '2024-06-01', '2024-06-30', 't4', 5);
INSERT INTO subscription_suspensions (id, subscription_id, from_date, to_date, reason) VALUES
  (1, 1, '2024-03-10', NULL, 'b'), (2, 1, '2024-02-10', '2024-02-12', 'a'), (3, 3, '2024-01-05', '2024-01-06', '');
INSERT INTO crm_visits (member_id, at, direction, source, created_at) VALUES
  (1, '2024-01-31T09:00:00', 'in', 'reception', 'x'),
  (1, '2024-02-01T09:00:00', 'in', 'reception', 'x'),
  (1, '2024-02-01T08:00:00', 'in', 'reception', 'x'),
  (1, '2024-02-02T09:00:00', 'out', 'reception', 'x'),
  (1, '2024-06-03T09:00:00', 'in', 'reception', 'x'),
  (2, '2024-01-10T09:00:00', 'in', 'reception', 'x');
)");
    }
    // Counts the statements run while f executes. The counter is a local variable, so the trace is
    // removed before returning; otherwise a later statement would write through a dangling
    // pointer.
    int statements_of(const auto& f) const {
        int n = 0;
        sqlite3_trace_v2(conn().handle(), SQLITE_TRACE_STMT, count_statement, &n);
        f();
        sqlite3_trace_v2(conn().handle(), 0, nullptr, nullptr);
        return n;
    }
};

TEST_F(LoadTest, FewStatementsInStartOrderWithSuspensionsAndEntryDays) {
    crm::Result<std::vector<Sub>> one, all;
    // Compared with the two statements of a load that skips entry days, further down, entries cost
    // one more for a single member and two more for the whole gym.
    EXPECT_EQ(statements_of([&] { one = load(conn(), 1); }), 3);
    // The whole gym reads the entry-limited members' first starts, then their entries as stored.
    EXPECT_EQ(statements_of([&] { all = load(conn(), std::nullopt); }), 4);
    ASSERT_TRUE(one) << one.error().message;
    ASSERT_TRUE(all) << all.error().message;

    std::vector<std::int64_t> ids;
    for (const auto& s : *one) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 1, 4}));
    ids.clear();
    for (const auto& s : *all) ids.push_back(s.id);
    // Memberships 2 and 3 both start on 2024-01-01 and the lower id goes first. Start comes before
    // member: 3, of member 2, stands between two memberships of member 1.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 1, 4}));

    const Sub& pass = (*one)[1];
    // Ordered by first day, so suspension 2 comes before suspension 1.
    EXPECT_EQ(pass.suspensions, (std::vector<SuspRow>{{2, D("2024-02-10"), D("2024-02-12"), "a"},
                                                      {1, D("2024-03-10"), std::nullopt, "b"}}));
    // From its own start, "in" only, both visits of 2024-02-01.
    EXPECT_EQ(pass.entry_days,
              (std::vector<Date>{D("2024-02-01"), D("2024-02-01"), D("2024-06-03")}));
    // The same visit is also listed under pass 4, which starts on 2024-06-01; loading does not
    // assign a visit to a single pass.
    EXPECT_EQ((*one)[2].entry_days, (std::vector<Date>{D("2024-06-03")}));
    EXPECT_TRUE((*one)[0].entry_days.empty());  // no entry limit
    EXPECT_EQ((*one)[0].plan_id, std::nullopt);

    // Skipping the entry days: the same memberships with none, in two statements.
    crm::Result<std::vector<Sub>> periods;
    EXPECT_EQ(statements_of([&] {
                  periods = load(conn(), std::nullopt, crm::subscriptions::EntryDays::skipped);
              }),
              2);
    ASSERT_TRUE(periods) << periods.error().message;
    // A copy, because the full list is still needed intact for the grouping below.
    auto without = *all;
    for (auto& s : without) s.entry_days.clear();
    EXPECT_EQ(*periods, without);

    // The list is moved from here, so the comparisons that read it have to come earlier.
    auto grouped = by_member(std::move(*all));
    EXPECT_EQ(grouped[1].size(), 3u);
    EXPECT_EQ(grouped[2].size(), 1u);
    // Grouping the whole gym must give exactly what loading the one member gives, order and entry
    // days included, although the two read entries with different statements.
    EXPECT_EQ(grouped[1], *one);
}

TEST_F(LoadTest, LoadOneAndItsMissingId) {
    // Besides the membership asked for, the result carries all three of its member's, and not the
    // one of member 2.
    auto l = load_one(conn(), 4);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->sub.id, 4);
    EXPECT_EQ(l->list.size(), 3u);
    auto missing = view_of(conn(), 99, D("2024-01-01"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              crm::CrmError("crm/subscription-not-found", "abbonamento inesistente"));
}

// A stored date with no meaning (crm/stored.hpp) reads as missing, never failing a load: a
// membership without its end has no period and is left out, a suspension without its end is
// open, a cancellation without its day is none, a pass without its day counts for none.
TEST_F(LoadTest, AStoredDateWithNoMeaningReadsAsMissing) {
    // Loaded before any damage is done; each case derives its expected list from this one.
    auto base = load(conn(), std::nullopt);
    ASSERT_TRUE(base);
    const auto of = [](const std::vector<Sub>& list, std::int64_t id) {
        return *std::ranges::find(list, id, &Sub::id);
    };
    // Pairs a statement that spoils one stored date with the edit that turns the undamaged list
    // into the expected one.
    struct Case {
        const char* sql;
        std::function<void(std::vector<Sub>&)> expected;
    };
    const Case cases[] = {
        {"UPDATE subscriptions SET end_date = '2024-02-30' WHERE id = 3",
         [](std::vector<Sub>& l) { std::erase_if(l, [](const Sub& s) { return s.id == 3; }); }},
        {"UPDATE subscription_suspensions SET to_date = '2024-02-30' WHERE id = 2",
         [&](std::vector<Sub>& l) {
             for (auto& s : l)
                 for (auto& k : s.suspensions)
                     if (k.id == 2) k.to_date = std::nullopt;
         }},
        {"UPDATE subscriptions SET cancelled_on = 'ieri' WHERE id = 3",
         [&](std::vector<Sub>& l) {
             // The seed rows give membership 3 no cancellation, so the expected list equals the
             // undamaged one.
             for (auto& s : l)
                 if (s.id == 3) s.cancelled_on = std::nullopt;
         }},
        {"UPDATE crm_visits SET at = '2024-02-30T09:00:00' WHERE at LIKE '2024-06%'",
         [&](std::vector<Sub>& l) {
             // One visit disappears from both passes that listed it. As text, 2024-02-30 still
             // sorts after the start of pass 1, so comparing strings alone would not drop it.
             for (auto& s : l) std::erase(s.entry_days, D("2024-06-03"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // Each case starts from the same rows. ROLLBACK TO undoes the change but leaves the
        // savepoint open, so the RELEASE is needed to close it before the next case.
        crm_fixtures::exec(conn(), "SAVEPOINT t");
        crm_fixtures::exec(conn(), c.sql);
        auto r = load(conn(), std::nullopt);
        ASSERT_TRUE(r) << r.error().message;
        auto expected = *base;
        c.expected(expected);
        EXPECT_EQ(*r, expected);
        // Loading a single member reads entries by another statement, so it must get through the
        // damaged row as well.
        for (const std::int64_t member : {1, 2}) EXPECT_TRUE(load(conn(), member));
        crm_fixtures::exec(conn(), "ROLLBACK TO t; RELEASE t");
    }
    (void)of;
}

}  // namespace
