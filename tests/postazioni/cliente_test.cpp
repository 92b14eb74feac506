// The signed HTTPS client against a scripted main on loopback: certificate checks, the exchange,
// sequence numbers, uncertain writes and the link status.
#include "postazioni/https.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "principale_finto.hpp"
#include "util/gzip.hpp"

namespace {

using namespace postazioni::cliente;
using postazioni::chiamata::Chiamata;
using postazioni::chiamata::Crm;
using postazioni::chiamata::DbAdd;
using postazioni::chiamata::DbGet;
using qvtest::Azione;
using qvtest::Cert;
using qvtest::http;
using qvtest::PrincipaleFinto;
using qvtest::Richiesta;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string SEGRETO(64, 'a');

// Certificates valid from 60 days ago to 60 days on, so that the tests' clock steps stay inside.
constexpr long SESSANTA_GIORNI = 86400L * 60;

struct Ambiente {
    Cert ca = qvtest::crea_cert("Bravon CA", nullptr, "", -SESSANTA_GIORNI, SESSANTA_GIORNI);
    Cert foglia = qvtest::crea_cert("Bravon", &ca, "IP:127.0.0.1,IP:192.168.1.20", -SESSANTA_GIORNI,
                                    SESSANTA_GIORNI);
    qvtest::TempDir dir;

    postazioni::config::ConfigPostazione config(std::uint16_t porta,
                                                std::vector<std::string> indirizzi = {
                                                    "127.0.0.1"}) {
        postazioni::config::ConfigPostazione c;
        c.nome = "Cassa";
        c.principale = {"Reception", std::move(indirizzi), porta, ca.impronta(), ca.radice_b64()};
        c.token = "tok";
        c.segreto = SEGRETO;
        c.seq_tetto = 0;
        return c;
    }
};

// Clocks the test moves by hand: the wall clock (from now: the certificates are judged at it),
// the steady clock and the boot clock (with the number of the boot it counts in).
struct Orologi {
    std::shared_ptr<std::atomic<std::int64_t>> unix =
        std::make_shared<std::atomic<std::int64_t>>(std::time(nullptr));
    std::shared_ptr<std::atomic<std::int64_t>> mono_ms =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> boot =
        std::make_shared<std::atomic<std::int64_t>>(90'000);
    std::shared_ptr<std::atomic<int>> avvio = std::make_shared<std::atomic<int>>(1);
    // Time passes: the wall and boot clocks move together.
    void passa(std::int64_t s) const {
        *unix += s;
        *boot += s;
    }
    // The computer starts again: another boot, its clock from a few seconds.
    void riavvia() const {
        ++*avvio;
        *boot = 30;
    }
    Opzioni opzioni() const {
        Opzioni o;
        o.unix = [u = unix] { return u->load(); };
        o.avvio = [b = boot, n = avvio] {
            return postazioni::incerte::Avvio{fmt::format("avvio-{}", n->load()), b->load()};
        };
        o.monotono = [m = mono_ms] { return steady_clock::time_point(milliseconds(m->load())); };
        o.pausa_occupato = milliseconds(1);
        o.tempi.connessione = milliseconds(1000);
        o.tempi.stretta = milliseconds(2000);
        o.tempi.lavoro = milliseconds(2000);
        return o;
    }
};

// The listener's calls.
struct Ascolto {
    std::mutex m;
    std::vector<StatoCollegamento> visti;
    Ascoltatore fn() {
        return [this](const StatoCollegamento& s) {
            std::lock_guard l(m);
            visti.push_back(s);
        };
    }
    std::size_t n() {
        std::lock_guard l(m);
        return visti.size();
    }
};

nlohmann::json corpo_json(const Richiesta& q) {
    std::string c = q.corpo;
    if (q.h("content-encoding") == "gzip") c = *util::gzip::decomprimi(c, 1 << 30);
    return nlohmann::json::parse(c);
}

Chiamata aggiungi(int n) {
    return DbAdd{"athletes", nlohmann::json{{"n", n}}};
}

TEST(Verifica, PinnedRootAcceptsTheLeafByItsOwnAddressWhateverWasDialled) {
    Ambiente a;
    // The leaf names 127.0.0.1 and 192.168.1.20; the main answers at 127.0.0.2.
    PrincipaleFinto m(a.foglia, {a.ca}, "127.0.0.2");
    m.script([](const Richiesta&) {
        return Azione{http(200, R"({"principale":{"nome":"Reception"}})")};
    });
    Orologi o;
    ClienteHttps c(a.dir.path(), a.config(m.porta(), {"127.0.0.2"}), nullptr, o.opzioni());
    auto r = c.ping();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(c.stato().raggiungibile, true);
    ASSERT_EQ(m.richieste().size(), 1u);
    EXPECT_EQ(m.richieste()[0].h("host"), "127.0.0.2:" + std::to_string(m.porta()));
}

TEST(Verifica, RefusedCertificatesEndInPostazioneCertificato) {
    Ambiente a;
    Cert altra = qvtest::crea_cert("Altra CA", nullptr, "");
    struct Caso {
        const char* nome;
        Cert foglia;
        std::vector<Cert> catena;
    };
    std::vector<Caso> casi = {
        {"another authority", qvtest::crea_cert("x", &altra, "IP:127.0.0.1"), {altra}},
        {"DNS names only", qvtest::crea_cert("x", &a.ca, "DNS:bravon.local"), {a.ca}},
        {"no alternative names", qvtest::crea_cert("x", &a.ca, ""), {a.ca}},
        {"expired and of another authority",
         qvtest::crea_cert("x", &altra, "IP:127.0.0.1", -86400 * 10, -86400),
         {altra}},
    };
    for (auto& caso : casi) {
        PrincipaleFinto m(caso.foglia, caso.catena);
        Orologi o;
        Ascolto asc;
        ClienteHttps c(a.dir.path(), a.config(m.porta()), asc.fn(), o.opzioni());
        auto r = c.chiama(DbGet{"athletes", 1});
        ASSERT_FALSE(r) << caso.nome;
        EXPECT_EQ(r.error().code, "postazione/certificato") << caso.nome;
        EXPECT_NE(r.error().message.find("certificato rifiutato"), std::string::npos)
            << r.error().message;
        EXPECT_TRUE(m.richieste().empty()) << caso.nome;
        EXPECT_EQ(c.stato().errore, "postazione/certificato");
        EXPECT_EQ(asc.n(), 1u);
    }
}

// A chain refused only for its dates, the path to the stored authority, the signatures and the
// address being right, is "postazione/orologio" whichever clock is the wrong one (this computer's,
// or the main's when it made its certificate): the error and the status carry this computer's
// date and the dates the chain is valid between (the latest start and the earliest end of its
// certificates). No pairing time is needed to tell it.
TEST(Verifica, AChainRefusedOnlyForItsDatesGivesBothDates) {
    constexpr long G = 86400;
    Ambiente a;  // the authority and its leaf: 60 days back to 60 days on
    Cert di_ieri = qvtest::crea_cert("x", &a.ca, "IP:127.0.0.1", -G, 800 * G);
    Cert in_anticipo = qvtest::crea_cert("x", &a.ca, "IP:127.0.0.1", 2 * G, 800 * G);
    Cert scaduta = qvtest::crea_cert("x", &a.ca, "IP:127.0.0.1", -30 * G, -G);
    Cert radice_scaduta = qvtest::crea_cert("CA", nullptr, "", -60 * G, -G);
    Cert sua = qvtest::crea_cert("x", &radice_scaduta, "IP:127.0.0.1", -30 * G, 30 * G);
    const std::int64_t ora = std::time(nullptr);
    struct Caso {
        const char* nome;
        Cert* foglia;
        Cert* radice;
        std::int64_t orologio;
    };
    const Caso casi[] = {
        {"this computer in 2001 (a flat battery)", &a.foglia, &a.ca, 978'350'400},
        {"this computer 3 days behind a certificate made yesterday", &di_ieri, &a.ca, ora - 3 * G},
        {"this computer 3 years ahead", &a.foglia, &a.ca, ora + 3 * 365 * G},
        {"the main 3 days ahead when it made its certificate", &in_anticipo, &a.ca, ora},
        {"the main's certificate expired", &scaduta, &a.ca, ora},
        {"the authority expired", &sua, &radice_scaduta, ora},
    };
    for (const Caso& c : casi) {
        SCOPED_TRACE(c.nome);
        PrincipaleFinto m(*c.foglia, {*c.radice});
        Orologi o;
        *o.unix = c.orologio;
        auto cfg = a.config(m.porta());
        cfg.principale.impronta = c.radice->impronta();
        cfg.principale.radice = c.radice->radice_b64();
        Ascolto asc;
        ClienteHttps k(a.dir.path(), cfg, asc.fn(), o.opzioni());
        auto r = k.chiama(aggiungi(1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "postazione/orologio");
        EXPECT_NE(r.error().message.find("non concordano"), std::string::npos) << r.error().message;
        const postazioni::verifica::Validita validita{std::max(c.foglia->dal(), c.radice->dal()),
                                                      std::min(c.foglia->al(), c.radice->al())};
        EXPECT_EQ(r.error().dati, (nlohmann::json{{"orologio", c.orologio},
                                                  {"validoDal", validita.dal},
                                                  {"validoAl", validita.al}}));
        EXPECT_TRUE(m.richieste().empty());
        EXPECT_EQ(k.stato().errore, "postazione/orologio");
        EXPECT_EQ(k.stato().orologio, c.orologio);
        EXPECT_EQ(k.stato().validita, validita);
        EXPECT_EQ(asc.n(), 1u);
        // The clock put right (or the main's certificate remade): the next call goes through, and
        // the dates leave the status.
        if (c.foglia == &a.foglia) {
            m.script([](const Richiesta&) { return Azione{http(200, R"({"ok":null})")}; });
            *o.unix = ora;
            ASSERT_TRUE(k.chiama(DbGet{"athletes", 1}));
            EXPECT_EQ(k.stato().orologio, std::nullopt);
            EXPECT_EQ(k.stato().validita, std::nullopt);
        }
    }
}

TEST(Verifica, AnUnreadableStoredRootStillGivesAClientThatRefusesEveryCall) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    auto cfg = a.config(m.porta());
    cfg.principale.radice = "non base64!";
    Orologi o;
    ClienteHttps c(a.dir.path(), cfg, nullptr, o.opzioni());
    auto r = c.chiama(DbGet{"athletes", 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "postazione/certificato");
    EXPECT_TRUE(r.error().message.starts_with("radice illeggibile: ")) << r.error().message;
    EXPECT_EQ(m.connessioni(), 0);
    EXPECT_EQ(c.stato().raggiungibile, false);
    // Valid base64 that is no certificate.
    cfg.principale.radice = util::base64_encode(std::string("abc"));
    ClienteHttps d(a.dir.path(), cfg, nullptr, o.opzioni());
    EXPECT_TRUE(d.ping().error().message.starts_with("radice illeggibile: "));
}

TEST(Scambio, BodiesOver8192BytesGoCompressedAndTheSignatureCoversWhatTravels) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    m.script([](const Richiesta&) { return Azione{http(200, "{}")}; });
    Orologi o;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    for (std::size_t n : {std::size_t{8192}, std::size_t{8193}}) {
        auto r = c.richiesta("/api/postazione/chiamata", std::string(n, 'x'));
        ASSERT_TRUE(r.valore) << r.valore.error().message;
        EXPECT_TRUE(r.inviata);
        EXPECT_TRUE(r.ok200);
    }
    auto q = m.richieste();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].h("content-encoding"), "");
    EXPECT_EQ(q[0].corpo.size(), 8192u);
    EXPECT_EQ(q[1].h("content-encoding"), "gzip");
    EXPECT_EQ(q[1].h("content-length"), std::to_string(q[1].corpo.size()));
    EXPECT_EQ(*util::gzip::decomprimi(q[1].corpo, 1 << 20), std::string(8193, 'x'));
    for (const auto& r : q) {
        EXPECT_EQ(r.h("authorization"), "Bearer tok");
        EXPECT_EQ(r.h("accept-encoding"), "gzip");
        EXPECT_EQ(r.h("connection"), "keep-alive");
        EXPECT_EQ(r.h("x-qv-time").size(), 19u);
        EXPECT_EQ(r.h("x-qv-signature"),
                  util::firma(SEGRETO, "POST", "/api/postazione/chiamata", r.h("x-qv-time"),
                              std::stoull(r.h("x-qv-seq")), util::as_bytes(r.corpo)));
    }
    EXPECT_EQ(q[0].h("x-qv-seq"), "1");
    EXPECT_EQ(q[1].h("x-qv-seq"), "2");
    EXPECT_EQ(m.connessioni(), 1);
}

