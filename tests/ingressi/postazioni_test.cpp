// The main workstation's routes over real TLS on 127.0.0.x: pairing with its one-time code and
// machine header, ping, forwarded calls with their replay record, and the strict body readers.
// Charged cases use sources of their own, so no address reaches the block of ten.

#include "ingressi/postazioni.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crm/dates.hpp"
#include "crm/devices.hpp"
#include "crm/dispatch.hpp"
#include "postazioni_prova.hpp"
#include "util/json_testo.hpp"

namespace {

using namespace qvtest;
using ingressi::postazioni::leggi_abbina;
using ingressi::postazioni::leggi_chiamata;
using ingressi::postazioni::leggi_ping;
using ingressi::postazioni::leggi_testata;
using ingressi::postazioni::leggi_testata_abbina;
using nlohmann::json;
using store::sql::Value;

// Compared as raw text, so the spelling and the order of the members count too. The version named
// is the main's own, not the one it refused.
const std::string VERSIONE_RIFIUTATA =
    R"({"error":"postazione/versione","versionePrincipale":"1.0.7"})";
// Nothing here writes to the athletes store, so this read answers null.
const std::string DB_GET = R"({"comando":"db_get","store":"athletes","key":1})";

// The document carries no id, so each run adds a new row under a new key. Counting rows in imports
// therefore counts how often a call really ran, and the marker tells which one. It is pasted in
// unescaped: keep it free of quotes and backslashes.
std::string db_add(const std::string& marcatore) {
    return R"({"comando":"db_add","store":"imports","doc":{"marker":")" + marcatore + R"("}})";
}

std::string errore(const char* codice) {
    return std::string(R"({"error":")") + codice + "\"}";
}

// ---- Readers ----

TEST(PostazioniLettori, PairingAndPingBodiesAreStrict) {
    EXPECT_TRUE(leggi_abbina(R"({"codice":"c","nome":"n","versione":"v","schema":[1,7]} )"));
    // Each entry breaks one rule: an unknown, repeated, null or missing member, a schema that is
    // not exactly two integers, a number one above the signed 64-bit maximum, text after the
    // object, a value that is no object, or nothing. Trailing spaces are allowed, as the line
    // above shows.
    for (const char* no : {
             R"({"codice":"c","nome":"n","versione":"v","schema":[1,7],"x":1})",
             R"({"codice":"c","nome":"n","nome":"m","versione":"v","schema":[1,7]})",
             R"({"codice":"c","nome":null,"versione":"v","schema":[1,7]})",
             R"({"codice":"c","nome":"n","versione":"v","schema":[1,6.0]})",
             R"({"codice":"c","nome":"n","versione":"v","schema":[1,6,7]})",
             R"({"codice":"c","nome":"n","versione":"v","schema":[1,"6"]})",
             R"({"codice":"c","nome":"n","versione":"v","schema":[1,9223372036854775808]})",
             R"({"codice":"c","nome":"n","versione":"v","schema":[1,7]} x)",
             R"({"nome":"n","versione":"v","schema":[1,7]})",
             R"([1,7])",
             "",
         })
        EXPECT_FALSE(leggi_abbina(no)) << no;
    // The reader checks only that both numbers fit in 64 bits; whether the pair suits the main is
    // decided later by the route.
    EXPECT_EQ(leggi_abbina(
                  R"({"codice":"c","nome":"n","versione":"v","schema":[-1,9223372036854775807]})")
                  ->schema,
              (ingressi::postazioni::Coppia{-1, 9223372036854775807}));

    // The head reader is the lenient one. It passes over unknown members and turns a schema of the
    // wrong shape into nullopt instead of failing, so a computer with another version can be told
    // so even when its body would not pass the strict reader.
    auto t = leggi_testata_abbina(R"({"x":{"y":[1]},"codice":"c","versione":"v","schema":"s"})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->codice, "c");
    EXPECT_EQ(t->schema, std::nullopt);
    // Leniency has limits: a missing schema, a code that is not text or a repeated member still
    // fails.
    EXPECT_FALSE(leggi_testata_abbina(R"({"codice":"c","versione":"v"})"));
    EXPECT_FALSE(leggi_testata_abbina(R"({"codice":1,"versione":"v","schema":[1,7]})"));
    EXPECT_FALSE(
        leggi_testata_abbina(R"({"codice":"c","codice":"c","versione":"v","schema":[1,7]})"));

    EXPECT_TRUE(leggi_ping(R"({"versione":"1.0.7","schema":[1,7]})"));
    EXPECT_FALSE(leggi_ping(R"({"versione":"1.0.7","schema":[1,7],"x":0})"));
    // The same split holds for ping and calls: leggi_testata accepts the extra member and the
    // fraction that the strict reader refuses.
    auto h = leggi_testata(R"({"versione":"1.0.7","schema":[1,6.0],"x":0})");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->schema, std::nullopt);
    EXPECT_FALSE(leggi_testata(R"({"versione":"1.0.7","versione":"1.0.7","schema":[1,7]})"));
    EXPECT_FALSE(leggi_testata(R"({"schema":[1,7]})"));
}

TEST(PostazioniLettori, CallBodiesReadTheCallFromItsOwnText) {
    auto c = leggi_chiamata(Principale::corpo_chiamata("id-1", DB_GET));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->id_richiesta, "id-1");
    EXPECT_EQ(c->chiamata.comando(), "db_get");
    // An escaped member name is the same name.
    EXPECT_TRUE(leggi_chiamata(
        R"({"ch\u0069amata":{"comando":"db_is_empty"},"idRichiesta":"a","schema":[1,7],"versione":"v"})"));
    // Repeated members are refused at every depth tried here, in the call itself and inside an
    // operation of a batch. A parser that kept one of the two values would run something other
    // than what the sender may have meant.
    for (
        const std::string& no : std::vector<std::string>{
            Principale::corpo_chiamata("a",
                                       R"({"comando":"db_get","store":"a","store":"b","key":1})"),
            // A member repeated inside a batch operation.
            Principale::corpo_chiamata(
                "a",
                R"({"comando":"db_tx","store":"imports","ops":[{"op":"delete","key":1,"key":2}]})"),
            Principale::corpo_chiamata("a", R"({"comando":"nope"})"),
            Principale::corpo_chiamata("a", "[]"),
            Principale::corpo_chiamata("a", DB_GET, "v", "[1,6.0]"),
            R"({"chiamata":{"comando":"db_is_empty"},"idRichiesta":"a","schema":[1,7],"versione":"v","x":1})",
            R"({"chiamata":{"comando":"db_is_empty"},"idRichiesta":5,"schema":[1,7],"versione":"v"})",
        })
        EXPECT_FALSE(leggi_chiamata(no)) << no;
    // A machine name is exactly 64 lower-case hexadecimal characters: capitals fail, and so does a
    // length of 63.
    EXPECT_TRUE(ingressi::postazioni::macchina_ben_fatta(MACCHINA_A));
    EXPECT_FALSE(ingressi::postazioni::macchina_ben_fatta(std::string(64, 'A')));
    EXPECT_FALSE(ingressi::postazioni::macchina_ben_fatta(std::string(63, 'a')));
}

