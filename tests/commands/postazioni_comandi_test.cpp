// The main workstation's panel commands through the command table, on a real database in a
// temporary data folder, with the entrance server listening on 127.0.0.1 through the test hook.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "commands/ingressi.hpp"
#include "crm/devices.hpp"
#include "crm/settings.hpp"
#include "ingressi_fixture.hpp"
#include "platform/platform.hpp"
#include "util/base64url.hpp"

namespace {

using namespace qvtest;

std::int64_t adesso() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A port nobody listens on right now.
std::uint16_t porta_libera() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks the kernel to pick a free port, and getsockname writes the chosen
    // one back into the same struct. Closing the socket before returning lets the server under
    // test bind that port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The status of one pairing request to 127.0.0.1:porta (the certificate is not what this test
// is about); 0 when nothing came back.
int abbina(std::uint16_t porta, const std::string& codice) {
    const std::string corpo =
        R"({"codice":")" + codice + R"(","nome":"Cassa","versione":"1.0.7","schema":[1,7]})";
    const std::string req = "POST /api/postazione/abbina HTTP/1.1\r\nHost: x\r\nX-QV-Macchina: " +
                            std::string(64, 'c') +
                            "\r\nContent-Length: " + std::to_string(corpo.size()) + "\r\n\r\n" +
                            corpo;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A server that accepts the connection but sends nothing makes the read fail after five
    // seconds, so the result stays 0 instead of the test hanging.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int stato = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        std::size_t n = 0;
        char buf[64] = {};
        // Twelve bytes are enough: in "HTTP/1.1 403" the status digits start at offset 9, and the
        // zeroed rest of buf ends the text for atoi. A failed handshake or write, or a shorter
        // read, leaves stato at 0.
        if (SSL_connect(ssl) == 1 && SSL_write_ex(ssl, req.data(), req.size(), &n) == 1 &&
            SSL_read_ex(ssl, buf, 12, &n) == 1 && n == 12)
            stato = std::atoi(buf + 9);
        // SSL_set_fd leaves the descriptor with its caller, so freeing the SSL object does not
        // close the socket and the close below is needed.
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    ::close(fd);
    return stato;
}

// Gives each test its own port, chosen after the base set-up and stored as the check-in port
// before the test body can start the server.
class PostazioniComandi : public ServerComandi {
  protected:
    void SetUp() override {
        ServerComandi::SetUp();
        porta = porta_libera();
        scrivi(crm::settings::CHECKIN_PORT, std::to_string(porta));
    }