TEST(Scambio, TooLargeBodiesEndBeforeAnyLockOrNumber) {
    Ambiente a;
    Orologi o;
    // The longest bodies given small: 1 MiB, and 64 KiB once compressed.
    Opzioni opz = o.opzioni();
    opz.corpo_richiesta_massimo = std::size_t{1} << 20;
    opz.corpo_compresso_massimo = std::size_t{64} << 10;
    ClienteHttps c(a.dir.path(), a.config(1), nullptr, opz);
    // Bytes that do not compress: 128 KiB of them stay longer than 64 KiB.
    std::string fitti(std::size_t{128} << 10, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (char& ch : fitti) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        ch = static_cast<char>(x);
    }
    const std::size_t compressi = util::gzip::comprimi(fitti, 6)->size();
    ASSERT_GT(compressi, opz.corpo_compresso_massimo);
    for (const auto& [corpo, byte] :
         {std::pair{std::string((std::size_t{1} << 20) + 1, 'x'), (std::size_t{1} << 20) + 1},
          std::pair{fitti, compressi}}) {
        auto r = c.richiesta("/api/postazione/chiamata", corpo);
        ASSERT_FALSE(r.valore);
        EXPECT_EQ(r.valore.error(),
                  (util::Errore{"db/io", fmt::format("richiesta troppo grande per il principale "
                                                     "({} byte)",
                                                     byte)}));
        EXPECT_FALSE(r.inviata);
    }
    EXPECT_EQ(c.configurazione().seq_tetto, 0u);
    EXPECT_EQ(c.stato(), StatoCollegamento{});
}

TEST(Scambio, AKeptConnectionIsReusedBelow25SecondsIdle) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    Orologi o;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    ASSERT_TRUE(c.richiesta("/p", "{}").valore);
    *o.mono_ms += 24'900;
    ASSERT_TRUE(c.richiesta("/p", "{}").valore);
    EXPECT_EQ(m.connessioni(), 1);
    *o.mono_ms += 25'000;
    ASSERT_TRUE(c.richiesta("/p", "{}").valore);
    EXPECT_EQ(m.connessioni(), 2);
}

TEST(Scambio, ConnectionCloseAndHttp10EndTheConnectionAfterTheReply) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    int n = 0;
    m.script([&](const Richiesta&) {
        ++n;
        if (n == 1) return Azione{http(200, "{}", "Connection: close\r\n"), true};
        if (n == 2) return Azione{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", true};
        return Azione{http(200, "{}")};
    });
    Orologi o;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.richiesta("/p", "{}").valore);
    EXPECT_EQ(m.connessioni(), 3);
}

TEST(Scambio, AConnectionTheMainDroppedIsRetriedOnceOnANewOne) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    int n = 0;
    // The first reply keeps the connection open for the client, then the main drops it.
    m.script([&](const Richiesta&) { return Azione{http(200, "{}"), ++n == 1}; });
    Orologi o;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    ASSERT_TRUE(c.richiesta("/p", "{}").valore);
    std::this_thread::sleep_for(milliseconds(100));
    auto r = c.richiesta("/p", "{}");
    ASSERT_TRUE(r.valore) << r.valore.error().message;
    EXPECT_TRUE(r.inviata);
    EXPECT_TRUE(r.ok200);
    EXPECT_EQ(m.connessioni(), 2);
    // Every attempt carries a new, greater number.
    auto q = m.richieste();
    for (std::size_t i = 1; i < q.size(); ++i)
        EXPECT_GT(std::stoull(q[i].h("x-qv-seq")), std::stoull(q[i - 1].h("x-qv-seq")));
}

TEST(Scambio, BusyRepliesAreRetriedThreeTimes) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    int occupati = 3, n = 0;
    m.script([&](const Richiesta&) {
        ++n;
        if (occupati-- > 0) return Azione{http(503, R"({"error":"busy"})")};
        return Azione{http(200, R"({"ok":5})")};
    });
    Orologi o;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    auto r = c.chiama(DbGet{"athletes", 1});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 5);
    EXPECT_EQ(n, 4);

    occupati = 4;
    n = 0;
    auto no = c.chiama(DbGet{"athletes", 1});
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error(),
              (util::Errore{"postazione/irraggiungibile", "il principale ha risposto 503 busy"}));
    EXPECT_EQ(n, 4);

    // "disabled" is not retried.
    n = 0;
    m.script([&](const Richiesta&) {
        ++n;
        return Azione{http(503, R"({"error":"disabled"})")};
    });
    EXPECT_EQ(c.chiama(DbGet{"athletes", 1}).error().code, "postazione/spente");
    EXPECT_EQ(n, 1);
}

