// The visits register through the crm dispatcher and directly on a real database file:
// directions derived from the day's order, the one-minute duplicate rule, queued passages from a
// tablet, deletion, the day list, the warnings of a passage, and the order of the refusals.

#include "crm/visits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "visits_fixture.hpp"

namespace {

using visits_fixture::Json;
namespace visits = crm::visits;

using Lines = std::vector<std::string>;

// Each test starts with Anna Rossi as the first member, with id 1, which some checks below rely on
// when they write the id out.
class VisitsTest : public visits_fixture::FrontDesk {
  protected:
    void SetUp() override {
        FrontDesk::SetUp();
        anna_ = member("Anna", "Rossi", {{"phone", "333 1234567"}});
    }
    std::int64_t rows() const { return count("crm_visits"); }
    // Fixes the source, the tablet's clock (10:00:03) and the current time, so that a test varies
    // just the member, device, passage time and client id. It calls the register directly and gets
    // the typed record, not JSON.
    crm::Result<visits::Registered> queued(std::int64_t member, std::optional<std::int64_t> device,
                                           std::string_view at, std::string_view client) const {
        return visits::register_queued(conn(), member, "qr", device, at, "2024-05-10T10:00:03",
                                       client, members_fixture::NOW);
    }
    std::int64_t anna_ = 0;
};

TEST_F(VisitsTest, DirectionsAlternateAndPassagesWithinAMinuteAreDuplicates) {
    const auto first = pass(anna_, "2024-05-10T10:00:00");
    EXPECT_EQ(first["direction"], "in");
    EXPECT_EQ(first["duplicate"], false);

    // 59 seconds after the first passage is still inside the window: the stored visit comes back
    // and no row is added.
    const auto again = pass(anna_, "2024-05-10T10:00:59");
    EXPECT_EQ(again["duplicate"], true);
    EXPECT_EQ(again["direction"], "in");
    EXPECT_EQ(again["visit"], first["visit"]);
    EXPECT_EQ(rows(), 1);

    // Exactly 60 seconds apart is a new passage, so the window ends just short of the full minute.
    EXPECT_EQ(pass(anna_, "2024-05-10T10:01:00")["direction"], "out");
    EXPECT_EQ(day_of(anna_, "2024-05-10"), (Lines{"10:00:00 in", "10:01:00 out"}));

    // Half a minute before a stored passage is a duplicate too.
    const auto bruno = member("Bruno", "Bianchi");
    const auto stored = pass(bruno, "2024-05-10T10:01:00");
    const auto earlier = pass(bruno, "2024-05-10T10:00:30");
    EXPECT_EQ(earlier["duplicate"], true);
    EXPECT_EQ(earlier["visit"]["id"], stored["visit"]["id"]);

    // Each day starts with an entry.
    EXPECT_EQ(pass(bruno, "2024-05-10T23:59:40")["direction"], "out");
    const auto carla = member("Carla", "Verdi");
    EXPECT_EQ(pass(carla, "2024-05-10T23:59:40")["direction"], "in");
    // Only 30 seconds lie between 23:59:40 and 00:00:10, yet the second is a new entry: duplicates
    // are sought within one day.
    EXPECT_EQ(pass(carla, "2024-05-11T00:00:10")["direction"], "in");
    EXPECT_EQ(pass(carla, "2024-05-11T00:00:10")["duplicate"], true);
}

TEST_F(VisitsTest, QueuedPassageShiftsTheDayAndClientIdsAreRecordedOnce) {
    const auto tablet = device("Ingresso");
    const auto other = device("Retro");
    pass(anna_, "2024-05-10T09:00:00");
    pass(anna_, "2024-05-10T11:00:00");

    // The late passage falls between 09:00 in and 11:00 out. It takes the out, and the stored
    // 11:00 row is rewritten to in, so the day still alternates.
    auto r = queued(anna_, tablet, "2024-05-10T10:00:00", "c-1");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->direction, "out");
    EXPECT_FALSE(r->duplicate);
    EXPECT_EQ(r->visit.device_id, tablet);
    EXPECT_EQ(day_of(anna_, "2024-05-10"), (Lines{"09:00:00 in", "10:00:00 out", "11:00:00 in"}));
    EXPECT_EQ(txt("SELECT device_at FROM crm_visits WHERE client_id = 'c-1'"),
              "2024-05-10T10:00:03");

