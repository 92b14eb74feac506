// The member list, the member page and the two deadline reports, through the crm dispatcher on a
// real database file.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crm/insights/gym_fixture.hpp"
#include "crm/reports.hpp"

namespace {

using gym_fixture::day;
using gym_fixture::GymDb;
using gym_fixture::Json;
using gym_fixture::MemberRow;
using gym_fixture::SubRow;

// Builds small gyms around one fixed day and checks what the member list, the member page and the
// deadline reports answer for that day. Dates are written as offsets from it and the day travels
// with the requests, so the results do not depend on the clock. The fixture's helpers return the
// ids they create, and most expectations are lists of those ids, which checks membership and order
// together. Whole answers then serve as the reference for the compact and column forms, and the
// last test compares the statements run for a small and a large gym.
constexpr std::string_view T = "2024-05-10";

// Negative offsets lie in the past: rel(-1) is 2024-05-09 and rel(30) is 2024-06-09.
std::string rel(int n) {
    return (day(T) + n).to_string();
}

// The membership ids of a list of ExpiringItem, in order.
std::vector<std::int64_t> sub_ids(const Json& items) {
    std::vector<std::int64_t> out;
    for (const auto& i : items) out.push_back(i["subscription"]["id"].get<std::int64_t>());
    return out;
}

// The member ids of a list of items, in order.
std::vector<std::int64_t> member_ids(const Json& items) {
    std::vector<std::int64_t> out;
    for (const auto& i : items) out.push_back(i["member"]["id"].get<std::int64_t>());
    return out;
}

using Ids = std::vector<std::int64_t>;

class ReportsTest : public GymDb {
  protected:
    Json expiring(std::int64_t days, std::string_view today = T) const {
        return ok("crm_subscriptions_expiring", Json{{"today", today}, {"days", days}});
    }
    Json certificates(std::int64_t days, std::string_view today = T) const {
        return ok("crm_certificates_expiring", Json{{"today", today}, {"days", days}});
    }
    // Takes args by value because it writes today into it; the caller's object stays as it was.
    Json search(Json args) const {
        args["today"] = T;
        return ok("crm_member_search", std::move(args));
    }
};

TEST_F(ReportsTest, WindowOutsideZeroTo366IsRefusedByBothReports) {
    const auto m = member("Anna", "Rossi");
    const auto today = sub(m, rel(-20), rel(0));
    const auto m2 = member("Bruno", "Bianchi");
    const auto tomorrow = sub(m2, rel(-20), rel(1));
    certificate(m, rel(0));
    certificate(m2, rel(1));

    // The last day still belongs to a membership and to a certificate, so a window of 0 days lists
    // what ends today as upcoming. With 1 day tomorrow's end joins it, and 366 is the widest
    // window accepted.
    EXPECT_EQ(sub_ids(expiring(0)["upcoming"]), Ids{today});
    EXPECT_EQ(member_ids(certificates(0)["upcoming"]), Ids{m});
    EXPECT_EQ(sub_ids(expiring(1)["upcoming"]), (Ids{today, tomorrow}));
    EXPECT_EQ(sub_ids(expiring(366)["upcoming"]), (Ids{today, tomorrow}));
    EXPECT_EQ(member_ids(certificates(366)["upcoming"]), (Ids{m, m2}));

    for (const auto cmd : {"crm_subscriptions_expiring", "crm_certificates_expiring"}) {
        // The two values just outside the accepted range, one on each side.
        for (const std::int64_t days : {367, -1}) {
            const auto e = err(cmd, Json{{"today", T}, {"days", days}});
            EXPECT_EQ(e.code, "crm/invalid-input") << cmd << days;
            EXPECT_EQ(e.message, "finestra fuori dai limiti (0-366 giorni)") << cmd << days;
        }
        // The month lacks its leading zero while the window is valid, so the date alone causes the
        // refusal, under its own code.
        const auto bad = err(cmd, Json{{"today", "2024-5-10"}, {"days", 30}});
        EXPECT_EQ(bad.code, "crm/invalid-date");
    }
}

TEST_F(ReportsTest, MembershipsEndedWithinThirtyDaysAreExpiredLatestFirst) {
    const auto a = member("Anna", "A");
    // Thirty days back is the last day still reported; Bruno's membership, at 31, must be missing
    // from the result.
    const auto ended30 = sub(a, rel(-60), rel(-30));
    const auto b = member("Bruno", "B");
    sub(b, rel(-60), rel(-31));
    const auto c = member("Carla", "C");
    const auto ended1 = sub(c, rel(-60), rel(-1));
    // A pass of 2 entries whose second entry was used today: exhausted today, dated today.
    const auto d = member("Dario", "D");
    // The fields are start, end, cancellation and entry limit. The period runs for 60 more days,
    // so only the two visits below can bring this pass into the expired list.
    const auto pass = sub(d, SubRow{rel(-10), rel(60), std::nullopt, 2});
    visit(d, rel(-3) + "T09:00:00", "in");
    visit(d, rel(0) + "T09:00:00", "in");
    // Same end as ended1 with a higher id: after it.
    const auto e = member("Elena", "E");
    const auto ended1b = sub(e, rel(-60), rel(-1));

    const auto got = expiring(30);
    // Latest first by the day each one ran out: 0 for the pass, then -1 twice, then -30. The two
    // equal days are ordered by ascending id.
    EXPECT_EQ(sub_ids(got["expired"]), (Ids{pass, ended1, ended1b, ended30}));
    EXPECT_TRUE(got["upcoming"].empty()) << got.dump();
    EXPECT_EQ(got["expired"][0]["subscription"]["status"], "exhausted");
    EXPECT_EQ(got["expired"][0]["subscription"]["entries"]["exhaustedOn"], rel(0));
    EXPECT_EQ(got["expired"][0]["member"],
              (Json{{"id", d}, {"firstName", "Dario"}, {"lastName", "D"}, {"phone", nullptr}}));

    // The same pass with its last entry 31 days back is no longer reported.
    const auto f = member("Franco", "F");
    sub(f, SubRow{rel(-40), rel(60), std::nullopt, 1});
    // The day of the last entry decides, not the end of the period: the single entry was used at
    // -31, one day beyond the 30 that are reported.
    visit(f, rel(-31) + "T09:00:00", "in");
    EXPECT_EQ(sub_ids(expiring(30)["expired"]), (Ids{pass, ended1, ended1b, ended30}));
}

TEST_F(ReportsTest, CancelledRenewedAndArchivedMembershipsAreLeftOut) {
    const auto a = member("Anna", "A");
    // A cancellation in the future: in neither list.
    sub(a, SubRow{rel(-10), rel(5), rel(3)});
    const auto b = member("Bruno", "B");
    // Ends tomorrow but its renewal is sold: left out; the renewal ends later than the window.
    const auto first = sub(b, rel(-30), rel(1));
    // Starts the day after the first membership ends, which makes it the successor that hides the
    // first one. Its own end at 40 is outside a window of 30 days and inside one of 60.
    const auto renewal = sub(b, rel(2), rel(40));
    const auto c = member("Carla", "C", MemberRow{.archived = true});
    sub(c, rel(-30), rel(2));
    // The effective end moves with a suspension: end 5 days ago, 10 suspended days.
    const auto d = member("Dario", "D");
    const auto suspended = sub(d, rel(-40), rel(-5));
    // Both ends of a suspension count, so -30 to -21 is 10 days and the end moves from -5 to 5.
    // That puts this membership among the upcoming ones instead of the expired.
    suspension(suspended, rel(-30), rel(-21));

    EXPECT_EQ(sub_ids(expiring(30)["upcoming"]), Ids{suspended});
    EXPECT_EQ(sub_ids(expiring(60)["upcoming"]), (Ids{suspended, renewal}));
    EXPECT_TRUE(expiring(60)["expired"].empty());

    // The renewal cancelled on its start day is void: the first one is reported again.
    run("UPDATE subscriptions SET cancelled_on = ?1 WHERE id = ?2",
        {gym_fixture::Value(rel(2)), gym_fixture::Value(renewal)});
    // With the renewal void the first membership has no successor left. It ends at 1, so it comes
    // before the suspended one at 5.
    EXPECT_EQ(sub_ids(expiring(30)["upcoming"]), (Ids{first, suspended}));
    // Cancelled the day after its start, it still counts as the successor.
    run("UPDATE subscriptions SET cancelled_on = ?1 WHERE id = ?2",
        {gym_fixture::Value(rel(3)), gym_fixture::Value(renewal)});
    // The renewal started on day 2 and is cancelled on day 3, so it did run and still hides the
    // first membership. Being cancelled, it is not listed itself.
    EXPECT_EQ(sub_ids(expiring(30)["upcoming"]), Ids{suspended});
}

TEST_F(ReportsTest, CertificatesUpcomingAndMissing) {
    // Expires today: valid, upcoming, never missing.
    const auto today = member("Anna", "Alfa");
    sub(today, rel(-10), rel(20));
    certificate(today, rel(0));
    // Same expiry, higher id: after it. An older certificate with a later id does not count.
    const auto later = member("Bruno", "Beta");
    certificate(later, rel(0));
    certificate(later, rel(-200));
    const auto soon = member("Carla", "Gamma");
    // An expired certificate beside a newer one: the latest expiry stands for the member, so she
    // is listed at 5 and not as missing.
    certificate(soon, rel(-1));
    certificate(soon, rel(5));
    // Only a suspended membership, no certificate: not missing.
    const auto paused = member("Dario", "Delta");
    const auto s = sub(paused, rel(-10), rel(20));
    // Without an end date the suspension is still open today, so the membership is not active and
    // no certificate is asked for.
    suspension(s, rel(-2));
    // An exhausted pass and no certificate: not missing.
    const auto used = member("Elena", "Epsilon");
    sub(used, SubRow{rel(-10), rel(20), std::nullopt, 1});
    // This visit uses the pass's one entry, so the membership is exhausted although its period
    // runs for 20 more days.
    visit(used, rel(-5) + "T10:00:00", "in");
    // Expired yesterday, no active membership: in neither list.
    const auto old = member("Franco", "Foxtrot");
    sub(old, rel(-60), rel(-1));
    certificate(old, rel(-1));
    // Active memberships without a valid certificate: missing, by name byte by byte.
    const auto luca = member("Gino", "de Luca");
    sub(luca, rel(-10), rel(20));
    const auto zanetti = member("Ugo", "Zanetti");
    sub(zanetti, rel(-10), rel(20));
    const auto expired_cert = member("Ada", "Zanetti");
    sub(expired_cert, rel(-10), rel(20));
    const auto cert = certificate(expired_cert, rel(-1));
    const auto garbled = member("Ivo", "Mancini");
    sub(garbled, rel(-10), rel(20));
    // Month 13 is no date. The text must neither count as a valid certificate nor make the report
    // fail, so the member is listed as missing.
    certificate(garbled, "2024-13-01");
    // Archived: never listed.
    const auto gone = member("Zeno", "Archiviato", MemberRow{.archived = true});
    sub(gone, rel(-10), rel(20));
    certificate(gone, rel(1));

    const auto got = certificates(30);
    EXPECT_EQ(member_ids(got["upcoming"]), (Ids{today, later, soon}));
    EXPECT_EQ(got["upcoming"][2]["certificate"]["expiresOn"], rel(5));
    // The last name decides first, and capitals precede small letters in byte order, so "de Luca"
    // follows "Zanetti". The two named Zanetti are ordered by first name, Ada before Ugo.
    EXPECT_EQ(member_ids(got["missing"]), (Ids{garbled, expired_cert, zanetti, luca}));
    // A missing entry still carries the expired certificate when the member has one, and null when
    // there is none, as for Ugo.
    EXPECT_EQ(got["missing"][1]["certificate"]["id"], cert);
    EXPECT_TRUE(got["missing"][2]["certificate"].is_null());

    // The suspended member becomes missing once the membership is active again.
    run("UPDATE subscription_suspensions SET to_date = ?1", {gym_fixture::Value(rel(-1))});
    // The table holds one suspension, so the update touches Dario's alone. It now ended yesterday,
    // which makes his membership active today, and "Delta" sorts before "Mancini".
    EXPECT_EQ(member_ids(certificates(30)["missing"]),
              (Ids{paused, garbled, expired_cert, zanetti, luca}));

    // Among many members with a valid certificate, the few without one are read alone: the same
    // list, the exhausted pass still left out.
    exec("BEGIN");
    // These certificates expire in 100 days, so the members are neither missing nor within the
    // window of 30. One transaction around the inserts spares a commit for each row.
    for (int i = 0; i < 40; ++i) {
        const auto m = member(fmt::format("Nome{}", i), "Valido");
        sub(m, rel(-10), rel(20));
        certificate(m, rel(100));
    }
    exec("COMMIT");
    EXPECT_EQ(member_ids(certificates(30)["missing"]),
              (Ids{paused, garbled, expired_cert, zanetti, luca}));
}

TEST_F(ReportsTest, CompactReportsHoldTheWholeReportsFields) {
    const auto a = member("Anna", "Alfa", MemberRow{.phone = "333 111"});
    sub(a, rel(-20), rel(3));  // upcoming
    certificate(a, rel(4));    // upcoming
    const auto b = member("Bruno", "Beta");
    // As the suspension lasts 10 days, the end moves from -5 to 5. The membership is therefore
    // active today, and Bruno, who has no certificate, also appears as missing.
    suspension(sub(b, rel(-40), rel(-5)), rel(-30), rel(-21));  // upcoming through its suspension
    const auto c = member("Carla", "Gamma");
    sub(c, SubRow{rel(-10), rel(60), std::nullopt, 1});  // exhausted: expired list
    visit(c, rel(-2) + "T09:00:00", "in");
    const auto d = member("Dario", "Delta");
    sub(d, rel(-60), rel(-1));  // expired
    const auto e = member("Elena", "Epsilon");
    sub(e, rel(-10), rel(20));  // active, no certificate: missing with null (as Bruno)
    const auto f = member("Franco", "Foxtrot");
    sub(f, rel(-10), rel(20));
    certificate(f, rel(-3));  // active, expired certificate: missing with it

    // Cuts a whole record down to the named keys and leaves a null record null. The keys must
    // exist in the record, since reading an absent key from a const Json is not allowed.
    const auto pick = [](const Json& from, std::initializer_list<const char*> keys) {
        if (from.is_null()) return Json(nullptr);
        Json out = Json::object();
        for (const char* k : keys) out[k] = from[k];
        return out;
    };
    const Json args{{"today", T}, {"days", 30}, {"compact", true}};
    const auto subs = expiring(30);
    const auto subs_compact = ok("crm_subscriptions_expiring", args);
    for (const char* list : {"upcoming", "expired"}) {
        // The sizes have to agree before the loop, which uses one index for both lists.
        ASSERT_EQ(subs_compact[list].size(), subs[list].size()) << list;
        // Whole objects are compared, so a compact row fails for a field too many as well as for
        // one too few or one that differs.
        for (std::size_t i = 0; i < subs[list].size(); ++i)
            EXPECT_EQ(subs_compact[list][i],
                      (Json{{"member", subs[list][i]["member"]},
                            {"subscription", pick(subs[list][i]["subscription"],
                                                  {"id", "status", "effectiveEnd", "entries"})}}))
                << list << i;
    }
    // Ordered by effective end: Anna at 3, Bruno at 5, then Elena and Franco, both at 20, by id.
    EXPECT_EQ(member_ids(subs_compact["upcoming"]), (Ids{a, b, e, f}));
    EXPECT_EQ(member_ids(subs_compact["expired"]), (Ids{d, c}));

    const auto certs = certificates(30);
    const auto certs_compact = ok("crm_certificates_expiring", args);
    for (const char* list : {"upcoming", "missing"}) {
        ASSERT_EQ(certs_compact[list].size(), certs[list].size()) << list;
        for (std::size_t i = 0; i < certs[list].size(); ++i)
            EXPECT_EQ(certs_compact[list][i],
                      (Json{{"member", certs[list][i]["member"]},
                            {"certificate", pick(certs[list][i]["certificate"], {"expiresOn"})}}))
                << list << i;
    }
    // Anna is absent because her certificate is valid until day 4; the others are in last name
    // order, Beta, Epsilon, Foxtrot.
    EXPECT_EQ(member_ids(certs_compact["missing"]), (Ids{b, e, f}));
    EXPECT_TRUE(certs_compact["missing"][0]["certificate"].is_null());
    EXPECT_EQ(certs_compact["missing"][2]["certificate"], (Json{{"expiresOn", rel(-3)}}));
}

TEST_F(ReportsTest, SearchGivesEachMemberItsCurrentMembershipAndCertificate) {
    const auto none = member("Anna", "Alfa");
    // Two future memberships: the one that starts first.
    const auto future = member("Bruno", "Beta");
    sub(future, rel(40), rel(70));
    // Created after the other future membership, so neither the lower id nor the order of creation
    // can explain why this one is chosen.
    const auto first_future = sub(future, rel(10), rel(39));
    // All in the past: the latest start; equal starts: the higher id.
    const auto past = member("Carla", "Cesari");
    sub(past, rel(-100), rel(-70));
    sub(past, rel(-60), rel(-40));
    // It shares its start with the previous one, ends earlier (-45 against -40) and was cancelled;
    // the higher id wins all the same.
    const auto latest = sub(past, SubRow{rel(-60), rel(-45), rel(-50)});
    // Active wins over a future one; an exhausted pass gives way to a future one.
    const auto active = member("Dario", "Delta");
    const auto now_active = sub(active, rel(-10), rel(20));
    sub(active, rel(21), rel(50));
    const auto pass = member("Elena", "Epsilon");
    sub(pass, SubRow{rel(-10), rel(20), std::nullopt, 1});
    visit(pass, rel(-5) + "T10:00:00", "in");
    // The pass has used its one entry, so this later membership becomes the current one even
    // though the pass's period has not ended.
    const auto next = sub(pass, rel(30), rel(60));
    const auto cert = certificate(active, rel(100));
    const auto gone = member("Zeno", "Zulu", MemberRow{.archived = true});

    const auto rows = search(Json::object());
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r["member"]["id"].get<std::int64_t>());
    EXPECT_EQ(ids, (Ids{none, future, past, active, pass}));
    EXPECT_TRUE(rows[0]["current"].is_null());
    EXPECT_TRUE(rows[0]["certificate"].is_null());
    EXPECT_EQ(rows[1]["current"]["id"], first_future);
    EXPECT_EQ(rows[1]["current"]["status"], "future");
    EXPECT_EQ(rows[2]["current"]["id"], latest);
    EXPECT_EQ(rows[3]["current"]["id"], now_active);
    EXPECT_EQ(rows[3]["certificate"]["id"], cert);
    EXPECT_EQ(rows[4]["current"]["id"], next);

