// The entrance server as the commands drive it, on a real database in a temporary data folder,
// listening on 127.0.0.1 through the test hook: a pairing over TLS seen by the page (the event
// and the device list with its address), the new chain after the authority is regenerated, a
// busy port and a closed one, the tablet switch alone, and the start-up thread with its
// messages.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "commands/ingressi.hpp"
#include "crm/settings.hpp"
#include "fixture.hpp"
#include "ingressi_prova.hpp"
#include "platform/platform.hpp"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;

template <class F>
bool attendi(F&& f, std::chrono::milliseconds massimo = 5000ms) {
    const auto fine = std::chrono::steady_clock::now() + massimo;
    while (std::chrono::steady_clock::now() < fine) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

std::string leggi(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class IngressiServer : public ::testing::Test {
  protected:
    IngressiServer() {
        ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        commands::ascolto_di_prova(std::vector<ingressi::Ip>{*ingressi::Ip::parse("127.0.0.1")});
    }
    void SetUp() override {
        auto d = platform::data_dir();
        ASSERT_TRUE(d);
        data = *d;
        std::filesystem::create_directories(data);
        c = std::make_unique<ChiamanteEventi>(commands::apri_db(false, data / "bravon.db"));
        c->app().state().manage(
            std::make_shared<ingressi::accensione::Stato>(commands::dipendenze_ingressi(c->app())));
        imposta(crm::settings::CHECKIN_PORT, std::to_string(porta));
    }
    void TearDown() override {
        commands::ingressi_alla_chiusura(c->app());
        commands::ascolto_di_prova(std::nullopt);
    }
    ingressi::accensione::Stato& stato() {
        return c->app().state().get<ingressi::accensione::Stato>();
    }
    Json ok(const char* cmd, Json args = Json::object()) {
        auto a = c->call(cmd, std::move(args));
        EXPECT_TRUE(a.ok) << cmd << " " << a.value.dump();
        return a.value;
    }
    void imposta(std::string_view chiave, const std::string& valore) {
        ASSERT_TRUE(commands::with_store(
            c->db(), [&](store::Store& s) -> std::expected<void, commands::CmdError> {
                EXPECT_TRUE(crm::settings::write_setting(s.conn(), chiave, valore));
                return {};
            }));
    }
    bool attivo() { return stato().istantanea(0)["attivo"].get<bool>(); }
    std::string ca_pem() { return leggi(data / "ingressi-ca.pem"); }
    RispostaHttp invia(const std::string& req, const char* src = "127.0.0.1", std::uint16_t p = 0) {
        Tls t(ca_pem(), src, p ? p : porta);
        return t.scambia(req);
    }
    // The code of a pairing link.
    static std::string codice(const std::string& url) {
        std::smatch m;
        if (!std::regex_search(url, m, std::regex("t=([0-9a-f]{32})"))) return {};
        return m[1];
    }
    static std::string abbina(const std::string& codice, const char* nome = "Ingresso") {
        return richiesta("POST", "/api/pair", Json{{"codice", codice}, {"nome", nome}}.dump());
    }
    int rifiutata(std::uint16_t p) {
        int e = 0;
        const int fd = connetti("127.0.0.1", p, &e);
        if (fd >= 0) ::close(fd);
        return fd >= 0 ? 0 : e;
    }

    TempDir dir;
    std::filesystem::path data;
    std::uint16_t porta = porta_libera();
    std::unique_ptr<ChiamanteEventi> c;
};

TEST_F(IngressiServer, PairingTellsThePageAndTheDeviceListShowsItsAddress) {
    const Json s = ok("ingressi_imposta", {{"attivo", true}});
    ASSERT_EQ(s["attivo"], true) << s.dump();
    // The root certificate for download, over TLS checked against that authority.
    const auto cert = invia(richiesta("GET", "/certificato", ""));
    EXPECT_EQ(cert.stato, 200);
    EXPECT_FALSE(cert.corpo.empty());

    // Five links: the fifth voids the first code.
    const std::string primo = codice(ok("ingressi_collega")["url"]);
    for (int i = 0; i < 3; ++i) ok("ingressi_collega");
    const std::string url = ok("ingressi_collega")["url"];
    EXPECT_EQ(invia(abbina(primo)).stato, 403);
    const auto r = invia(abbina(codice(url)), "127.0.0.1");
    ASSERT_EQ(r.stato, 200) << r.corpo;
    const Json j = Json::parse(r.corpo);
    EXPECT_EQ(j["certFingerprint"], s["impronta"]);
    const std::string token = j["token"], segreto = j["signSecret"];

    const Json l = ok("ingressi_dispositivi");
    ASSERT_EQ(l.size(), 1u);
    const auto id = l[0]["id"].get<std::int64_t>();
    EXPECT_EQ(l[0]["ip"], "127.0.0.1");
    EXPECT_EQ(l[0]["name"], "Ingresso");
    EXPECT_EQ(l[0].dump().find(segreto), std::string::npos);

    const auto ev = c->app().eventi();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, "ingressi-abbinato");
    EXPECT_EQ(ev[0].second.dump(),
              fmt::format(R"({{"id":{},"ip":"127.0.0.1","name":"Ingresso"}})", id));

    // A signed request from another address moves the device's address there.
    const auto v =
        invia(firmata("/api/visit", R"({"code":"nessuno"})", token, segreto, 1, ora_locale()),
              "127.0.0.7");
    EXPECT_EQ(v.stato, 404) << v.corpo;
    EXPECT_EQ(ok("ingressi_dispositivi")[0]["ip"], "127.0.0.7");

    // Revoked: the next signed request is refused.
    EXPECT_EQ(ok("ingressi_scollega", {{"id", id}}), nullptr);
    EXPECT_EQ(invia(firmata("/api/visit", R"({"code":"nessuno"})", token, segreto, 2, ora_locale()),
                    "127.0.0.7")
                  .stato,
              401);

    // Stopped: connections are refused and no address is known any more.
    EXPECT_EQ(ok("ingressi_imposta", {{"attivo", false}})["attivo"], false);
    EXPECT_EQ(rifiutata(porta), ECONNREFUSED);
    EXPECT_TRUE(ok("ingressi_dispositivi")[0]["ip"].is_null());
    EXPECT_EQ(c->app().eventi().size(), 1u);
}

TEST_F(IngressiServer, NewRootIsServedAfterRegeneration) {
    const Json s = ok("ingressi_imposta", {{"attivo", true}});
    ASSERT_EQ(s["attivo"], true);
    const std::string prima = ca_pem();
    {
        Tls t(prima, "127.0.0.1", porta);
        const auto catena = t.impronte_catena();
        ASSERT_EQ(catena.size(), 2u);
        EXPECT_EQ(catena[1], s["impronta"]);
    }
    const std::string vecchio = codice(ok("ingressi_collega")["url"]);

    const Json r = ok("ingressi_rigenera_radice");
    ASSERT_EQ(r["attivo"], true) << r.dump();
    EXPECT_NE(r["impronta"], s["impronta"]);
    EXPECT_EQ(r["finestraAperta"], false);  // a new context
    EXPECT_EQ(ok("ingressi_certificato")["impronta"], r["impronta"]);
    {
        Tls t("", "127.0.0.1", porta);
        const auto catena = t.impronte_catena();
        ASSERT_EQ(catena.size(), 2u);
        EXPECT_EQ(catena[1], r["impronta"]);
    }
    Tls vecchia(prima, "127.0.0.1", porta);
    EXPECT_FALSE(vecchia.stretta());  // the old authority no longer vouches for the server
    Tls nuova(ca_pem(), "127.0.0.1", porta);
    EXPECT_TRUE(nuova.stretta());
    // The code of the old window died with its context. From another address: 127.0.0.1 may
    // still hold its four slots (one kept open here, three whose threads may not have ended).
    EXPECT_EQ(invia(abbina(vecchio), "127.0.0.2").stato, 403);
}

TEST_F(IngressiServer, BusyPortIsReportedAndTakenOnceFree) {
    PortaOccupata altro(porta);
    ASSERT_TRUE(altro.tenuta());
    const Json s = ok("ingressi_imposta", {{"attivo", true}});
    EXPECT_EQ(s["attivo"], false);
    EXPECT_EQ(s["porta"], porta);
    EXPECT_EQ(s["tipoErrore"], "portBusy");
    EXPECT_TRUE(s["errore"].get<std::string>().starts_with(
        fmt::format("porta occupata: 127.0.0.1:{}: ", porta)))
        << s.dump();
    EXPECT_TRUE(stato().sorveglia_attiva());

    // A watcher pass (here every 50 ms) takes the port once the other program lets it go.
    altro.libera();
    stato().ferma_sorveglianza();
    stato().sorveglia(50ms);
    ASSERT_TRUE(attendi([&] { return attivo(); }));
    const Json dopo = ok("ingressi_stato");
    EXPECT_TRUE(dopo["errore"].is_null());
    EXPECT_EQ(invia(richiesta("GET", "/certificato", "")).stato, 200);

    const Json off = ok("ingressi_imposta", {{"attivo", false}});
    EXPECT_EQ(off["attivo"], false);
    EXPECT_TRUE(off["errore"].is_null());
    EXPECT_EQ(rifiutata(porta), ECONNREFUSED);
    EXPECT_FALSE(stato().sorveglia_attiva());
}

TEST_F(IngressiServer, TabletSwitchAloneKeepsTheServerAndAPortChangeMovesIt) {
    imposta(crm::settings::STATIONS_ENABLED, "1");
    ASSERT_EQ(ok("ingressi_imposta", {{"attivo", true}})["attivo"], true);
    const std::string codice1 = codice(ok("ingressi_collega")["url"]);

    // Tablets off, workstations still on: the same server, its window still open.
    const Json s = ok("ingressi_imposta", {{"attivo", false}});
    EXPECT_EQ(s["attivo"], true);
    EXPECT_EQ(s["finestraAperta"], true);
    EXPECT_TRUE(stato().sorveglia_attiva());
    EXPECT_FALSE(stato().impostazioni().tablet);
    // The code of that window is still live (the route itself answers that tablets are off).
    imposta(crm::settings::CHECKIN_TABLET_ENABLED, "1");
    EXPECT_EQ(invia(abbina(codice1)).stato, 200);

    // A new port: the server moves there, with a new context.
    const std::uint16_t altra = porta_libera();
    imposta(crm::settings::CHECKIN_PORT, std::to_string(altra));
    const Json m = ok("ingressi_imposta", {{"attivo", true}});
    EXPECT_EQ(m["attivo"], true);
    EXPECT_EQ(m["porta"], altra);
    EXPECT_EQ(m["finestraAperta"], false);
    EXPECT_EQ(rifiutata(porta), ECONNREFUSED);
    EXPECT_EQ(invia(richiesta("GET", "/certificato", ""), "127.0.0.1", altra).stato, 200);
}

TEST_F(IngressiServer, StartUpThreadStartsServerAndWatcher) {
    // Both switches off: nothing starts.
    commands::ingressi_all_avvio(c->app());
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(attivo());
    EXPECT_FALSE(stato().sorveglia_attiva());

    imposta(crm::settings::CHECKIN_TABLET_ENABLED, "1");
    commands::ingressi_all_avvio(c->app());
    ASSERT_TRUE(attendi([&] { return attivo() && stato().sorveglia_attiva(); }));
    EXPECT_EQ(invia(richiesta("GET", "/certificato", "")).stato, 200);
}

TEST_F(IngressiServer, StartUpFailureIsPrintedAndTheWatcherStarts) {
    imposta(crm::settings::CHECKIN_TABLET_ENABLED, "1");
    PortaOccupata altro(porta);
    ASSERT_TRUE(altro.tenuta());
    ::testing::internal::CaptureStderr();
    commands::ingressi_all_avvio(c->app());
    const bool pronta = attendi([&] { return stato().sorveglia_attiva(); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pronta);
    EXPECT_TRUE(std::regex_match(
        err, std::regex(fmt::format(R"(\[qv-bravon\] server degli ingressi non avviato: )"
                                    R"(porta occupata: 127\.0\.0\.1:{}: [^\n]+\n)",
                                    porta))))
        << err;
    const Json s = ok("ingressi_stato");
    EXPECT_EQ(s["attivo"], false);
    EXPECT_EQ(s["tipoErrore"], "portBusy");
}

// Makes every later thread creation of the calling thread fail with EAGAIN.
bool niente_thread() {
    sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
    };
    sock_fprog p{static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &p) == 0;
}

TEST_F(IngressiServer, StartUpThreadThatCannotBeCreatedLeavesTheServerOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    imposta(crm::settings::CHECKIN_TABLET_ENABLED, "1");
    EXPECT_EXIT(
        {
            if (!niente_thread()) std::_Exit(2);
            commands::ingressi_all_avvio(c->app());  // must come back, the program going on
            std::_Exit(attivo() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0),
        R"(\[qv-bravon\] server degli ingressi non avviato: Resource temporarily unavailable)");
}

}  // namespace