TEST(Scambio, TheAddressThatAnsweredIsSavedFirst) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    Orologi o;
    // 127.0.0.2 has nobody on that port; "abc" is no address.
    ClienteHttps c(a.dir.path(), a.config(m.porta(), {"abc", "127.0.0.2", "127.0.0.1"}), nullptr,
                   o.opzioni());
    ASSERT_TRUE(c.ping());
    auto salvata = postazioni::config::leggi(a.dir.path());
    ASSERT_TRUE(salvata);
    EXPECT_EQ(salvata->principale.indirizzi,
              (std::vector<std::string>{"127.0.0.1", "abc", "127.0.0.2"}));
    EXPECT_EQ(c.principale().indirizzi, salvata->principale.indirizzi);

    // An address with its own port is dialled there; "abc" alone is the message.
    ClienteHttps d(a.dir.path(), a.config(1, {"127.0.0.1:" + std::to_string(m.porta())}), nullptr,
                   o.opzioni());
    EXPECT_TRUE(d.ping());
    ClienteHttps e(a.dir.path(), a.config(m.porta(), {"abc"}), nullptr, o.opzioni());
    EXPECT_EQ(e.ping().error(),
              (util::Errore{"postazione/irraggiungibile", "abc: indirizzo non valido"}));
}

TEST(Sequenza, TheCeilingIsSavedBeforeANumberAboveItIsSent) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    std::vector<std::uint64_t> tetti;
    m.script([&](const Richiesta&) {
        tetti.push_back(postazioni::config::leggi(a.dir.path())->seq_tetto);
        return Azione{http(200, "{}")};
    });
    auto cfg = a.config(m.porta());
    cfg.seq_tetto = 5000;
    ASSERT_TRUE(postazioni::config::salva(a.dir.path(), cfg));
    Orologi o;
    ClienteHttps c(a.dir.path(), cfg, nullptr, o.opzioni());
    ASSERT_TRUE(c.richiesta("/p", "{}").valore);
    EXPECT_EQ(m.richieste().back().h("x-qv-seq"), "5001");
    EXPECT_EQ(tetti.back(), 6000u);
    for (int i = 0; i < 999; ++i) ASSERT_TRUE(c.richiesta("/p", "{}").valore);
    EXPECT_EQ(m.richieste().back().h("x-qv-seq"), "6000");
    EXPECT_EQ(tetti.back(), 6000u);
    ASSERT_TRUE(c.richiesta("/p", "{}").valore);
    EXPECT_EQ(m.richieste().back().h("x-qv-seq"), "6001");
    EXPECT_EQ(tetti.back(), 7000u);
}

TEST(Sequenza, AFreshPairingRaisesTheCeilingTo1000First) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    Orologi o;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    ASSERT_TRUE(c.ping());
    EXPECT_EQ(m.richieste()[0].h("x-qv-seq"), "1");
    EXPECT_EQ(postazioni::config::leggi(a.dir.path())->seq_tetto, 1000u);
}

TEST(Incerte, AWriteWithoutReplyKeepsItsIdUntilAnswered) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    bool risponde = false;
    m.script([&](const Richiesta&) {
        return risponde ? Azione{http(200, R"({"ok":7})")} : Azione{"", true};
    });
    Orologi o;
    Ascolto asc;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), asc.fn(), o.opzioni());
    auto r = c.chiama(aggiungi(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (util::Errore{"postazione/esito-incerto",
                                       "l'operazione potrebbe non essere stata completata, "
                                       "riprovare e' sicuro (connessione chiusa dal principale)"}));
    EXPECT_EQ(c.stato().errore, "postazione/irraggiungibile");
    auto q = m.richieste();
    ASSERT_EQ(q.size(), 2u);  // the first attempt and the one reconnect
    const auto id = corpo_json(q[0])["idRichiesta"].get<std::string>();
    EXPECT_EQ(corpo_json(q[1])["idRichiesta"], id);
    EXPECT_EQ(id.size(), 32u);

    EXPECT_EQ(c.chiama(aggiungi(1)).error().code, "postazione/esito-incerto");
    EXPECT_EQ(corpo_json(m.richieste().back())["idRichiesta"], id);
    ASSERT_EQ(c.incerte().size(), 1u);

    risponde = true;
    auto ok = c.chiama(aggiungi(1));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    EXPECT_EQ(corpo_json(m.richieste().back())["idRichiesta"], id);
    EXPECT_TRUE(c.incerte().empty());
    ASSERT_TRUE(c.chiama(aggiungi(1)));
    EXPECT_NE(corpo_json(m.richieste().back())["idRichiesta"], id);

    // The body: id, version, schema, then the call as its own canonical text.
    const std::string corpo = m.richieste().back().corpo;
    EXPECT_TRUE(corpo.starts_with(R"({"idRichiesta":")")) << corpo;
    EXPECT_TRUE(corpo.ends_with(R"(","versione":"1.0.7","schema":[1,7],"chiamata":)" +
                                Chiamata(aggiungi(1)).scrivi() + "}"))
        << corpo;
}

TEST(Incerte, EntriesLast82799SecondsOfTheBootClockWhateverTheWallClockSays) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    m.script([](const Richiesta&) { return Azione{"", true}; });
    Orologi o;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    auto id_di = [&] { return corpo_json(m.richieste().back())["idRichiesta"].get<std::string>(); };
    (void)c.chiama(aggiungi(1));
    const auto primo = id_di();
    *o.unix += 200'000;  // a wall clock set days ahead neither ends the entry early
    *o.boot += 82799;
    (void)c.chiama(aggiungi(1));
    EXPECT_EQ(id_di(), primo);
    *o.unix -= 400'000;  // nor one set days back keeps it longer
    *o.boot += 1;        // 82800 s after it was first remembered
    // The main's record may be gone: not sent, said once; entered again, it is a new call.
    const std::size_t inviate = m.richieste().size();
    auto forse = c.chiama(aggiungi(1));
    ASSERT_FALSE(forse);
    EXPECT_EQ(forse.error().code, "postazione/forse-eseguita");
    EXPECT_EQ(m.richieste().size(), inviate);
    EXPECT_TRUE(c.incerte().empty());
    (void)c.chiama(aggiungi(1));
    EXPECT_NE(id_di(), primo);
    EXPECT_EQ(c.incerte().size(), 1u);
}

// A write whose reply is lost, then the wall clock steps before the user sends it again, with
// or without a restart of the program in between: the retry carries the first request's id.
TEST(Incerte, AClockStepBetweenAnUncertainWriteAndItsRetryKeepsTheId) {
    for (const std::int64_t passo : {-86400, -3600, -600, 600, 3600, 86400})
        for (const bool riavvio : {false, true}) {
            SCOPED_TRACE(fmt::format("step {} s, restart {}", passo, riavvio));
            Ambiente a;
            PrincipaleFinto m(a.foglia, {a.ca});
            bool risponde = false;
            m.script([&](const Richiesta&) {
                return risponde ? Azione{http(200, R"({"ok":1})")} : Azione{"", true};
            });
            Orologi o;
            auto c = std::make_unique<ClienteHttps>(a.dir.path(), a.config(m.porta()), nullptr,
                                                    o.opzioni());
            ASSERT_EQ(c->chiama(aggiungi(1)).error().code, "postazione/esito-incerto");
            const auto id = corpo_json(m.richieste().back())["idRichiesta"];
            o.passa(20);
            *o.unix += passo;
            if (riavvio) {
                c.reset();
                c = std::make_unique<ClienteHttps>(a.dir.path(), a.config(m.porta()), nullptr,
                                                   o.opzioni());
            }
            risponde = true;
            ASSERT_TRUE(c->chiama(aggiungi(1)));
            EXPECT_EQ(corpo_json(m.richieste().back())["idRichiesta"], id);
        }
}

// Across a reboot only the wall clock is left: it ages an entry once, when the file is read, by
// its age plus the largest plausible error of that clock; an entry it puts in the future (younger
// than the boot) has no age to trust and is refused once as possibly run, never sent as new.
TEST(Incerte, AfterARebootTheWallClockAgesEntriesOnceWhenRead) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    m.script([](const Richiesta&) { return Azione{"", true}; });
    Orologi o;
    const auto scrivi_uno = [&] {
        std::filesystem::remove(postazioni::incerte::percorso(a.dir.path()));
        ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
        (void)c.chiama(aggiungi(1));
    };
    // The code the same call gets after the reboot (null when it was sent, under the same id).
    const auto dopo_riavvio = [&] {
        ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
        EXPECT_EQ(c.incerte().size(), 1u);
        const std::size_t prima = m.richieste().size();
        auto r = c.chiama(aggiungi(1));
        EXPECT_EQ(m.richieste().size() > prima, r.error().code != "postazione/forse-eseguita");
        return r.error().code;
    };
    using postazioni::incerte::SCARTO_OROLOGIO;
    scrivi_uno();
    o.riavvia();
    *o.unix += 82799 - SCARTO_OROLOGIO;
    EXPECT_EQ(dopo_riavvio(), "postazione/esito-incerto");
    scrivi_uno();
    o.riavvia();
    *o.unix += 82800 - SCARTO_OROLOGIO;
    EXPECT_EQ(dopo_riavvio(), "postazione/forse-eseguita");

    scrivi_uno();
    o.riavvia();
    *o.unix -= 3 * 86400;  // turned back three days
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    ASSERT_EQ(c.incerte().size(), 1u);
    const auto id = c.incerte().front().id;
    const std::size_t prima = m.richieste().size();
    EXPECT_EQ(c.chiama(aggiungi(1)).error().code, "postazione/forse-eseguita");
    EXPECT_EQ(m.richieste().size(), prima);
    (void)c.chiama(aggiungi(1));
    EXPECT_NE(corpo_json(m.richieste().back())["idRichiesta"], id);
}