    // The archived member now takes part in the same name order and comes last because of "Zulu",
    // not because of being archived.
    const auto all = search(Json{{"includeArchived", true}});
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[5]["member"]["id"], gone);
    EXPECT_FALSE(all[5]["member"]["archivedAt"].is_null());

    // Part of a last name typed in small letters finds Cesari, so the search ignores case.
    const auto found = search(Json{{"text", "ces"}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["member"]["id"], past);

    // The compact rows are the whole rows cut to what the list draws, in the same order.
    const auto compact = search(Json{{"includeArchived", true}, {"compact", true}});
    ASSERT_EQ(compact.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& w = all[i];
        const auto pick = [](const Json& from, std::initializer_list<const char*> keys) {
            if (from.is_null()) return Json(nullptr);
            Json out = Json::object();
            for (const char* k : keys) out[k] = from[k];
            return out;
        };
        EXPECT_EQ(compact[i],
                  (Json{{"member", pick(w["member"], {"id", "firstName", "lastName", "phone"})},
                        {"current", pick(w["current"], {"status", "effectiveEnd", "entries"})},
                        {"certificate", pick(w["certificate"], {"expiresOn"})}}))
            << i;
    }

    // Called directly because the search helper would add today; a search without the day is
    // refused.
    const auto e = err("crm_member_search", Json{{"text", ""}});
    EXPECT_EQ(e.code, "crm/invalid-input");
}

