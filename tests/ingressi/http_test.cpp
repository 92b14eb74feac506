// The server on the wire over loopback: starting and its failures, TLS with a test client bound
// to 127.0.0.2 upward, refusals of the reader, slot limits, blocks at accept, keep-alive on the
// transport routes only, stopping; and the gzip body decoding.

#include "ingressi/http.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "picco.hpp"
#include "server_prova.hpp"
#include "util/memoria.hpp"

namespace {

using namespace ingressi;
using namespace qvtest;
using qvtest::misure_vere;
using std::chrono::milliseconds;

// Kept-alive 200 replies on the transport routes, like the workstation handlers.
Esito mantieni(const Richiesta& q, Contesto&, std::int64_t) {
    Risposta r = json_resp(200, nlohmann::json{{"ok", true}, {"n", q.corpo.size()}});
    r.mantieni = true;
    r.gzip = q.accetta_gzip;
    return r;
}

Gestori postazioni() {
    Gestori g;
    g.ping = mantieni;
    g.chiamata = mantieni;
    g.abbina_postazione = mantieni;
    return g;
}

std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

TEST(AvviaSuTest, AddressChecksComeBeforeBinding) {
    ServerProva s;
    EXPECT_EQ(s.avvia({}).error(), "nessun indirizzo su cui ascoltare");
    EXPECT_EQ(s.avvia({ip("127.0.0.1"), ip("8.8.8.8")}).error(),
              "8.8.8.8 non e' un indirizzo di rete locale");
    EXPECT_EQ(s.avvia({ip("169.254.1.1")}).error(),
              "169.254.1.1 non e' un indirizzo di rete locale");
    auto bad = s.cert;
    bad.chiave_pem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    auto k = http::avvia_su(s.contesto, {ip("127.0.0.1")}, 0, bad);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().rfind("certificato: chiave illeggibile: ", 0), 0u) << k.error();
}

TEST(AvviaSuTest, BusyPortAndPartialBindsClosedAgain) {
    ServerProva s;
    auto g = s.avvia({ip("127.0.0.1"), ip("100.64.0.1")});
    // 100.64.0.1 is accepted by the address rule but is not on this machine: another bind error.
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().rfind("100.64.0.1:0: ", 0), 0u) << g.error();
    auto first = s.avvia();
    ASSERT_TRUE(first) << first.error();
    const std::uint16_t port = (*first)->locali().at(0).porta;
    auto second = s.avvia({ip("127.0.0.1")}, port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().rfind(fmt::format("porta occupata: 127.0.0.1:{}: ", port), 0), 0u)
        << second.error();

    // [127.0.0.2, 127.0.0.3] with 127.0.0.3's port held elsewhere: 127.0.0.2 is closed again.
    auto holder = s.avvia({ip("127.0.0.3")});
    ASSERT_TRUE(holder);
    const std::uint16_t p3 = (*holder)->locali().at(0).porta;
    auto both = s.avvia({ip("127.0.0.2"), ip("127.0.0.3")}, p3);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().rfind("porta occupata: 127.0.0.3:", 0), 0u);
    auto again = s.avvia({ip("127.0.0.2")}, p3);
    EXPECT_TRUE(again) << (again ? "" : again.error());
}

TEST(AvviaSuTest, ReleaseStopsAccepting) {
    ServerProva s;
    auto g = s.avvia({ip("127.0.0.1"), ip("127.0.0.4")});
    ASSERT_TRUE(g);
    const auto locali = (*g)->locali();
    ASSERT_EQ(locali.size(), 2u);
    EXPECT_EQ(locali[1].ip, ip("127.0.0.4"));
    ClienteTls c(s.cert.radice_pem, "127.0.0.2", locali[0]);
    EXPECT_EQ(c.scambia(get("/")).stato, 200);
    g->reset();
    for (const auto& a : locali) EXPECT_LT(tcp("127.0.0.2", a), 0);
}

