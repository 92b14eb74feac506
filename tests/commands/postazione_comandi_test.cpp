// The secondary's workstation commands: pairing through the table against a scripted main on
// loopback, the refusals that come before any network use, leaving the main, the retry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include "commands/postazione.hpp"
#include "crm/settings.hpp"
#include "fixture.hpp"
#include "platform/platform.hpp"
#include "postazioni/codice.hpp"
#include "postazioni/principale_finto.hpp"

namespace {

using namespace qvtest;
using postazioni::cliente::OpzioniAbbina;

// Goes into each code built by codice(), between the port and the fingerprint of the CA.
const std::string C = "0123456789abcdef0123456789abcdef";

// An application handle that keeps every event.
class AppEventi : public commands::AppHandle {
  public:
    // Client calls and table workers may emit from a thread other than the test's, so the list is
    // touched under the lock. The payload is stored as a copy and can be compared later.
    void emit(std::string_view e, const Json& payload) override {
        std::lock_guard l(m_);
        eventi.emplace_back(std::string(e), payload);
    }
    void restart() override {}
    commands::State& state() override { return state_; }
    // Returns a copy taken under the lock, so a test can go on reading it while new events arrive.
    // A test that wants later events must call it again.
    std::vector<std::pair<std::string, Json>> visti() {
        std::lock_guard l(m_);
        return eventi;
    }

  private:
    std::mutex m_;
    std::vector<std::pair<std::string, Json>> eventi;
    commands::State state_;
};

// Replaces the lookup of the machine's identity with a fixed 64-character value. Pairing then
// works on a host without a machine id, and a test can check that this value was saved in the
// configuration.
OpzioniAbbina macchina() {
    OpzioniAbbina o;
    o.macchina = [] { return std::expected<std::string, std::string>(std::string(64, 'e')); };
    return o;
}

// A station not yet paired, with its scripted main beside it. Members are built in declaration
// order and depend on it: dati needs tmp, foglia is signed by ca, main needs both certificates,
// and db opens under dati. Destruction runs backwards, so db is released before tmp.
struct Secondaria {
    TempDir tmp;
    fs::path dati = tmp.path() / "quorvi-bravon";
    Cert ca = crea_cert("Bravon CA", nullptr, "");
    Cert foglia = crea_cert("Bravon", &ca, "IP:127.0.0.1");
    PrincipaleFinto main{foglia, {ca}};
    std::shared_ptr<commands::Db> db =
        std::make_shared<commands::Db>(commands::Db::apri(dati / "bravon.db"));
    std::shared_ptr<postazioni::ModoApp> modo =
        std::make_shared<postazioni::ModoApp>(postazioni::Modo(postazioni::Locale{}));
    AppEventi app;