    std::uint16_t porta = 0;
};

// Five codes are issued against one running server. The first is then refused and the fifth pairs,
// so the newest codes survive. The fourth was neither used nor pushed out, which makes its 403
// after postazioni_chiudi_collegamento a check of the closing itself.
TEST_F(PostazioniComandi, PairingCodeCarriesTheServerAndAFifthDropsTheOldest) {
    const Json spente = err("postazioni_collega");
    EXPECT_EQ(spente,
              (Json{{"code", "postazione/spente"}, {"message", "le postazioni sono spente"}}));

    const Json s = ok("postazioni_imposta", {{"attivo", true}});
    ASSERT_EQ(s["attivo"], true) << s.dump();
    EXPECT_EQ(letta(crm::settings::STATIONS_ENABLED), "1");

    std::vector<std::string> codici;
    for (int i = 0; i < 5; ++i) {
        // The clock is read before and after the call, since a second may pass during it. With
        // prima at 1000 and the later reading at 1001, an expiry of 2800 or 2801 is accepted: 1800
        // seconds from the time of issue.
        const auto prima = adesso();
        const Json c = ok("postazioni_collega");
        ASSERT_EQ(c.size(), 2u);
        ASSERT_EQ(c.begin().key(), "codice");
        EXPECT_GE(c["scade"].get<std::int64_t>(), prima + 1800);
        EXPECT_LE(c["scade"].get<std::int64_t>(), adesso() + 1800);
        const std::string testo = c["codice"];
        ASSERT_TRUE(testo.starts_with("qvpost1."));
        auto byte = util::base64url_decode(std::string_view(testo).substr(8));
        ASSERT_TRUE(byte);
        // An ordered parse keeps the members as they were written. The plain nlohmann::json type
        // sorts its keys, so begin() would give "c" and the check that "h" comes first could not
        // hold.
        const auto j = nlohmann::ordered_json::parse(std::string(byte->begin(), byte->end()));
        EXPECT_EQ(j["h"], nlohmann::ordered_json::array({"127.0.0.1"}));
        EXPECT_EQ(j["p"], porta);
        EXPECT_EQ(j["f"], s["impronta"]);
        EXPECT_TRUE(std::regex_match(j["c"].get<std::string>(), std::regex("[0-9a-f]{32}")));
        EXPECT_EQ(j.begin().key(), "h");
        codici.push_back(j["c"]);
    }
    EXPECT_EQ(abbina(porta, codici[0]), 403);
    EXPECT_EQ(abbina(porta, codici[4]), 200);

    const Json elenco = ok("postazioni_elenco");
    ASSERT_EQ(elenco.size(), 1u);
    EXPECT_EQ(elenco[0]["ip"], "127.0.0.1");
    EXPECT_EQ(elenco[0]["kind"], "postazione");

    EXPECT_EQ(ok("postazioni_chiudi_collegamento"), nullptr);
    EXPECT_EQ(abbina(porta, codici[3]), 403);
}

TEST_F(PostazioniComandi, SwitchRestartsKeepsOrReportsAHeldPort) {
    // Tablet on: turning the workstations off restarts the server, which goes on serving tablets
    // (a new server: the tablet pairing window opened before is gone).
    scrivi(crm::settings::CHECKIN_TABLET_ENABLED, "1");
    ASSERT_EQ(ok("postazioni_imposta", {{"attivo", true}})["attivo"], true);
    // The open tablet window serves as a mark on this server instance: finestraAperta stays true
    // while the same server runs and turns false once a new one replaces it.
    ASSERT_TRUE(caller->call("ingressi_collega", Json::object()).ok);
    // The same switch and port: left running untouched.
    EXPECT_EQ(ok("postazioni_imposta", {{"attivo", true}})["finestraAperta"], true);
    const Json spenta = ok("postazioni_imposta", {{"attivo", false}});
    // attivo tells whether the server is running, not how the switch is set: here it is true for
    // the tablets' sake while the stored station setting is "0" and pairing codes for workstations
    // are refused.
    EXPECT_EQ(spenta["attivo"], true);
    EXPECT_EQ(spenta["finestraAperta"], false);
    EXPECT_EQ(letta(crm::settings::STATIONS_ENABLED), "0");
    EXPECT_EQ(err("postazioni_collega")["code"], "postazione/spente");

    // Both off: stopped.
    scrivi(crm::settings::CHECKIN_TABLET_ENABLED, "0");
    EXPECT_EQ(ok("postazioni_imposta", {{"attivo", false}})["attivo"], false);

    // A held port: the switch is stored and the record reports why the server is off.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // The holding socket must stay open until this call returns, or the server could take the
    // port. The command still answers through ok, with the failure in tipoErrore, and the setting
    // keeps "1".
    const Json occupata = ok("postazioni_imposta", {{"attivo", true}});
    ::close(fd);
    EXPECT_EQ(occupata["attivo"], false);
    EXPECT_EQ(occupata["tipoErrore"], "portBusy");
    EXPECT_EQ(letta(crm::settings::STATIONS_ENABLED), "1");
}

TEST_F(PostazioniComandi, ListAndRevoke) {
    // Pairs a workstation straight in the database, with no server involved. mch is repeated to 64
    // characters for two of the arguments, so different digits keep the stations apart, and the
    // pairing time is passed in to keep the data fixed.
    auto coppia = [&](const char* nome, char mch, const char* at) {
        return sul_db([&](const store::sql::Connection& c) {
            return crm::devices::pair_station(c, nome, std::string(64, mch), std::string(64, 'f'),
                                              std::string(64, mch), "1.0.7", at)
                ->id;
        });
    };
    const auto vecchia = coppia("Vecchia", '1', "2026-01-01T00:00:00Z");
    const auto nuova = coppia("Nuova", '2', "2026-01-02T00:00:00Z");
    const auto tablet = sul_db([](const store::sql::Connection& c) {
        return crm::devices::pair(c, "Ingresso", std::string(64, '3'), std::string(64, 'f'),
                                  "2026-01-03T00:00:00Z")
            ->id;
    });
    EXPECT_EQ(ok("postazioni_scollega", {{"id", nuova}}), nullptr);
    // Three devices exist, but the tablet is left out of this list, while the revoked workstation
    // stays in it with revokedAt filled.
    const Json l = ok("postazioni_elenco");
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["id"], vecchia);
    EXPECT_EQ(l[1]["id"], nuova);
    EXPECT_TRUE(l[1]["revokedAt"].is_string());
    EXPECT_FALSE(l[0].contains("ip"));
    std::vector<std::string> chiavi;
    for (const auto& [k, v] : l[0].items()) chiavi.push_back(k);
    EXPECT_EQ(chiavi, (std::vector<std::string>{"appVersion", "clockSkewSeconds", "id", "kind",
                                                "lastSeenAt", "name", "needsPairing", "pairedAt",
                                                "rejectedCount", "revokedAt"}));

