// The entrance server's life cycle on loopback: the first snapshot, starting and stopping by the
// switches, what restarts and what does not, a busy port retried by the watcher, pairing links,
// and certificate work with the server stopped.

#include "ingressi/accensione.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>

#include "ingressi/certificato.hpp"
#include "server_prova.hpp"

namespace {

using ingressi::accensione::ImpostazioniServer;
using ingressi::accensione::Stato;
using namespace std::chrono_literals;

// A port that was free a moment ago.
std::uint16_t porta_libera() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Holds a port on 127.0.0.1 while it lives.
struct Occupata {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    explicit Occupata(std::uint16_t porta) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(porta);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::listen(fd, 1);
    }
    ~Occupata() { ::close(fd); }
};

class AccensioneTest : public ::testing::Test {
  protected:
    AccensioneTest() {
        ingressi::accensione::Dipendenze d;
        // As the application starts it: the certificates loaded or made by the server's clock.
        d.avvia =
            [this](std::uint16_t porta,
                   bool) -> std::expected<std::unique_ptr<ingressi::http::Gestore>, std::string> {
            ++avvii;
            auto certificati =
                ingressi::certificato::carica_o_crea(dir.path(), {}, orologio->unix());
            if (!certificati) return std::unexpected("certificato: " + certificati.error());
            auto a = std::make_unique<qvtest::ArchivioProva>(dir.path() / "bravon.db");
            auto c = std::make_shared<ingressi::Contesto>(
                std::move(a), orologio, certificati->radice_der().value(), nullptr);
            return ingressi::http::avvia_su(c, {qvtest::ip("127.0.0.1")}, porta, *certificati,
                                            qvtest::tempi_brevi());
        };
        d.leggi = [this] {
            std::lock_guard l(m);
            ++letture;
            return rifiutata ? std::nullopt : letto;
        };
        d.ascolto = [](bool) { return std::vector<ingressi::Ip>{qvtest::ip("127.0.0.1")}; };
        d.stampa = [this](const std::string& s) {
            std::lock_guard l(m);
            righe.push_back(s);
        };
        d.certificati = [this] {
            ++rinnovi;
            return ingressi::certificato::carica_o_crea(dir.path(), {}, orologio->unix());
        };
        cert = ingressi::certificato::carica_o_crea(dir.path(), {}, orologio->unix()).value();
        stato = std::make_unique<Stato>(std::move(d));
    }
    ~AccensioneTest() override { stato.reset(); }

    void imposta(ImpostazioniServer s) {
        {
            std::lock_guard l(m);
            letto = s;
        }
        auto r = stato->imposta<std::string>(
            [s]() -> std::expected<ImpostazioniServer, std::string> { return s; });
        ASSERT_TRUE(r);
    }
    bool risponde(std::uint16_t porta) {
        qvtest::ClienteTls c(cert.radice_pem, "127.0.0.2",
                             ingressi::Indirizzo{qvtest::ip("127.0.0.1"), porta});
        return c.scambia("GET /certificato HTTP/1.1\r\nHost: x\r\n\r\n").stato == 200;
    }

    qvtest::TempDir dir;
    // The server's clock: right, until a test moves it.
    std::shared_ptr<ingressi::guardie::OrologioFinto> orologio =
        std::make_shared<ingressi::guardie::OrologioFinto>(
            ingressi::guardie::OrologioDiSistema{}.unix());
    ingressi::certificato::Certificati cert;
    std::mutex m;
    std::optional<ImpostazioniServer> letto;
    std::vector<std::string> righe;
    std::atomic<int> avvii{0};
    std::atomic<int> rinnovi{0};  // certificates made for the running server
    int letture = 0;              // reads of the settings
    bool rifiutata = false;       // every read fails, as while a restore runs
    std::unique_ptr<Stato> stato;
};

TEST_F(AccensioneTest, FirstSnapshotIsEmpty) {
    EXPECT_EQ(stato->istantanea(orologio->unix()).dump(),
              R"({"attivo":false,"porta":0,"indirizzi":[],"errore":null,"tipoErrore":null,)"
              R"("impronta":null,"rifiuti":[],"finestraAperta":false,"orologio":null,)"
              R"("radiceFutura":null})");
    EXPECT_FALSE(stato->collega());
    EXPECT_TRUE(stato->indirizzi_dispositivi().empty());
}

