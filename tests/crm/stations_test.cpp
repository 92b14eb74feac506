// The replay record of forwarded writes on a real database file: lookup (by device and by the
// same computer), compact recording, the one record per pair, the purge boundary, a stored text
// that no longer reads, the generation (epoch and replay clock) and tablets' tokens.

#include "crm/stations.hpp"

#include <gtest/gtest.h>

#include "crm/devices.hpp"
#include "members_fixture.hpp"

namespace {

using members_fixture::GymDb;
using nlohmann::json;

class StationsTest : public GymDb {
  protected:
    void SetUp() override {
        GymDb::SetUp();
        auto d =
            crm::devices::pair_station(conn(), "Cassa", std::string(64, 'a'), std::string(64, 'f'),
                                       std::string(64, '1'), "1.0.3", "2026-01-05T08:00:00Z");
        ASSERT_TRUE(d) << d.error().message;
        id = d->id;
    }
    std::int64_t id = 0;
};

TEST_F(StationsTest, RecordsCompactlyAndAnswersPerDeviceAndRequest) {
    EXPECT_EQ(crm::stations::eseguita(conn(), id, "r1").value(), std::nullopt);
    const json risposta = {{"ok", {{"b", 2}, {"a", json::array({1, "x"})}}}};
    ASSERT_TRUE(crm::stations::ricorda(conn(), id, "r1", risposta, 1000));
    EXPECT_EQ(crm_fixtures::text_of(conn(), "SELECT response FROM crm_station_requests"),
              R"({"ok":{"a":[1,"x"],"b":2}})");
    EXPECT_EQ(crm::stations::eseguita(conn(), id, "r1").value(), risposta);
    EXPECT_EQ(crm::stations::eseguita(conn(), id + 1, "r1").value(), std::nullopt);
    EXPECT_EQ(crm::stations::eseguita(conn(), id, "R1").value(), std::nullopt);
    // One record per pair.
    auto again = crm::stations::ricorda(conn(), id, "r1", risposta, 1001);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "db/constraint");
}

TEST_F(StationsTest, PurgeKeepsTheCutOffAndDeletesWhatIsOlder) {
    ASSERT_TRUE(crm::stations::ricorda(conn(), id, "vecchia", json{{"ok", 1}}, 1000));
    ASSERT_TRUE(crm::stations::ricorda(conn(), id, "nuova", json{{"ok", 2}}, 1001));
    ASSERT_TRUE(crm::stations::pulisci(conn(), 1000));
    EXPECT_TRUE(crm::stations::eseguita(conn(), id, "vecchia").value());
    ASSERT_TRUE(crm::stations::pulisci(conn(), 1001));
    EXPECT_FALSE(crm::stations::eseguita(conn(), id, "vecchia").value());
    EXPECT_TRUE(crm::stations::eseguita(conn(), id, "nuova").value());
}

TEST_F(StationsTest, OtherPairingsOfTheSameComputerAnswerButNoOtherComputer) {
    ASSERT_TRUE(crm::stations::ricorda(conn(), id, "r1", json{{"ok", 1}}, 1000));
    ASSERT_TRUE(crm::devices::revoke(conn(), id, "2026-01-06T00:00:00Z"));
    auto stesso =
        crm::devices::pair_station(conn(), "Cassa", std::string(64, 'b'), std::string(64, 'f'),
                                   std::string(64, '1'), "1.0.3", "2026-01-06T08:00:00Z");
    auto altro =
        crm::devices::pair_station(conn(), "Altra", std::string(64, 'c'), std::string(64, 'f'),
                                   std::string(64, '2'), "1.0.3", "2026-01-06T08:00:00Z");
    ASSERT_TRUE(stesso && altro);
    EXPECT_EQ(crm::stations::eseguita(conn(), stesso->id, "r1").value(), (json{{"ok", 1}}));
    EXPECT_EQ(crm::stations::eseguita(conn(), altro->id, "r1").value(), std::nullopt);
    // Tablets have no machine identity: only their own records.
    ASSERT_TRUE(conn().exec("UPDATE crm_devices SET mch = NULL"));
    EXPECT_EQ(crm::stations::eseguita(conn(), stesso->id, "r1").value(), std::nullopt);
    EXPECT_EQ(crm::stations::eseguita(conn(), id, "r1").value(), (json{{"ok", 1}}));
}