// The lean lines of the list against the whole rows, for typed and empty searches, read for the
// found members only and in one walk of the gym, and the two compact answers against the whole one.
TEST_F(ReportsTest, CompactListMatchesTheWholeRows) {
    member("Anna", "Alfa", MemberRow{.phone = "333 111"});  // no membership, no certificate
    const auto paused = member("Bruno", "Rossi");
    suspension(sub(paused, rel(-10), rel(20)), rel(-2));  // open: suspended
    const auto resumed = member("Carla", "Rossini");
    // From -20 to -15, both ends included, is 6 days, so the effective end moves from 10 to 16.
    suspension(sub(resumed, rel(-30), rel(10)), rel(-20), rel(-15));  // closed: active, 6 days on
    certificate(resumed, rel(40));
    // A second certificate with the same expiry must not produce a second line for the member.
    certificate(resumed, rel(40));
    certificate(resumed, rel(-3));
    const auto used = member("Dario", "Delta");
    sub(used, SubRow{rel(-10), rel(20), std::nullopt, 2});  // exhausted
    visit(used, rel(-5) + "T10:00:00", "in");
    visit(used, rel(-4) + "T10:00:00", "in");
    certificate(used, rel(-1));
    const auto pass = member("Elena", "Epsilon");
    visit(pass, rel(-20) + "T10:00:00", "in");  // before the start: not counted
    sub(pass, SubRow{rel(-10), rel(20), std::nullopt, 10});
    visit(pass, rel(-3) + "T10:00:00", "in");
    // Going out uses no entry. Together with the visit before the start, that leaves 1 of the 10
    // entries used.
    visit(pass, rel(-3) + "T11:00:00", "out");
    // Starts when the pass ends, so the member has an active and a future membership and the
    // active one has to be chosen.
    sub(pass, rel(21), rel(50));
    const auto later = member("Franco", "Rossetti");
    sub(later, rel(10), rel(40));  // future
    const auto cancelled = member("Gino", "Gamma");
    sub(cancelled, SubRow{rel(-10), rel(20), rel(-1)});
    const auto old = member("Ivo", "Ieri");
    sub(old, rel(-60), rel(-30));  // expired
    certificate(old, rel(0));
    const auto gone = member("Zeno", "Rossi", MemberRow{.archived = true});
    sub(gone, rel(-10), rel(20));
    certificate(gone, rel(5));

    const auto today = day(T);
    // An empty text finds everybody, "ross" several last names, "333" a phone number and "zzz"
    // nobody. With archived members in or out and three ways of reading, that makes 24
    // combinations.
    for (const char* text : {"", "ross", "333", "zzz"})
        for (const bool archived : {false, true})
            for (const auto reading :
                 {crm::reports::Reading::found_only, crm::reports::Reading::whole_walk,
                  crm::reports::Reading::by_size}) {
                // The whole rows are the reference: the expected lines are built from them field
                // by field, and each way of reading has to give the same lines in the same order.
                const auto rows = crm::reports::member_list(conn(), text, archived, today);
                const auto lines = crm::reports::list_lines(conn(), text, archived, today, reading);
                ASSERT_TRUE(rows && lines);
                std::vector<crm::reports::ListLine> want;
                for (const auto& r : *rows) {
                    auto& w = want.emplace_back();
                    w.member = {r.member.id, r.member.first_name, r.member.last_name,
                                r.member.phone};
                    // A member without a membership or certificate keeps these parts of the line
                    // empty.
                    if (r.current)
                        w.current = {r.current->status, r.current->effective_end,
                                     r.current->entries};
                    if (r.certificate) w.expires_on = r.certificate->expires_on;
                }
                EXPECT_EQ(*lines, want)
                    << text << " " << archived << " " << static_cast<int>(reading);
            }

    // Through the dispatcher: the nested rows and the columns hold the whole rows' fields.
    const auto all = search(Json{{"includeArchived", true}});
    const auto compact = search(Json{{"includeArchived", true}, {"compact", true}});
    const auto columns = search(Json{{"includeArchived", true}, {"columns", true}});
    ASSERT_EQ(compact.size(), all.size());
    const auto field = [](const Json& from, const char* key) {
        return from.is_null() ? Json(nullptr) : from[key];
    };
    const auto pick = [](const Json& from, std::initializer_list<const char*> keys) {
        if (from.is_null()) return Json(nullptr);
        Json out = Json::object();
        for (const char* k : keys) out[k] = from[k];
        return out;
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& w = all[i];
        EXPECT_EQ(compact[i],
                  (Json{{"member", pick(w["member"], {"id", "firstName", "lastName", "phone"})},
                        {"current", pick(w["current"], {"status", "effectiveEnd", "entries"})},
                        {"certificate", pick(w["certificate"], {"expiresOn"})}}))
            << i;
        // The column form turns the rows round: one array for each field, with position i
        // belonging to the same member in all of them.
        for (const char* k : {"id", "firstName", "lastName", "phone"})
            EXPECT_EQ(columns[k][i], w["member"][k]) << k << i;
        for (const char* k : {"status", "effectiveEnd", "entries"})
            EXPECT_EQ(columns[k][i], field(w["current"], k)) << k << i;
        EXPECT_EQ(columns["expiresOn"][i], field(w["certificate"], "expiresOn")) << i;
        // A whole row may lack this key, which then stands for 0, while the column must hold a
        // number for each member.
        EXPECT_EQ(columns["unreadable"][i], w.value("unreadable", 0)) << i;
    }
    std::vector<std::string> keys;
    for (const auto& [k, v] : columns.items()) {
        keys.push_back(k);
        // Absent values are stored as null and not skipped, since a shorter array would shift the
        // members after the gap.
        EXPECT_EQ(v.size(), all.size()) << k;
    }
    std::ranges::sort(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"effectiveEnd", "entries", "expiresOn", "firstName",
                                              "id", "lastName", "phone", "status", "unreadable"}));
    // Sanity of the fixture: every status is there.
    std::vector<std::string> statuses;
    // Anna has no membership and so a null status, which leaves eight statuses for nine members.
    // The three active ones are Carla, Elena and the archived Zeno.
    for (const auto& s : columns["status"])
        if (s.is_string()) statuses.push_back(s.get<std::string>());
    std::ranges::sort(statuses);
    EXPECT_EQ(statuses, (std::vector<std::string>{"active", "active", "active", "cancelled",
                                                  "exhausted", "expired", "future", "suspended"}));
}