    EXPECT_EQ(err("postazioni_scollega", {{"id", 999}}),
              (Json{{"code", "crm/device-not-found"}, {"message", "dispositivo inesistente"}}));
    // Revoking takes a tablet's id as well, although postazioni_elenco does not list it, so the
    // outcome is read from the database.
    EXPECT_EQ(ok("postazioni_scollega", {{"id", tablet}}), nullptr);
    EXPECT_TRUE(sul_db([&](const store::sql::Connection& c) {
        return crm::devices::get(c, tablet)->revoked_at.has_value();
    }));
}

// Each command is called in both modes against a fresh database and must give the same refusal.
// postazioni_stato still answers at the end, which shows that the refusal belongs to these
// commands and not to the whole table.
TEST(PostazioniSecondaria, AllFiveAreRefusedOnASecondaryOrAnUnreadableConfiguration) {
    const std::vector<std::pair<const char*, Json>> casi = {
        {"postazioni_imposta", {{"attivo", true}}},
        {"postazioni_collega", Json::object()},
        {"postazioni_chiudi_collegamento", Json::object()},
        {"postazioni_elenco", Json::object()},
        {"postazioni_scollega", {{"id", 1}}},
    };
    const std::vector<postazioni::Modo> modi = {
        postazioni::Postazione{std::make_shared<RecordingClient>()},
        postazioni::ConfigIlleggibile{"postazione.json: contenuto non valido"},
    };
    for (const auto& modo : modi) {
        TempDir tmp;
        Caller caller(commands::apri_db(true, tmp / "bravon.db"), modo);
        caller.app().state().manage(std::make_shared<ingressi::accensione::Stato>(
            commands::dipendenze_ingressi(caller.app())));
        for (const auto& [cmd, args] : casi) {
            const auto a = caller.call(cmd, args);
            EXPECT_FALSE(a.ok) << cmd;
            EXPECT_EQ(a.value,
                      (Json{{"code", "postazione/solo-principale"},
                            {"message",
                             "su una postazione il tablet e le postazioni collegate non ci sono: "
                             "sono del principale"}}))
                << cmd;
        }
        EXPECT_TRUE(caller.call("postazioni_stato", Json::object()).ok);
    }
}

}  // namespace