    // The same client id, member and device: the stored visit, whatever the time says now.
    auto again = queued(anna_, tablet, "2024-05-10T18:00:00", "c-1");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->duplicate);
    // The whole record matches the first answer, so its time is still 10:00 and not the 18:00 sent
    // now.
    EXPECT_EQ(again->visit, r->visit);
    EXPECT_EQ(rows(), 3);

    const crm::CrmError conflict("crm/client-id-conflict",
                                 "identificativo del passaggio gia' usato altrove");
    // A known client id must match in both member and device. These three calls each differ from
    // the stored row in one of them: another device, no device, another member.
    EXPECT_EQ(queued(anna_, other, "2024-05-10T10:00:00", "c-1").error(), conflict);
    EXPECT_EQ(queued(anna_, std::nullopt, "2024-05-10T10:00:00", "c-1").error(), conflict);
    const auto bruno = member("Bruno", "Bianchi");
    EXPECT_EQ(queued(bruno, tablet, "2024-05-10T10:00:00", "c-1").error(), conflict);

    // No device on either side counts as the same device; the archived state is not examined.
    ASSERT_TRUE(queued(bruno, std::nullopt, "2024-05-10T12:00:00", "c-2"));
    archive(bruno);
    auto none = queued(bruno, std::nullopt, "2024-05-10T12:00:00", "c-2");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->duplicate);

    // A 60-second duplicate stores nothing, so its client id is not recorded.
    auto dup = queued(anna_, tablet, "2024-05-10T11:00:30", "c-3");
    ASSERT_TRUE(dup);
    EXPECT_TRUE(dup->duplicate);
    EXPECT_EQ(num("SELECT count(*) FROM crm_visits WHERE client_id = 'c-3'"), 0);
}

TEST_F(VisitsTest, DeletingRederivesTheDayAndTheInsideList) {
    const auto bruno = member("Bruno", "Bianchi");
    const auto in = pass(anna_, "2024-05-10T09:00:00")["visit"]["id"];
    pass(anna_, "2024-05-10T10:00:00");
    const auto only = pass(bruno, "2024-05-10T09:30:00")["visit"]["id"];
    pass(member("Carla", "Verdi"), "2024-05-11T09:00:00");

    auto day = ok("crm_visits_day", {{"date", "2024-05-10"}});
    // The list runs newest first: Anna at 10:00, Bruno at 09:30, Anna at 09:00. Bruno has no
    // phone, which comes out as null.
    ASSERT_EQ(day["visits"].size(), 3U);
    EXPECT_EQ(day["visits"][0]["memberName"], "Rossi Anna");
    EXPECT_EQ(day["visits"][0]["phone"], "333 1234567");
    EXPECT_EQ(day["visits"][1]["phone"], nullptr);
    // Inside are the members whose last passage of the day is an entry. Anna went out at 10:00, so
    // Bruno alone remains.
    ASSERT_EQ(day["inside"].size(), 1U);
    EXPECT_EQ(day["inside"][0]["visit"]["memberId"], bruno);

    // Deleting the entry of a pair turns the exit into an entry; the only entry leaves nobody.
    EXPECT_EQ(ok("crm_visit_delete", {{"id", in}}), Json(nullptr));
    ok("crm_visit_delete", {{"id", only}});
    EXPECT_EQ(day_of(anna_, "2024-05-10"), (Lines{"10:00:00 in"}));
    day = ok("crm_visits_day", {{"date", "2024-05-10"}});
    ASSERT_EQ(day["inside"].size(), 1U);
    EXPECT_EQ(day["inside"][0]["visit"]["memberId"], anna_);
    EXPECT_EQ(day["inside"][0]["visit"]["direction"], "in");

    refused("crm_visit_delete", {{"id", in}}, "crm_visits", "crm/visit-not-found",
            "passaggio inesistente");
    EXPECT_EQ(ok("crm_visits_day", {{"date", "2024-05-12"}}),
              (Json{{"visits", Json::array()}, {"inside", Json::array()}}));
    refused("crm_visits_day", {{"date", "10/05/2024"}}, "crm_visits", "crm/invalid-date",
            "data non valida in date: «10/05/2024»");

    // A visit imported without a day is removed without touching anything else.
    sql("INSERT INTO crm_visits (member_id, at, direction, source, created_at) VALUES (1, "
        "'2024', 'in', 'reception', 'x')");
    // Its text '2024' is too short to hold a day, so there is no day to derive again, yet the
    // removal must still succeed.
    ASSERT_TRUE(visits::remove(conn(), num("SELECT max(id) FROM crm_visits")));
}