// ---- Pairing ----

TEST(PostazioniAbbina, PairsAnnouncesAndSpendsTheCode) {
    Principale p;
    const std::string codice = p.codice();
    // The spaces around the name are part of the test: the stored name and the notice must both
    // read "Cassa 2".
    const std::string corpo = corpo_abbina(codice, "  Cassa 2 ");
    auto r = p.post("/api/postazione/abbina", corpo, "X-QV-Macchina: " + MACCHINA_A + "\r\n");
    ASSERT_EQ(r.stato, 200) << r.corpo;
    const auto j = json::parse(r.corpo);
    EXPECT_EQ(j["certFingerprint"], p.contesto->impronta);
    EXPECT_EQ(j["principale"], (json{{"nome", "Reception"}}));
    // The machine-name check is borrowed here because the secret and the token have the same form,
    // 64 lower-case hexadecimal characters.
    EXPECT_TRUE(ingressi::postazioni::macchina_ben_fatta(j["signSecret"].get<std::string>()));
    EXPECT_TRUE(ingressi::postazioni::macchina_ben_fatta(j["token"].get<std::string>()));
    EXPECT_EQ(j["epoca"].get<std::string>().size(), 32u);
    // Checked on the raw text, as the parsed object no longer shows the order in which the members
    // were sent.
    EXPECT_TRUE(r.corpo.starts_with(R"({"certFingerprint":)"));

    // All columns are joined in one value, so one comparison covers them; in SQL a NULL in any of
    // them would make the whole result NULL and fail the check. The pairing time must come from
    // the fake clock.
    EXPECT_EQ(
        p.testo("SELECT kind || '|' || mch || '|' || app_version || '|' || name || '|' || "
                "paired_at FROM crm_devices"),
        "postazione|" + MACCHINA_A + "|1.0.7|Cassa 2|" + crm::iso_timestamp(p.orologio->unix()));
    // ASSERT, because the lines below index the first notice.
    ASSERT_EQ(p.quanti_avvisi(), 1u);
    EXPECT_EQ(p.avvisi[0].tipo, ingressi::Avviso::Tipo::Postazione);
    EXPECT_EQ(p.avvisi[0].nome, "Cassa 2");
    EXPECT_EQ(p.avvisi[0].ip.text(), "127.0.0.1");
    EXPECT_EQ(p.avvisi[0].id, p.intero("SELECT id FROM crm_devices"));
    EXPECT_EQ(p.contesto->indirizzi_dispositivi().at(p.avvisi[0].id).text(), "127.0.0.1");
    // Neither credential is kept in clear.
    EXPECT_EQ(p.intero("SELECT count(*) FROM crm_devices WHERE token_hash = ?1",
                       {Value(j["token"].get<std::string>())}),
              0);

    auto again = p.post("/api/postazione/abbina", corpo, "X-QV-Macchina: " + MACCHINA_A + "\r\n",
                        "127.0.0.2");
    EXPECT_EQ(again.stato, 403);
    EXPECT_EQ(again.corpo, errore("unauthorized"));
    EXPECT_EQ(p.addebiti("127.0.0.2"), 1u);
    EXPECT_EQ(p.addebiti("127.0.0.1"), 0u);
}

TEST(PostazioniAbbina, SwitchOffAnswersDisabledEverywhereAndKeepsTheCode) {
    Principale p;
    // Paired while the switch is still on, so that properly signed requests can be tried once it
    // is off.
    auto k = p.abbina();
    ASSERT_TRUE(k);
    p.interruttore(false);
    const std::string codice = p.codice();
    const std::string intest = "X-QV-Macchina: " + MACCHINA_B + "\r\n";
    EXPECT_EQ(p.post("/api/postazione/abbina", corpo_abbina(codice), intest).corpo,
              errore("disabled"));
    // Neither signed nor valid as a body, and still "disabled": the switch is looked at before the
    // credentials and before the content.
    EXPECT_EQ(p.post("/api/postazione/ping", "{}").corpo, errore("disabled"));
    EXPECT_EQ(p.post("/api/postazione/chiamata", "{}").corpo, errore("disabled"));
    auto ping = p.ping(*k);
    EXPECT_EQ(ping.stato, 503);
    EXPECT_EQ(ping.corpo, errore("disabled"));
    EXPECT_EQ(p.chiama(*k, "x", DB_GET).corpo, errore("disabled"));
    // The signed requests spent nothing: the device was never seen.
    EXPECT_EQ(p.intero("SELECT seq FROM crm_devices WHERE id = ?1", {Value(k->id)}), 0);
    EXPECT_EQ(p.addebiti("127.0.0.1"), 0u);
    p.interruttore(true);
    // The refusal above did not spend the code, so it pairs as soon as the switch is back on.
    EXPECT_EQ(p.post("/api/postazione/abbina", corpo_abbina(codice), intest).stato, 200);
}