TEST(Incerte, SixtyFiveWritesDropTheOldest) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    m.script([](const Richiesta&) { return Azione{"", true}; });
    Orologi o;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    for (int i = 0; i < 65; ++i) (void)c.chiama(aggiungi(i));
    auto e = c.incerte();
    ASSERT_EQ(e.size(), 64u);
    EXPECT_EQ(e.front().impronta, util::sha256(Chiamata(aggiungi(1)).scrivi()));
    EXPECT_EQ(e.back().impronta, util::sha256(Chiamata(aggiungi(64)).scrivi()));
}

TEST(Incerte, ReadsUnknownCrmNamesAndUnsentWritesAreNotRemembered) {
    Ambiente a;
    Orologi o;
    {
        // Nobody listens: never sent. The computer at the address answered (the connection was
        // refused): the status names the main not listening there, not a main away.
        ClienteHttps c(a.dir.path(), a.config(1), nullptr, o.opzioni());
        auto r = c.chiama(aggiungi(1));
        EXPECT_EQ(r.error().code, "postazione/non-in-ascolto");
        EXPECT_EQ(r.error().dati, (nlohmann::json{{"indirizzo", "127.0.0.1:1"}}));
        EXPECT_EQ(c.stato().errore, "postazione/non-in-ascolto");
        EXPECT_TRUE(c.incerte().empty());
    }
    PrincipaleFinto m(a.foglia, {a.ca});
    m.script([](const Richiesta&) { return Azione{"", true}; });
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    for (const Chiamata& lettura : {Chiamata(DbGet{"athletes", 1}),
                                    Chiamata(Crm{"crm_non_esiste", nlohmann::json::object()})}) {
        const std::size_t prima = m.richieste().size();
        auto r = c.chiama(lettura);
        EXPECT_EQ(r.error().code, "postazione/irraggiungibile");
        (void)c.chiama(lettura);
        auto q = m.richieste();
        ASSERT_EQ(q.size(), prima + 4);
        EXPECT_NE(corpo_json(q[prima])["idRichiesta"], corpo_json(q[prima + 2])["idRichiesta"]);
    }
    EXPECT_TRUE(c.incerte().empty());
}

TEST(Chiama, RepliesOfTheMain) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    std::string risposta;
    m.script([&](const Richiesta&) { return Azione{http(200, risposta)}; });
    Orologi o;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    risposta = R"({"ok":null})";
    auto r = c.chiama(DbGet{"athletes", 1});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    risposta = R"({"ok":{"z":1,"a":2}})";
    EXPECT_EQ(c.chiama(DbGet{"athletes", 1})->dump(), R"({"z":1,"a":2})");
    risposta = R"({"errore":{"code":"db/unknown-store","message":"archivio sconosciuto"}})";
    EXPECT_EQ(c.chiama(DbGet{"x", 1}).error(),
              (util::Errore{"db/unknown-store", "archivio sconosciuto"}));
    risposta = "{}";
    EXPECT_EQ(c.chiama(DbGet{"x", 1}).error(),
              (util::Errore{"postazione/irraggiungibile", "risposta del principale illeggibile"}));
    EXPECT_EQ(c.stato().raggiungibile, true);  // answered with 200
}

TEST(Stato, TheListenerHearsChangesOfReachabilityOrCodeOnly) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    std::string risposta = http(200, "{}");
    m.script([&](const Richiesta&) {
        return risposta.empty() ? Azione{"", true} : Azione{risposta};
    });
    Orologi o;
    Ascolto asc;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), asc.fn(), o.opzioni());
    ASSERT_TRUE(c.ping());
    ASSERT_TRUE(c.ping());
    EXPECT_EQ(asc.n(), 1u);
    EXPECT_EQ(c.stato().ultimo_contatto, *o.unix);
    EXPECT_EQ(c.stato().versione_principale, "1.0.7");

    risposta = http(401, "{}");
    *o.unix += 5;
    EXPECT_EQ(c.ping().error().code, "postazione/non-autorizzata");
    EXPECT_EQ(c.ping().error().code, "postazione/non-autorizzata");
    EXPECT_EQ(asc.n(), 2u);

    risposta = http(409, R"({"error":"postazione/versione","versionePrincipale":"1.0.3"})");
    *o.unix += 5;
    EXPECT_EQ(c.ping().error().code, "postazione/versione");
    auto s = c.stato();
    EXPECT_EQ(s.raggiungibile, false);
    EXPECT_EQ(s.errore, "postazione/versione");
    EXPECT_EQ(s.ultimo_contatto, *o.unix);
    EXPECT_EQ(s.versione_principale, "1.0.3");
    EXPECT_EQ(asc.n(), 3u);

    // A retry that finds the main away, then a main-only refusal, which counts as reachable.
    risposta = "";
    EXPECT_EQ(c.ping().error().code, "postazione/irraggiungibile");
    EXPECT_EQ(asc.n(), 4u);
    risposta = http(403, R"({"error":"postazione/solo-principale"})");
    EXPECT_EQ(c.chiama(Crm{"crm_export", nlohmann::json::object()}).error().code,
              "postazione/solo-principale");
    EXPECT_EQ(c.stato().raggiungibile, true);
    EXPECT_EQ(asc.n(), 5u);
    ASSERT_TRUE(asc.visti.back().raggiungibile.value_or(false));
}

// The replies of a main that refuses this workstation itself, and the error each one gives.
struct RispostaDiRifiuto {
    std::string risposta;
    util::Errore errore;
};
std::vector<RispostaDiRifiuto> rifiuti_della_postazione() {
    return {
        {http(401, "{}"),
         {"postazione/non-autorizzata", "il principale non riconosce questa postazione"}},
        {http(403, R"({"error":"blocked"})"),
         {"postazione/non-autorizzata", "il principale rifiuta questo indirizzo (blocked)"}},
        {http(409, R"({"error":"postazione/versione","versionePrincipale":"1.0.3"})"),
         {"postazione/versione", "versione diversa: principale 1.0.3, postazione 1.0.7"}},
        {http(404, "{}"),
         {"postazione/versione", "il principale non conosce le postazioni: va aggiornato"}},
        {http(503, R"({"error":"disabled"})"),
         {"postazione/spente", "le postazioni sono spente sul principale"}},
        {http(403, R"({"error":"postazione/bloccata","secondi":600})"),
         {"postazione/bloccata",
          "il principale rifiuta le richieste da questo indirizzo per altri 600 secondi, dopo "
          "troppe richieste rifiutate da qui"}},
    };
}

// The main refuses this workstation itself: the request that learns it is the last one sent
// until a retry; every call, also one that waited behind it, answers that refusal at once and the
// status keeps it.
TEST(Stato, AfterTheMainRefusesThisWorkstationOnlyARetrySendsAgain) {
    for (const auto& caso : rifiuti_della_postazione()) {
        SCOPED_TRACE(caso.errore.code + ": " + caso.errore.message);
        Ambiente a;
        PrincipaleFinto m(a.foglia, {a.ca});
        std::mutex mx;
        std::string risposta = caso.risposta;
        m.script([&](const Richiesta&) {
            std::lock_guard l(mx);
            // Slowly, so that the other calls queue behind this one.
            return Azione{risposta, false, false, milliseconds(1)};
        });
        Orologi o;
        Ascolto asc;
        ClienteHttps c(a.dir.path(), a.config(m.porta()), asc.fn(), o.opzioni());
        std::vector<std::expected<postazioni::chiamata::Risposta, util::Errore>> esiti(5);
        {
            std::vector<std::jthread> fili;
            for (int i = 0; i < 5; ++i)
                fili.emplace_back([&, i] {
                    esiti[static_cast<std::size_t>(i)] =
                        i == 4 ? c.chiama(aggiungi(1)) : c.chiama(DbGet{"athletes", i});
                });
        }
        for (const auto& e : esiti) {
            ASSERT_FALSE(e);
            EXPECT_EQ(e.error(), caso.errore);
        }
        EXPECT_EQ(m.richieste().size(), 1u);
        EXPECT_TRUE(c.incerte().empty());
        EXPECT_EQ(c.chiama(aggiungi(2)).error(), caso.errore);
        EXPECT_EQ(m.richieste().size(), 1u);
        EXPECT_EQ(c.stato().raggiungibile, false);
        EXPECT_EQ(c.stato().errore, caso.errore.code);
        EXPECT_EQ(asc.n(), 1u);

        // The user's retry: one request, refused again.
        EXPECT_EQ(c.ping().error(), caso.errore);
        EXPECT_EQ(m.richieste().size(), 2u);
        EXPECT_EQ(c.chiama(DbGet{"athletes", 1}).error(), caso.errore);
        EXPECT_EQ(m.richieste().size(), 2u);

        // Accepted again: calls go out.
        {
            std::lock_guard l(mx);
            risposta = http(200, R"({"ok":5})");
        }
        ASSERT_TRUE(c.ping());
        EXPECT_EQ(c.stato().raggiungibile, true);
        auto r = c.chiama(DbGet{"athletes", 1});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, 5);
        EXPECT_EQ(m.richieste().size(), 4u);
    }
}