TEST_F(VisitsTest, TheDayHoldsExactlyTheTextsThatBeginWithItThroughTheIndexOnAt) {
    // Stored texts around the edges of 2024-05-19, including odd ones an import may leave.
    for (const char* at :
         {"2024-05-18T23:59:59", "2024-05-19T00:00:00", "2024-05-19T23:59:59", "2024-05-19",
          "2024-05-19Z", "2024-05-1", "2024-05-1:T00:00:00", "2024-05-20T00:00:00"})
        sql(
            fmt::format("INSERT INTO crm_visits (member_id, at, direction, source, created_at) "
                        "VALUES ({}, '{}', 'in', 'reception', 'x')",
                        anna_, at));
    // Text order decides what is in. The colon follows 9 in ASCII, so "2024-05-1:T00:00:00" sorts
    // just after the texts that begin with "2024-05-19" and shows whether the upper bound is
    // tight; "2024-05-1" sorts below them and tests the lower one.
    const auto day = ok("crm_visits_day", {{"date", "2024-05-19"}});
    // The order is by stored text, descending: Z sorts after T, so "2024-05-19Z" comes first, read
    // back as the 1970 time, and the bare date, a prefix of the others, comes last.
    Lines ats;
    for (const auto& line : day["visits"]) ats.push_back(line["visit"]["at"]);
    // Each as the judge reads a pass's time (crm/stored.hpp): one with no meaning as a time no
    // one can read (the opening of a database stores it so, out of every day's range).
    EXPECT_EQ(ats, (Lines{"1970-01-01T00:00:00", "2024-05-19T23:59:59", "2024-05-19T00:00:00",
                          "2024-05-19"}));

    // Asks SQLite for the plan of the register's own statement, so a change to it that loses the
    // index fails here. Column 3 of each plan row is its description.
    auto st = conn().prepare(std::string("EXPLAIN QUERY PLAN ") + std::string(visits::DAY_SQL));
    ASSERT_TRUE(st);
    std::string plan;
    while (st->step().value_or(false)) plan += st->get_text(3).value_or("") + " | ";
    // SQLite prints > in a plan for >= too, so this text fits a range that includes the bare date.
    EXPECT_NE(plan.find("crm_visits_at (at>? AND at<?)"), std::string::npos) << plan;
}

TEST_F(VisitsTest, MemberVisitsAreNewestFirstAndLimited) {
    for (int i = 0; i < 25; ++i) pass(anna_, fmt::format("2024-05-{:02}T10:00:00", i + 1));
    auto list = ok("crm_member_visits", {{"memberId", anna_}});
    ASSERT_EQ(list.size(), 20U);
    EXPECT_EQ(list[0]["at"], "2024-05-25T10:00:00");
    EXPECT_EQ(list[0], (Json{{"id", 25},
                             {"memberId", anna_},
                             {"at", "2024-05-25T10:00:00"},
                             {"direction", "in"},
                             {"source", "reception"},
                             {"deviceId", nullptr},
                             {"warnings", {"subscription", "certificate"}}}));
    EXPECT_EQ(ok("crm_member_visits", {{"memberId", anna_}, {"limit", 50}}).size(), 25U);
    // A negative limit means no limit, as in SQLite's own LIMIT.
    EXPECT_EQ(ok("crm_member_visits", {{"memberId", anna_}, {"limit", -1}}).size(), 25U);
    EXPECT_EQ(ok("crm_member_visits", {{"memberId", 999}}), Json::array());
    // Stored warnings that are not a list of words read as none.
    sql("UPDATE crm_visits SET warnings = '[1]' WHERE id = 25");
    // '[1]' is valid JSON but holds a number. Row 25 is the newest, so a limit of 1 picks it.
    EXPECT_EQ(ok("crm_member_visits", {{"memberId", anna_}, {"limit", 1}})[0]["warnings"],
              Json::array());
}