    // Registers the same db and modo that collega() passes directly, so commands run through the
    // table act on the objects the tests inspect. The script answers by path: pairing, ping, and a
    // fixed result for everything else. The fingerprint in the pairing answer is the one codice()
    // puts in the code.
    Secondaria() {
        app.state().manage(db);
        app.state().manage(modo);
        main.script([this](const Richiesta& q) {
            if (q.percorso() == "/api/postazione/abbina")
                return Azione{http(200, Json{{"token", "t"},
                                             {"signSecret", std::string(64, 'b')},
                                             {"certFingerprint", ca.impronta()},
                                             {"principale", {{"nome", "Reception"}}}}
                                            .dump())};
            if (q.percorso() == "/api/postazione/ping")
                return Azione{http(200, R"({"principale":{"nome":"Reception"}})")};
            return Azione{http(200, R"({"ok":"dal principale"})")};
        });
    }
    std::string codice() const {
        return postazioni::codice::codifica({{"127.0.0.1"}, main.porta(), C, ca.impronta()});
    }
    // Calls the command function directly, without the table. On this path pairing itself emits no
    // event; the table test covers the event that goes with the result.
    std::expected<commands::StatoPostazione, commands::CmdError> collega(const std::string& k) {
        return commands::collega_postazione(*db, *modo, nullptr, dati, k, "Cassa", app, macchina());
    }
};

TEST(CollegaPostazione, RefusalsComeBeforeAnyNetworkUse) {
    Secondaria s;
    auto r = s.collega("qvpost1.");
    EXPECT_EQ(r.error().code, "postazione/codice-non-valido");

    // Turning this setting on makes the application count as a main, so even a well-formed code is
    // refused.
    ASSERT_TRUE(commands::with_store(
        *s.db, [](store::Store& st) -> std::expected<void, commands::CmdError> {
            (void)crm::settings::write_setting(st.conn(), "stations_enabled", "1");
            return {};
        }));
    r = s.collega(s.codice());
    EXPECT_EQ(r.error(), (commands::CmdError{"postazione/e-principale",
                                             "il tablet o le postazioni collegate sono accesi: "
                                             "questo Bravon e' un principale"}));
    EXPECT_EQ(s.main.connessioni(), 0);
    EXPECT_TRUE(postazioni::locale(s.modo->adesso()));

    // A separate mode object, so the one in the fixture stays local. The reason it carries comes
    // back unchanged as the error message.
    postazioni::ModoApp illeggibile(postazioni::ConfigIlleggibile{"perche'"});
    r = commands::collega_postazione(*s.db, illeggibile, nullptr, s.dati, s.codice(), "Cassa",
                                     s.app, macchina());
    EXPECT_EQ(r.error(), (commands::CmdError{"postazione/config-illeggibile", "perche'"}));
    EXPECT_EQ(s.main.connessioni(), 0);
}

TEST(CollegaPostazione, ASecondPairingWhileTheFirstWaitsIsRefusedAtOnce) {
    Secondaria s;
    // Holds back the main's answer so that the first pairing stays in progress while the others
    // are tried. The wait in the script is limited to 10 seconds: if an assertion ends the test
    // before set_value, the destructor of primo still blocks until that pairing finishes, and
    // without the limit it would hang.
    std::promise<void> via;
    auto aspetta = via.get_future().share();
    s.main.script([&, aspetta](const Richiesta&) {
        aspetta.wait_for(std::chrono::seconds(10));
        return Azione{http(403, R"({"error":"unauthorized"})")};
    });
    auto primo = std::async(std::launch::async, [&] { return s.collega(s.codice()); });
    // Polls for at most 500 × 10 ms = 5 seconds, well inside the 10 seconds the main waits. Only
    // once the request has arrived is the first pairing known to be under way; trying the second
    // sooner could let it win the race.
    for (int i = 0; i < 500 && s.main.richieste().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(s.main.richieste().size(), 1u);
    auto secondo = s.collega(s.codice());
    EXPECT_EQ(secondo.error(),
              (commands::CmdError{"postazione/abbinamento-in-corso",
                                  "un collegamento a un principale e' gia' in corso"}));
    // A malformed code is refused as such even now.
    EXPECT_EQ(s.collega("x").error().code, "postazione/codice-non-valido");
    // Still the first pairing's connection alone: neither refused attempt reached the network.
    EXPECT_EQ(s.main.connessioni(), 1);
    via.set_value();
    // The main's 403 is reported as an invalid code. The request is not repeated, and the mode
    // stays local.
    EXPECT_EQ(primo.get().error().code, "postazione/codice-non-valido");
    EXPECT_EQ(s.main.richieste().size(), 1u);
    EXPECT_TRUE(postazioni::locale(s.modo->adesso()));
}

TEST(CollegaPostazione, PairingSwitchesToSecondaryAndCallsGoToTheMain) {
    Secondaria s;
    auto r = s.collega(s.codice());
    ASSERT_TRUE(r) << r.error().message;
    Json j;
    commands::to_json(j, *r);
    // Right after pairing the status knows the main's address and name, but reachability and last
    // contact are null: the pairing exchange itself does not count as contact.
    EXPECT_EQ(j, (Json{{"modo", "postazione"},
                       {"principale", {{"indirizzo", "127.0.0.1"}, {"nome", "Reception"}}},
                       {"raggiungibile", nullptr},
                       {"ultimoContatto", nullptr},
                       {"errore", nullptr},
                       {"versionePrincipale", nullptr},
                       {"bloccataFino", nullptr},
                       {"orologio", nullptr},
                       {"validoDal", nullptr},
                       {"validoAl", nullptr}}));
    auto cfg = postazioni::config::leggi(s.dati);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->token, "t");
    EXPECT_EQ(cfg->macchina, std::string(64, 'e'));  // the identity it paired under
    // A copy of the mode, kept until the end of the test. The client reference taken from it below
    // is therefore still usable after the station has left its main.
    auto m = s.modo->adesso();
    ASSERT_TRUE(std::holds_alternative<postazioni::Postazione>(m));

    // While the station is a secondary, the local store is closed to data commands, and the error
    // message includes the reason for it.
    auto locali = commands::dati_locali(*s.db);
    ASSERT_FALSE(locali);
    EXPECT_EQ(locali.error().code, "db/unavailable");
    EXPECT_NE(locali.error().message.find(std::string(commands::MOTIVO_POSTAZIONE)),
              std::string::npos);

    // A data call goes to the main, signed; the status then reaches the page by the event.
    auto& cliente = *std::get<postazioni::Postazione>(m).cliente;
    auto v = cliente.chiama(postazioni::chiamata::DbGet{"athletes", 1});
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, "dal principale");
    const auto q = s.main.richieste().back();
    EXPECT_EQ(q.percorso(), "/api/postazione/chiamata");
    EXPECT_EQ(q.h("authorization"), "Bearer t");
    // One event in all: the pairing emitted none here, and the first successful call changed
    // reachability from null to true.
    auto eventi = s.app.visti();
    ASSERT_EQ(eventi.size(), 1u);
    EXPECT_EQ(eventi[0].first, "postazione-stato");
    EXPECT_EQ(eventi[0].second["raggiungibile"], true);