TEST(PostazioniAbbina, HeadsTheRouteRefusesAreAnsweredBeforeTheirBody) {
    // Heads that declare a body as large as their route takes and send none of it: the answer
    // comes from the head alone.
    Principale p;
    auto k = p.abbina();
    ASSERT_TRUE(k);
    // Sends a head that declares the largest body of its route, 65536 bytes for pairing and
    // 33554432 for the others, then waits for a reply without sending any of it. A server that
    // wanted the body first would have nothing to answer yet. A failed handshake or send returns
    // an empty reply, which the comparisons below reject.
    const auto testa = [&](const std::string& percorso, const std::string& intestazioni) {
        p.posto_libero("127.0.0.1");
        ClienteTls c(p.ca_pem(), "127.0.0.1", p.dest());
        if (!c.stretta() ||
            !c.invia("POST " + percorso + " HTTP/1.1\r\n" + intestazioni + "Content-Length: " +
                     (percorso.ends_with("abbina") ? "65536" : "33554432") + "\r\n\r\n"))
            return RispostaProva{};
        return analizza(c.leggi_una());
    };
    // Complete in form, but "ab" is no real signature: before the body arrives only the presence
    // of the three headers can be judged.
    const std::string firma =
        "X-QV-Time: 2026-01-01T10:00:00\r\nX-QV-Seq: 9\r\nX-QV-Signature: ab\r\n";
    EXPECT_EQ(testa("/api/postazione/ping", "").corpo, errore("unauthorized"));
    EXPECT_EQ(testa("/api/postazione/chiamata", "Authorization: Bearer " + k->token + "\r\n").corpo,
              errore("unauthorized"));  // no signing headers
    // A token no device holds: refused, not charged (a workstation the main no longer knows).
    EXPECT_EQ(testa("/api/postazione/ping", "Authorization: Bearer sconosciuto\r\n" + firma).corpo,
              errore("unauthorized"));
    // The two charges are for the request without a token and the one without signing headers; the
    // unknown token adds none.
    EXPECT_EQ(p.addebiti("127.0.0.1"), 2u);
    p.interruttore(false);
    for (const char* percorso :
         {"/api/postazione/ping", "/api/postazione/chiamata", "/api/postazione/abbina"}) {
        const auto r = testa(percorso, "Authorization: Bearer " + k->token + "\r\n" + firma);
        EXPECT_EQ(r.stato, 503) << percorso;
        EXPECT_EQ(r.corpo, errore("disabled"));
    }
    // Still two, and the sequence number 9 of the heads above was not recorded: with the switch
    // off a request neither costs its sender anything nor changes the device.
    EXPECT_EQ(p.addebiti("127.0.0.1"), 2u);
    EXPECT_EQ(p.intero("SELECT seq FROM crm_devices WHERE id = ?1", {Value(k->id)}), 0);
}

TEST(PostazioniAbbina, ValidCodeRefusalsChargeAndSpendAsTheRulesSay) {
    // `corpo` builds the body around a fresh code. `addebitata` says whether the refusal is
    // charged to the source, `spesa` whether the code is gone afterwards; the two are independent.
    struct Caso {
        const char* nome;
        std::function<std::string(const std::string&)> corpo;
        std::optional<std::string> macchina;
        int stato;
        std::string risposta;
        bool addebitata;
        bool spesa;
    };
    const std::string h = MACCHINA_A;
    // A version or schema refusal (409) spends the code but charges nobody. A blank name, an
    // overlong version, a missing code or a bad machine header is charged and leaves the code
    // good. An extra member with the right version does both, as it is found only after the code
    // has been taken; with another version the 409 comes first.
    const std::vector<Caso> casi = {
        {"older version", [](auto& c) { return corpo_abbina(c, "Cassa", "1.0.2"); }, h, 409,
         VERSIONE_RIFIUTATA, false, true},
        {"blank name", [](auto& c) { return corpo_abbina(c, "  "); }, h, 400, errore("bad-name"),
         true, false},
        {"version of 33 bytes",
         [](auto& c) { return corpo_abbina(c, "Cassa", std::string(33, '1')); }, h, 400,
         errore("bad-request"), true, false},
        {"extra member",
         [](auto& c) {
             // Cuts off the closing brace, then adds the member and a new brace.
             return corpo_abbina(c).substr(0, corpo_abbina(c).size() - 1) + R"(,"x":1})";
         },
         h, 400, errore("bad-request"), true, true},
        {"extra member, other version",
         [](auto& c) {
             auto b = corpo_abbina(c, "Cassa", "2.0.0");
             return b.substr(0, b.size() - 1) + R"(,"x":1})";
         },
         h, 409, VERSIONE_RIFIUTATA, false, true},
        {"schema with a fraction",
         [](auto& c) { return corpo_abbina(c, "Cassa", "1.0.7", "[1,6.0]"); }, h, 409,
         VERSIONE_RIFIUTATA, false, true},
        {"no code", [](auto&) { return R"({"nome":"Cassa","versione":"1.0.7","schema":[1,7]})"; },
         h, 400, errore("bad-request"), true, false},
        {"no machine header", [](auto& c) { return corpo_abbina(c); }, std::nullopt, 400,
         errore("bad-request"), true, false},
        {"machine header not hex", [](auto& c) { return corpo_abbina(c); }, "ABC", 400,
         errore("bad-request"), true, false},
    };
    Principale p;
    int n = 10;
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        const std::string sorgente = "127.0.0." + std::to_string(n++);
        const std::string codice = p.codice();
        // Counted again in each turn, because the follow-up request of an earlier row may have
        // paired and added a device and a notice.
        const auto righe = p.intero("SELECT count(*) FROM crm_devices");
        const auto avvisi = p.quanti_avvisi();
        auto r = p.post("/api/postazione/abbina", caso.corpo(codice),
                        caso.macchina ? "X-QV-Macchina: " + *caso.macchina + "\r\n" : "",
                        sorgente.c_str());
        EXPECT_EQ(r.stato, caso.stato);
        EXPECT_EQ(r.corpo, caso.risposta);
        EXPECT_EQ(p.addebiti(sorgente.c_str()), caso.addebitata ? 1u : 0u);
        EXPECT_EQ(p.intero("SELECT count(*) FROM crm_devices"), righe);
        EXPECT_EQ(p.quanti_avvisi(), avvisi);
        // The same code, now in a right request.
        auto dopo = p.post("/api/postazione/abbina", corpo_abbina(codice),
                           "X-QV-Macchina: " + MACCHINA_A + "\r\n", "127.0.0.9");
        EXPECT_EQ(dopo.stato, caso.spesa ? 403 : 200);
    }
    // A code between spaces and a line break pairs like the bare one.
    const std::string codice = p.codice();
    // The doubled backslash puts the two characters \n into the JSON text, where they are the
    // escape for a line break; a raw line break inside a JSON string would be invalid.
    EXPECT_EQ(p.post("/api/postazione/abbina", corpo_abbina(" \\n" + codice + "  "),
                     "X-QV-Macchina: " + MACCHINA_B + "\r\n")
                  .stato,
              200);
}