// A write that learns the refusal of this workstation was refused before it ran: it is not left
// uncertain, and the same write later goes with an id of its own.
TEST(Stato, AWriteThatLearnsTheRefusalIsNotLeftUncertain) {
    for (const auto& caso : rifiuti_della_postazione()) {
        SCOPED_TRACE(caso.errore.code + ": " + caso.errore.message);
        Ambiente a;
        PrincipaleFinto m(a.foglia, {a.ca});
        std::string risposta = caso.risposta;
        m.script([&](const Richiesta&) { return Azione{risposta}; });
        Orologi o;
        ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
        EXPECT_EQ(c.chiama(aggiungi(1)).error(), caso.errore);
        ASSERT_EQ(m.richieste().size(), 1u);
        EXPECT_TRUE(c.incerte().empty());
        const auto id = corpo_json(m.richieste().back())["idRichiesta"];
        risposta = http(200, R"({"ok":9})");
        ASSERT_TRUE(c.ping());
        ASSERT_TRUE(c.chiama(aggiungi(1)));
        EXPECT_NE(corpo_json(m.richieste().back())["idRichiesta"], id);
    }
}

// A write left uncertain, then a refusal of this workstation: the write sent again meanwhile is
// answered with the refusal and keeps its id for when the main accepts this workstation again.
TEST(Stato, AnUncertainWriteKeepsItsIdWhileTheMainRefusesThisWorkstation) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    std::string risposta;
    m.script([&](const Richiesta&) {
        return risposta.empty() ? Azione{"", true} : Azione{risposta};
    });
    Orologi o;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    ASSERT_EQ(c.chiama(aggiungi(1)).error().code, "postazione/esito-incerto");
    const auto id = corpo_json(m.richieste().back())["idRichiesta"];
    risposta = http(503, R"({"error":"disabled"})");
    EXPECT_EQ(c.ping().error().code, "postazione/spente");
    EXPECT_EQ(c.chiama(aggiungi(1)).error().code, "postazione/spente");
    ASSERT_EQ(c.incerte().size(), 1u);
    risposta = http(200, R"({"ok":9})");
    ASSERT_TRUE(c.ping());
    ASSERT_TRUE(c.chiama(aggiungi(1)));
    EXPECT_EQ(corpo_json(m.richieste().back())["idRichiesta"], id);
}

// Pairing again keeps the uncertain writes: under the same main (the same epoch) and the same
// machine identity the call goes with its first id; under a main whose record was emptied
// (another epoch), with an epoch unknown on either side, or under another machine identity (the
// system installed again with its data kept: the main finds no record of this computer) it is
// refused once as possibly run, then runs as a new call.
TEST(Incerte, AfterPairingAgainACallIsSentUnderItsIdOnlyToTheSameRecord) {
    struct Caso {
        const char* nome;
        std::string epoca_prima, epoca_dopo;
        bool stesso_id;
        std::string macchina_prima = std::string(64, 'a'), macchina_dopo = std::string(64, 'a');
    };
    const std::string e1(32, '1'), e2(32, '2');
    for (const Caso& caso :
         {Caso{"same main", e1, e1, true}, Caso{"restored main", e1, e2, false},
          Caso{"unknown epoch", "", "", false}, Caso{"main without epoch", e1, "", false},
          Caso{"another machine", e1, e1, false, std::string(64, 'a'), std::string(64, 'b')},
          Caso{"machine unknown before", e1, e1, false, "", std::string(64, 'a')}}) {
        SCOPED_TRACE(caso.nome);
        Ambiente a;
        PrincipaleFinto m(a.foglia, {a.ca});
        bool risponde = false;
        m.script([&](const Richiesta&) {
            return risponde ? Azione{http(200, R"({"ok":3})")} : Azione{"", true};
        });
        Orologi o;
        auto prima = a.config(m.porta());
        prima.epoca = caso.epoca_prima;
        prima.macchina = caso.macchina_prima;
        ASSERT_TRUE(postazioni::config::salva(a.dir.path(), prima));
        auto c = std::make_unique<ClienteHttps>(a.dir.path(), prima, nullptr, o.opzioni());
        ASSERT_EQ(c->chiama(aggiungi(1)).error().code, "postazione/esito-incerto");
        const auto id = corpo_json(m.richieste().back())["idRichiesta"];
        ASSERT_TRUE(c->scollega());
        c.reset();
        EXPECT_TRUE(std::filesystem::exists(postazioni::incerte::percorso(a.dir.path())));

        // Paired again: new credentials, the epoch of the main's record as it stands now.
        auto dopo = a.config(m.porta());
        dopo.token = "altro";
        dopo.epoca = caso.epoca_dopo;
        dopo.macchina = caso.macchina_dopo;
        o.passa(600);
        risponde = true;
        ClienteHttps d(a.dir.path(), dopo, nullptr, o.opzioni());
        ASSERT_EQ(d.incerte().size(), 1u);
        const std::size_t inviate = m.richieste().size();
        auto r = d.chiama(aggiungi(1));
        if (caso.stesso_id) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(corpo_json(m.richieste().back())["idRichiesta"], id);
            EXPECT_TRUE(d.incerte().empty());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "postazione/forse-eseguita");
        EXPECT_EQ(m.richieste().size(), inviate);
        EXPECT_TRUE(d.incerte().empty());
        ASSERT_TRUE(d.chiama(aggiungi(1)));
        EXPECT_NE(corpo_json(m.richieste().back())["idRichiesta"], id);
    }
}

// "postazione/non-autorizzata" outlives a restart in postazione.json: nothing goes out until the
// user retries (or pairs again); an answer clears it from the file.
TEST(Stato, TheMainsRefusalOfThisWorkstationIsKeptAcrossARestart) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    std::string risposta = http(401, R"({"error":"unauthorized"})");
    m.script([&](const Richiesta&) { return Azione{risposta}; });
    Orologi o;
    const util::Errore rifiuto{"postazione/non-autorizzata",
                               "il principale non riconosce questa postazione"};
    {
        ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
        EXPECT_EQ(c.chiama(DbGet{"athletes", 1}).error(), rifiuto);
    }
    EXPECT_EQ(postazioni::config::leggi(a.dir.path())->rifiuto, rifiuto);
    const auto riparti = [&] {
        auto cfg = postazioni::config::leggi(a.dir.path());
        return std::make_unique<ClienteHttps>(a.dir.path(), *cfg, nullptr, o.opzioni());
    };
    auto c = riparti();
    EXPECT_EQ(c->stato().raggiungibile, false);
    EXPECT_EQ(c->stato().errore, "postazione/non-autorizzata");
    EXPECT_EQ(c->chiama(aggiungi(1)).error(), rifiuto);
    EXPECT_EQ(m.richieste().size(), 1u);
    // Other refusals live in memory only: a restart after an update may cure them.
    risposta = http(409, R"({"error":"postazione/versione","versionePrincipale":"1.0.3"})");
    EXPECT_EQ(c->ping().error().code, "postazione/versione");
    EXPECT_EQ(postazioni::config::leggi(a.dir.path())->rifiuto, std::nullopt);
    risposta = http(401, R"({"error":"unauthorized"})");
    EXPECT_EQ(c->ping().error(), rifiuto);
    c = riparti();
    EXPECT_EQ(c->chiama(DbGet{"athletes", 1}).error(), rifiuto);
    EXPECT_EQ(m.richieste().size(), 3u);
    risposta = http(200, R"({"principale":{"nome":"Reception"}})");
    ASSERT_TRUE(c->ping());
    EXPECT_EQ(postazioni::config::leggi(a.dir.path())->rifiuto, std::nullopt);
    c = riparti();
    EXPECT_EQ(c->stato().raggiungibile, std::nullopt);
}