    // Another pairing now: already a secondary.
    EXPECT_EQ(s.collega(s.codice()).error().message,
              "questo Bravon e' gia' collegato a un principale");

    // The retry pings the main.
    auto p = commands::riprova_postazione(*s.db, *s.modo);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->raggiungibile, true);
    EXPECT_EQ(s.main.richieste().back().percorso(), "/api/postazione/ping");

    // Leaving: the file goes, the local store opens again, the old client emits nothing more.
    auto via = commands::scollega_postazione(*s.db, *s.modo, s.dati);
    ASSERT_TRUE(via) << via.error().message;
    EXPECT_EQ(via->modo, "autonomo");
    EXPECT_FALSE(fs::exists(s.dati / "postazione.json"));
    EXPECT_TRUE(commands::dati_locali(*s.db));
    // From now on the main refuses every call, which would change the old client's status and so
    // give it something to emit.
    s.main.script([](const Richiesta&) { return Azione{http(401, "{}")}; });
    (void)cliente.chiama(postazioni::chiamata::DbGet{"athletes", 1});
    // Still the single event from the first data call: the ping found the main reachable as
    // before, and neither leaving nor the refused call added one. The old client does record the
    // refusal in its own status.
    EXPECT_EQ(s.app.visti().size(), 1u);
    EXPECT_EQ(cliente.stato().errore, "postazione/non-autorizzata");
}

TEST(CollegaPostazione, ThroughTheTableTheEventEqualsTheResult) {
    // A call by name passes only the code and the station's name, so macchina() has no part in it
    // and the real machine identity is needed.
    if (!platform::machine_id_hash("qv-bravon-postazione"))
        GTEST_SKIP() << "this machine has no machine id";
    Secondaria s;
    ::setenv("XDG_DATA_HOME", s.tmp.path().c_str(), 1);
    commands::Table t = commands::ipc_table();
    commands::Workers w;
    commands::Dispatcher d(t, s.app, w);
    // Turns the callback into a blocking call: the callback fills the promise, and f.get() waits
    // for it. Each command is thus finished, with its events recorded, before the next line looks
    // at them.
    auto call = [&](std::string name, Json args) {
        std::promise<commands::Answer> p;
        auto f = p.get_future();
        d.invoke(std::move(name), std::move(args),
                 [&p](commands::Answer a) { p.set_value(std::move(a)); });
        return f.get();
    };
    auto r = call("postazione_collega", Json{{"codice", s.codice()}, {"nome", "Cassa"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    auto eventi = s.app.visti();
    ASSERT_EQ(eventi.size(), 1u);
    EXPECT_EQ(eventi[0].first, "postazione-stato");
    EXPECT_EQ(eventi[0].second, r.value);
    EXPECT_EQ(r.value["raggiungibile"], nullptr);

    // The command that matters is the inner one: crm_export travels inside the arguments of crm
    // and is still refused on a secondary.
    auto e = call("crm", Json{{"cmd", "crm_export"}, {"args", Json::object()}});
    EXPECT_EQ(e.value["code"], "postazione/solo-principale");
    auto locali = call("postazione_dati_locali", Json::object());
    EXPECT_EQ(locali.value["code"], "db/unavailable");

    auto via = call("postazione_scollega", Json::object());
    ASSERT_TRUE(via.ok) << via.value.dump();
    EXPECT_EQ(via.value["modo"], "autonomo");
    eventi = s.app.visti();
    ASSERT_EQ(eventi.size(), 2u);
    EXPECT_EQ(eventi[1].second, via.value);
    // Standalone: leaving again changes nothing and emits nothing.
    ASSERT_TRUE(call("postazione_scollega", Json::object()).ok);
    EXPECT_EQ(s.app.visti().size(), 2u);
    EXPECT_TRUE(call("postazione_riprova", Json::object()).ok);
    // Stops the workers while the dispatcher, the table and the fixture they serve still exist,
    // and before the environment variable is removed.
    w.shutdown();
    ::unsetenv("XDG_DATA_HOME");
}

TEST(RiprovaPostazione, AnUnreadableConfigurationCannotBeRetried) {
    TempDir tmp;
    commands::Db db(commands::Db::apri(tmp.path() / "bravon.db"));
    postazioni::ModoApp modo(postazioni::ConfigIlleggibile{"configurazione illeggibile"});
    EXPECT_EQ(commands::riprova_postazione(db, modo).error(),
              (commands::CmdError{"postazione/config-illeggibile", "configurazione illeggibile"}));
    // Puts a real file in place, so that its absence afterwards proves that leaving deleted it.
    // Leaving is the way out of an unreadable configuration: the retry returns the stored error,
    // while this removes the file and brings the mode back to local.
    ASSERT_TRUE(postazioni::config::salva(tmp.path(), postazioni::config::ConfigPostazione{}));
    auto r = commands::scollega_postazione(db, modo, tmp.path());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(fs::exists(tmp.path() / "postazione.json"));
    EXPECT_TRUE(postazioni::locale(modo.adesso()));
}

}  // namespace