TEST(PostazioniAbbina, TheSameMachineReplacesItsPairingAndOneCodePairsOnce) {
    Principale p;
    auto primo = p.abbina(MACCHINA_A);
    ASSERT_TRUE(primo);
    // Sixty seconds apart, so the two pairing times differ and the revocation of the first can be
    // matched with the pairing of the second.
    p.orologio->avanza(60);
    auto secondo = p.abbina(MACCHINA_A, "Cassa nuova");
    ASSERT_TRUE(secondo);
    EXPECT_EQ(p.testo("SELECT revoked_at FROM crm_devices WHERE id = ?1", {Value(primo->id)}),
              p.testo("SELECT paired_at FROM crm_devices WHERE id = ?1", {Value(secondo->id)}));
    // The replaced device keeps its row for the history but loses its secret, so nothing can be
    // checked against it any more.
    EXPECT_EQ(p.intero("SELECT count(*) FROM crm_devices WHERE id = ?1 AND sign_secret IS NULL",
                       {Value(primo->id)}),
              1);
    EXPECT_EQ(p.ping(*primo, R"({"schema":[1,7],"versione":"1.0.7"})", "127.0.0.3").stato, 401);
    EXPECT_EQ(p.ping(*secondo).stato, 200);
    EXPECT_EQ(p.intero("SELECT count(*) FROM crm_devices WHERE mch = ?1 AND revoked_at IS NULL",
                       {Value(MACCHINA_A)}),
              1);

    // One code presented twice at the same moment.
    const std::string corpo = corpo_abbina(p.codice());
    std::atomic<int> ok{0}, no{0};
    // Runs on two threads with one shared body. Either may win, so the outcomes are only counted,
    // in atomics, and the loser must get the 403 of a spent code.
    auto prova = [&](const char* sorgente) {
        auto r = p.post("/api/postazione/abbina", corpo, "X-QV-Macchina: " + MACCHINA_B + "\r\n",
                        sorgente);
        (r.stato == 200 ? ok : no)++;
        if (r.stato != 200) {
            EXPECT_EQ(r.stato, 403);
        }
    };
    std::thread a(prova, "127.0.0.4"), b(prova, "127.0.0.5");
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(no.load(), 1);
}

// ---- Ping ----

TEST(PostazioniPing, AnswersTheMainAndRecordsTheVersion) {
    Principale p;
    auto k = p.abbina();
    ASSERT_TRUE(k);
    auto r = p.ping(*k);
    EXPECT_EQ(r.stato, 200);
    // The whole body is compared, which also shows that outside a restore there is no "ripristino"
    // member.
    EXPECT_EQ(r.corpo, R"({"principale":{"nome":"Reception"},"versione":"1.0.7"})");

    // The schema matches, but the version alone is enough for a 409. The version is stored all the
    // same, so the main knows what the refused workstation runs.
    auto nuova = p.ping(*k, R"({"schema":[1,7],"versione":"1.0.3"})");
    EXPECT_EQ(nuova.stato, 409);
    EXPECT_EQ(nuova.corpo, VERSIONE_RIFIUTATA);
    const std::string versione = "SELECT app_version FROM crm_devices WHERE id = ?1";
    EXPECT_EQ(p.testo(versione, {Value(k->id)}), "1.0.3");

    // A version of 33 bytes is refused before it is stored, so the column keeps 1.0.3.
    auto lunga = p.ping(*k, R"({"schema":[1,7],"versione":")" + std::string(33, '9') + "\"}");
    EXPECT_EQ(lunga.corpo, errore("bad-request"));
    EXPECT_EQ(p.testo(versione, {Value(k->id)}), "1.0.3");

    p.orologio->avanza(30);
    // The extra member makes this a 400, yet version and last-seen time are updated: both come
    // from the lenient head reading, ahead of the strict one.
    auto extra = p.ping(*k, R"({"schema":[1,7],"versione":"1.0.7","x":1})");
    EXPECT_EQ(extra.stato, 400);
    EXPECT_EQ(extra.corpo, errore("bad-request"));
    EXPECT_EQ(p.testo(versione, {Value(k->id)}), "1.0.7");
    EXPECT_EQ(p.testo("SELECT last_seen_at FROM crm_devices WHERE id = ?1", {Value(k->id)}),
              crm::iso_timestamp(p.orologio->unix()));
    // Wrong version and extra member together answer with the version refusal, the same order as
    // in pairing.
    auto altra = p.ping(*k, R"({"schema":[1,5],"versione":"1.0.2","x":1})");
    EXPECT_EQ(altra.corpo, VERSIONE_RIFIUTATA);

    // The signature covers the bytes as sent, before any unpacking. It is valid here, so the reply
    // is 400 for bytes that are not gzip and not 401.
    auto gzip = p.firmata(*k, "/api/postazione/ping", "non e' gzip", "127.0.0.1",
                          "Content-Encoding: gzip\r\n");
    EXPECT_EQ(gzip.stato, 400);
    EXPECT_EQ(gzip.corpo, errore("bad-request"));
    // Failures of a correctly signed request are not charged to the address.
    EXPECT_EQ(p.addebiti("127.0.0.1"), 0u);
}

// ---- Forwarded calls ----

