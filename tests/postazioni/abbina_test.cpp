// Pairing as a secondary against a scripted main on loopback.
#include "postazioni/abbina.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "principale_finto.hpp"

namespace {

using namespace postazioni::cliente;
using qvtest::Azione;
using qvtest::Cert;
using qvtest::http;
using qvtest::PrincipaleFinto;
using qvtest::Richiesta;

const std::string C = "0123456789abcdef0123456789abcdef";
const std::string MACCHINA(64, 'e');

// The certificates shared by a test: an authority and a server certificate it issued for
// 127.0.0.1. A test builds its own when it needs a chain that must be refused.
struct Ambiente {
    Cert ca = qvtest::crea_cert("Bravon CA", nullptr, "");
    // Must stay declared after ca: members are initialised in declaration order, and this one is
    // issued by ca.
    Cert foglia = qvtest::crea_cert("Bravon", &ca, "IP:127.0.0.1");

    // The pairing code carries the fingerprint of the authority, not that of the server
    // certificate.
    postazioni::codice::CodiceCollegamento codice(std::uint16_t porta,
                                                  std::vector<std::string> h = {"127.0.0.1"}) {
        return {std::move(h), porta, C, ca.impronta()};
    }
    // Body of a successful reply. The fingerprint is a parameter so that a test can declare a
    // wrong one; the extra member "altro" shows that unknown members do not make the reply
    // unreadable.
    std::string abbinata(const std::string& impronta) {
        return nlohmann::json{{"token", "t0k"},
                              {"signSecret", "5ec"},
                              {"certFingerprint", impronta},
                              {"principale", {{"nome", "Reception"}}},
                              {"epoca", std::string(32, 'e')},
                              {"altro", 1}}
            .dump();
    }
};

// A fixed machine id keeps the tests independent of the computer they run on, and the one-second
// connection timeout bounds the wait on addresses that do not answer.
OpzioniAbbina opzioni() {
    OpzioniAbbina o;
    o.macchina = [] { return std::expected<std::string, std::string>(MACCHINA); };
    o.tempi.connessione = std::chrono::milliseconds(1000);
    return o;
}

TEST(Abbina, PairsWithTheAddressThatAnsweredFirst) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    m.script([&](const Richiesta&) { return Azione{http(200, a.abbinata(a.ca.impronta()))}; });
    // Only the third address answers.
    auto r = abbina(a.codice(m.porta(), {"127.0.0.2", "127.0.0.3", "127.0.0.1"}), "  Cassa 1\t",
                    opzioni());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->nome, "Cassa 1");
    EXPECT_EQ(r->principale.nome, "Reception");
    // The address that answered moves to the front and the others keep their order: .2, .3, .1
    // becomes .1, .2, .3.
    EXPECT_EQ(r->principale.indirizzi,
              (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(r->principale.porta, m.porta());
    EXPECT_EQ(r->principale.impronta, a.ca.impronta());
    EXPECT_EQ(r->principale.radice, a.ca.radice_b64());
    EXPECT_EQ(r->token, "t0k");
    EXPECT_EQ(r->segreto, "5ec");
    EXPECT_EQ(r->seq_tetto, 0u);
    EXPECT_EQ(r->epoca, std::string(32, 'e'));
    // The pairing time comes from the real clock, so a minute of difference is accepted.
    EXPECT_NEAR(static_cast<double>(r->abbinata), static_cast<double>(std::time(nullptr)), 60.0);

    auto q = m.richieste();
    // Three addresses were tried, yet the request was sent once.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].linea, "POST /api/postazione/abbina HTTP/1.1");
    // Compared as exact text, so the order of the members counts too. The name is the trimmed one.
    EXPECT_EQ(q[0].corpo,
              R"({"codice":")" + C + R"(","nome":"Cassa 1","schema":[1,7],"versione":"1.0.7"})");
    EXPECT_EQ(q[0].h("x-qv-macchina"), MACCHINA);
    // The token arrives with the reply to this request, so there is none to send yet.
    EXPECT_EQ(q[0].h("authorization"), "");
    EXPECT_EQ(q[0].h("x-qv-seq"), "");
    EXPECT_EQ(q[0].h("host"), "127.0.0.1:" + std::to_string(m.porta()));
    EXPECT_EQ(q[0].h("content-length"), std::to_string(q[0].corpo.size()));
}

TEST(Abbina, RefusalsBeforeAnyByteIsSent) {
    Ambiente a;
    // A server whose own certificate is the code's fingerprint, sent alone.
    Cert sola = qvtest::crea_cert("Bravon", &a.ca, "IP:127.0.0.1");
    PrincipaleFinto m(sola, {});
    auto k = a.codice(m.porta());
    k.f = sola.impronta();
    auto r = abbina(k, "Cassa", opzioni());
    ASSERT_FALSE(r);
    // The fingerprint in the code matches the certificate presented, but it is the server's own
    // and not its authority's, so the pairing is refused.
    EXPECT_EQ(r.error().code, "postazione/certificato");
    EXPECT_TRUE(m.richieste().empty());

    // The code's authority in the chain, but the server's certificate comes from another one.
    Cert altra = qvtest::crea_cert("Altra", nullptr, "");
    PrincipaleFinto n(qvtest::crea_cert("x", &altra, "IP:127.0.0.1"), {a.ca});
    r = abbina(a.codice(n.porta()), "Cassa", opzioni());
    EXPECT_EQ(r.error().code, "postazione/certificato");
    EXPECT_TRUE(n.richieste().empty());

    // Names: checked before any connection; an unreadable machine id too.
    PrincipaleFinto p(a.foglia, {a.ca});
    // One character over the limit, a control character inside the name, and a name that is empty
    // once trimmed. The limit itself, 60, is accepted at the end of this test.
    for (std::string nome : {std::string(61, 'a'), std::string("Cassa\n1"), std::string("   ")}) {
        r = abbina(a.codice(p.porta()), nome, opzioni());
        EXPECT_EQ(r.error(),
                  (util::Errore{"crm/invalid-input", "nome della postazione non valido"}));
    }
    auto o = opzioni();
    o.macchina = [] {
        return std::expected<std::string, std::string>(std::unexpected(
            std::string("identificatore macchina non leggibile: ne' /etc/machine-id ne' "
                        "/var/lib/dbus/machine-id sono leggibili")));
    };
    r = abbina(a.codice(p.porta()), "Cassa", o);
    EXPECT_EQ(r.error().code, "db/io");
    EXPECT_TRUE(r.error().message.starts_with("identificatore macchina non leggibile"));
    // Counts connections and not just requests, so it also rules out a handshake begun and
    // dropped. It must come before the last pairing, which does connect.
    EXPECT_EQ(p.connessioni(), 0);
    p.script([&](const Richiesta&) { return Azione{http(200, a.abbinata(a.ca.impronta()))}; });
    EXPECT_TRUE(abbina(a.codice(p.porta()), std::string(60, 'a'), opzioni()));
}

TEST(Abbina, RepliesOfTheMain) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    std::string risposta;
    // The reply is captured by reference: assigning risposta changes what the same server sends
    // next, without starting another one.
    m.script([&](const Richiesta&) { return Azione{risposta}; });
    struct Caso {
        std::string risposta, codice, messaggio;
    };
    // The first three replies have status 200 but are still refused: a different fingerprint, a
    // missing "principale", a token that is a number. The 409 row takes the main's version from
    // the body and puts it in the message next to this side's 1.0.7. The last reply has no
    // Content-Length.
    const Caso casi[] = {
        {http(200, a.abbinata(a.ca.impronta().substr(0, 2) + "x")), "postazione/certificato",
         "il principale dichiara un'altra impronta"},
        {http(200, R"({"token":"t","signSecret":"s","certFingerprint":"f"})"),
         "postazione/irraggiungibile", "risposta dell'abbinamento illeggibile"},
        {http(200,
              R"({"token":1,"signSecret":"s","certFingerprint":"f","principale":{"nome":"x"}})"),
         "postazione/irraggiungibile", "risposta dell'abbinamento illeggibile"},
        {http(403, R"({"error":"unauthorized"})"), "postazione/codice-non-valido",
         "codice di collegamento scaduto o gia' usato"},
        {http(409, R"({"error":"postazione/versione","versionePrincipale":"1.0.3"})"),
         "postazione/versione", "versione diversa: principale 1.0.3, postazione 1.0.7"},
        {http(503, R"({"error":"disabled"})"), "postazione/spente",
         "le postazioni sono spente sul principale"},
        {"HTTP/1.1 200 OK\r\n\r\n", "postazione/irraggiungibile",
         "risposta del principale non valida: senza Content-Length"},
    };
    for (const auto& c : casi) {
        risposta = c.risposta;
        auto r = abbina(a.codice(m.porta()), "Cassa", opzioni());
        ASSERT_FALSE(r) << c.risposta;
        EXPECT_EQ(r.error(), (util::Errore{c.codice, c.messaggio})) << c.risposta;
    }
    // The fingerprint in lower case is another fingerprint.
    std::string minuscola = a.ca.impronta();
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& ch : minuscola) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    risposta = http(200, a.abbinata(minuscola));
    EXPECT_EQ(abbina(a.codice(m.porta()), "Cassa", opzioni()).error().message,
              "il principale dichiara un'altra impronta");
}