// What the main says of itself reaches the status as such: a block of this address with the
// moment it ends (this computer's clock), gone with the next answer; a restore on the main is the
// retry's answer while the link stays reachable.
TEST(Stato, ABlockOfThisAddressAndARestoreOnTheMainAreToldAsSuch) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    std::string risposta = http(403, R"({"error":"postazione/bloccata","secondi":600})");
    // An empty reply: the connection closed unanswered, a main that went away.
    m.script([&](const Richiesta&) { return Azione{risposta, risposta.empty()}; });
    Orologi o;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    EXPECT_EQ(c.ping().error().code, "postazione/bloccata");
    EXPECT_EQ(c.stato().raggiungibile, false);
    EXPECT_EQ(c.stato().bloccata_fino, *o.unix + 600);
    // Kept until the end the main gave: calls are refused without a request, then sent again
    // (a main stopped meanwhile then reads as not reachable, not as blocking).
    const std::size_t prima = m.richieste().size();
    EXPECT_EQ(c.chiama(DbGet{"athletes", 1}).error().code, "postazione/bloccata");
    EXPECT_EQ(m.richieste().size(), prima);
    o.passa(600);
    risposta = "";
    EXPECT_EQ(c.chiama(DbGet{"athletes", 1}).error().code, "postazione/irraggiungibile");
    EXPECT_GT(m.richieste().size(), prima);
    EXPECT_EQ(c.stato().errore, "postazione/irraggiungibile");
    EXPECT_EQ(c.stato().bloccata_fino, std::nullopt);
    risposta = http(200, R"({"principale":{"nome":"Reception"},"ripristino":true})");
    EXPECT_EQ(c.ping().error(),
              (util::Errore{"postazione/ripristino",
                            "sul principale e' in corso un ripristino: i dati si leggono, le "
                            "modifiche riprendono quando finisce"}));
    EXPECT_EQ(c.stato().raggiungibile, true);
    EXPECT_EQ(c.stato().errore, std::nullopt);
    EXPECT_EQ(c.stato().bloccata_fino, std::nullopt);
    EXPECT_EQ(c.principale().nome, "Reception");
}

TEST(Stato, PingRenamesTheMainAndDisconnectingStopsEverything) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    m.script([&](const Richiesta&) {
        return Azione{http(200, R"({"principale":{"nome":"Sala pesi"},"x":1})")};
    });
    Orologi o;
    Ascolto asc;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), asc.fn(), o.opzioni());
    ASSERT_TRUE(c.ping());
    EXPECT_EQ(c.principale().nome, "Sala pesi");
    EXPECT_EQ(postazioni::config::leggi(a.dir.path())->principale.nome, "Sala pesi");

    ASSERT_TRUE(c.scollega());
    EXPECT_FALSE(std::filesystem::exists(a.dir.path() / "postazione.json"));
    int emessi = 0;
    c.se_collegata([&](const auto&, const auto&) { ++emessi; }, StatoCollegamento{});
    EXPECT_EQ(emessi, 0);
    // After leaving, a client whose next number needs a new ceiling is refused, and no file
    // comes back.
    ClienteHttps d(a.dir.path(), a.config(m.porta()), asc.fn(), o.opzioni());
    ASSERT_TRUE(d.scollega());
    const std::size_t prima = m.richieste().size();
    auto r = d.ping();
    EXPECT_EQ(m.richieste().size(), prima);
    EXPECT_EQ(r.error(),
              (util::Errore{
                  "db/io",
                  "sequenza delle richieste non salvata: postazione scollegata dal principale"}));
    EXPECT_FALSE(std::filesystem::exists(a.dir.path() / "postazione.json"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Mains that freeze, go silent, drip, or refuse: every call ends by its own deadline.

namespace {

// A port that takes TCP connections and never answers (a main stopped before the handshake).
struct PortaMuta {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t porta = 0;
    PortaMuta() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
            std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        porta = ntohs(a.sin_port);
    }
    ~PortaMuta() { ::close(fd); }
};

// Step time-outs far beyond the call's deadline, so that only the deadline can end a call.
Opzioni con_scadenza(const Orologi& o, milliseconds scadenza, milliseconds silenzio) {
    Opzioni op = o.opzioni();
    op.tempi.connessione = milliseconds(30000);
    op.tempi.stretta = milliseconds(30000);
    op.tempi.lavoro = milliseconds(30000);
    op.scadenza = scadenza;
    op.silenzio = silenzio;
    return op;
}

}  // namespace

TEST(Scadenze, EveryCallEndsByItsDeadlineWithTheClassOfWhereItStopped) {
    const milliseconds scadenza(1500);
    const auto margine = std::chrono::seconds(8);  // a loaded machine; the steps alone take 30 s
    struct Caso {
        const char* nome;
        std::function<std::optional<Azione>(const Richiesta&)> testa;
        std::function<Azione(const Richiesta&)> script;
        bool muta;  // nobody completes the handshake
        bool scrive;
        const char* codice;
        bool ricordata;  // the write stays uncertain
        bool presto;     // answered at once, well before the deadline
    };
    const auto muto = [](const Richiesta&) { return Azione{"", false, true}; };
    const auto goccia = [](const Richiesta&) {
        return Azione{http(200, R"({"ok":)" + std::string(200, ' ') + "1}"), false, false,
                      milliseconds(50)};
    };
    const auto troppe = [](const Richiesta&) {
        return Azione{http(429, R"({"error":"rate-limited"})")};
    };
    const auto grande = [](const Richiesta&) {
        return Azione{http(413, R"({"error":"too-large"})")};
    };
    const auto ignota = [](const Richiesta&) {
        return Azione{http(400, R"({"error":"bad-request"})")};
    };
    const auto grande_testa = [](const Richiesta&) -> std::optional<Azione> {
        return Azione{http(413, R"({"error":"too-large"})", "Connection: close\r\n"), true};
    };
    const Caso casi[] = {
        {"frozen, read", {}, {}, true, false, "postazione/irraggiungibile", false, false},
        {"frozen, write", {}, {}, true, true, "postazione/irraggiungibile", false, false},
        {"silent, read", {}, muto, false, false, "postazione/irraggiungibile", false, false},
        {"silent, write", {}, muto, false, true, "postazione/esito-incerto", true, false},
        {"dripping, read", {}, goccia, false, false, "postazione/irraggiungibile", false, false},
        {"dripping, write", {}, goccia, false, true, "postazione/esito-incerto", true, false},
        {"429, write", {}, troppe, false, true, "postazione/troppe-richieste", false, true},
        {"413, write", {}, grande, false, true, "postazione/troppo-grande", false, true},
        // An older main that lacks the command: a version problem, the main still there.
        {"400, write", {}, ignota, false, true, "postazione/versione", false, true},
        {"413 from the head, write",
         grande_testa,
         {},
         false,
         true,
         "postazione/troppo-grande",
         false,
         true},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        Ambiente a;
        std::optional<PortaMuta> muta;
        std::optional<PrincipaleFinto> m;
        if (caso.muta) {
            muta.emplace();
        } else {
            m.emplace(a.foglia, std::vector<Cert>{a.ca});
            if (caso.script) m->script(caso.script);
            if (caso.testa) m->script_testa(caso.testa);
        }
        Orologi o;
        ClienteHttps c(a.dir.path(), a.config(caso.muta ? muta->porta : m->porta()), nullptr,
                       con_scadenza(o, scadenza, milliseconds(10000)));
        // Over 8192 bytes, so the write travels compressed and in more than one piece.
        Chiamata chiamata = caso.scrive
                                ? Chiamata(DbAdd{"athletes", {{"n", std::string(20000, 'x')}}})
                                : Chiamata(DbGet{"athletes", 1});
        const auto t0 = steady_clock::now();
        auto r = c.chiama(chiamata);
        const auto durata = steady_clock::now() - t0;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, caso.codice) << r.error().message;
        EXPECT_LT(durata, scadenza + margine);
        if (caso.presto) {
            EXPECT_LT(durata, scadenza);
        }
        EXPECT_EQ(c.incerte().size(), caso.ricordata ? 1u : 0u);
        EXPECT_EQ(std::filesystem::exists(a.dir.path() / "postazione-incerte.json"),
                  caso.ricordata);
        if (caso.presto) {
            // A definite refusal is not retried, and the main still counts as there.
            EXPECT_EQ(m->richieste().size(), 1u);
            EXPECT_EQ(c.stato().raggiungibile, true);
        }
    }
}