TEST(PostazioniChiamata, ChecksInOrderAndNeverCharges) {
    Principale p;
    auto k = p.abbina();
    ASSERT_TRUE(k);
    // 22 + 22 + 20 characters make 64, the longest request id, and use letters, digits, hyphen and
    // underscore. The loop below tries 65 characters, none, and a dot.
    const std::string id64 = std::string(22, 'A') + std::string(22, 'z') + "0123456789-_abcdefgh";
    ASSERT_EQ(id64.size(), 64u);
    auto ok = p.chiama(*k, id64, DB_GET);
    EXPECT_EQ(ok.stato, 200);
    EXPECT_EQ(ok.corpo, R"({"ok":null})");
    for (const std::string& id : std::vector<std::string>{id64 + "a", "", "a.b"})
        EXPECT_EQ(p.chiama(*k, id, DB_GET).corpo, errore("bad-request")) << id;
    auto corpo = [&](const std::string& id, const std::string& ch, const char* v,
                     const char* s = "[1,7]") {
        return p.firmata(*k, "/api/postazione/chiamata", Principale::corpo_chiamata(id, ch, v, s));
    };
    // Each of these bodies is wrong in one or two ways, and the reply shows which check comes
    // first: the request id, then version and schema, then the call itself. Hence the unknown
    // command is a version refusal under 1.0.2 and a bad request only under 1.0.7.
    EXPECT_EQ(corpo("a.b", DB_GET, "1.0.2").corpo, errore("bad-request"));
    EXPECT_EQ(corpo("a", R"({"comando":"nope"})", "1.0.2").corpo, VERSIONE_RIFIUTATA);
    EXPECT_EQ(corpo("a", R"({"comando":"nope"})", "1.0.7").corpo, errore("bad-request"));
    EXPECT_EQ(corpo("a", DB_GET, "1.0.7", "[1,5]").corpo, VERSIONE_RIFIUTATA);
    // The export is a known operation but is kept for the main computer, so the route refuses it
    // with 403.
    auto esporta = p.chiama(*k, "e", R"({"comando":"crm","cmd":"crm_export","args":{}})");
    EXPECT_EQ(esporta.stato, 403);
    EXPECT_EQ(esporta.corpo, errore("postazione/solo-principale"));
    // Unlike an unknown "comando", an unknown CRM operation gets through to the dispatcher, whose
    // error travels back inside a 200.
    auto ignota = p.chiama(*k, "u", R"({"comando":"crm","cmd":"crm_nonexistent","args":{}})");
    EXPECT_EQ(ignota.stato, 200);
    EXPECT_EQ(
        ignota.corpo,
        R"({"errore":{"code":"crm/unknown-command","message":"operazione sconosciuta: crm_nonexistent"}})");
    EXPECT_EQ(p.firmata(*k, "/api/postazione/chiamata", "").corpo, errore("bad-request"));
    EXPECT_EQ(p.addebiti("127.0.0.1"), 0u);
    // Neither the reads nor the refusals left a record. Rows with an empty id are left out of the
    // count; a call cannot make one, as the empty id is refused above.
    EXPECT_EQ(p.intero("SELECT count(*) FROM crm_station_requests WHERE request_id <> ''"), 0);
}

// Two workstations paired with one main. The tests tell a call that ran from one answered out of
// the record by counting documents and comparing replies.
class Repliche : public ::testing::Test {
  protected:
    void SetUp() override {
        auto a = p.abbina(MACCHINA_A);
        auto b = p.abbina(MACCHINA_B, "Cassa B");
        // A fatal failure in SetUp skips the test body, so no test runs on empty credentials.
        ASSERT_TRUE(a && b);
        ka = *a;
        kb = *b;
    }
    std::int64_t documenti() { return p.intero("SELECT count(*) FROM imports"); }
    std::int64_t registrate() {
        return p.intero("SELECT count(*) FROM crm_station_requests WHERE request_id <> ''");
    }
    Principale p;
    Credenziali ka, kb;
};

TEST_F(Repliche, AWriteRunsOncePerDeviceAndRequestId) {
    auto primo = p.chiama(ka, "r1", db_add("uno"));
    ASSERT_EQ(primo.stato, 200) << primo.corpo;
    const auto chiave = json::parse(primo.corpo)["ok"];
    ASSERT_TRUE(chiave.is_number_integer());
    auto ancora = p.chiama(ka, "r1", db_add("uno"));
    EXPECT_EQ(ancora.corpo, primo.corpo);
    // Another write under the same id gets the first reply and does not run.
    EXPECT_EQ(p.chiama(ka, "r1", db_add("due")).corpo, primo.corpo);
    EXPECT_EQ(documenti(), 1);
    // The record is per workstation.
    auto altra = p.chiama(kb, "r1", db_add("uno"));
    EXPECT_EQ(altra.stato, 200);
    EXPECT_NE(altra.corpo, primo.corpo);
    EXPECT_EQ(documenti(), 2);

    // The same id on two connections at once runs once.
    std::string risposte[2];
    std::mutex m;
    auto invia = [&](int i, const char* sorgente) {
        std::string h;
        {
            // The lock guards the counter in `ka`, which testata_firmata increments; it is
            // released before sending, so that the two requests can meet in the server.
            std::lock_guard l(m);  // sequence numbers in order of signing, sent together
            h = p.testata_firmata(ka, "/api/postazione/chiamata",
                                  Principale::corpo_chiamata("r2", db_add("tre")));
        }
        risposte[i] = p.post("/api/postazione/chiamata",
                             Principale::corpo_chiamata("r2", db_add("tre")), h, sorgente)
                          .corpo;
    };
    std::thread t1(invia, 0, "127.0.0.6"), t2(invia, 1, "127.0.0.7");
    t1.join();
    t2.join();
    // A sequence number overtaken by the other request is refused before the call runs; whoever
    // got through ran it, and a repeat finds its record.
    const auto dopo = p.chiama(ka, "r2", db_add("tre"));
    // One of the two may hold a refusal because its number was overtaken, so only successful
    // replies must match the recorded one.
    for (const auto& r : risposte)
        if (r.starts_with(R"({"ok")")) {
            EXPECT_EQ(r, dopo.corpo);
        }
    EXPECT_EQ(p.intero("SELECT count(*) FROM imports WHERE json_extract(doc, '$.marker') = 'tre'"),
              1);
}

