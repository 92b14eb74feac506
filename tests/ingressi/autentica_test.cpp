// Signed device requests on the server side, on a real database file: the header form, the
// device lookup, the signature, the sequence number (replays, order, the signed 64-bit range),
// the clock skew, what a refusal charges and counts, and one request sent from eight threads.

#include "ingressi/autentica.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crm/devices.hpp"
#include "server_prova.hpp"
#include "util/crypto.hpp"
#include "util/firma.hpp"

namespace {

using ingressi::Richiesta;
using ingressi::server::autentica;

// TOKEN is 64 characters, inside the 128 that the header check accepts, and every request from
// firmata carries it.
const std::string TOKEN(64, 'a');
// 64 hexadecimal digits that decode to the 32 bytes 00 to 1f. The length matters, since a stored
// secret that decodes to anything else is refused.
const std::string SEGRETO = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::int64_t ORA = 1767601800;  // 2026-01-05T08:30:00 on the fake clock
// The same instant as ORA in the header's form, with no zone suffix. The two must change together,
// or the skews of exactly 600 and -600 seconds expected below no longer hold.
constexpr std::string_view TEMPO = "2026-01-05T08:30:00";

// Pairs one tablet in a fresh database, then lets each test sign a request, spoil it if needed,
// pass it to autentica and read the device row back. The clock inside the context can be moved,
// while the arrival time handed to autentica stays at ORA.
class AutenticaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto a = std::make_unique<qvtest::ArchivioProva>(dir.path() / "bravon.db");
        // The raw pointer is taken before the store moves into the context, which owns it from
        // then on, so archivio is usable only while contesto lives.
        archivio = a.get();
        orologio->imposta(ORA);
        contesto = std::make_shared<ingressi::Contesto>(std::move(a), orologio, "radice", nullptr);
        auto d = crm::devices::pair(archivio->conn(), "Ingresso", TOKEN, SEGRETO,
                                    "2026-01-01T00:00:00Z");
        ASSERT_TRUE(d);
        id = d->id;
    }

    // A request signed as a tablet would sign it.
    static Richiesta firmata(std::string seq, std::string corpo = "{}",
                             std::string tempo = std::string(TEMPO),
                             std::string percorso = "/api/visit") {
        Richiesta r;
        r.metodo = "POST";
        r.percorso = std::move(percorso);
        r.corpo = std::move(corpo);
        r.token = TOKEN;
        r.ip = qvtest::ip("127.0.0.5");
        // The signature covers method, path, time, sequence and body, but neither the token nor
        // the address, so a test can change those two and keep a valid signature. The text has to
        // be built before tempo and seq are moved into the Firma below.
        const auto testo =
            util::testo_firmato(r.metodo, r.percorso, tempo, seq, util::as_bytes(r.corpo));
        // The key is the decoded secret, not its text.
        const auto chiave = util::hex_decode(SEGRETO).value();
        r.firma =
            ingressi::Firma{std::move(tempo), std::move(seq),
                            util::hex_lower(util::hmac_sha256(chiave, util::as_bytes(testo)))};
        return r;
    }
    // Gives -1 for a missing row, a NULL or a failed query, so none of these passes for a real
    // count of 0. The query has no WHERE and reads the first row returned, which is enough while
    // the table holds a single device.
    std::int64_t colonna(std::string_view c) { return crm_col(c).value_or(-1); }
    std::optional<std::int64_t> crm_col(std::string_view c) {
        auto st = archivio->conn().prepare(fmt::format("SELECT {} FROM crm_devices", c));
        if (!st || !st->step().value_or(false)) return std::nullopt;
        // The read yields an optional inside an expected; value_or flattens the two, so an error
        // and a NULL both come out as nullopt.
        return st->get_opt_int(0).value_or(std::nullopt);
    }
    std::string ultimo_contatto() {
        auto st = archivio->conn().prepare("SELECT last_seen_at FROM crm_devices");
        if (!st || !st->step().value_or(false)) return {};
        return st->get_opt_text(0).value_or(std::nullopt).value_or("");
    }
    std::expected<ingressi::server::Autenticato, ingressi::Rifiuto> prova(
        const Richiesta& r, std::string_view tipo = "tablet") {
        return autentica(r, *contesto, ORA, tipo);
    }
    // Returns void because ASSERT_FALSE needs it, and that assertion stops the helper before
    // e.error() is read on an accepted request. The conta argument is whether the refusal is
    // charged to the caller, which is separate from the device's own rejected_count.
    static void rifiutata(const auto& e, int stato, std::string_view codice, bool conta) {
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().risposta.stato, stato);
        EXPECT_EQ(e.error().risposta.corpo, fmt::format(R"({{"error":"{}"}})", codice));
        EXPECT_EQ(e.error().conta, conta);
    }

    // Declared first so that it is destroyed last, after the context has let go of the database
    // file kept in it.
    qvtest::TempDir dir;
    std::shared_ptr<ingressi::guardie::OrologioFinto> orologio =
        std::make_shared<ingressi::guardie::OrologioFinto>();
    qvtest::ArchivioProva* archivio = nullptr;
    std::shared_ptr<ingressi::Contesto> contesto;
    std::int64_t id = 0;
};