// An idle kept connection sees the stop within a pause, and the release returns only once every
// connection thread has given its slot back (its bound and the idle wait are far longer).
TEST(AvviaSuTest, ReleaseEndsIdleKeptConnectionsAndWaitsForThem) {
    ServerProva s{postazioni()};
    auto t = tempi_brevi();
    t.primo = milliseconds{20'000};
    t.attesa = milliseconds{20'000};
    auto g = s.avvia({ip("127.0.0.1")}, 0, t);
    ASSERT_TRUE(g) << g.error();
    const auto posti = (*g)->posti();
    ClienteTls c(s.cert.radice_pem, "127.0.0.2", (*g)->locali().at(0));
    ASSERT_TRUE(c.stretta());
    ASSERT_TRUE(c.invia("POST /api/postazione/ping HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
    EXPECT_EQ(analizza(c.leggi_una()).testa.at("Connection"), "keep-alive");
    EXPECT_EQ(posti->totale(), 1u);
    const auto prima = std::chrono::steady_clock::now();
    g->reset();
    EXPECT_EQ(posti->totale(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - prima, milliseconds{10'000});
    EXPECT_EQ(c.leggi_tutto(), "");  // closed by the server
}

// Connections that wait for their peer (no handshake yet, no request yet, half a request head) end
// as soon as the server is released, long before their deadlines.
TEST(AvviaSuTest, ReleaseEndsConnectionsWaitingForTheirPeerAtOnce) {
    ServerProva s{postazioni()};
    auto t = tempi_brevi();
    t.primo = milliseconds{60'000};
    t.massimo = milliseconds{60'000};
    auto g = s.avvia({ip("127.0.0.1")}, 0, t);
    ASSERT_TRUE(g) << g.error();
    const auto posti = (*g)->posti();
    const auto dest = (*g)->locali().at(0);
    ClienteTls senza_stretta(s.cert.radice_pem, "127.0.0.2", dest);
    ClienteTls senza_richiesta(s.cert.radice_pem, "127.0.0.3", dest);
    ClienteTls mezza_testa(s.cert.radice_pem, "127.0.0.4", dest);
    ASSERT_TRUE(senza_stretta.connesso());
    ASSERT_TRUE(senza_richiesta.stretta());
    ASSERT_TRUE(mezza_testa.stretta());
    ASSERT_TRUE(mezza_testa.invia("GET /api/stato HTTP/1.1\r\nHost: x\r\n"));
    ASSERT_TRUE(attendi([&] { return posti->totale() == 3; }));
    const auto prima = std::chrono::steady_clock::now();
    g->reset();
    EXPECT_EQ(posti->totale(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - prima, milliseconds{30'000});
}

// Times that a loaded machine's handshakes and requests stay well inside (a peer that closes ends
// every wait at once); the cases about time-outs shorten them (FiloBreveTest and others).
class FiloTest : public ::testing::Test {
  protected:
    virtual http::Tempi tempi() const {
        auto t = tempi_brevi();
        t.primo = t.massimo = t.attesa = t.trasporto = t.scrittura = milliseconds{30'000};
        return t;
    }
    void SetUp() override {
        auto x = s.avvia({ip("127.0.0.1")}, 0, tempi());
        ASSERT_TRUE(x) << x.error();
        g = std::move(*x);
        dest = g->locali().at(0);
    }
    // Connection threads still running finish while the handle is up (its release waits for
    // them too, but bounded).
    void TearDown() override {
        if (g) {
            EXPECT_TRUE(attendi([&] { return g->posti()->totale() == 0; }));
        }
    }
    // A connection from `src` that is to be served: it waits (bounded) until the address holds
    // fewer than its four slots. The server closes a connection before its thread gives the slot
    // back, so four connections just closed may still hold them, and a fifth would wait at accept
    // for at most `Tempi::coda` and then be closed: on a loaded machine their threads can take
    // longer than that to end.
    ClienteTls cliente(const char* src = "127.0.0.2") {
        EXPECT_TRUE(attendi([&] { return g->posti()->per_ip(ip(src)) < http::Posti::PER_IP; },
                            milliseconds{30'000}))
            << src << " still holds its slots";
        return al_limite(src);
    }
    // A connection from `src` made at once, also to meet the address's limit.
    ClienteTls al_limite(const char* src) { return ClienteTls(s.cert.radice_pem, src, dest); }
    ServerProva s{postazioni()};
    std::unique_ptr<http::Gestore> g;
    Indirizzo dest;
};

TEST_F(FiloTest, ReplyFormOverTls) {
    auto c = cliente();
    const auto r = c.scambia(get("/abbina?t=abc&f=xyz"));
    EXPECT_EQ(r.stato, 200);
    EXPECT_EQ(r.testa.at("Connection"), "close");
    EXPECT_EQ(r.testa.at("Cache-Control"), "no-cache");
    EXPECT_EQ(r.testa.at("X-Frame-Options"), "DENY");
    EXPECT_EQ(std::stoul(r.testa.at("Content-Length")), r.corpo.size());
    auto d = cliente();
    const auto n = d.scambia(get("/api/nope"));
    EXPECT_EQ(n.stato, 404);
    EXPECT_EQ(n.testa.at("Cache-Control"), "no-store");
    EXPECT_EQ(n.corpo, R"({"error":"not-found"})");
}

TEST_F(FiloTest, ReaderRefusalsAreAnsweredAndCharged) {
    struct Case {
        const char* name;
        std::string req;
        int stato;
    };
    const std::vector<Case> cases = {
        {"version", "GET / HTTP/2.0\r\n\r\n", 505},
        {"transfer encoding", "POST /api/visit HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         501},
        {"gzip on a tablet route",
         "POST /api/visit HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 415},
        {"33 headers",
         "GET / HTTP/1.1\r\n" +
             [] {
                 std::string h;
                 for (int i = 0; i < 33; ++i) h += fmt::format("X-{}: 1\r\n", i);
                 return h;
             }() +
             "\r\n",
         431},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cl = cliente();
        const auto r = cl.scambia(c.req);
        EXPECT_EQ(r.stato, c.stato);
        EXPECT_EQ(r.corpo, R"({"error":"bad-request"})");
        EXPECT_EQ(r.testa.at("Cache-Control"), "no-store");
        ++n;
    }
    const auto rif = s.contesto->per_ip_tablet.rifiuti();
    ASSERT_EQ(rif.size(), 1u);
    EXPECT_EQ(rif[0].first, ip("127.0.0.2"));
    EXPECT_EQ(rif[0].second, static_cast<std::uint64_t>(n));
}

TEST_F(FiloTest, TooLargeIsAnsweredAtOnceAndTheBodyReadAwayAfter) {
    const std::string ping =
        "POST /api/postazione/ping HTTP/1.1\r\nContent-Length: 40000000\r\n\r\n";
    {
        // The declared length alone decides: the answer comes before any byte of the body.
        auto c = cliente();
        ASSERT_TRUE(c.stretta());
        ASSERT_TRUE(c.invia(ping));
        const auto r = analizza(c.leggi_una());
        EXPECT_EQ(r.stato, 413);
        EXPECT_EQ(r.corpo, R"({"error":"too-large"})");
    }
    for (const auto& [testa, corpo] :
         {std::pair{std::string("POST /api/visit HTTP/1.1\r\nContent-Length: 70000\r\n\r\n"),
                    std::size_t{70'000}},
          std::pair{ping, std::size_t{8} << 20}}) {
        // A peer that sends its whole body before reading still gets the answer, not a reset.
        auto c = cliente("127.0.0.3");
        ASSERT_TRUE(c.stretta());
        ASSERT_TRUE(c.invia(testa));
        ASSERT_TRUE(c.invia(std::string(corpo, 'x')));
        const auto r = analizza(c.leggi_tutto());
        EXPECT_EQ(r.stato, 413) << testa;
        EXPECT_EQ(r.corpo, R"({"error":"too-large"})");
    }
}

// Workstation routes switched off, as the head check of the real routes answers.
Gestori spente() {
    Gestori g = postazioni();
    g.teste.ping = [](const Richiesta&, Contesto&) -> std::optional<Rifiuto> {
        return Rifiuto{errore(503, "disabled"), false};
    };
    g.teste.chiamata = [](const Richiesta& q, Contesto&) -> std::optional<Rifiuto> {
        if (q.token == "noto") return std::nullopt;
        return Rifiuto{errore(401, "unauthorized"), true};
    };
    return g;
}

class SpentaTest : public FiloTest {
  protected:
    void SetUp() override {
        s.contesto->gestori = spente();
        FiloTest::SetUp();
    }
};

TEST_F(SpentaTest, AHeadTheRouteRefusesIsAnsweredWithoutItsBody) {
    const std::string corpo_dichiarato = "Content-Length: 33554432\r\n\r\n";
    struct Case {
        std::string testa;
        int stato;
        std::string corpo;
    };
    const std::vector<Case> cases = {
        {"POST /api/postazione/ping HTTP/1.1\r\n", 503, R"({"error":"disabled"})"},
        {"POST /api/postazione/chiamata HTTP/1.1\r\nAuthorization: Bearer x\r\n", 401,
         R"({"error":"unauthorized"})"},
    };
    for (const auto& c : cases) {
        auto cl = cliente();
        ASSERT_TRUE(cl.stretta());
        ASSERT_TRUE(cl.invia(c.testa + corpo_dichiarato));
        const auto r = analizza(cl.leggi_una());
        EXPECT_EQ(r.stato, c.stato) << c.testa;
        EXPECT_EQ(r.corpo, c.corpo);
        EXPECT_EQ(r.testa.at("Connection"), "close");
    }
    // Only the refusal the check marks is charged.
    const auto rif = s.contesto->per_ip_postazioni.rifiuti();
    ASSERT_EQ(rif.size(), 1u);
    EXPECT_EQ(rif[0].second, 1u);
    // A head that passes has its body read and handled.
    auto cl = cliente();
    const auto r = cl.scambia(
        "POST /api/postazione/chiamata HTTP/1.1\r\nAuthorization: Bearer noto\r\nConnection: "
        "close\r\nContent-Length: 5\r\n\r\nabcde");
    EXPECT_EQ(r.stato, 200);
    EXPECT_EQ(r.corpo, R"({"n":5,"ok":true})");
}

TEST_F(SpentaTest, AFloodOfRefusedBodiesCostsNoMemory) {
    if (!misure_vere) GTEST_SKIP() << "memory figures under a sanitizer";
    // Eight connections from four addresses each send a 32 MiB body to a route that is off: the
    // server answers each from the head and reads the bytes away without keeping them.
    const std::string testa =
        "POST /api/postazione/ping HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n";
    const std::string corpo(33'554'432, 'x');
    util::memoria::azzera_picco();
    const auto prima = util::memoria::residente();
    std::vector<std::thread> fili;
    std::atomic<int> risposte{0};
    for (int i = 0; i < 8; ++i) {
        fili.emplace_back([&, i] {
            const std::string src = fmt::format("127.0.0.{}", 2 + i % 4);
            auto c = cliente(src.c_str());
            if (!c.stretta() || !c.invia(testa) || !c.invia(corpo)) return;
            if (analizza(c.leggi_tutto()).stato == 503) ++risposte;
        });
    }
    for (auto& t : fili) t.join();
    const auto crescita =
        static_cast<long long>(util::memoria::picco()) - static_cast<long long>(prima);
    EXPECT_EQ(risposte.load(), 8);
    RecordProperty("peak_growth_kib", std::to_string(crescita / 1024));
    EXPECT_LT(crescita, 64ll << 20) << "peak growth " << crescita / 1024 << " KiB";
}

class FiloBreveTest : public FiloTest {
  protected:
    http::Tempi tempi() const override { return tempi_brevi(); }
};

TEST_F(FiloBreveTest, SilentPeerHalfHeadAndTrickle) {
    {
        // Connects and sends nothing: closed without an answer, one refusal charged.
        const int fd = tcp("127.0.0.2", dest);
        ASSERT_GE(fd, 0);
        char b;
        EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
        ::close(fd);
    }
    {
        // One byte of a handshake, then nothing: closed without an answer when the per-read wait
        // runs out, one refusal charged.
        const int fd = tcp("127.0.0.5", dest);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "\x16", 1, MSG_NOSIGNAL), 1);
        char b;
        EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
        ::close(fd);
    }
    {
        // A handshake that fails on what was sent (plain HTTP on the TLS port): closed at once,
        // not charged.
        const int fd = tcp("127.0.0.6", dest);
        ASSERT_GE(fd, 0);
        const std::string h = get("/");
        ASSERT_EQ(::send(fd, h.data(), h.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h.size()));
        char b[256];
        while (::recv(fd, b, sizeof b, 0) > 0) {
        }
        ::close(fd);
    }
    {
        // TLS done, then no request (a browser's early connection): closed without an answer or a
        // charge.
        auto c = cliente("127.0.0.4");
        ASSERT_TRUE(c.stretta());
        EXPECT_EQ(c.leggi_tutto(), "");
    }
    {
        // TLS done, then half a head: 408.
        auto c = cliente();
        ASSERT_TRUE(c.stretta());
        ASSERT_TRUE(c.invia("GET / HTTP/1.1\r\nHost"));
        const auto r = analizza(c.leggi_tutto());
        EXPECT_EQ(r.stato, 408);
        EXPECT_EQ(r.corpo, R"({"error":"bad-request"})");
    }
    {
        // A trickle: a byte every 90 ms (well within the 1 s per-read wait) for 0.9 s of the
        // request's 1.5 s; the head never completes and the deadline ends the phase while the
        // server waits, less than one per-read wait after the last byte. The bytes stop early so
        // that none reaches a socket the server has already closed.
        auto c = cliente("127.0.0.3");
        ASSERT_TRUE(c.stretta());
        const std::string head = get("/");
        for (std::size_t i = 0; i < 10; ++i) {
            ASSERT_TRUE(c.invia(head.substr(i, 1)));
            std::this_thread::sleep_for(milliseconds{90});
        }
        EXPECT_EQ(analizza(c.leggi_tutto()).stato, 408);
    }
    using Rifiuti = std::vector<std::pair<Ip, std::uint64_t>>;
    EXPECT_EQ(s.contesto->per_ip_tablet.rifiuti(),
              (Rifiuti{{ip("127.0.0.2"), 2}, {ip("127.0.0.3"), 1}, {ip("127.0.0.5"), 1}}));
}

// Stalled handshakes are charged like malformed requests: the tenth within the guard's window
// blocks the address, whatever the stalled peers sent before they stopped.
class SilenziTest : public FiloTest {
  protected:
    http::Tempi tempi() const override {
        auto t = tempi_brevi();
        t.primo = milliseconds{500};
        t.massimo = milliseconds{500};
        return t;
    }
};

TEST_F(SilenziTest, TenStalledHandshakesBlockTheAddress) {
    struct Case {
        const char* sorgente;
        std::string invio;
    };
    const Case cases[] = {
        {"127.0.0.7", ""},
        {"127.0.0.8", "\x16"},
        {"127.0.0.9", INIZIO_CLIENT_HELLO},
    };
    for (const auto& c : cases) {
        const Ip muto = ip(c.sorgente);
        for (int giro = 0; giro < 3; ++giro) {
            // An address holds at most four slots, and one more connection is closed at accept
            // without a charge: the server closes a stalled socket before its thread gives the
            // slot back, so each round waits for the last one's slots.
            ASSERT_TRUE(attendi([&] { return g->posti()->per_ip(muto) == 0; }));
            std::vector<int> prese;
            for (std::size_t i = 0; i < http::Posti::PER_IP; ++i) {
                prese.push_back(tcp(c.sorgente, dest));
                ASSERT_GE(prese.back(), 0);
                if (!c.invio.empty())
                    (void)::send(prese.back(), c.invio.data(), c.invio.size(), MSG_NOSIGNAL);
            }
            for (int fd : prese) {
                char b;
                // Closed by the server once its wait ends.
                EXPECT_LE(::recv(fd, &b, 1, 0), 0) << c.sorgente;
                ::close(fd);
            }
        }
        ASSERT_TRUE(attendi([&] {
            return s.contesto->per_ip_tablet.bloccato(muto, s.orologio->unix());
        })) << c.sorgente;
        // Told of its block after TLS, once the last round's slots have come back (cliente).
        EXPECT_EQ(cliente(c.sorgente).scambia(get("/")).stato, 403) << c.sorgente;
    }
    auto altro = cliente("127.0.0.10");
    EXPECT_EQ(altro.scambia(get("/")).stato, 200);
}

TEST_F(FiloTest, KeepAliveOnlyOnTransportRoutes) {
    auto c = cliente();
    ASSERT_TRUE(c.stretta());
    const std::string ping =
        "POST /api/postazione/ping HTTP/1.1\r\nContent-Length: 2\r\nAccept-Encoding: "
        "gzip\r\n\r\n{}";
    ASSERT_TRUE(c.invia(ping));
    auto r1 = analizza(c.leggi_una());
    EXPECT_EQ(r1.stato, 200);
    EXPECT_EQ(r1.testa.at("Connection"), "keep-alive");
    EXPECT_EQ(r1.testa.at("Content-Encoding"), "gzip");
    ASSERT_TRUE(
        c.invia("POST /api/postazione/chiamata HTTP/1.1\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n"));
    auto r2 = analizza(c.leggi_tutto());
    EXPECT_EQ(r2.stato, 200);
    EXPECT_EQ(r2.testa.at("Connection"), "close");
    EXPECT_EQ(r2.corpo, R"({"n":0,"ok":true})");

    // HTTP/1.0 asking for keep-alive still closes; so does abbina's 200.
    auto d = cliente();
    auto r3 = d.scambia("POST /api/postazione/ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(r3.stato, 200);
    EXPECT_EQ(r3.testa.at("Connection"), "close");
    auto e = cliente();
    EXPECT_EQ(e.scambia("POST /api/postazione/abbina HTTP/1.1\r\n\r\n").testa.at("Connection"),
              "close");
}

// Held connections must outlive the time it takes to open 32 of them on a loaded machine. No
// silence allowed: every connection whose peer the server waits on may go as a stall.
class PostiTest : public FiloTest {
  protected:
    http::Tempi tempi() const override {
        auto t = tempi_brevi();
        t.primo = milliseconds{15'000};
        t.massimo = milliseconds{15'000};
        t.attesa = milliseconds{15'000};
        t.silenzio = milliseconds{0};
        return t;
    }

    // Four connections from 127.0.0.2, their TLS handshakes done, held open.
    std::vector<std::unique_ptr<ClienteTls>> quattro_tenute() {
        std::vector<std::unique_ptr<ClienteTls>> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<ClienteTls>(s.cert.radice_pem, "127.0.0.2", dest));
            EXPECT_TRUE(held.back()->stretta());
        }
        EXPECT_TRUE(attendi([&] { return g->posti()->per_ip(ip("127.0.0.2")) == 4; }));
        return held;
    }
};

TEST_F(PostiTest, AFifthConnectionOfAnAddressWaitsForOneOfItsSlots) {
    // A browser asks for a page's files at once, and the server closes each connection after its
    // reply: a fifth connection of an address that holds four waits for one of them to end and
    // is then served, where it was closed at accept.
    auto held = quattro_tenute();
    ASSERT_EQ(g->posti()->per_ip(ip("127.0.0.2")), 4u);
    auto fifth = std::async(std::launch::async,
                            [&] { return al_limite("127.0.0.2").scambia(get("/")).stato; });
    ASSERT_TRUE(attendi([&] { return g->posti()->accodate() == 1; }));
    EXPECT_EQ(g->posti()->per_ip(ip("127.0.0.2")), 4u);
    held.pop_back();
    EXPECT_EQ(fifth.get(), 200);
    EXPECT_EQ(g->posti()->accodate(), 0u);
    held.clear();
    ASSERT_TRUE(attendi([&] { return g->posti()->totale() == 0; }));
}

TEST_F(PostiTest, SlotLimitsPerAddressAndInAll) {
    // Four held connections from 127.0.0.2: a fifth is closed at accept, another address is not.
    auto held = quattro_tenute();
    ASSERT_EQ(g->posti()->per_ip(ip("127.0.0.2")), 4u);
    {
        auto fifth = al_limite("127.0.0.2");
        EXPECT_FALSE(fifth.stretta());
    }
    {
        auto other = cliente("127.0.0.3");
        EXPECT_EQ(other.scambia(get("/")).stato, 200);
    }
    // When one ends, a new one is admitted.
    held.pop_back();
    ASSERT_TRUE(attendi([&] { return g->posti()->per_ip(ip("127.0.0.2")) == 3; }));
    auto again = cliente("127.0.0.2");
    EXPECT_EQ(again.scambia(get("/")).stato, 200);
    held.clear();
    ASSERT_TRUE(attendi([&] { return g->posti()->totale() == 0; }));

    // 32 in all, four from each of 127.0.0.2 to 127.0.0.9, each served and kept for its next
    // request (so none is one to make room with): the 33rd is closed at accept.
    std::vector<std::string> sources;
    for (int i = 2; i <= 9; ++i) sources.push_back(fmt::format("127.0.0.{}", i));
    for (const auto& src : sources)
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<ClienteTls>(s.cert.radice_pem, src.c_str(), dest));
            ASSERT_TRUE(held.back()->stretta());
            ASSERT_TRUE(held.back()->invia(
                "POST /api/postazione/ping HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
            ASSERT_EQ(analizza(held.back()->leggi_una()).testa.at("Connection"), "keep-alive");
        }
    ASSERT_TRUE(attendi([&] { return g->posti()->totale() == 32; }));
    auto over = cliente("127.0.0.10");
    EXPECT_FALSE(over.stretta());
}

// A full table of connections that have not delivered a request head (the start of a TLS hello,
// one byte, nothing): a newcomer takes the slot of one of them, which is closed: of the address
// holding the most, the oldest. A kept connection that has been served is never the one. The
// per-address limit still holds.
TEST_F(PostiTest, AFullTableOfStalledConnectionsMakesRoom) {
    // 127.0.0.2's first connection: served, and kept for its next request.
    const std::string ping = "POST /api/postazione/ping HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
    auto tenuta = cliente("127.0.0.2");
    ASSERT_TRUE(tenuta.stretta());
    ASSERT_TRUE(tenuta.invia(ping));
    ASSERT_EQ(analizza(tenuta.leggi_una()).testa.at("Connection"), "keep-alive");
    const std::string invii[] = {INIZIO_CLIENT_HELLO, "\x16", ""};
    // Three more from 127.0.0.2, then four from each of 127.0.0.3 to 127.0.0.9, in this order.
    std::vector<int> muti;
    for (std::size_t i = 2; i <= 9; ++i) {
        const std::string src = fmt::format("127.0.0.{}", i);
        const std::string& invio = invii[(i - 2) % 3];
        for (std::size_t k = i == 2 ? 1 : 0; k < http::Posti::PER_IP; ++k) {
            muti.push_back(tcp(src.c_str(), dest));
            ASSERT_GE(muti.back(), 0);
            if (!invio.empty()) {
                ASSERT_EQ(::send(muti.back(), invio.data(), invio.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(invio.size()));
            }
            // One at a time, so that the order of admission is the order here.
            ASSERT_TRUE(attendi([&] { return g->posti()->totale() == muti.size() + 1; }));
        }
    }
    ASSERT_EQ(g->posti()->totale(), http::Posti::TOTALE);
    const auto chiusa = [](int fd) {
        char b;
        return ::recv(fd, &b, 1, 0) == 0;
    };
    const auto aperte = [&](std::initializer_list<std::size_t> salvo) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < muti.size(); ++i) {
            pollfd p{muti[i], POLLIN, 0};
            if (std::find(salvo.begin(), salvo.end(), i) == salvo.end() && ::poll(&p, 1, 0) == 0)
                ++n;
        }
        return n;
    };
    {
        auto nuovo = cliente("127.0.0.10");
        EXPECT_EQ(nuovo.scambia(get("/")).stato, 200);
    }
    // Not the kept one, the oldest of all: the oldest that has not been served, with half a hello,
    // charged to its address as a stalled handshake.
    EXPECT_TRUE(chiusa(muti[0]));
    EXPECT_EQ(aperte({0}), muti.size() - 1);
    ASSERT_TRUE(attendi([&] { return g->posti()->totale() == http::Posti::TOTALE - 1; }));
    ASSERT_TRUE(g->posti()->attendi_liberi(http::Posti::TOTALE - 1, milliseconds{5000}));
    EXPECT_EQ(s.contesto->per_ip_tablet.rifiuti(),
              (std::vector<std::pair<Ip, std::uint64_t>>{{ip("127.0.0.2"), 1}}));
    ASSERT_TRUE(tenuta.invia(ping));
    EXPECT_EQ(analizza(tenuta.leggi_una()).stato, 200);
    // The table is full again; 127.0.0.2 now holds three, the others four: the next newcomer takes
    // the slot of 127.0.0.3's oldest (one byte sent), not of 127.0.0.2's older second one.
    muti.push_back(tcp("127.0.0.20", dest));
    ASSERT_TRUE(attendi([&] { return g->posti()->totale() == http::Posti::TOTALE; }));
    {
        auto nuovo = cliente("127.0.0.11");
        EXPECT_EQ(nuovo.scambia(get("/")).stato, 200);
    }
    EXPECT_TRUE(chiusa(muti[3]));
    EXPECT_EQ(aperte({0, 3}), muti.size() - 2);
    // 127.0.0.5 still holds four: its fifth is refused, not made room for.
    auto quinto = al_limite("127.0.0.5");
    EXPECT_FALSE(quinto.stretta());
    for (int fd : muti) ::close(fd);
}

// Within their allowed silence (here longer than the test), connections whose peers have sent
// nothing or the start of a handshake are progressing: a full table of them, one per address,
// makes no room for a newcomer, unless the newcomer's address has no refusal charged and theirs
// has one; then one goes, uncharged.
class SilenzioTest : public PostiTest {
  protected:
    http::Tempi tempi() const override {
        auto t = PostiTest::tempi();
        t.silenzio = milliseconds{60'000};
        return t;
    }
};

TEST_F(SilenzioTest, ProgressingConnectionsGoOnlyFromChargedToCleanAddressesUncharged) {
    using Rifiuti = std::vector<std::pair<Ip, std::uint64_t>>;
    auto& guardia = s.contesto->per_ip_tablet;
    const auto ora = s.orologio->unix();
    std::vector<int> prese;
    for (std::size_t i = 0; i < http::Posti::TOTALE; ++i) {
        const std::string src = fmt::format("127.0.0.{}", 2 + i);
        prese.push_back(tcp(src.c_str(), dest));
        ASSERT_GE(prese.back(), 0);
        // The last one silent, the others with the start of a hello.
        if (i + 1 < http::Posti::TOTALE) {
            ASSERT_EQ(::send(prese.back(), INIZIO_CLIENT_HELLO.data(), INIZIO_CLIENT_HELLO.size(),
                             MSG_NOSIGNAL),
                      static_cast<ssize_t>(INIZIO_CLIENT_HELLO.size()));
        }
    }
    ASSERT_TRUE(attendi([&] { return g->posti()->in_attesa() == http::Posti::TOTALE; }));
    const auto entra = [&](const char* src) { return cliente(src).scambia(get("/")).stato == 200; };
    EXPECT_FALSE(entra("127.0.0.100"));
    guardia.rifiuto(ip("127.0.0.5"), ora);
    guardia.rifiuto(ip("127.0.0.101"), ora);
    EXPECT_FALSE(entra("127.0.0.101"));
    EXPECT_TRUE(entra("127.0.0.100"));
    char b;
    EXPECT_EQ(::recv(prese[3], &b, 1, 0), 0);
    ASSERT_TRUE(g->posti()->attendi_liberi(http::Posti::TOTALE - 1, milliseconds{5000}));
    EXPECT_EQ(guardia.rifiuti(), (Rifiuti{{ip("127.0.0.5"), 1}, {ip("127.0.0.101"), 1}}));

    // The silent one (127.0.0.33) likewise: spared for a clean newcomer until its address is
    // charged, then taken, uncharged.
    prese.push_back(tcp("127.0.0.102", dest));
    ASSERT_TRUE(attendi([&] { return g->posti()->in_attesa() == http::Posti::TOTALE; }));
    EXPECT_FALSE(entra("127.0.0.103"));
    guardia.rifiuto(ip("127.0.0.33"), ora);
    EXPECT_TRUE(entra("127.0.0.103"));
    EXPECT_EQ(::recv(prese[http::Posti::TOTALE - 1], &b, 1, 0), 0);
    ASSERT_TRUE(g->posti()->attendi_liberi(http::Posti::TOTALE - 1, milliseconds{5000}));
    EXPECT_EQ(guardia.rifiuti(),
              (Rifiuti{{ip("127.0.0.5"), 1}, {ip("127.0.0.33"), 1}, {ip("127.0.0.101"), 1}}));
    for (int fd : prese) ::close(fd);
}

// A peer the server has waited on for its allowed silence is a stall: the next newcomer takes its
// slot and its address is charged (here at once: no silence allowed), but no room is made for a
// blocked address.
TEST_F(PostiTest, AStallIsChargedAndABlockedAddressGetsNoRoom) {
    using Rifiuti = std::vector<std::pair<Ip, std::uint64_t>>;
    auto& guardia = s.contesto->per_ip_tablet;
    std::vector<int> prese;
    for (std::size_t i = 0; i < http::Posti::TOTALE; ++i) {
        prese.push_back(tcp(fmt::format("127.0.0.{}", 2 + i).c_str(), dest));
        ASSERT_GE(prese.back(), 0);
        ASSERT_TRUE(attendi([&] { return g->posti()->in_attesa() == prese.size(); }));
    }
    for (int i = 0; i < 10; ++i) guardia.rifiuto(ip("127.0.0.105"), s.orologio->unix());
    const auto entra = [&](const char* src) { return cliente(src).scambia(get("/")).stato == 200; };
    EXPECT_FALSE(entra("127.0.0.105"));
    pollfd prima{prese[0], POLLIN, 0};
    EXPECT_EQ(::poll(&prima, 1, 0), 0);
    EXPECT_TRUE(entra("127.0.0.106"));
    char b;
    EXPECT_EQ(::recv(prese[0], &b, 1, 0), 0);
    ASSERT_TRUE(g->posti()->attendi_liberi(http::Posti::TOTALE - 1, milliseconds{5000}));
    EXPECT_EQ(guardia.rifiuti(), (Rifiuti{{ip("127.0.0.2"), 1}, {ip("127.0.0.105"), 10}}));
    for (int fd : prese) ::close(fd);
}

// A handshake that keeps coming, a byte at a time, is never a stall, however long it takes within
// its deadline; one whose peer then leaves the server waiting is. The table: 30 kept connections
// (never ones to make room with), one peer that sends the start of a hello and then a byte every
// 100 ms, one silent peer. A newcomer gets in once the silent one has been silent for its allowed
// two seconds, taking its slot, charged; the dribbling one stays until its deadline ends it,
// charged then as a handshake left undone.
class GoccioloTest : public FiloTest {
  protected:
    http::Tempi tempi() const override {
        auto t = tempi_brevi();
        t.primo = milliseconds{8'000};
        t.massimo = milliseconds{8'000};
        t.attesa = milliseconds{60'000};
        t.silenzio = milliseconds{2'000};
        return t;
    }
};

TEST_F(GoccioloTest, ADribblingHandshakeIsNotAStallButSilenceIs) {
    using Rifiuti = std::vector<std::pair<Ip, std::uint64_t>>;
    auto& guardia = s.contesto->per_ip_tablet;
    const std::string ping = "POST /api/postazione/ping HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
    std::vector<std::unique_ptr<ClienteTls>> tenute;
    for (std::size_t i = 0; i < http::Posti::TOTALE - 2; ++i) {
        const std::string src = fmt::format("127.0.0.{}", 2 + i / http::Posti::PER_IP);
        tenute.push_back(std::make_unique<ClienteTls>(s.cert.radice_pem, src.c_str(), dest));
        ASSERT_TRUE(tenute.back()->stretta());
        ASSERT_TRUE(tenute.back()->invia(ping));
        ASSERT_EQ(analizza(tenute.back()->leggi_una()).testa.at("Connection"), "keep-alive");
    }
    const int goccia = tcp("127.0.0.20", dest);
    ASSERT_GE(goccia, 0);
    ASSERT_EQ(::send(goccia, INIZIO_CLIENT_HELLO.data(), INIZIO_CLIENT_HELLO.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(INIZIO_CLIENT_HELLO.size()));
    std::atomic<bool> basta{false};
    std::thread gocciola([&] {
        const char zero = 0;
        while (!basta.load() && ::send(goccia, &zero, 1, MSG_NOSIGNAL) == 1)
            std::this_thread::sleep_for(milliseconds{100});
    });
    const int muta = tcp("127.0.0.21", dest);
    ASSERT_GE(muta, 0);
    ASSERT_TRUE(attendi([&] { return g->posti()->totale() == http::Posti::TOTALE; }));
    // Refused (closed at accept) until the silent peer has been silent for two seconds.
    EXPECT_TRUE(attendi([&] { return cliente("127.0.0.30").scambia(get("/")).stato == 200; },
                        milliseconds{30'000}))
        << "no room was made";
    char b;
    EXPECT_EQ(::recv(muta, &b, 1, 0), 0);
    pollfd p{goccia, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the dribbling handshake was shut down";
    ASSERT_TRUE(attendi([&] { return !guardia.rifiuti().empty(); }));
    EXPECT_EQ(guardia.rifiuti(), (Rifiuti{{ip("127.0.0.21"), 1}}));
    // Its deadline ends the dribbling one, charged.
    EXPECT_TRUE(attendi([&] { return guardia.rifiuti().size() == 2; }, milliseconds{30'000}));
    EXPECT_EQ(guardia.rifiuti(), (Rifiuti{{ip("127.0.0.20"), 1}, {ip("127.0.0.21"), 1}}));
    basta.store(true);
    gocciola.join();
    ::close(goccia);
    ::close(muta);
}

// A block by either guard (ten malformed requests charge the tablet guard, ten refused
// workstation requests the workstation one) is told after TLS on every route: a workstation learns
// that its address is refused for a while, with the seconds left, instead of taking a closed
// connection for a main that is not there.
TEST_F(FiloTest, ABlockedAddressIsToldSoAfterTlsOnEveryRoute) {
    const std::string ping =
        "POST /api/postazione/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: "
        "close\r\n\r\n{}";
    struct Caso {
        const char* sorgente;
        std::function<void(const Ip&)> blocca;
    };
    const Caso casi[] = {
        {"127.0.0.5",
         [&](const Ip&) {
             for (int i = 0; i < 10; ++i) {
                 auto c = cliente("127.0.0.5");
                 ASSERT_EQ(c.scambia("get / HTTP/1.1\r\n\r\n").stato, 400) << i;
             }
         }},
        {"127.0.0.7",
         [&](const Ip& a) {
             for (int i = 0; i < 10; ++i)
                 s.contesto->per_ip_postazioni.rifiuto(a, s.orologio->unix());
         }},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.sorgente);
        const Ip a = ip(c.sorgente);
        c.blocca(a);
        s.orologio->avanza(100);
        const auto r = cliente(c.sorgente).scambia(ping);
        EXPECT_EQ(r.stato, 403);
        EXPECT_EQ(r.corpo, R"({"error":"postazione/bloccata","secondi":800})");
        const auto g = cliente(c.sorgente).scambia(get("/"));
        EXPECT_EQ(g.stato, 403);
        EXPECT_EQ(g.corpo, R"({"error":"blocked"})");
        EXPECT_EQ(cliente("127.0.0.6").scambia(ping).stato, 200);
        s.orologio->avanza(800);
        EXPECT_EQ(cliente(c.sorgente).scambia(ping).stato, 200);
        EXPECT_EQ(cliente(c.sorgente).scambia(get("/")).stato, 200);
    }
}

TEST_F(FiloTest, FaultingHandlerEndsItsConnectionOnly) {
    s.contesto->gestori.visita = [](const Richiesta&, Contesto&, std::int64_t) -> Esito {
        throw std::runtime_error("boom");
    };
    auto c = cliente();
    EXPECT_EQ(c.scambia("POST /api/visit HTTP/1.1\r\n\r\n").stato, 0);  // no answer
    ASSERT_TRUE(attendi([&] { return g->posti()->totale() == 0; }));
    auto d = cliente();
    EXPECT_EQ(d.scambia(get("/")).stato, 200);
}

TEST_F(FiloTest, BoundedMixOfConnectionsLeavesNoSlotHeld) {
    for (int i = 0; i < 24; ++i) {
        const std::string src = fmt::format("127.0.0.{}", 20 + i % 6);
        auto c = cliente(src.c_str());
        switch (i % 4) {
            case 0:
                EXPECT_EQ(c.scambia(get("/")).stato, 200);
                break;
            case 1:
                EXPECT_EQ(c.scambia("GET  / HTTP/1.1\r\n\r\n").stato, 400);
                break;
            case 2:  // aborted after the handshake
                (void)c.stretta();
                break;
            case 3:  // aborted mid-head
                (void)c.stretta();
                (void)c.invia("POST /api/postazione/ping HTTP/1.1\r\nContent-Length: 9\r\n\r\nab");
                break;
        }
    }
    EXPECT_TRUE(attendi([&] { return g->posti()->totale() == 0; }, milliseconds{8000}));
}

// ---- Gzip bodies --------------------------------------------------------------------------------

// A gzip member of `n` zero bytes, made in pieces.
std::string zeri_gzip(std::size_t n) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    const std::string zeri(1 << 20, '\0');
    std::string out;
    std::size_t fatto = 0;
    std::string buf(1 << 16, '\0');
    while (true) {
        const std::size_t k = std::min(zeri.size(), n - fatto);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeri.data()));
        z.avail_in = static_cast<uInt>(k);
        fatto += k;
        const int flush = fatto == n ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf.data());
            z.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&z, flush);
            out.append(buf.data(), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH && rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return out;
}

TEST(DecomprimiTest, CapBusyAndMalformed) {
    // The cap given small: the server's own (DECOMPRESSI_MASSIMI) is run at its size by
    // bench/ostili_bench.cpp.
    constexpr std::size_t tetto = std::size_t{1} << 20;
    const std::string esatto = zeri_gzip(tetto);
    auto r = http::decomprimi(esatto, tetto);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), tetto);
    r = {};
    EXPECT_EQ(http::decomprimi(zeri_gzip(tetto + 1), tetto).error(),
              (http::RifiutoGzip{413, "too-large"}));
    const std::string piccolo = zeri_gzip(10);
    EXPECT_EQ(http::decomprimi(piccolo + "x").error(), (http::RifiutoGzip{400, "bad-request"}));
    EXPECT_EQ(http::decomprimi(piccolo + piccolo).error(), (http::RifiutoGzip{400, "bad-request"}));
    ASSERT_TRUE(http::dettaglio::alza());
    ASSERT_TRUE(http::dettaglio::alza());
    EXPECT_EQ(http::decomprimi(piccolo).error(), (http::RifiutoGzip{503, "busy"}));
    http::dettaglio::abbassa();
    EXPECT_TRUE(http::decomprimi(piccolo));
    http::dettaglio::abbassa();
    EXPECT_EQ(http::decompressioni_in_corso(), 0);
}

TEST(ConScadenzaTest, PastDeadlineFailsWithoutTouchingTheSocket) {
    http::ConScadenza c(-1);  // no socket at all
    c.scadenza(std::chrono::steady_clock::now() - milliseconds{1}, milliseconds{1000});
    std::uint8_t b[4];
    EXPECT_EQ(c.leggi(b).error(), http::ErroreIo::Scaduto);
    EXPECT_EQ(c.scrivi(b).error(), http::ErroreIo::Scaduto);
}

}  // namespace