TEST_F(Repliche, FailedWritesAndReadsLeaveNoRecord) {
    auto male =
        p.chiama(ka, "f", R"({"comando":"crm","cmd":"crm_member_create","args":{"input":{}}})");
    // A failure of the operation itself is a 200 with "errore". Because no record is kept, the
    // secondary can send a corrected call under the same id.
    EXPECT_EQ(male.stato, 200);
    EXPECT_EQ(json::parse(male.corpo)["errore"]["code"], "crm/invalid-input");
    EXPECT_EQ(registrate(), 0);
    // The id is not spent: the next call under it runs.
    EXPECT_EQ(p.chiama(ka, "f", db_add("dopo")).stato, 200);
    EXPECT_EQ(documenti(), 1);

    const std::string leggi = R"({"comando":"db_get","store":"imports","key":1})";
    const auto prima = p.chiama(ka, "g", leggi).corpo;
    p.archivio->con_store([](store::Store& s) {
        return s.put("imports", json{{"id", 1}, {"marker", "cambiato"}}).has_value();
    });
    // The same id gives a different answer after the document was changed behind the workstation's
    // back: reads are run afresh each time. The single record counted below is that of the write
    // "f".
    EXPECT_NE(p.chiama(ka, "g", leggi).corpo, prima);
    EXPECT_EQ(registrate(), 1);
    // A list of documents goes back as its values.
    const auto tutti = p.chiama(ka, "h", R"({"comando":"db_get_all","store":"imports"})");
    EXPECT_EQ(tutti.stato, 200);
    EXPECT_EQ(json::parse(tutti.corpo)["ok"], json::parse(R"([{"id":1,"marker":"cambiato"}])"))
        << tutti.corpo;
    // So does an athlete's entries through a view.
    p.archivio->con_store([](store::Store& s) {
        return s
            .put("entries", json::parse(R"({"key":"v1::cardio::c1","vaultId":"v1",)"
                                        R"("entry":{"id":"c1","payload":{"samples":[{"t":1}]}}})"))
            .has_value();
    });
    // The lean view takes the samples out of the entry and returns them beside it as one array per
    // field. The one sample has only "t", so "hr" and "dM" hold null in its place.
    const auto voci =
        p.chiama(ka, "i", R"({"comando":"db_entries","vaultId":"v1","kind":"","view":"lean"})");
    EXPECT_EQ(
        json::parse(voci.corpo)["ok"],
        json::parse(
            R"({"entries":[{"id":"c1","payload":{}}],"samples":[{"t":[1],"hr":[null],"dM":[null]}]})"))
        << voci.corpo;
    // And a piece of a list read, with the key to go on after.
    const auto pezzo = p.chiama(
        ka, "j",
        R"({"comando":"db_get_all_piece","store":"imports","index":"","query":[],"after":null,"keys":false})");
    EXPECT_EQ(json::parse(pezzo.corpo)["ok"],
              json::parse(R"({"items":[{"id":1,"marker":"cambiato"}],"next":null})"))
        << pezzo.corpo;
    EXPECT_EQ(registrate(), 1);
}

// While a restore keeps the writing connection from everyone: a write is looked up in its record
// first and answered from it when it ran (a secondary that resends an uncertain write during the
// restore settles it rightly), refused with the restore's error when it did not (and then runs
// nowhere); reads and the ping answer from the data as it was; sequence numbers are still spent
// once; a pairing waits, its code kept.
TEST_F(Repliche, DuringARestoreWritesAreLookedUpFirstAndReadsAnswerTheDataAsItWas) {
    // Written and recorded before the restore starts; this is the write that must still be
    // answered while it runs.
    const auto corso = p.chiama(ka, "r0", db_add("prima"));
    ASSERT_EQ(corso.stato, 200);
    const std::string rifiutata =
        R"({"errore":{"code":"db/restore-running","message":"ripristino in corso: riprova tra poco"}})";
    // Issued before the restore, so that the same code can be tried during it and again
    // afterwards.
    const std::string codice = p.codice();
    p.archivio->ripristina();

    EXPECT_EQ(p.chiama(ka, "r0", db_add("prima")).corpo, corso.corpo);
    EXPECT_EQ(p.chiama(ka, "r1", db_add("uno")).corpo, rifiutata);
    const auto letta = p.chiama(ka, "g", R"({"comando":"db_get_all","store":"imports"})");
    EXPECT_EQ(letta.stato, 200);
    EXPECT_EQ(json::parse(letta.corpo)["ok"].size(), 1u) << letta.corpo;
    const auto ping = p.ping(ka);
    EXPECT_EQ(ping.stato, 200);
    EXPECT_EQ(json::parse(ping.corpo)["ripristino"], true) << ping.corpo;
    // A request sent twice is accepted once, though the row cannot record its number.
    const std::string corpo = Principale::corpo_chiamata("g2", DB_GET);
    const std::string testata = p.testata_firmata(ka, "/api/postazione/chiamata", corpo);
    EXPECT_EQ(p.post("/api/postazione/chiamata", corpo, testata).stato, 200);
    // The store takes no writes at this moment, so the spent number has to be remembered outside
    // the device's row.
    EXPECT_EQ(p.post("/api/postazione/chiamata", corpo, testata).stato, 401);
    // Without the signing headers, refused as ever; the tablet routes: unavailable, which the
    // tablet queues and sends again; a pairing: unavailable because of the restore, its code
    // still good.
    EXPECT_EQ(p.post("/api/postazione/chiamata", corpo).stato, 401);
    EXPECT_EQ(p.post("/api/visit", R"({"code":"x"})").corpo, errore("unavailable"));
    const auto abbina = p.post("/api/postazione/abbina", corpo_abbina(codice),
                               "X-QV-Macchina: " + MACCHINA_A + "\r\n");
    EXPECT_EQ(abbina.stato, 503);
    EXPECT_EQ(abbina.corpo, R"({"error":"unavailable","ripristino":true})");
    EXPECT_EQ(p.addebiti("127.0.0.1"), 1u);  // the unsigned call only
    p.archivio->ripristina(false);

    // The refused write ran nowhere and left no record: the same id runs once now. The number
    // spent during the restore stays spent.
    EXPECT_EQ(registrate(), 1);
    auto dopo = p.chiama(ka, "r1", db_add("uno"));
    EXPECT_EQ(dopo.stato, 200);
    EXPECT_TRUE(dopo.corpo.starts_with(R"({"ok":)")) << dopo.corpo;
    EXPECT_EQ(documenti(), 2);
    // Refused even now that the row can be written again: ending the restore must not reopen
    // numbers used while it ran.
    EXPECT_EQ(p.post("/api/postazione/chiamata", corpo, testata).stato, 401);
    EXPECT_EQ(p.post("/api/postazione/abbina", corpo_abbina(codice),
                     "X-QV-Macchina: " + MACCHINA_A + "\r\n")
                  .stato,
              200);
}