TEST_F(AccensioneTest, SwitchesStartKeepRestartAndStop) {
    const auto p = porta_libera();
    imposta({p, true, false});
    auto snap = stato->istantanea(0);
    EXPECT_EQ(snap["attivo"], true);
    EXPECT_EQ(snap["porta"], p);
    EXPECT_EQ(snap["indirizzi"], nlohmann::ordered_json::array({"127.0.0.1"}));
    EXPECT_EQ(snap["impronta"].get<std::string>().size(), 95u);
    EXPECT_TRUE(risponde(p));
    EXPECT_EQ(avvii.load(), 1);

    // The tablet switch alone, the workstations switch on: no restart needed for the tablet.
    imposta({p, false, true});
    EXPECT_EQ(avvii.load(), 2);  // the workstations switch changed
    imposta({p, true, true});
    EXPECT_EQ(avvii.load(), 2);
    EXPECT_TRUE(stato->collega_postazione());

    // A port change restarts on the new port.
    const auto q = porta_libera();
    imposta({q, true, true});
    EXPECT_EQ(avvii.load(), 3);
    EXPECT_TRUE(risponde(q));
    EXPECT_FALSE(risponde(p));

    // A failed change touches nothing.
    auto e = stato->imposta<std::string>([]() -> std::expected<ImpostazioniServer, std::string> {
        return std::unexpected(std::string("db/unavailable"));
    });
    EXPECT_EQ(e.error(), "db/unavailable");
    EXPECT_EQ(stato->impostazioni(), (ImpostazioniServer{q, true, true}));

    imposta({q, false, false});
    EXPECT_EQ(stato->istantanea(0)["attivo"], false);
    EXPECT_FALSE(risponde(q));
}

TEST_F(AccensioneTest, BusyPortIsReportedAndRetriedByTheWatcher) {
    const auto p = porta_libera();
    auto occupata = std::make_unique<Occupata>(p);
    imposta({p, true, false});
    auto snap = stato->istantanea(0);
    EXPECT_EQ(snap["attivo"], false);
    EXPECT_EQ(snap["porta"], p);
    EXPECT_EQ(snap["tipoErrore"], "portBusy");
    EXPECT_TRUE(snap["errore"].get<std::string>().starts_with("porta occupata: "));

    stato->sorveglia(20ms);
    ASSERT_TRUE(qvtest::attendi([&] {
        std::lock_guard l(m);
        return !righe.empty();
    }));
    {
        std::lock_guard l(m);
        EXPECT_TRUE(righe.front().starts_with(
            "[qv-bravon] server degli ingressi non avviato: porta occupata: "));
    }
    occupata.reset();
    ASSERT_TRUE(qvtest::attendi([&] { return stato->istantanea(0)["attivo"] == true; }));
    EXPECT_TRUE(stato->istantanea(0)["errore"].is_null());
    EXPECT_TRUE(risponde(p));

    // Both switches off: the watcher ends at its next pass.
    {
        std::lock_guard l(m);
        letto = ImpostazioniServer{p, false, false};
    }
    ASSERT_TRUE(qvtest::attendi([&] { return !stato->sorveglia_attiva(); }));
    stato->ferma_sorveglianza();
}

TEST_F(AccensioneTest, TheWatcherOutlivesRefusedReadsAndFollowsTheSettingsAfterwards) {
    const auto p = porta_libera();
    imposta({p, true, false});
    ASSERT_TRUE(risponde(p));
    const auto letture_ora = [&] {
        std::lock_guard l(m);
        return letture;
    };
    // The settings change while every read is refused (a restore of a file with another port,
    // spanning several passes): the server stays as it was, and the watcher goes on.
    const auto q = porta_libera();
    int prima = 0;
    {
        std::lock_guard l(m);
        rifiutata = true;
        letto = ImpostazioniServer{q, true, false};
        prima = letture;
    }
    stato->sorveglia(20ms);
    ASSERT_TRUE(qvtest::attendi([&] { return letture_ora() >= prima + 3; }));
    EXPECT_TRUE(stato->sorveglia_attiva());
    EXPECT_EQ(stato->istantanea(0)["porta"], p);
    EXPECT_TRUE(risponde(p));
    // The read works again: the next pass moves the server to the restored port.
    {
        std::lock_guard l(m);
        rifiutata = false;
    }
    ASSERT_TRUE(qvtest::attendi([&] { return stato->istantanea(0)["porta"] == q; }));
    EXPECT_TRUE(risponde(q));
    EXPECT_TRUE(stato->sorveglia_attiva());
    stato->ferma_sorveglianza();
}

