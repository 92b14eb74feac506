// The tablet routes over real TLS on loopback, on a real database file and a fake clock: the
// switch read before anything else, pairing by one-time code (its failures, a commit that fails),
// live check-ins by QR code and PIN with the keypad lock and the unmatched-PIN limit, queued
// batches with their outcomes, window and refusal count, and check-ins while stalled sockets from
// other addresses (silent, one byte, the start of a TLS handshake), opened by another process,
// hold every connection slot, from a few addresses or from four times as many addresses as slots.

#include "ingressi/tablet.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "crm/dispatch.hpp"
#include "server_prova.hpp"
#include "util/crypto.hpp"
#include "util/firma.hpp"

namespace {

// The process of an outside siege (AssedioEsterno) serves it here, before main.
[[maybe_unused]] const bool assedio_esterno = (qvtest::assedio_se_chiesto(), true);

using nlohmann::json;
using qvtest::RispostaProva;

constexpr std::int64_t ORA = 1767601800;  // 2026-01-05T08:30:00 on the fake clock
constexpr std::string_view TEMPO = "2026-01-05T08:30:00";

ingressi::Gestori gestori() {
    ingressi::Gestori g;
    ingressi::server::gestori_tablet(g);
    return g;
}

class TabletTest : public ::testing::Test {
  protected:
    virtual ingressi::http::Tempi tempi() const { return qvtest::tempi_brevi(); }
    void SetUp() override {
        s.orologio->imposta(ORA);
        s.archivio->tablet(true);
        auto g = s.avvia({qvtest::ip("127.0.0.1")}, 0, tempi());
        ASSERT_TRUE(g) << g.error();
        gestore = std::move(*g);
        dest = gestore->locali()[0];
    }

    // One request from `sorgente`, else from a fresh source address (so the per-address guard
    // never interferes).
    RispostaProva invia(std::string_view percorso, const std::string& corpo,
                        const std::string& testa_extra = "") {
        const std::string src = !sorgente.empty()
                                    ? sorgente
                                    : fmt::format("127.0.{}.{}", 1 + fonte / 250, 2 + fonte % 250);
        ++fonte;
        qvtest::ClienteTls c(s.cert.radice_pem, src.c_str(), dest);
        timeval tv{limite_cliente.count(), 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // A tablet on a busy network: its hello follows the connection a while later.
        if (latenza.count() > 0) std::this_thread::sleep_for(latenza);
        return c.scambia(
            fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: "
                        "application/json\r\nContent-Length: {}\r\n{}\r\n{}",
                        percorso, corpo.size(), testa_extra, corpo));
    }
    RispostaProva firmata(std::string_view percorso, const std::string& corpo,
                          std::string_view tempo = TEMPO, std::optional<std::uint64_t> n = {}) {
        const std::uint64_t q = n.value_or(++seq);
        const auto f = util::firma(segreto, "POST", percorso, tempo, q, util::as_bytes(corpo));
        return invia(percorso, corpo,
                     fmt::format("Authorization: Bearer {}\r\nX-QV-Time: {}\r\nX-QV-Seq: "
                                 "{}\r\nX-QV-Signature: {}\r\n",
                                 token, tempo, q, f));
    }
    RispostaProva abbina(const std::string& codice, std::string nome = "Ingresso") {
        return invia("/api/pair", json{{"codice", codice}, {"nome", nome}}.dump());
    }
    std::string codice() { return s.contesto->abbinamenti.nuovo().value().first; }
    void paired() {
        const auto r = abbina(codice());
        ASSERT_EQ(r.stato, 200) << r.corpo;
        const json j = json::parse(r.corpo);
        token = j["token"];
        segreto = j["signSecret"];
    }
    json crm(std::string_view cmd, json args) {
        auto r = crm::dispatch::dispatch(s.archivio->conn(), cmd, crm::dispatch::Json(args),
                                         "2026-01-05T08:00:00Z");
        EXPECT_TRUE(r) << cmd << (r ? "" : r.error().message);
        return r ? json::parse(r->dump()) : json();
    }
    // A member with a code and this PIN; the code.
    std::string socio(std::string_view nome, std::string_view pin) {
        const auto id = crm("crm_member_create",
                            {{"input", {{"firstName", nome}, {"lastName", "Rossi"}}}})["id"];
        return crm("crm_member_set_pin", {{"memberId", id}, {"pin", pin}})["code"];
    }
    // Ten check-ins by QR code, each counted when answered 200 (each read and write of the client
    // waits at most 30 s, a cap for a machine however loaded, not a measure of it); `dopo` runs
    // after each. The count, the slowest in ms (recorded, never asserted: it is the machine's),
    // and what each one not answered 200 got, for the failure's message.
    struct Passaggi {
        int riuscite = 0;
        double peggiore_ms = 0;
        std::string mancate;
    };
    Passaggi dieci_passaggi(const std::string& code, const std::function<void()>& dopo = {}) {
        limite_cliente = std::chrono::seconds{30};
        Passaggi p;
        for (int i = 0; i < 10; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const auto r = firmata("/api/visit", json{{"code", "qvb1:" + code}}.dump());
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            p.peggiore_ms = std::max(p.peggiore_ms, ms);
            if (r.stato == 200)
                ++p.riuscite;
            else
                p.mancate += fmt::format("; check-in {}: status {} after {:.0f} ms {}", i + 1,
                                         r.stato, ms, r.stato == 0 ? "(no answer)" : r.corpo);
            if (dopo) dopo();
        }
        return p;
    }
    std::int64_t num(std::string_view sql) {
        auto st = s.archivio->conn().prepare(sql);
        if (!st || !st->step().value_or(false)) return -1;
        return st->get_int(0).value_or(-1);
    }