TEST_F(Repliche, SettingsKeepTheMainsTabletAndPortAndInstantsAreTheMains) {
    auto attuali = p.chiama(ka, "s0", R"({"comando":"crm","cmd":"crm_settings_get","args":{}})");
    auto s = json::parse(attuali.corpo)["ok"];
    // Three settings are changed. The tablet switch and the port belong to the main and come back
    // as its own values, false and 8787; the fee is an ordinary setting and is saved as 1234.
    s["checkinTabletEnabled"] = true;
    s["checkinPort"] = 9000;
    s["enrollmentFeeCents"] = 1234;
    auto r = p.chiama(
        ka, "s1",
        json{{"comando", "crm"}, {"cmd", "crm_settings_set"}, {"args", {{"settings", s}}}}.dump());
    ASSERT_EQ(r.stato, 200) << r.corpo;
    const auto salvate = json::parse(r.corpo)["ok"];
    EXPECT_EQ(salvate["checkinTabletEnabled"], false);
    EXPECT_EQ(salvate["checkinPort"], 8787);
    EXPECT_EQ(salvate["enrollmentFeeCents"], 1234);
    // Without a settings object the call reaches the operation unchanged.
    auto senza = p.chiama(ka, "s2", R"({"comando":"crm","cmd":"crm_settings_set","args":{}})");
    EXPECT_TRUE(json::parse(senza.corpo).contains("errore")) << senza.corpo;

    auto m = p.chiama(
        ka, "m1",
        R"({"comando":"crm","cmd":"crm_member_create","args":{"input":{"firstName":"Anna","lastName":"Rossi"}}})");
    ASSERT_EQ(m.stato, 200) << m.corpo;
    // The creation time equals the main's fake clock, to which the stored form is compared
    // directly.
    EXPECT_EQ(json::parse(m.corpo)["ok"]["createdAt"], crm::iso_timestamp(p.orologio->unix()));
}

TEST_F(Repliche, RecordsLastADayAndArePurgedByLaterWrites) {
    auto r1 = p.chiama(ka, "r1", db_add("uno"));
    p.orologio->avanza(86400);
    // r1 was recorded at t and the clock now reads t + 86400, so it is exactly a day old. The
    // purge takes only older records and leaves it.
    ASSERT_EQ(p.chiama(kb, "r2", db_add("due")).stato, 200);  // purges before t: keeps r1
    p.orologio->avanza(3600);
    // A repeat does not purge: at t + 90000 the record is over a day old, but no write has run
    // since to remove it, so it still answers.
    EXPECT_EQ(p.chiama(ka, "r1", db_add("uno")).corpo, r1.corpo);
    EXPECT_EQ(documenti(), 2);
    ASSERT_EQ(p.chiama(kb, "r3", db_add("tre")).stato, 200);  // purges before t + 3600
    EXPECT_NE(p.chiama(ka, "r1", db_add("uno")).corpo, r1.corpo);
    // uno, due and tre, then uno once more: after the purge by r3 the id r1 counts as new and the
    // write runs again.
    EXPECT_EQ(documenti(), 4);

    // Written at u, deleted by a write recorded at u + 86401.
    ASSERT_EQ(p.chiama(ka, "r4", db_add("quattro")).stato, 200);
    p.orologio->avanza(86401);
    ASSERT_EQ(p.chiama(kb, "r5", db_add("cinque")).stato, 200);
    EXPECT_EQ(p.intero("SELECT count(*) FROM crm_station_requests WHERE request_id = 'r4'"), 0);
}

TEST_F(Repliche, AStepOfTheWallClockNeitherShortensNorStretchesTheDay) {
    int n = 0;
    // The steps go beyond a day forwards, by hours, and beyond a day backwards. Were records aged
    // on the wall clock, 86500 would purge one at once and -90000 would keep it for over two days.
    for (const std::int64_t passo : {86500, 90000, 7200, -3600, -90000}) {
        SCOPED_TRACE(passo);
        const std::string id = fmt::format("p{}", ++n);
        const std::int64_t t = p.orologio->unix();
        const auto primo = p.chiama(ka, id, db_add(id));
        ASSERT_EQ(primo.stato, 200);
        p.orologio->imposta(t + passo);                                 // the wall clock alone
        // Sent by the other workstation, since a purge comes with a write that really runs; the
        // repeat from `ka` must be answered without running.
        ASSERT_EQ(p.chiama(kb, id + "b", db_add("altro")).stato, 200);  // a purge
        EXPECT_EQ(p.chiama(ka, id, db_add(id)).corpo, primo.corpo);
        // A day of the boot clock later, whatever the wall clock says, the next write purges it.
        p.orologio->avanza(86401);
        ASSERT_EQ(p.chiama(kb, id + "c", db_add("altro")).stato, 200);
        EXPECT_EQ(p.intero(fmt::format(
                      "SELECT count(*) FROM crm_station_requests WHERE request_id = '{}'", id)),
                  0);
    }
    // The first id ran only once although its record was purged later; the document itself is not
    // touched by purges.
    EXPECT_EQ(p.intero("SELECT count(*) FROM imports WHERE json_extract(doc, '$.marker') = 'p1'"),
              1);
}

TEST_F(Repliche, AfterARebootRecordsAgeOnTheWallClock) {
    const std::int64_t t = p.orologio->unix();
    const auto primo = p.chiama(ka, "r", db_add("uno"));
    ASSERT_EQ(primo.stato, 200);
    // Ten hours later, through a reboot: the wall clock of the new start carries the record on.
    p.orologio->riavvia("secondo-avvio", 60);
    p.orologio->imposta(t + 36000);
    ASSERT_EQ(p.chiama(kb, "x", db_add("altro")).stato, 200);
    EXPECT_EQ(p.chiama(ka, "r", db_add("uno")).corpo, primo.corpo);
    // 36000 + 50000 = 86000 seconds, 400 short of a day, so the record must survive the purge of
    // the next write.
    p.orologio->avanza(50000);
    ASSERT_EQ(p.chiama(kb, "y", db_add("altro")).stato, 200);
    EXPECT_EQ(p.chiama(ka, "r", db_add("uno")).corpo, primo.corpo);
    // A reboot whose wall clock stands two days on: the record is taken for two days old.
    ASSERT_EQ(p.chiama(ka, "s", db_add("due")).stato, 200);
    p.orologio->riavvia("terzo-avvio", 60);
    p.orologio->avanza(2 * 86400);
    ASSERT_EQ(p.chiama(kb, "z", db_add("altro")).stato, 200);
    EXPECT_EQ(p.intero("SELECT count(*) FROM crm_station_requests WHERE request_id = 's'"), 0);
}