TEST(AutenticaForma, HeadersAreCheckedWithoutTheDatabase) {
    struct Caso {
        std::optional<std::string> token;
        std::string seq;
        std::string tempo;
        bool ok;
    };
    const std::string t(64, 'a');
    // The sequence is a decimal from 1 to 9223372036854775807, the signed 64-bit maximum, with no
    // sign or leading zero: one more than the maximum fails, as do 0, 007 and +5. The time must be
    // a real date and hour without fractions, so 30 February and 24:00:00 fail. The token takes 1
    // to 128 characters.
    const std::vector<Caso> casi = {
        {t, "1", "2026-01-05T08:30:00", true},
        {t, "9223372036854775807", "2026-01-05T08:30:00", true},
        {t, "9223372036854775808", "2026-01-05T08:30:00", false},
        {t, "0", "2026-01-05T08:30:00", false},
        {t, "007", "2026-01-05T08:30:00", false},
        {t, "+5", "2026-01-05T08:30:00", false},
        {t, "", "2026-01-05T08:30:00", false},
        {t, "12345678901234567890", "2026-01-05T08:30:00", false},
        {t, "1", "2026-02-30T10:00:00", false},
        {t, "1", "2026-01-05T10:00:00.5", false},
        {t, "1", "2026-01-05 10:00:00", false},
        {t, "1", "2026-01-05T24:00:00", false},
        {t, "1", "2027-01-05T08:30:00", true},  // a clock a year off passes
        {std::string(128, 'x'), "1", "2026-01-05T08:30:00", true},
        {std::string(129, 'x'), "1", "2026-01-05T08:30:00", false},
        {std::string(), "1", "2026-01-05T08:30:00", false},
        {std::nullopt, "1", "2026-01-05T08:30:00", false},
    };
    for (const auto& c : casi) {
        Richiesta r;
        r.token = c.token;
        // A signature of 64 zeros is enough here, because only the form is judged and no device
        // secret is at hand.
        r.firma = ingressi::Firma{c.tempo, c.seq, std::string(64, '0')};
        auto h = ingressi::server::leggi_intestazioni(r);
        EXPECT_EQ(h.has_value(), c.ok) << c.seq << " " << c.tempo;
        if (!h) {
            EXPECT_EQ(h.error().risposta.stato, 401);
            EXPECT_TRUE(h.error().conta);
        }
    }
    // A token with no signature headers at all is refused too.
    Richiesta senza;
    senza.token = t;
    EXPECT_FALSE(ingressi::server::leggi_intestazioni(senza));
}