TEST_F(StationsTest, TheGenerationHoldsTheEpochAndAnchorsTheReplayClockOncePerBoot) {
    const util::Avvio primo{"avvio-1", 500};
    auto g = crm::stations::generazione(conn(), id, primo, 1'000'000);
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->epoca.size(), 32u);
    EXPECT_EQ(crm::stations::istante(*g, primo), 1'000'000);
    // The same start: the anchor stays, whatever the wall clock says now.
    const util::Avvio dopo{"avvio-1", 600};
    auto h = crm::stations::generazione(conn(), id, dopo, 5'000'000);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, *g);
    EXPECT_EQ(crm::stations::istante(*h, dopo), 1'000'100);
    // Another start without records, or an unknown start: the wall clock again, the same epoch.
    for (const util::Avvio& altro : {util::Avvio{"avvio-2", 10}, util::Avvio{"", 10}}) {
        auto k = crm::stations::generazione(conn(), id, altro, 2'000'000);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->epoca, g->epoca);
        EXPECT_EQ(crm::stations::istante(*k, altro), 2'000'000);
    }
    // With records, another start goes on from the newest by the seconds it has run, whatever the
    // wall clock says: set a day and more forward, or back.
    ASSERT_TRUE(crm::stations::ricorda(conn(), id, "r1", json{{"ok", 1}}, 2'000'000));
    ASSERT_TRUE(crm::stations::ricorda(conn(), id, "r2", json{{"ok", 2}}, 2'000'050));
    for (std::int64_t muro : {2'000'000 + 100'000, 1'000}) {
        const util::Avvio riavvio{"avvio-" + std::to_string(muro), 120};
        auto k = crm::stations::generazione(conn(), id, riavvio, muro);
        ASSERT_TRUE(k);
        EXPECT_EQ(crm::stations::istante(*k, riavvio), 2'000'050 + 120) << muro;
    }
    // The row is never a request's, never purged, and a record lookup never finds it.
    ASSERT_TRUE(crm::stations::pulisci(conn(), 9'000'000'000));
    EXPECT_EQ(crm::stations::eseguita(conn(), id, "").value(), std::nullopt);
    EXPECT_EQ(crm::stations::generazione(conn(), id, primo, 3)->epoca, g->epoca);
    // Emptied (an import) or unreadable: a new epoch.
    ASSERT_TRUE(conn().exec("DELETE FROM crm_station_requests"));
    auto nuova = crm::stations::generazione(conn(), id, primo, 3);
    ASSERT_TRUE(nuova);
    EXPECT_NE(nuova->epoca, g->epoca);
    ASSERT_TRUE(conn().exec("UPDATE crm_station_requests SET response = '{'"));
    auto rifatta = crm::stations::generazione(conn(), id, primo, 3);
    ASSERT_TRUE(rifatta);
    EXPECT_NE(rifatta->epoca, nuova->epoca);
    EXPECT_EQ(crm_fixtures::int_of(conn(), "SELECT count(*) FROM crm_station_requests"), 1);
}

TEST_F(StationsTest, OnlyATabletsTokenIsATablets) {
    const std::string token(64, 'a');
    EXPECT_FALSE(crm::stations::di_tablet(conn(), token).value());                 // live
    EXPECT_FALSE(crm::stations::di_tablet(conn(), std::string(64, 'e')).value());  // no row
    ASSERT_TRUE(crm::devices::revoke(conn(), id, "2026-01-06T00:00:00Z"));
    EXPECT_FALSE(crm::stations::di_tablet(conn(), token).value());
    ASSERT_TRUE(conn().exec("UPDATE crm_devices SET kind = 'tablet'"));
    EXPECT_TRUE(crm::stations::di_tablet(conn(), token).value());
}

TEST_F(StationsTest, AStoredTextThatIsNotJsonIsCorrupt) {
    ASSERT_TRUE(conn().run(
        "INSERT INTO crm_station_requests (device_id, request_id, response, at) VALUES (?1, 'r', "
        "'{', 5)",
        {store::sql::Value(id)}));
    auto r = crm::stations::eseguita(conn(), id, "r");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "db/corrupt");
    EXPECT_TRUE(r.error().message.starts_with("risposta registrata illeggibile: "))
        << r.error().message;
    EXPECT_GT(r.error().message.size(), std::string("risposta registrata illeggibile: ").size());
}

}  // namespace