TEST_F(Repliche, AComputerPairedAgainIsAnsweredFromTheRecordsOfItsEarlierPairing) {
    const auto primo = p.chiama(ka, "r1", db_add("uno"));
    ASSERT_EQ(primo.stato, 200);
    // Revoked, then paired again: a new device of the same computer.
    ASSERT_TRUE(p.archivio->con_store([&](store::Store& s) {
        return crm::devices::revoke(s.conn(), ka.id, "2026-01-01T00:00:00Z").has_value();
    }));
    EXPECT_EQ(p.chiama(ka, "r2", db_add("due")).stato, 401);
    auto a2 = p.abbina(MACCHINA_A, "Cassa A");
    ASSERT_TRUE(a2);
    EXPECT_NE(a2->id, ka.id);
    // The epoch belongs to the main's record and not to a pairing, so pairing again does not
    // change it.
    EXPECT_EQ(a2->epoca, ka.epoca);
    // The record is stored under the old device, yet it answers the new one because both have the
    // same machine name. Without this, a write resent after a new pairing would run twice.
    EXPECT_EQ(p.chiama(*a2, "r1", db_add("uno")).corpo, primo.corpo);
    // Paired again over a live pairing (a new root): the records of both earlier ones answer.
    ASSERT_EQ(p.chiama(*a2, "r3", db_add("tre")).stato, 200);
    auto a3 = p.abbina(MACCHINA_A, "Cassa A");
    ASSERT_TRUE(a3);
    // a3 replaces a2, which replaced ka: the records must be found across more than one earlier
    // pairing.
    EXPECT_EQ(p.chiama(*a3, "r1", db_add("uno")).corpo, primo.corpo);
    EXPECT_EQ(p.intero("SELECT count(*) FROM imports WHERE json_extract(doc, '$.marker') = 'tre'"),
              1);
    EXPECT_EQ(p.chiama(*a3, "r3", db_add("tre")).stato, 200);
    // uno and tre, one each, in spite of the repeats under two later devices.
    EXPECT_EQ(documenti(), 2);
    // Another computer's records never answer it.
    ASSERT_EQ(p.chiama(kb, "r4", db_add("quattro")).stato, 200);
    ASSERT_EQ(p.chiama(*a3, "r4", db_add("quattro")).stato, 200);
    EXPECT_EQ(documenti(), 4);
}

TEST_F(Repliche, ALocalImportEmptiesTheRecord) {
    EXPECT_EQ(ka.epoca, kb.epoca);
    ASSERT_EQ(p.chiama(ka, "r1", db_add("uno")).stato, 200);
    // Exports the data and imports it again on the main itself. The import replaces the devices
    // and the replay record, while the imports store stays, as the count of two further down
    // shows.
    p.archivio->con_store([&](store::Store& s) {
        auto e =
            crm::dispatch::dispatch(s.conn(), "crm_export", json::object(), "2026-01-01T00:00:00Z");
        EXPECT_TRUE(e);
        auto i = crm::dispatch::dispatch(s.conn(), "crm_import",
                                         json{{"data", util::json_testo::valore(*e)}},
                                         "2026-01-01T00:00:00Z");
        EXPECT_TRUE(i) << i.error().message;
        // The imported device has no secret; give it back its own so it can sign again.
        (void)s.conn().run("UPDATE crm_devices SET sign_secret = ?2 WHERE id = ?1",
                           {Value(ka.id), Value(ka.segreto)});
        return 0;
    });
    EXPECT_EQ(registrate(), 0);
    // With the record gone, the same id is new to the main and the write runs a second time.
    EXPECT_EQ(p.chiama(ka, "r1", db_add("uno")).stato, 200);
    EXPECT_EQ(documenti(), 2);
    // The import took the record's epoch along: the next pairing hands out another.
    auto dopo = p.abbina(MACCHINA_B, "Cassa B");
    ASSERT_TRUE(dopo);
    EXPECT_EQ(dopo->epoca.size(), 32u);
    EXPECT_NE(dopo->epoca, ka.epoca);
}

TEST_F(Repliche, AnUnwritableOrUnreadableRecordRollsTheCallBack) {
    // The trigger lets the call run but makes the insertion of its record fail. Write and record
    // must stand or fall together; a write kept without its record would run again when resent.
    p.archivio->con_store([](store::Store& s) {
        return s.conn()
            .exec(
                "CREATE TRIGGER no_record BEFORE INSERT ON crm_station_requests "
                "BEGIN SELECT RAISE(ABORT, 'no'); END")
            .has_value();
    });
    auto r = p.chiama(ka, "t", db_add("uno"));
    EXPECT_EQ(r.stato, 500);
    EXPECT_EQ(r.corpo, errore("internal"));
    EXPECT_EQ(documenti(), 0);
    p.archivio->con_store(
        [](store::Store& s) { return s.conn().exec("DROP TRIGGER no_record").has_value(); });
    // The rolled-back attempt did not use up its id, so the same call succeeds once the trigger is
    // gone.
    EXPECT_EQ(p.chiama(ka, "t", db_add("uno")).stato, 200);
    EXPECT_EQ(documenti(), 1);

    const std::int64_t t = p.orologio->unix();
    // Plants a record whose stored reply is a lone brace, which is not valid JSON. The main then
    // knows that the id was used but not what it answered, so it neither repeats the write nor
    // invents a reply, however often it is asked.
    p.archivio->con_store([&](store::Store& s) {
        return s.conn()
            .run("INSERT INTO crm_station_requests VALUES (?1, 'c', '{', ?2)",
                 {Value(ka.id), Value(t)})
            .has_value();
    });
    EXPECT_EQ(p.chiama(ka, "c", db_add("due")).corpo, errore("internal"));
    EXPECT_EQ(p.chiama(ka, "c", db_add("due")).corpo, errore("internal"));
    EXPECT_EQ(documenti(), 1);
    // Ageing is what ends this state: a write after more than a day purges the unreadable record,
    // and id "c" may run at last. That makes three documents: uno, tre and due.
    p.orologio->avanza(86401);
    ASSERT_EQ(p.chiama(kb, "x", db_add("tre")).stato, 200);
    EXPECT_EQ(p.chiama(ka, "c", db_add("due")).stato, 200);
    EXPECT_EQ(documenti(), 3);
}

}  // namespace