TEST_F(ReportsTest, OverviewListsTheHistoryNewestFirst) {
    const auto empty = member("Anna", "Alfa");
    const auto got = ok("crm_member_overview", Json{{"id", empty}, {"today", T}});
    EXPECT_EQ(got["member"]["id"], empty);
    EXPECT_TRUE(got["current"].is_null());
    EXPECT_TRUE(got["certificate"].is_null());
    // A member without memberships gets an empty array here, while the single records above are
    // null.
    EXPECT_EQ(got["history"], Json::array());

    const auto m = member("Bruno", "Beta", MemberRow{.archived = true});
    const auto s1 = sub(m, rel(-60), rel(-31));
    const auto s2 = sub(m, rel(-30), rel(10));
    const auto s3 = sub(m, rel(-30), rel(-20));
    const auto s4 = sub(m, rel(11), rel(40));
    certificate(m, rel(10));
    const auto c = certificate(m, rel(20));
    const auto full = ok("crm_member_overview", Json{{"id", m}, {"today", T}});
    // Only s2 covers today: s3 starts on the same day but ended at -20, and s4 starts tomorrow.
    // The member is archived, which does not close the page.
    EXPECT_EQ(full["current"]["id"], s2);
    EXPECT_EQ(full["certificate"]["id"], c);
    std::vector<std::int64_t> history;
    for (const auto& v : full["history"]) history.push_back(v["id"].get<std::int64_t>());
    // Sorted by start, latest first: 11, -30, -30, -60. For the equal starts the higher id comes
    // first, so s3 precedes s2.
    EXPECT_EQ(history, (Ids{s4, s3, s2, s1}));
    EXPECT_EQ(full["history"][1]["status"], "expired");

    const auto e = err("crm_member_overview", Json{{"id", 999}, {"today", T}});
    EXPECT_EQ(e.code, "crm/member-not-found");
    EXPECT_EQ(e.message, "iscritto inesistente");
}