TEST_F(VisitsTest, WarningsOfAPassage) {
    // Each call stores a passage as well as reading its warnings, so the calls below build up the
    // member's history and their order counts.
    const auto warn = [&](std::int64_t m, std::string_view at) { return pass(m, at)["warnings"]; };
    const Json none = Json::array();
    const Json sub = {"subscription"};
    const Json cert = {"certificate"};

    // Certificate: expiring that day is fine, the day before is not, none at all is not.
    const auto a = member("A", "Cert");
    membership(a, "2024-01-01", "2024-12-31");
    certificate(a, "2024-05-10");
    EXPECT_EQ(warn(a, "2024-05-10T10:00:00"), none);
    EXPECT_EQ(warn(a, "2024-05-11T10:00:00"), cert);
    EXPECT_EQ(warn(member("B", "None"), "2024-05-10T10:00:00"),
              (Json{"subscription", "certificate"}));

    // Ten entries: the eleventh entry is not covered, the exit after the tenth is.
    const auto p = member("P", "Pass");
    certificate(p, "2030-01-01");
    membership(p, "2024-05-01", "2024-12-31", 10);
    // Each passage is the first of its day, hence an entry, and uses one of the ten: the one on
    // 05-10 is the tenth.
    for (int d = 1; d <= 10; ++d)
        EXPECT_EQ(warn(p, fmt::format("2024-05-{:02}T08:00:00", d)), none) << d;
    EXPECT_EQ(warn(p, "2024-05-10T09:00:00"), none);  // the exit
    EXPECT_EQ(warn(p, "2024-05-11T08:00:00"), sub);

    // A closed suspension of five days carries the end from 05-31 to 06-05; it holds 05-22.
    const auto s = member("S", "Susp");
    certificate(s, "2030-01-01");
    suspension(membership(s, "2024-01-01", "2024-05-31"), "2024-05-20", "2024-05-24");
    // The checks jump back and forth in time: a passage is judged by its own date, not by when it
    // was registered.
    EXPECT_EQ(warn(s, "2024-06-05T10:00:00"), none);
    EXPECT_EQ(warn(s, "2024-06-06T10:00:00"), sub);
    EXPECT_EQ(warn(s, "2024-05-22T10:00:00"), sub);
    EXPECT_EQ(warn(s, "2024-05-19T10:00:00"), none);

    // Cancelled on the day: not covered; another membership of the list can still cover it.
    const auto c = member("C", "Cancel");
    certificate(c, "2030-01-01");
    membership(c, "2024-01-01", "2024-12-31", std::nullopt, "2024-05-10");
    EXPECT_EQ(warn(c, "2024-05-09T10:00:00"), none);
    EXPECT_EQ(warn(c, "2024-05-10T10:00:00"), sub);
    // This one starts on 05-10. The check below moves to 05-11 because another passage at
    // 05-10T10:00:00 would count as a duplicate.
    membership(c, "2024-05-10", "2024-06-09");
    EXPECT_EQ(warn(c, "2024-05-11T10:00:00"), none);
}