    qvtest::ServerProva s{gestori()};
    std::unique_ptr<ingressi::http::Gestore> gestore;
    ingressi::Indirizzo dest;
    int fonte = 0;
    std::string sorgente;
    std::chrono::milliseconds latenza{0};
    std::chrono::seconds limite_cliente{5};  // the client's wait for each read and write
    std::uint64_t seq = 0;
    std::string token, segreto;
};

TEST_F(TabletTest, SwitchOffAnswersDisabledBeforeAuthentication) {
    paired();
    s.archivio->tablet(false);
    for (auto p : {"/api/visit", "/api/visits/batch"}) {
        const auto r = firmata(p, "{}", TEMPO, 5);
        EXPECT_EQ(r.stato, 503);
        EXPECT_EQ(r.corpo, R"({"error":"disabled"})");
    }
    EXPECT_EQ(abbina(codice()).corpo, R"({"error":"disabled"})");
    EXPECT_EQ(num("SELECT seq FROM crm_devices"), 0);
    s.archivio->tablet(true);
    EXPECT_EQ(firmata("/api/visit", R"({"code":"nessuno"})", TEMPO, 5).stato, 404);
    EXPECT_EQ(num("SELECT seq FROM crm_devices"), 5);
}

TEST_F(TabletTest, PairingSpendsTheCodeOnceAndTellsTheApplication) {
    const std::string c1 = codice();
    EXPECT_EQ(invia("/api/pair", json{{"codice", c1}, {"nome", "X"}, {"extra", 1}}.dump()).stato,
              400);
    EXPECT_EQ(invia("/api/pair", R"({"codice":"a","codice":"b","nome":"X"})").corpo,
              R"({"error":"bad-request"})");
    EXPECT_EQ(abbina(c1, std::string(61, 'x')).corpo, R"({"error":"bad-name"})");
    const auto r = abbina(" " + c1 + " ", "  Ingresso  ");
    ASSERT_EQ(r.stato, 200) << r.corpo;
    const json j = json::parse(r.corpo);
    EXPECT_EQ(j["certFingerprint"], s.contesto->impronta);
    EXPECT_EQ(j["token"].get<std::string>().size(), 64u);
    EXPECT_EQ(j["signSecret"].get<std::string>().size(), 64u);
    EXPECT_EQ(r.corpo.find("certFingerprint"), 2u);
    EXPECT_EQ(num("SELECT count(*) FROM crm_devices WHERE name = 'Ingresso'"), 1);
    const auto id = num("SELECT id FROM crm_devices");
    EXPECT_EQ(s.contesto->indirizzi_dispositivi().count(id), 1u);
    EXPECT_EQ(abbina(c1).corpo, R"({"error":"unauthorized"})");
    EXPECT_EQ(abbina("mai-dato").stato, 403);
}

TEST_F(TabletTest, APairingWhoseCommitFailsLeavesNothingAndSpendsTheCode) {
    // A row the deferred foreign key refuses at COMMIT, not before.
    ASSERT_TRUE(s.archivio->conn().exec(
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE rotta (m INTEGER REFERENCES members(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TRIGGER rompi AFTER INSERT ON crm_devices BEGIN INSERT INTO rotta VALUES (999); "
        "END;"));
    const std::string c1 = codice();
    const auto r = abbina(c1);
    EXPECT_EQ(r.stato, 500);
    EXPECT_EQ(r.corpo, R"({"error":"internal"})");
    EXPECT_EQ(num("SELECT count(*) FROM crm_devices"), 0);
    EXPECT_TRUE(s.contesto->indirizzi_dispositivi().empty());
    EXPECT_FALSE(s.archivio->conn().in_transaction());
    ASSERT_TRUE(s.archivio->conn().exec("DROP TRIGGER rompi"));
    EXPECT_EQ(abbina(c1).stato, 403);
}

TEST_F(TabletTest, LiveCheckIns) {
    paired();
    const std::string code = socio("Anna", "123456");
    auto r = firmata("/api/visit", json{{"code", "qvb1:" + code}}.dump());
    ASSERT_EQ(r.stato, 200) << r.corpo;
    EXPECT_EQ(r.corpo, R"({"direction":"in","firstName":"Anna","ok":false,"skewSeconds":0})");
    // Scanned again within 59 s: the same answer, one visit.
    s.orologio->avanza(30);
    r = firmata("/api/visit", json{{"pin", nullptr}, {"code", code}}.dump(), "2026-01-05T08:30:30");
    EXPECT_EQ(r.corpo, R"({"direction":"in","firstName":"Anna","ok":false,"skewSeconds":0})");
    EXPECT_EQ(num("SELECT count(*) FROM crm_visits WHERE source = 'qr'"), 1);

    EXPECT_EQ(firmata("/api/visit", R"({"pin":"123456","code":"x"})").corpo,
              R"({"error":"bad-request"})");
    EXPECT_EQ(firmata("/api/visit", "{}").stato, 400);
    EXPECT_EQ(firmata("/api/visit", R"({"pin":123456})").stato, 400);
    // An unknown QR code neither locks the keypad nor counts.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(firmata("/api/visit", R"({"code":"nope"})").stato, 404);
    EXPECT_EQ(num("SELECT rejected_count FROM crm_devices"), 0);

    // Five unknown PINs lock the keypad: any PIN is then refused for 60 s.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(firmata("/api/visit", R"({"pin":"000000"})").corpo, R"({"error":"unknown"})");
    EXPECT_EQ(firmata("/api/visit", R"({"pin":"123456"})").corpo, R"({"error":"pin-locked"})");
    // A code still works.
    s.orologio->avanza(100);
    EXPECT_EQ(firmata("/api/visit", json{{"code", code}}.dump(), "2026-01-05T08:32:10").corpo,
              R"({"direction":"out","firstName":"Anna","ok":false,"skewSeconds":0})");
    EXPECT_EQ(num("SELECT rejected_count FROM crm_devices"), 0);

    // The PIN switch off: a PIN is refused, a code passes.
    ASSERT_TRUE(
        crm::settings::write_setting(s.archivio->conn(), crm::settings::CHECKIN_PIN_ENABLED, "0"));
    EXPECT_EQ(firmata("/api/visit", R"({"pin":"123456"})", "2026-01-05T08:32:10").corpo,
              R"({"error":"pin-disabled"})");
}

TEST_F(TabletTest, BatchOutcomesWindowAndRefusalCount) {
    paired();
    const std::string code = socio("Anna", "123456");
    socio("Bruno", "654321");
    auto voce = [](std::string id, std::string_view campo, std::string chiave,
                   std::string at = "2026-01-05T08:00:00") {
        return json{{"id", id}, {std::string(campo), chiave}, {"deviceAt", at}};
    };
    json items = json::array();
    for (int i = 0; i < 70; ++i) items.push_back(voce(fmt::format("u{}", i), "pin", "999999"));
    items.push_back(voce("p", "pin", "654321"));
    items.push_back(voce("q", "code", "qvb1:" + code));
    items.push_back(voce("a b", "code", code));
    items.push_back(json{{"id", "both"}, {"pin", "654321"}, {"code", code}, {"deviceAt", TEMPO}});
    // The window: 300 s ahead and 604800 s behind are in, one more second is out.
    items.push_back(voce("w1", "code", code, "2026-01-05T08:35:00"));
    items.push_back(voce("w2", "code", code, "2026-01-05T08:35:01"));
    items.push_back(voce("w3", "code", code, "2025-12-29T08:30:00"));
    items.push_back(voce("w4", "code", code, "2025-12-29T08:29:59"));
    items.push_back(voce("bad-at", "code", code, "2026-01-05 08:00:00"));
    const std::string corpo = json{{"deviceNow", TEMPO}, {"items", items}}.dump();
    auto r = firmata("/api/visits/batch", corpo);
    ASSERT_EQ(r.stato, 200) << r.corpo;
    const json j = json::parse(r.corpo);
    EXPECT_EQ(j["skewSeconds"], 0);
    std::map<std::string, int> conta;
    for (int i = 0; i < 70; ++i) conta[j["results"][i]["esito"]]++;
    EXPECT_EQ(conta, (std::map<std::string, int>{{"unknown", 60}, {"limited", 10}}));
    const auto esito = [&](std::size_t i) { return j["results"][i]["esito"].get<std::string>(); };
    EXPECT_EQ(esito(70), "limited");
    EXPECT_EQ(esito(71), "ok");
    EXPECT_EQ(esito(72), "unknown");
    EXPECT_EQ(j["results"][72]["id"], "a b");
    EXPECT_EQ(esito(73), "unknown");
    EXPECT_EQ(esito(74), "ok");
    EXPECT_EQ(esito(75), "out-of-range");
    EXPECT_EQ(esito(76), "ok");
    EXPECT_EQ(esito(77), "out-of-range");
    EXPECT_EQ(esito(78), "unknown");
    EXPECT_EQ(num("SELECT rejected_count FROM crm_devices"), 60 + 11 + 2 + 2 + 1);
    EXPECT_EQ(num("SELECT count(*) FROM crm_visits WHERE client_id IS NOT NULL"), 3);

    // Sent again: what was registered is a duplicate.
    r = firmata("/api/visits/batch", json{{"deviceNow", TEMPO}, {"items", {items[71]}}}.dump());
    EXPECT_EQ(json::parse(r.corpo)["results"][0]["esito"], "duplicate");

    // deviceNow must be the header's time; 501 items are too many; empty is a probe.
    EXPECT_EQ(firmata("/api/visits/batch",
                      json{{"deviceNow", "2026-01-05T08:30:01"}, {"items", json::array()}}.dump())
                  .corpo,
              R"({"error":"bad-request"})");
    json molte = json::array();
    for (int i = 0; i < 501; ++i)
        molte.push_back(json{{"id", "x"}, {"code", "y"}, {"deviceAt", ""}});
    EXPECT_EQ(
        firmata("/api/visits/batch", json{{"deviceNow", TEMPO}, {"items", molte}}.dump()).corpo,
        R"({"error":"too-many-items"})");
    EXPECT_EQ(
        firmata("/api/visits/batch", json{{"deviceNow", TEMPO}, {"items", json::array()}}.dump())
            .corpo,
        R"({"results":[],"skewSeconds":0})");
}

TEST_F(TabletTest, BatchCorrectsTheTabletClock) {
    paired();
    const std::string code = socio("Anna", "123456");
    // The tablet is ten minutes behind: its 08:20:00 is the server's 08:30:00.
    const json corpo = {
        {"deviceNow", "2026-01-05T08:20:00"},
        {"items", {{{"id", "k1"}, {"code", code}, {"deviceAt", "2026-01-05T08:10:00"}}}}};
    const auto r = firmata("/api/visits/batch", corpo.dump(), "2026-01-05T08:20:00");
    ASSERT_EQ(r.stato, 200) << r.corpo;
    EXPECT_EQ(r.corpo, R"({"results":[{"esito":"ok","id":"k1"}],"skewSeconds":600})");
    auto st = s.archivio->conn().prepare("SELECT at || '|' || device_at FROM crm_visits");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->get_text(0).value_or(""), "2026-01-05T08:20:00|2026-01-05T08:10:00");
}

// The server's clock 10 minutes fast when the batch arrives, and put right while the batch goes on
// (waiting for the database, say): each passage is judged by the one reading its skew came from,
// so none is out of range, and each is stored once at the time that reading gives.
TEST_F(TabletTest, AClockStepDuringABatchShiftsNoItem) {
    paired();
    // Fifty members queued in the last 50 seconds of the tablet's (right) clock.
    json items = json::array();
    for (int i = 0; i < 50; ++i)
        items.push_back(
            {{"id", fmt::format("k{}", i)},
             {"code", socio(fmt::format("Socio{}", i), fmt::format("{:06}", 100000 + i))},
             {"deviceAt", fmt::format("2026-01-05T08:29:{:02}", 10 + i)}});
    s.orologio->imposta(ORA + 600);
    s.orologio->salta_dopo_lettura(-600);
    const auto r =
        firmata("/api/visits/batch", json{{"deviceNow", TEMPO}, {"items", items}}.dump());
    ASSERT_EQ(r.stato, 200) << r.corpo;
    const json j = json::parse(r.corpo);
    EXPECT_EQ(j["skewSeconds"], 600);
    for (const auto& e : j["results"]) EXPECT_NE(e["esito"], "out-of-range") << e;
    EXPECT_EQ(s.orologio->unix(), ORA);  // the step happened
    auto st = s.archivio->conn().prepare(
        "SELECT count(*) || '|' || count(DISTINCT client_id) || '|' || min(at) FROM crm_visits");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->get_text(0).value_or(""), "50|50|2026-01-05T08:39:10");
}

// A siege of the connection slots: sockets that send `invio` (nothing when empty) and stall,
// `per_indirizzo` from each of as many addresses as it takes to fill the table, each opened again
// as soon as it is closed.
struct Assalto {
    const char* nome;
    std::string invio;
    std::size_t per_indirizzo;
};

void PrintTo(const Assalto& a, std::ostream* os) {
    *os << a.nome;
}

// The server's own deadlines: a stalled socket would hold its slot for seconds.
class TabletAssediatoTest : public TabletTest, public ::testing::WithParamInterface<Assalto> {
  protected:
    ingressi::http::Tempi tempi() const override { return ingressi::http::Tempi{}; }
};

// The slots are all held by stalled sockets from eight addresses (another process). A paired
// tablet on another address still checks in every time: its connection takes the slot of the
// oldest stalled one of an address that holds the most, and none of theirs takes its own while
// it is on its way. Without room made, the tablet is closed at accept.
TEST_P(TabletAssediatoTest, StalledSocketsDoNotStarveAPairedTablet) {
    using ingressi::http::Posti;
    const Assalto& a = GetParam();
    paired();
    const std::string code = socio("Anna", "123456");
    std::vector<std::string> sorgenti;
    for (std::size_t i = 0; i < Posti::TOTALE / Posti::PER_IP; ++i)
        sorgenti.push_back(fmt::format("127.0.0.{}", 2 + i));
    qvtest::AssedioEsterno assedio(sorgenti, a.per_indirizzo, dest, a.invio,
                                   std::chrono::milliseconds{180'000});
    ASSERT_TRUE(assedio.avviato());
    ASSERT_TRUE(qvtest::attendi([&] { return gestore->posti()->totale() == Posti::TOTALE; },
                                std::chrono::milliseconds{30'000}))
        << "the siege never held every slot";
    // The slots fill again after each check-in, unless the guard has blocked the attackers by then
    // (a stalled handshake is charged when its wait ends).
    const auto assediato = [&] {
        return gestore->posti()->totale() == Posti::TOTALE ||
               !s.contesto->per_ip_tablet.bloccati(s.orologio->unix()).empty();
    };
    const auto [riuscite, peggiore_ms, mancate] = dieci_passaggi(code, [&] {
        EXPECT_TRUE(qvtest::attendi(assediato, std::chrono::milliseconds{30'000}))
            << "the siege did not fill the slots again";
    });
    assedio.ferma();
    RecordProperty("riuscite", riuscite);
    RecordProperty("peggiore_ms", static_cast<int>(peggiore_ms));
    RecordProperty("aperte_dall_assedio", static_cast<int>(assedio.aperte()));
    EXPECT_EQ(riuscite, 10) << "slowest " << peggiore_ms << " ms" << mancate;
    for (const auto& [ip, n] : s.contesto->per_ip_tablet.rifiuti())
        EXPECT_NE(ip.text(), "127.0.0.1") << n;
}

INSTANTIATE_TEST_SUITE_P(
    Assalti, TabletAssediatoTest,
    ::testing::Values(
        // Silent sockets, one more per address than it may hold, knocking all the time.
        Assalto{"silenziose", "", ingressi::http::Posti::PER_IP + 1},
        Assalto{"un_byte", "\x16", ingressi::http::Posti::PER_IP},
        Assalto{"inizio_client_hello", qvtest::INIZIO_CLIENT_HELLO, ingressi::http::Posti::PER_IP}),
    [](const ::testing::TestParamInfo<Assalto>& i) { return std::string(i.param.nome); });

// Four times as many addresses as slots, one silent socket each, each opened again as soon as it
// is shut, from another process. Until a socket has left the server waiting for `silenzio` it is
// spared like a tablet's slow handshake, so the siege starts out uncharged; once silent that long
// a socket goes to the first newcomer, charged, and a charged address's slot goes to any clean
// newcomer (uncharged), so the slots pass from clean address to clean address until every address
// of the siege has been charged (four times `silenzio`). From then on a paired tablet on an
// address of its own, whose hello comes 50 ms after its connection, checks in every time: it
// takes the slot of a charged address, its handshake is never taken by theirs, and its address is
// never charged. The server's own deadlines.
class TabletTraMoltiIndirizziTest : public TabletTest {
  protected:
    ingressi::http::Tempi tempi() const override { return ingressi::http::Tempi{}; }
};

TEST_F(TabletTraMoltiIndirizziTest, SilentSocketsOfManyAddressesDoNotStarveAPairedTablet) {
    using ingressi::http::Posti;
    paired();
    const std::string code = socio("Anna", "123456");
    std::vector<std::string> sorgenti;
    for (std::size_t i = 0; i < 4 * Posti::TOTALE; ++i)
        sorgenti.push_back(fmt::format("127.0.0.{}", 2 + i));
    qvtest::AssedioEsterno assedio(sorgenti, 1, dest, {}, std::chrono::milliseconds{300'000});
    ASSERT_TRUE(assedio.avviato());
    const auto& guardia = s.contesto->per_ip_tablet;
    ASSERT_TRUE(qvtest::attendi([&] { return gestore->posti()->totale() == Posti::TOTALE; },
                                std::chrono::milliseconds{30'000}))
        << "the siege never held every slot";
    ASSERT_TRUE(qvtest::attendi([&] { return guardia.rifiuti().size() == sorgenti.size(); },
                                std::chrono::milliseconds{180'000}))
        << guardia.rifiuti().size() << " of " << sorgenti.size() << " addresses charged";
    sorgente = "127.0.1.2";
    latenza = std::chrono::milliseconds{50};
    // Each check-in is a new connection from the tablet's one address: the next one waits until
    // the server has seen the last one closed, so the four slots of an address (a limit that
    // never makes room) are not filled by closes a loaded server has yet to see.
    const auto [riuscite, peggiore_ms, mancate] = dieci_passaggi(code, [&] {
        EXPECT_TRUE(qvtest::attendi(
            [&] { return gestore->posti()->per_ip(qvtest::ip(sorgente.c_str())) == 0; },
            std::chrono::milliseconds{30'000}))
            << "the tablet's last connection still holds a slot";
    });
    const std::size_t caricati = guardia.rifiuti().size();
    const std::size_t bloccati = guardia.bloccati(s.orologio->unix()).size();
    assedio.ferma();
    EXPECT_EQ(riuscite, 10) << "slowest " << peggiore_ms << " ms" << mancate;
    for (const auto& [ip, n] : guardia.rifiuti()) EXPECT_NE(ip.text(), sorgente) << n;
    RecordProperty("riuscite", riuscite);
    RecordProperty("peggiore_ms", static_cast<int>(peggiore_ms));
    RecordProperty("indirizzi_caricati", static_cast<int>(caricati));
    RecordProperty("indirizzi_bloccati", static_cast<int>(bloccati));
    RecordProperty("aperte_dall_assedio", static_cast<int>(assedio.aperte()));
}

TEST(TabletBodies, ReadStrictly) {
    using namespace ingressi::server;
    EXPECT_TRUE(leggi_visita(R"({"pin":null,"code":"x"})"));
    EXPECT_FALSE(leggi_visita(R"({"pin":"1","pin":"2"})"));
    EXPECT_FALSE(leggi_visita(R"([])"));
    EXPECT_FALSE(leggi_visita(R"({"x":1})"));
    EXPECT_FALSE(leggi_visita("{"));
    EXPECT_FALSE(leggi_abbina(R"({"codice":"a"})"));
    EXPECT_FALSE(leggi_abbina(R"({"codice":"a","nome":null})"));
    EXPECT_TRUE(leggi_lotto(R"({"deviceNow":"t","items":[]})"));
    EXPECT_FALSE(leggi_lotto(R"({"deviceNow":"t","items":{}})"));
    EXPECT_FALSE(leggi_lotto(R"({"deviceNow":"t","items":[{"id":"a","deviceAt":"t","id":"b"}]})"));
    EXPECT_FALSE(leggi_lotto(R"({"deviceNow":"t","items":[{"id":1,"deviceAt":"t"}]})"));
    EXPECT_FALSE(leggi_lotto(R"({"deviceNow":"t","items":[{"deviceAt":"t"}]})"));
}

}  // namespace