TEST_F(ReportsTest, RecordsWriteTheirKeysInDeclaredOrder) {
    const auto m = member("Anna", "Alfa");
    sub(m, rel(-10), rel(5));
    auto rows = crm::reports::member_list(conn(), "", false, day(T));
    ASSERT_TRUE(rows);
    // An ordered_json keeps keys as they were inserted, whereas the default json type sorts them
    // by name and would hide the order being checked here.
    nlohmann::ordered_json row = rows->at(0);
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"member", "current", "certificate"}));

    auto report = crm::reports::subscriptions_expiring(conn(), day(T), 30);
    ASSERT_TRUE(report);
    nlohmann::ordered_json r = *report;
    keys.clear();
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"upcoming", "expired"}));
    keys.clear();
    // The membership created above ends in 5 days, so upcoming has a first element to read.
    for (const auto& [k, v] : r["upcoming"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"member", "subscription"}));

    auto overview = crm::reports::overview(conn(), m, day(T));
    ASSERT_TRUE(overview);
    nlohmann::ordered_json o = *overview;
    keys.clear();
    for (const auto& [k, v] : o.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"member", "certificate", "current", "history",
                                              "unreadable", "unreadableCertificates"}));
}

TEST_F(ReportsTest, ListAndReportsRunTheSameStatementsForTenAndAThousandMembers) {
    // The upper bound is excluded, so add(0, 10) followed by add(10, 1000) gives 1000 members
    // without repeating a number. The remainders vary the data: i = 6 gets a membership from -6 to
    // 6, a suspension and a certificate that expired at -4.
    const auto add = [&](int from, int to) {
        exec("BEGIN");
        for (int i = from; i < to; ++i) {
            const auto m = member(fmt::format("Nome{}", i), fmt::format("Cognome{}", i));
            const auto s = sub(m, rel(-(i % 50)), rel(i % 40));
            if (i % 3 == 0) suspension(s, rel(-2), rel(1));
            if (i % 2 == 0) certificate(m, rel(i % 60 - 10));
            if (i % 5 == 0) sub(m, SubRow{rel(-5), rel(60), std::nullopt, 3});
            visit(m, rel(-1) + "T10:00:00", "in");
        }
        exec("COMMIT");
    };
    // Gathers the statements run by one list and both reports, so that two sizes of gym can be
    // compared.
    const auto calls = [&] {
        return statements([&] {
            EXPECT_TRUE(call("crm_member_search", Json{{"today", T}}));
            EXPECT_TRUE(call("crm_certificates_expiring", Json{{"today", T}, {"days", 30}}));
            EXPECT_TRUE(call("crm_subscriptions_expiring", Json{{"today", T}, {"days", 30}}));
        });
    };
    // Ten members already include suspensions, certificates and entry-limited passes, so no kind
    // of data appears for the first time in the larger gym.
    add(0, 10);
    const auto ten = calls();
    add(10, 1000);
    const auto thousand = calls();
    // The lists are compared as a whole, so a query run once for each member would show up as
    // extra statements with a thousand of them.
    EXPECT_EQ(ten, thousand);
    // search (a count and the select), four loading statements (suspensions, the first starts of
    // entry-limited memberships, their entries, the memberships) and the certificates; the
    // reports: summaries, then certificates and the memberships.
    EXPECT_LE(ten.size(), 18u) << fmt::format("{}", fmt::join(ten, "\n"));
}

}  // namespace