TEST_F(VisitsTest, RefusalsComeInTheirOrder) {
    const auto bruno = member("Bruno", "Bianchi");
    sql(
        fmt::format("UPDATE members SET checkin_code = 'ABCDEFGHJKLMNPQRSTUV', checkin_pin = "
                    "'123456' WHERE id = {}",
                    anna_));
    archive(bruno);
    // Extra keys replace the defaults of the same name, so a case can break the source or the time
    // alone while the rest stays valid.
    const auto base = [](Json extra) {
        Json a = {{"source", "reception"}, {"at", "2024-05-10T10:00:00"}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    };
    struct Case {
        Json args;
        std::string code;
        std::string message;
    };
    const std::string one = "serve uno solo fra memberId, code e pin";
    const std::string bad_at = "orario non valido: serve AAAA-MM-GGTHH:MM:SS";
    const std::string unknown_key = "codice o PIN non riconosciuto";
    // Cases with two faults show which check comes first. A member id of 999 with a bad time or
    // source gets the complaint about that argument, so the member is looked up afterwards. An
    // unknown code or PIN is refused before the time or source is looked at, while the valid PIN
    // 123456 resolves and the bad time is then reported.
    const std::vector<Case> cases = {
        {base({}), "crm/invalid-input", one},
        {base({{"memberId", anna_}, {"pin", "123456"}}), "crm/invalid-input", one},
        {base({{"memberId", 999}, {"code", "x"}, {"pin", "x"}}), "crm/invalid-input", one},
        {base({{"memberId", anna_}, {"at", "2024-05-10T10:00:00Z"}}), "crm/invalid-input", bad_at},
        {base({{"memberId", anna_}, {"at", "2024-05-10 10:00:00"}}), "crm/invalid-input", bad_at},
        {base({{"memberId", anna_}, {"at", "2024-05-10T24:00:00"}}), "crm/invalid-input", bad_at},
        {base({{"memberId", anna_}, {"at", "2024-02-30T10:00:00"}}), "crm/invalid-input", bad_at},
        {base({{"memberId", anna_}, {"at", "2024-05-10T10:60:00"}}), "crm/invalid-input", bad_at},
        {base({{"memberId", 999}, {"at", "2024-05-10T10:00:00Z"}}), "crm/invalid-input", bad_at},
        {base({{"code", "NOPE"}, {"at", "garbage"}}), "crm/checkin-unknown", unknown_key},
        {base({{"pin", "000000"}, {"source", "desk"}}), "crm/checkin-unknown", unknown_key},
        {base({{"pin", "123456"}, {"at", "garbage"}}), "crm/invalid-input", bad_at},
        {base({{"memberId", anna_}, {"source", "desk"}}), "crm/invalid-input",
         "sorgente del passaggio non valida"},
        {base({{"memberId", 999}, {"source", "desk"}}), "crm/invalid-input",
         "sorgente del passaggio non valida"},
        {base({{"memberId", 999}}), "crm/member-not-found", "iscritto inesistente"},
        {base({{"memberId", bruno}}), "crm/checkin-unknown", "iscritto non riconosciuto"},
    };
    for (const auto& c : cases)
        refused("crm_visit_register", c.args, "crm_visits", c.code, c.message);

    // Keys go through the resolution; the member's summary answers.
    const auto by_code =
        ok("crm_visit_register", base({{"code", " qvb1:ABCDEFGHJKLMNPQRSTUV "}, {"source", "qr"}}));
    // The code was sent with blanks around it and the qvb1: prefix, and still finds the member
    // stored with the bare code.
    EXPECT_EQ(by_code["member"], (Json{{"id", anna_},
                                       {"firstName", "Anna"},
                                       {"lastName", "Rossi"},
                                       {"phone", "333 1234567"}}));
    EXPECT_EQ(by_code["visit"]["source"], "qr");
    // The same member and second as the QR passage: the duplicate rule does not look at the
    // source.
    const auto by_pin = ok("crm_visit_register", base({{"pin", "123456"}, {"source", "pin"}}));
    EXPECT_EQ(by_pin["duplicate"], true);
}

TEST_F(VisitsTest, RecordsWriteTheirKeysInDeclaredOrder) {
    auto r = visits::insert(conn(), anna_, "reception", std::nullopt, "2024-05-10T10:00:00",
                            members_fixture::NOW);
    ASSERT_TRUE(r);
    // An ordered_json keeps keys as they were written, while plain nlohmann::json sorts them and
    // would hide a change of order.
    const nlohmann::ordered_json j = *r;
    EXPECT_EQ(j.dump(),
              R"({"visit":{"id":1,"memberId":1,"at":"2024-05-10T10:00:00","direction":"in",)"
              R"("source":"reception","deviceId":null,"warnings":["subscription","certificate"]},)"
              R"("member":{"id":1,"firstName":"Anna","lastName":"Rossi","phone":"333 1234567"},)"
              R"("direction":"in","warnings":["subscription","certificate"],"duplicate":false})");
    auto day = visits::day(conn(), *crm::Date::parse("2024-05-10"));
    ASSERT_TRUE(day);
    const nlohmann::ordered_json d = *day;
    // Sorted keys would put "inside" before "visits" and "memberName" before "visit", so these
    // checks fail if the declared order is lost.
    EXPECT_EQ(d.begin().key(), "visits");
    EXPECT_EQ(d["inside"][0].begin().key(), "visit");
    EXPECT_EQ(std::next(d["inside"][0].begin()).key(), "memberName");
    // One row is stored, so the query needs no filter. It joins the warnings, kept as JSON text,
    // and the creation time passed to insert.
    EXPECT_EQ(txt("SELECT warnings || created_at FROM crm_visits"),
              std::string(R"(["subscription","certificate"])") + std::string(members_fixture::NOW));
}

}  // namespace