// A pairing refused only for the dates (this computer's clock in 2001, or 3 years ahead) says both
// dates, before anything is sent.
TEST(Abbina, APairingRefusedOnlyForTheDatesSaysBothDates) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    // The server would accept the pairing, so a date check that let it through would make the test
    // fail.
    m.script([&](const Richiesta&) { return Azione{http(200, a.abbinata(a.ca.impronta()))}; });
    const std::int64_t nel_2001 = 978'350'400;  // 1 January 2001, midday UTC
    for (const std::int64_t orologio : {nel_2001, std::time(nullptr) + 3 * 365 * 86400}) {
        auto o = opzioni();
        // Replaces the client's clock alone; the certificates keep their real dates.
        o.unix = [=] { return orologio; };
        auto r = abbina(a.codice(m.porta()), "Cassa", o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "postazione/orologio");
        EXPECT_NE(r.error().message.find("non concordano"), std::string::npos) << r.error().message;
        // The dates reported are those on which both certificates are valid: the later of the two
        // starts and the earlier of the two ends. If one ran from day 10 to 90 and the other from
        // 20 to 100, they would be 20 and 90.
        EXPECT_EQ(r.error().dati,
                  (nlohmann::json{{"orologio", orologio},
                                  {"validoDal", std::max(a.foglia.dal(), a.ca.dal())},
                                  {"validoAl", std::min(a.foglia.al(), a.ca.al())}}));
    }
    EXPECT_TRUE(m.richieste().empty());
}

TEST(Abbina, NobodyListens) {
    Ambiente a;
    // The test relies on nothing listening on port 1 of loopback, so that the connection is
    // refused.
    auto r = abbina(a.codice(1, {"127.0.0.1"}), "Cassa", opzioni());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "postazione/non-in-ascolto");
    // Just the start is compared, since the rest of the message is not fixed here; the address is
    // also given on its own in dati.
    EXPECT_TRUE(r.error().message.starts_with("127.0.0.1:1: ")) << r.error().message;
    EXPECT_EQ(r.error().dati, (nlohmann::json{{"indirizzo", "127.0.0.1:1"}}));
}

}  // namespace
