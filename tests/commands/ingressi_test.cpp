// The entrance server's store access and event sink over the application's state.

#include "commands/ingressi.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace qvtest;

// Keeps emitted events in order and without a lock, so emit must run on the test's own thread.
class Emitting : public commands::AppHandle {
  public:
    void emit(std::string_view e, const Json& p) override { got.emplace_back(std::string(e), p); }
    void restart() override {}
    commands::State& state() override { return state_; }
    std::vector<std::pair<std::string, Json>> got;

  private:
    commands::State state_;
};

TEST(ArchivioAppTest, UnregisteredClosedAndOpenStore) {
    Emitting app;
    // Built before a database is registered, yet the later calls reach one through this same
    // object: con has to look it up at call time.
    commands::ArchivioApp a(app);
    bool ran = false;
    auto lavoro = [&](const store::sql::Connection&) { ran = true; };
    EXPECT_EQ(a.con(lavoro).error(), "database non registrato");

    TempDir dir;
    auto db = std::make_shared<commands::Db>(commands::Db::apri(dir / "bravon.db"));
    app.state().manage(db);
    ASSERT_TRUE(a.con(lavoro));
    EXPECT_TRUE(ran);
    db->chiudi_per("chiuso per prova");
    // The open store left this true; once reset, it shows whether a closed store still runs the
    // work.
    ran = false;
    // The error is the general code, not the reason given to chiudi_per.
    EXPECT_EQ(a.con(lavoro).error(), "db/unavailable");
    EXPECT_FALSE(ran);
}

TEST(ArchivioAppTest, SinkEmitsThePairingEvents) {
    Emitting app;
    auto sink = commands::avvisi_app(app);
    // Tipo picks the event name: Tablet gives ingressi-abbinato, Postazione gives
    // postazioni-collegata.
    sink({ingressi::Avviso::Tipo::Tablet, 7, "Tablet 1", *ingressi::Ip::parse("192.168.1.5")});
    sink({ingressi::Avviso::Tipo::Postazione, 8, "Banco", *ingressi::Ip::parse("::1")});
    ASSERT_EQ(app.got.size(), 2u);
    EXPECT_EQ(app.got[0].first, "ingressi-abbinato");
    EXPECT_EQ(app.got[0].second.dump(), R"({"id":7,"ip":"192.168.1.5","name":"Tablet 1"})");
    EXPECT_EQ(app.got[1].first, "postazioni-collegata");
    EXPECT_EQ(app.got[1].second["ip"], "::1");
}

}  // namespace