TEST(Scadenze, AReadBehindAStuckWriteFailsByItsOwnDeadlineAndTheMainShowsAsNotAnswering) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    m.script([](const Richiesta&) { return Azione{"", false, true}; });
    Orologi o;
    std::atomic<bool> finita{false};
    std::atomic<int> muto_durante{0};  // "not answering" heard while the write still waited
    const milliseconds scadenza(4000);
    ClienteHttps c(
        a.dir.path(), a.config(m.porta()),
        [&](const StatoCollegamento& s) {
            if (s.raggiungibile == false && s.errore == "postazione/irraggiungibile" && !finita)
                ++muto_durante;
        },
        con_scadenza(o, scadenza, milliseconds(200)));
    std::expected<postazioni::chiamata::Risposta, util::Errore> scrittura;
    std::thread t([&] {
        scrittura = c.chiama(aggiungi(1));
        finita = true;
    });
    // The read waits for the connection while the write is stuck on it.
    while (m.richieste().empty()) std::this_thread::sleep_for(milliseconds(5));
    const auto t0 = steady_clock::now();
    auto lettura = c.chiama(DbGet{"athletes", 1});
    const auto durata = steady_clock::now() - t0;
    t.join();
    ASSERT_FALSE(lettura);
    EXPECT_EQ(lettura.error().code, "postazione/irraggiungibile");
    // Without its own deadline the read would wait the write's whole time first.
    EXPECT_LT(durata, scadenza + std::chrono::seconds(3));
    ASSERT_FALSE(scrittura);
    EXPECT_EQ(scrittura.error().code, "postazione/esito-incerto");
    EXPECT_EQ(muto_durante, 1);
}