TEST_F(AutenticaTest, AcceptsOnceRecordsContactSkewAndAddress) {
    // Skew is the server's clock minus the device's time: 08:40:00 less 08:30:00 gives 600. The
    // last contact checked below stays at 08:30:00, so it does not come from the advanced clock.
    orologio->avanza(600);  // the device is ten minutes behind
    auto a = prova(firmata("42"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, id);
    EXPECT_EQ(a->scarto, 600);
    EXPECT_EQ(colonna("seq"), 42);
    EXPECT_EQ(colonna("clock_skew_seconds"), 600);
    EXPECT_EQ(ultimo_contatto(), "2026-01-05T08:30:00Z");
    EXPECT_EQ(contesto->indirizzi_dispositivi().at(id), qvtest::ip("127.0.0.5"));

    // The same request again: a replay, uncharged, counted against the device.
    rifiutata(prova(firmata("42")), 401, "unauthorized", false);
    EXPECT_EQ(colonna("rejected_count"), 1);
    // 5 then 4: 4 is a replay; gaps are fine.
    ASSERT_TRUE(prova(firmata("50")));
    rifiutata(prova(firmata("49")), 401, "unauthorized", false);
    EXPECT_EQ(colonna("rejected_count"), 2);
    // The refused 49 leaves the stored number at 50; a refusal never moves it back.
    EXPECT_EQ(colonna("seq"), 50);

    orologio->imposta(ORA - 600);  // ten minutes ahead
    // The largest sequence the header form admits is still accepted, and a device ahead of the
    // server gives a negative skew.
    auto b = prova(firmata("9223372036854775807"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->scarto, -600);
    EXPECT_EQ(colonna("clock_skew_seconds"), -600);
}

// Each case signs a good request with sequence 7 and spoils it afterwards. All are charged, but
// rejected_count grows only when the token has led to a device of the right kind and the signature
// then fails; a bad form, an unknown token or the wrong kind adds 0.
TEST_F(AutenticaTest, RefusalsChargeAndCountAsTheyShould) {
    struct Caso {
        const char* nome;
        std::function<void(Richiesta&)> guasta;
        std::string tipo;
        int stato;
        bool conta;
        std::int64_t contati;  // added to rejected_count
    };
    const std::vector<Caso> casi = {
        {"seq above range", [](Richiesta& r) { r.firma->seq = "9223372036854775808"; }, "tablet",
         401, true, 0},
        {"unknown token", [](Richiesta& r) { r.token = std::string(64, 'b'); }, "tablet", 401, true,
         0},
        {"other kind", [](Richiesta&) {}, "postazione", 401, true, 0},
        {"body changed", [](Richiesta& r) { r.corpo = "{ }"; }, "tablet", 401, true, 1},
        {"path changed", [](Richiesta& r) { r.percorso = "/api/visits/batch"; }, "tablet", 401,
         true, 1},
        {"time changed", [](Richiesta& r) { r.firma->tempo = "2026-01-05T08:30:01"; }, "tablet",
         401, true, 1},
        {"seq changed", [](Richiesta& r) { r.firma->seq = "8"; }, "tablet", 401, true, 1},
        {"signature not hex", [](Richiesta& r) { r.firma->firma_hex[0] = 'g'; }, "tablet", 401,
         true, 1},
        {"signature short", [](Richiesta& r) { r.firma->firma_hex.resize(62); }, "tablet", 401,
         true, 1},
    };
    for (const auto& c : casi) {
        const auto prima = colonna("rejected_count");
        Richiesta r = firmata("7");
        c.guasta(r);
        auto e = prova(r, c.tipo);
        SCOPED_TRACE(c.nome);
        rifiutata(e, c.stato, "unauthorized", c.conta);
        EXPECT_EQ(colonna("rejected_count") - prima, c.contati);
        // A refusal does not use up the sequence number, which is why 7 serves for every case and
        // is still accepted after the loop.
        EXPECT_EQ(colonna("seq"), 0);
    }
    // Only accepted requests record a device's address.
    EXPECT_TRUE(contesto->indirizzi_dispositivi().empty());

    // Upper-case hexadecimal signs just as well.
    Richiesta r = firmata("7");
    for (auto& ch : r.firma->firma_hex) ch = static_cast<char>(std::toupper(ch));
    EXPECT_TRUE(prova(r));

    // A stored secret that does not decode to 32 bytes counts against the device.
    ASSERT_TRUE(archivio->conn().exec("UPDATE crm_devices SET sign_secret = 'abc'"));
    const auto prima = colonna("rejected_count");
    // Sequence 8 is above the stored 7 and the request is correctly signed with the old secret, so
    // the stored secret alone causes the refusal.
    rifiutata(prova(firmata("8")), 401, "unauthorized", true);
    EXPECT_EQ(colonna("rejected_count"), prima + 1);
}

// With the store closed, a token of 129 characters still gets 401 and a charge, since its form is
// judged before the database is needed. A well-formed request gets 503 without a charge, as the
// failure is not the caller's.
TEST_F(AutenticaTest, StoreClosedGivesUnavailableButTheFormIsCheckedFirst) {
    archivio->chiudi();
    Richiesta lungo = firmata("1");
    lungo.token = std::string(129, 'a');
    rifiutata(prova(lungo), 401, "unauthorized", true);
    rifiutata(prova(firmata("1")), 503, "unavailable", false);
}

TEST_F(AutenticaTest, RevokedDeviceAndDatabaseErrors) {
    ASSERT_TRUE(crm::devices::revoke(archivio->conn(), id, "2026-01-02T00:00:00Z"));
    // A revoked tablet is charged, unlike the revoked workstation in the next test.
    rifiutata(prova(firmata("1")), 401, "unauthorized", true);
    ASSERT_TRUE(archivio->conn().exec("DROP TABLE crm_station_requests"));
    // With the table renamed the device lookup itself fails, which must give 500 without a charge
    // and not pass for an unknown token.
    ASSERT_TRUE(archivio->conn().exec("ALTER TABLE crm_devices RENAME TO vecchi"));
    rifiutata(prova(firmata("1")), 500, "internal", false);
}

TEST_F(AutenticaTest, AWorkstationTheMainWithdrewOrDoesNotKnowIsRefusedWithoutACharge) {
    // The tablet's token and secret move to a workstation; the tablet row keeps another token.
    ASSERT_TRUE(archivio->conn().exec(
        "UPDATE crm_devices SET token_hash = 'x', revoked_at = '2026-01-02T00:00:00Z'"));
    auto d = crm::devices::pair_station(archivio->conn(), "Cassa", TOKEN, SEGRETO,
                                        std::string(64, '1'), "1.0.3", "2026-01-03T00:00:00Z");
    ASSERT_TRUE(d) << d.error().message;
    // Reads by id because two rows exist from here on, and colonna would not say which one it
    // read.
    const auto rifiuti = [&] {
        auto st = archivio->conn().prepare(
            fmt::format("SELECT rejected_count FROM crm_devices WHERE id = {}", d->id));
        return st && st->step().value_or(false) ? st->get_int(0).value_or(-1) : -1;
    };
    const auto su_postazione = [&](std::string seq) {
        return prova(firmata(std::move(seq), "{}", std::string(TEMPO), "/api/postazione/ping"),
                     "postazione");
    };
    // Uses up sequence 1, so the spoiled requests below carry 2 and cannot be refused as replays.
    ASSERT_TRUE(su_postazione("1"));
    // Live: a wrong signature is still charged; a token that names no device at all (a row an
    // import dropped) is not, on the workstation routes only.
    Richiesta guasta = firmata("2", "{}", std::string(TEMPO), "/api/postazione/ping");
    guasta.corpo = "{ }";
    rifiutata(prova(guasta, "postazione"), 401, "unauthorized", true);
    Richiesta ignota = firmata("2", "{}", std::string(TEMPO), "/api/postazione/ping");
    ignota.token = std::string(64, 'c');
    rifiutata(prova(ignota, "postazione"), 401, "unauthorized", false);
    // autentica_testa must agree with the full check on whether the refusal is charged.
    EXPECT_FALSE(ingressi::server::autentica_testa(ignota, *contesto, "postazione")->conta);
    ignota.percorso = "/api/visit";
    // The same unknown token judged as a tablet is charged: the exemption depends on the kind
    // asked for.
    rifiutata(prova(ignota), 401, "unauthorized", true);
    // The one count comes from the changed body; the unknown token had no row to count against.
    EXPECT_EQ(rifiuti(), 1);
    // Left without its secret (a restore), then revoked: neither charged nor counted, however
    // many times it calls, with or without a valid signature.
    ASSERT_TRUE(archivio->conn().exec("UPDATE crm_devices SET sign_secret = NULL"));
    // Sequence 3 can be repeated because none of these calls is accepted, and twelve in a row show
    // that the exemption does not wear off.
    for (int i = 0; i < 12; ++i) rifiutata(su_postazione("3"), 401, "unauthorized", false);
    ASSERT_TRUE(crm::devices::revoke(archivio->conn(), d->id, "2026-01-04T00:00:00Z"));
    rifiutata(prova(guasta, "postazione"), 401, "unauthorized", false);
    EXPECT_FALSE(ingressi::server::autentica_testa(guasta, *contesto, "postazione")->conta);
    EXPECT_EQ(rifiuti(), 1);
    // The same token on a tablet route stays charged: the rule is the workstations'.
    rifiutata(prova(firmata("4")), 401, "unauthorized", true);
}

// All eight threads present sequence 3 while the row holds 0. Checking and storing the number must
// act as one step, or two threads could both see 0 and be accepted. The seven losers are counted
// as replays, and a total of exactly 7 also shows that no increment is lost.
TEST_F(AutenticaTest, OneRequestFromEightThreadsIsAcceptedOnce) {
    const Richiesta r = firmata("3");
    std::atomic<int> accettate{0}, rifiutate{0};
    std::vector<std::thread> fili;
    for (int i = 0; i < 8; ++i)
        fili.emplace_back([&, i] {
            Richiesta mia = r;
            mia.ip = qvtest::ip(fmt::format("127.0.0.{}", i + 2).c_str());
            auto a = prova(mia);
            (a ? accettate : rifiutate)++;
        });
    for (auto& f : fili) f.join();
    EXPECT_EQ(accettate.load(), 1);
    EXPECT_EQ(rifiutate.load(), 7);
    EXPECT_EQ(colonna("rejected_count"), 7);
}

TEST(IdBenFatto, LettersDigitsDashUnderscoreUpTo64) {
    EXPECT_FALSE(ingressi::server::id_ben_fatto(""));
    EXPECT_TRUE(ingressi::server::id_ben_fatto(std::string(64, 'a')));
    EXPECT_FALSE(ingressi::server::id_ben_fatto(std::string(65, 'a')));
    EXPECT_TRUE(ingressi::server::id_ben_fatto("abc-DEF_123"));
    EXPECT_FALSE(ingressi::server::id_ben_fatto("a.b"));
    EXPECT_FALSE(ingressi::server::id_ben_fatto("a b"));
    // An accented letter is refused: only ASCII letters count.
    EXPECT_FALSE(ingressi::server::id_ben_fatto("\u00e8"));
}

}  // namespace