TEST_F(AccensioneTest, PairingLinksAndWorkWithTheServerStopped) {
    const auto p = porta_libera();
    imposta({p, true, false});
    const std::regex forma(fmt::format(
        R"(https://127\.0\.0\.1:{}/abbina\?t=[0-9a-f]{{32}}&f=([0-9A-F]{{2}}:){{31}}[0-9A-F]{{2}})",
        p));
    std::vector<std::string> codici;
    for (int i = 0; i < 5; ++i) {
        auto c = stato->collega();
        ASSERT_TRUE(c);
        EXPECT_TRUE(std::regex_match(c->url, forma)) << c->url;
        EXPECT_EQ(c->urls, std::vector<std::string>{c->url});
        codici.push_back(c->url.substr(c->url.find("t=") + 2, 32));
    }
    EXPECT_EQ(stato->istantanea(0)["finestraAperta"], true);
    EXPECT_FALSE(stato->collega_postazione());  // workstations switch off

    const int prima = avvii.load();
    const int r = stato->a_server_fermo<int>([&] {
        EXPECT_FALSE(risponde(p));
        return 7;
    });
    EXPECT_EQ(r, 7);
    EXPECT_EQ(avvii.load(), prima + 1);
    // A new context: the window is closed again.
    EXPECT_EQ(stato->istantanea(0)["finestraAperta"], false);
    EXPECT_TRUE(risponde(p));

    stato->spegni();
    EXPECT_EQ(stato->a_server_fermo<int>([] { return 1; }), 1);
    EXPECT_EQ(stato->istantanea(0)["attivo"], false);
}

// The served certificate judged by the server's clock. One made while the clock was 3 days ahead
// (not yet valid once the clock is put right) and one that ends within 30 days are made again by
// the next pass of the watcher, or before a pairing window opens, under the same authority and
// served by the running server: no restart, so an open pairing window stays open, and a client of
// the right date that trusts the authority connects again without anything else done. A clock
// before the program could exist changes nothing and is said once.
TEST_F(AccensioneTest, TheCertificateIsMadeAgainWhenTheServersClockFindsItInvalid) {
    using namespace ingressi::certificato;
    constexpr std::int64_t G = 86400;
    const std::int64_t ora = orologio->unix();
    const auto p = porta_libera();
    const auto testo = [&](std::string_view nome) {
        return leggi_file(dir.path() / std::string(nome)).value().value();
    };
    const auto ca = [&] { return testo(CA); };
    const auto foglia = [&](std::int64_t inizio, std::int64_t fine) {
        auto x = dettaglio::crea_foglia_con({}, ca(), testo(CA_CHIAVE), inizio, fine);
        ASSERT_TRUE(x);
        ASSERT_TRUE(scrivi(dir.path() / std::string(CERT), x->first, false));
        ASSERT_TRUE(scrivi(dir.path() / std::string(CHIAVE), x->second, true));
    };
    const auto righe_con = [&](std::string_view testo) {
        std::lock_guard l(m);
        return std::ranges::count_if(
            righe, [&](const std::string& r) { return r.find(testo) != std::string::npos; });
    };
    const std::string autorita = ca();

    // Made while the clock was 3 days ahead, and served with the clock still ahead; a tablet's
    // pairing window opened then.
    foglia(ora + 2 * G, ora + 802 * G);
    orologio->imposta(ora + 3 * G);
    imposta({p, false, true});
    ASSERT_EQ(avvii.load(), 1);
    EXPECT_FALSE(risponde(p));  // not yet valid for a client of the right date
    ASSERT_TRUE(stato->collega());
    // The clock put right: the next pass makes it again, served by the same server.
    orologio->imposta(ora);
    stato->sorveglia(20ms);
    ASSERT_TRUE(qvtest::attendi([&] { return risponde(p); }));
    EXPECT_EQ(avvii.load(), 1);
    EXPECT_EQ(rinnovi.load(), 1);
    EXPECT_EQ(stato->istantanea(ora)["finestraAperta"], true);
    EXPECT_EQ(righe_con("non vale alla data di questo computer: se ne fa uno nuovo"), 1);
    stato->ferma_sorveglianza();

    // Ending within 30 days by the right clock (served while the clock was 25 days behind): a
    // pairing window makes it first.
    foglia(ora - 90 * G, ora + 10 * G);
    orologio->imposta(ora - 25 * G);
    (void)stato->a_server_fermo<int>([] { return 0; });
    ASSERT_EQ(avvii.load(), 2);
    const auto servito = testo(CERT);
    orologio->imposta(ora);
    auto codice = stato->collega_postazione();
    ASSERT_TRUE(codice);
    EXPECT_EQ(avvii.load(), 2);
    EXPECT_EQ(rinnovi.load(), 2);
    EXPECT_NE(testo(CERT), servito);
    EXPECT_TRUE(risponde(p));
    EXPECT_EQ(stato->istantanea(ora)["impronta"], codice->impronta);
    EXPECT_EQ(ca(), autorita);

    // A clock before the program could exist: nothing is made, and it is said once.
    const std::int64_t indietro = inizio_sicuro() - 365 * G;
    orologio->imposta(indietro);
    stato->sorveglia(20ms);
    ASSERT_TRUE(qvtest::attendi([&] { return righe_con("sbagliate: segnano") == 1; }));
    EXPECT_EQ(rinnovi.load(), 2);
    EXPECT_EQ(stato->istantanea(indietro)["orologio"],
              (nlohmann::ordered_json{{"segna", indietro}, {"programma", GIORNO_COSTRUZIONE}}));
    EXPECT_TRUE(stato->istantanea(indietro)["radiceFutura"].is_null());
    EXPECT_TRUE(stato->collega_postazione());
    EXPECT_EQ(avvii.load(), 2);
    EXPECT_EQ(rinnovi.load(), 2);
    EXPECT_TRUE(risponde(p));
    orologio->imposta(ora);
    EXPECT_TRUE(stato->istantanea(ora)["orologio"].is_null());
    stato->ferma_sorveglianza();
    EXPECT_EQ(righe_con("sbagliate: segnano"), 1);
    EXPECT_EQ(ca(), autorita);
}