TEST(Incerte, AWriteIsOnDiskBeforeItLeavesAndARestartedClientReusesItsId) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    bool risponde = false;
    std::vector<bool> sul_disco;  // the request's id was in the file when the main got it
    m.script([&](const Richiesta& q) {
        const auto id = corpo_json(q)["idRichiesta"].get<std::string>();
        const auto lista = postazioni::incerte::leggi(a.dir.path());
        sul_disco.push_back(std::ranges::any_of(lista, [&](const auto& e) { return e.id == id; }));
        return risponde ? Azione{http(200, R"({"ok":3})")} : Azione{"", true};
    });
    Orologi o;
    std::string id;
    {
        ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
        EXPECT_EQ(c.chiama(aggiungi(1)).error().code, "postazione/esito-incerto");
        id = corpo_json(m.richieste().back())["idRichiesta"].get<std::string>();
    }
    o.passa(3600);
    risponde = true;
    ClienteHttps c(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
    ASSERT_EQ(c.incerte().size(), 1u);
    auto r = c.chiama(aggiungi(1));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(corpo_json(m.richieste().back())["idRichiesta"], id);
    EXPECT_TRUE(c.incerte().empty());
    EXPECT_EQ(sul_disco, std::vector<bool>(m.richieste().size(), true));
    // Answered: a new id in this run. After a crash before the page held the answer the
    // identical call is refused once, saying when it ran, and nothing is sent; entered again, it
    // runs as a new one. Never answered from the record without running.
    const auto id_della_prova = [&](ClienteHttps& k) {
        EXPECT_TRUE(k.chiama(aggiungi(1)));
        return corpo_json(m.richieste().back())["idRichiesta"].get<std::string>();
    };
    std::string secondo;
    {
        ClienteHttps dopo_crash(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
        EXPECT_TRUE(dopo_crash.incerte().empty());  // only answered ones: none to send again
        const std::size_t prima = m.richieste().size();
        auto r = dopo_crash.chiama(aggiungi(1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "postazione/forse-eseguita");
        EXPECT_NE(r.error().message.find("eseguita sul principale alle "), std::string::npos)
            << r.error().message;
        EXPECT_EQ(m.richieste().size(), prima);
        secondo = id_della_prova(dopo_crash);
        EXPECT_NE(secondo, id);
        EXPECT_NE(id_della_prova(dopo_crash), secondo);
    }
    o.passa(900);
    {
        // Two identical writes answered there, the page holding neither: one refusal, then the
        // call runs.
        ClienteHttps tardi(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
        EXPECT_EQ(tardi.chiama(aggiungi(1)).error().code, "postazione/forse-eseguita");
        const auto terzo = id_della_prova(tardi);
        EXPECT_NE(terzo, id);
        EXPECT_NE(terzo, secondo);
    }

    // What a new client takes from the file: an entry of this boot by its boot clock, any other
    // by the wall clock, one from the future as new.
    const std::string buona = std::string(32, 'a');
    const std::string impronta = std::string(64, 'b');
    const auto voce = [&](std::int64_t tempo) {
        return fmt::format(R"({{"id":"{}","impronta":"{}","tempo":{}}})", buona, impronta, tempo);
    };
    const auto di_questo_avvio = [&](std::int64_t tempo, std::int64_t nato) {
        return fmt::format(
            R"({{"id":"{}","impronta":"{}","tempo":{},"risposta":0,"avvio":"avvio-1","nato":{}}})",
            buona, impronta, tempo, nato);
    };
    const std::int64_t ora = *o.unix;
    const std::int64_t boot = *o.boot;
    // (file, entries kept, whether the one kept may be sent again under its id). An entry 82800 s
    // old or more stays, to be refused as possibly run; one without "legame" is taken for this
    // pairing's. The boot is 90,000 s old: an entry of an earlier boot younger than that by the
    // wall clock has an age that cannot be right.
    const std::tuple<std::string, std::size_t, bool> file[] = {
        {"[" + voce(ora - 82799) + "]", 1, false},
        {"[" + voce(ora + 1) + "]", 1, false},
        {"[" + voce(ora - 90'000) + "]", 1, false},
        {"[" + di_questo_avvio(ora - 100'000, boot - 82799) + "]", 1, true},
        {"[" + di_questo_avvio(ora, boot - 82800) + "]", 1, false},
        {"[" + di_questo_avvio(ora, boot - 82799) + R"(,{"id":"x","impronta":"b","tempo":1},7])", 1,
         true},
        {"[" + voce(ora), 0, false},
        {"non json", 0, false},
    };
    const std::string legame = postazioni::incerte::legame_di(a.config(0).token);
    for (const auto& [testo, attese, ripetibile] : file) {
        ASSERT_TRUE(
            postazioni::config::scrivi_file(postazioni::incerte::percorso(a.dir.path()), testo));
        ClienteHttps d(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
        const auto e = d.incerte();
        ASSERT_EQ(e.size(), attese) << testo;
        if (e.empty()) continue;
        EXPECT_EQ(e[0].legame, legame);
        EXPECT_EQ(postazioni::incerte::ripetibile(e[0], *o.boot, {legame, "", ""}), ripetibile)
            << testo;
    }
}

// A write left uncertain, the computer started again some time later with its wall clock off by
// some amount, the identical call entered after the restart: sent again under its id while the
// main's record surely stands, else refused once as possibly run (and entered again, a new call).
TEST(Incerte, AfterARebootAnEntryIsSentAgainOnlyWhileItsWallClockAgeCanBeTrusted) {
    struct Caso {
        const char* nome;
        std::int64_t dopo, errore;  // seconds from the write to the reboot; the clock's error then
        bool ripetuta;
    };
    const Caso casi[] = {
        {"80 min, clock right", 4800, 0, true},
        {"80 min, clock 2 h behind (hardware clock in local time)", 4800, -7200, false},
        {"80 min, clock 2 h ahead", 4800, 7200, true},
        {"3 h, clock 2 h behind", 10800, -7200, true},
        {"8 h, clock right", 28800, 0, true},
        {"9 h, clock right: 14 h of error may hide behind it", 32400, 0, false},
        {"10 min, clock set back to 1970 (a flat battery)", 600, -1'750'000'000, false},
        {"25 h, clock right", 90000, 0, false},
    };
    for (const Caso& c : casi) {
        SCOPED_TRACE(c.nome);
        Ambiente a;
        PrincipaleFinto m(a.foglia, {a.ca});
        bool risponde = false;
        m.script([&](const Richiesta&) {
            return risponde ? Azione{http(200, R"({"ok":3})")} : Azione{"", true};
        });
        Orologi o;
        std::string id;
        {
            ClienteHttps k(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
            EXPECT_EQ(k.chiama(aggiungi(1)).error().code, "postazione/esito-incerto");
            id = corpo_json(m.richieste().back())["idRichiesta"].get<std::string>();
        }
        o.passa(c.dopo);
        o.riavvia();
        *o.unix += c.errore;
        o.passa(60);  // the program starts a minute after the computer
        risponde = true;
        ClienteHttps k(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
        const std::size_t prima = m.richieste().size();
        auto r = k.chiama(aggiungi(1));
        if (c.ripetuta) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(corpo_json(m.richieste().back())["idRichiesta"], id);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, "postazione/forse-eseguita");
            EXPECT_EQ(m.richieste().size(), prima);
            *o.unix -= c.errore;  // the clock put right (a clock in 1970 reaches no main)
            ASSERT_TRUE(k.chiama(aggiungi(1)));
            EXPECT_NE(corpo_json(m.richieste().back())["idRichiesta"], id);
        }
        EXPECT_TRUE(k.incerte().empty());
    }
}

// A write the main ran, its answer given to a page that may not have got it (the process ended
// before): the identical call after a restart, within 23 hours of the answer on the boot clock, is
// refused once, saying when it ran, and never sent; entered again, it runs. The receipt the page
// hands back once it holds the answer forgets the write at once, so a real repeat runs.
TEST(Incerte, AnAnsweredWriteIsRefusedOnceAfterARestartUntilThePageHoldsItsAnswer) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    m.script([](const Richiesta&) { return Azione{http(200, R"({"ok":3})")}; });
    Orologi o;
    const auto nuova = [&] {
        return std::make_unique<ClienteHttps>(a.dir.path(), a.config(m.porta()), nullptr,
                                              o.opzioni());
    };
    std::int64_t risposta = 0;  // the wall clock at the answer of aggiungi(1)
    {
        auto c = nuova();
        std::string ricevuta = "x";
        ASSERT_TRUE(c->chiama(aggiungi(1), &ricevuta));
        EXPECT_EQ(ricevuta, corpo_json(m.richieste().back())["idRichiesta"]);
        risposta = *o.unix;
        std::string letta = "x";
        ASSERT_TRUE(c->chiama(DbGet{"athletes", 1}, &letta));
        EXPECT_EQ(letta, "");  // a read leaves nothing to hand back
        std::string tenuta;
        ASSERT_TRUE(c->chiama(aggiungi(2), &tenuta));
        c->ricevuta(tenuta);  // the page holds this answer
        ASSERT_TRUE(c->chiama(aggiungi(3)));
        ASSERT_TRUE(c->chiama(aggiungi(3)));  // the same write twice in this run: both run
    }
    o.passa(960);  // 16 minutes later, the program started again
    auto c = nuova();
    const auto rifiutata = [&](const Chiamata& k) {
        const std::size_t prima = m.richieste().size();
        auto r = c->chiama(k);
        EXPECT_EQ(m.richieste().size(), prima) << "nothing sent";
        return r ? std::string("ok") : r.error().code;
    };
    auto r = c->chiama(aggiungi(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "postazione/forse-eseguita");
    EXPECT_EQ(r.error().dati, (nlohmann::json{{"eseguita", risposta}}));
    EXPECT_NE(r.error().message.find("eseguita sul principale alle "), std::string::npos);
    EXPECT_TRUE(c->chiama(aggiungi(1)));  // entered again: it runs
    EXPECT_TRUE(c->chiama(aggiungi(2)));  // held by the page: a repeat runs at once
    EXPECT_EQ(rifiutata(aggiungi(3)), "postazione/forse-eseguita");  // two answers, one refusal
    EXPECT_TRUE(c->chiama(aggiungi(3)));
    // A receipt of an earlier run's page forgets nothing.
    ASSERT_TRUE(c->chiama(aggiungi(4)));
    c.reset();
    c = nuova();
    c->ricevuta(corpo_json(m.richieste().back())["idRichiesta"].get<std::string>());
    EXPECT_EQ(rifiutata(aggiungi(4)), "postazione/forse-eseguita");

    // Up to 23 hours after the answer, restarts or not.
    ASSERT_TRUE(c->chiama(aggiungi(5)));
    ASSERT_TRUE(c->chiama(aggiungi(6)));
    o.passa(82799);
    c.reset();
    c = nuova();
    EXPECT_EQ(rifiutata(aggiungi(5)), "postazione/forse-eseguita");
    o.passa(1);
    c.reset();
    c = nuova();
    EXPECT_TRUE(c->chiama(aggiungi(6)));
}

// The answer of a write of an earlier boot is aged by the wall clock, which may be wrong either
// way: the answer is forgotten only once it is surely 23 hours old (the clock's age less the
// largest error of a clock in local time, and never less than this boot's own seconds).
TEST(Incerte, AfterARebootAnAnsweredWriteIsForgottenOnlyOnceSurelyOld) {
    struct Caso {
        const char* nome;
        std::int64_t dopo, errore;  // seconds from the answer to the reboot; the clock's error then
        bool rifiutata;
    };
    const Caso casi[] = {
        {"3 min, clock right", 180, 0, true},
        {"3 min, clock 2 h ahead", 180, 7200, true},
        {"3 min, clock 20 min ahead", 180, 1200, true},
        {"88 min, clock 7.6 h ahead", 5278, 27360, true},
        {"10 min, clock set back to 1970 (a flat battery)", 600, -4'000'000'000, true},
        {"22 h, clock 14 h ahead", 79200, 50400, true},
        {"22 h, clock right", 79200, 0, true},
        {"38 h, clock right", 136800, 0, false},
    };
    for (const Caso& c : casi) {
        SCOPED_TRACE(c.nome);
        Ambiente a;
        PrincipaleFinto m(a.foglia, {a.ca});
        m.script([](const Richiesta&) { return Azione{http(200, R"({"ok":3})")}; });
        Orologi o;
        {
            ClienteHttps k(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
            ASSERT_TRUE(k.chiama(aggiungi(1)));
        }
        o.passa(c.dopo);
        o.riavvia();
        *o.unix += c.errore;
        o.passa(60);
        ClienteHttps k(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
        const std::size_t prima = m.richieste().size();
        auto r = k.chiama(aggiungi(1));
        if (c.rifiutata) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, "postazione/forse-eseguita");
            EXPECT_EQ(m.richieste().size(), prima);
        } else {
            ASSERT_TRUE(r) << r.error().message;
        }
    }
}

// What the main answers with the call's error, and what it refuses, ran nothing: the identical
// call after a restart goes to the main again (and gets its own answer), never "forse-eseguita".
TEST(Incerte, AnAnswerWithTheCallsErrorOrARefusalIsNoAnsweredWrite) {
    struct Caso {
        const char* nome;
        std::string risposta;
        const char* codice;
    };
    const Caso casi[] = {
        {"the call's own error",
         http(200, R"({"errore":{"code":"crm/invalid-input","message":"x"}})"),
         "crm/invalid-input"},
        {"a restore running on the main",
         http(200, R"({"errore":{"code":"db/restore-running","message":"ripristino"}})"),
         "db/restore-running"},
        {"another version",
         http(409, R"({"error":"postazione/versione","versionePrincipale":"9"})"),
         "postazione/versione"},
        {"this address blocked", http(403, R"({"error":"postazione/bloccata","secondi":60})"),
         "postazione/bloccata"},
        {"too many requests", http(429, R"({"error":"too-many"})"), "postazione/troppe-richieste"},
    };
    for (const Caso& c : casi) {
        SCOPED_TRACE(c.nome);
        Ambiente a;
        PrincipaleFinto m(a.foglia, {a.ca});
        m.script([&](const Richiesta&) { return Azione{c.risposta}; });
        Orologi o;
        {
            ClienteHttps k(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
            std::string ricevuta = "x";
            EXPECT_EQ(k.chiama(aggiungi(1), &ricevuta).error().code, c.codice);
            EXPECT_EQ(ricevuta, "");
        }
        EXPECT_TRUE(postazioni::incerte::leggi(a.dir.path()).empty());
        o.passa(60);
        ClienteHttps k(a.dir.path(), a.config(m.porta()), nullptr, o.opzioni());
        const std::size_t prima = m.richieste().size();
        EXPECT_EQ(k.chiama(aggiungi(1)).error().code, c.codice);
        EXPECT_EQ(m.richieste().size(), prima + 1);
    }
}

TEST(Scadenze, AListenerThatDropsTheLastOwnerOnTheWatcherThreadEndsCleanly) {
    Ambiente a;
    PrincipaleFinto m(a.foglia, {a.ca});
    m.script([](const Richiesta&) { return Azione{"", false, true}; });
    Orologi o;
    auto posto = std::make_shared<std::weak_ptr<ClienteHttps>>();
    std::atomic<bool> proprietario_lasciato{false}, ascoltato{false};
    std::atomic<bool> distrutta_qui{false};
    auto c = std::make_shared<ClienteHttps>(
        a.dir.path(), a.config(m.porta()),
        [&, posto](const StatoCollegamento&) {
            auto tenuta = posto->lock();
            if (!tenuta || ascoltato.exchange(true)) return;
            // Hold the client until the call is over and the test let its own reference go.
            const auto fine = steady_clock::now() + std::chrono::seconds(30);
            while (!proprietario_lasciato && steady_clock::now() < fine)
                std::this_thread::sleep_for(milliseconds(5));
            distrutta_qui = tenuta.use_count() == 1;
        },
        con_scadenza(o, milliseconds(1500), milliseconds(100)));
    *posto = c;
    std::thread t([&] { (void)c->chiama(DbGet{"athletes", 1}); });
    t.join();
    ASSERT_TRUE(ascoltato);
    c.reset();
    proprietario_lasciato = true;
    // The client goes with the listener's reference, on the watcher's own thread.
    const auto fine = steady_clock::now() + std::chrono::seconds(30);
    while (!posto->expired() && steady_clock::now() < fine)
        std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(posto->expired());
    EXPECT_TRUE(distrutta_qui);
}
