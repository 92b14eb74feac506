// The replay record of forwarded writes on a real database file: lookup, compact recording, the
// one record per pair, the purge boundary and a stored text that no longer reads.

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