// The authority itself: one made, under the earlier rule, while the clock was ahead starts after
// the right date, and the snapshot and one line say so with both dates (its server certificate is
// made again as any other); a clock gone past the authority's end (far ahead) makes a new one,
// which only a restart can serve (a new context: pairing codes carry the fingerprint), and which
// is valid once the clock is right again.
TEST_F(AccensioneTest, AnAuthorityAfterTheClockIsToldAndOnePastItsEndIsMadeAgain) {
    using namespace ingressi::certificato;
    constexpr std::int64_t G = 86400;
    const std::int64_t ora = orologio->unix();
    const auto p = porta_libera();
    const auto percorso = [&](std::string_view nome) { return dir.path() / std::string(nome); };
    const auto righe_con = [&](std::string_view testo) {
        std::lock_guard l(m);
        return std::ranges::count_if(
            righe, [&](const std::string& r) { return r.find(testo) != std::string::npos; });
    };
    auto vecchia = dettaglio::crea_radice_con(ora + 2 * G, ora + 3652 * G);
    ASSERT_TRUE(vecchia);
    ASSERT_TRUE(scrivi(percorso(CA_CHIAVE), vecchia->second, true));
    ASSERT_TRUE(scrivi(percorso(CA), vecchia->first, false));
    imposta({p, true, false});
    ASSERT_EQ(avvii.load(), 1);
    const auto snap = stato->istantanea(ora);
    EXPECT_EQ(snap["radiceFutura"],
              (nlohmann::ordered_json{{"segna", ora}, {"radice", ora + 2 * G}}));
    EXPECT_TRUE(snap["orologio"].is_null());
    EXPECT_TRUE(snap["errore"].is_null());
    stato->sorveglia(20ms);
    ASSERT_TRUE(qvtest::attendi([&] { return righe_con("fatta con l'orologio avanti") == 1; }));
    stato->ferma_sorveglianza();
    EXPECT_EQ(righe_con("fatta con l'orologio avanti"), 1);
    // Its own date reached, nothing more to say.
    EXPECT_TRUE(stato->istantanea(ora + 2 * G)["radiceFutura"].is_null());

    // The clock 11 years ahead: the authority has ended by it, and a new one is made.
    ASSERT_TRUE(stato->collega());
    orologio->imposta(ora + 4015 * G);
    stato->sorveglia(20ms);
    ASSERT_TRUE(qvtest::attendi([&] { return avvii.load() == 2; }));
    stato->ferma_sorveglianza();
    EXPECT_EQ(righe_con("i codici di collegamento aperti non valgono piu'"), 1);
    EXPECT_EQ(stato->istantanea(ora + 4015 * G)["finestraAperta"], false);
    const auto nuova = leggi_file(percorso(CA)).value().value();
    EXPECT_NE(nuova, vecchia->first);
    EXPECT_EQ(leggi_file(percorso("ingressi-ca.pem.bak")).value().value(), vecchia->first);
    // The clock put right: the new authority is valid, its server certificate (made 11 years
    // ahead) is made again for the running server, and a client of the right date connects.
    orologio->imposta(ora);
    cert.radice_pem = nuova;
    EXPECT_FALSE(risponde(p));
    EXPECT_TRUE(stato->collega());
    EXPECT_EQ(avvii.load(), 2);
    EXPECT_TRUE(risponde(p));
    const auto dopo = stato->istantanea(ora);
    EXPECT_TRUE(dopo["radiceFutura"].is_null());
    EXPECT_TRUE(dopo["orologio"].is_null());
}

TEST(TipoErrore, ByPrefix) {
    using ingressi::accensione::tipo_errore;
    EXPECT_EQ(tipo_errore(std::nullopt), std::nullopt);
    EXPECT_EQ(tipo_errore("nessun indirizzo di rete locale"), "noNetwork");
    EXPECT_EQ(tipo_errore("nessun indirizzo su cui ascoltare"), "noNetwork");
    EXPECT_EQ(tipo_errore("porta occupata: x"), "portBusy");
    EXPECT_EQ(tipo_errore("certificato: rotto"), "certificate");
    EXPECT_EQ(tipo_errore("Porta occupata"), std::nullopt);
}

}  // namespace
