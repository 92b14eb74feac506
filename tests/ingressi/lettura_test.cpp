// The request reader on in-memory streams: limits of the head, the request line and the headers,
// body caps with draining, Content-Encoding per route, the signing headers, end-of-stream and
// time-out outcomes; and the Accept-Encoding rule.

#include "ingressi/lettura.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using namespace ingressi;
using namespace ingressi::http;
using Fine = FlussoMemoria::Fine;

// The reader only passes this on; FieldsOfAReadRequest finds it again in the request.
const Ip PEER = Ip::v4(127, 0, 0, 2);

// Runs the whole reader over the given pieces. `fine` says what the stream reports once they are
// used up: a close, a time-out or an error. The unexpected value is the status to answer with,
// where 0 means closing without an answer.
std::expected<Letta, std::uint16_t> leggi(std::vector<std::string> pezzi,
                                          Fine fine = Fine::Chiusura) {
    FlussoMemoria f(std::move(pezzi), fine);
    return leggi_richiesta(f, Tempi{}, std::chrono::steady_clock::now(), PEER);
}
std::expected<Letta, std::uint16_t> leggi(std::string s, Fine fine = Fine::Chiusura) {
    return leggi(std::vector<std::string>{std::move(s)}, fine);
}

// Gives n distinct headers, each with its line end but without the closing blank line, which the
// caller adds.
std::string righe(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += fmt::format("X-H{}: v\r\n", i);
    return s;
}

TEST(LetturaTest, RefusalsAsATable) {
    // The slash and 2047 letters make exactly 2048 bytes, the longest target accepted; the next
    // row adds one letter.
    const std::string target2048 = "/" + std::string(2047, 'a');
    const std::string pad = std::string(8192, 'a');
    struct Case {
        const char* name;
        std::string input;
        std::uint16_t status;  // 200: read, else the refusal
    };
    // Each row stands on one side of a limit or breaks one rule. Order matters where two are
    // broken: a bad method with a bad version gives 400, not 505. Content-Length is refused by its
    // ten digits even though its value is 1. The 413 rows send no body, so the declared number
    // alone decides: 65537 is one over 64 KiB and 33554433 one over 32 MiB. A stream that closes
    // halfway gives 400, one that closes before its first byte gives 0.
    const std::vector<Case> cases = {
        {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"32 header lines", "GET / HTTP/1.1\r\n" + righe(32) + "\r\n", 200},
        {"33 header lines", "GET / HTTP/1.1\r\n" + righe(33) + "\r\n", 431},
        {"blank line past 8192", "GET / HTTP/1.1\r\nX: " + pad + "\r\n\r\n", 431},
        {"head of 8192 without blank line", "GET / HTTP/1.1\r\nX: " + pad, 431},
        {"2048-byte target", "GET " + target2048 + " HTTP/1.1\r\n\r\n", 200},
        {"2049-byte target", "GET " + target2048 + "a HTTP/1.1\r\n\r\n", 400},
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", 400},
        {"method of 11 letters", "ABCDEFGHIJK / HTTP/1.1\r\n\r\n", 400},
        {"space in the target", "GET /a b HTTP/1.1\r\n\r\n", 400},
        {"target not beginning with /", "GET a HTTP/1.1\r\n\r\n", 400},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 505},
        {"bad method before bad version", "get / HTTP/2.0\r\n\r\n", 400},
        {"folded line", "GET / HTTP/1.1\r\nX-A: 1\r\n  more\r\n\r\n", 400},
        {"header without colon", "GET / HTTP/1.1\r\nX-A 1\r\n\r\n", 400},
        {"bad header name", "GET / HTTP/1.1\r\nX A: 1\r\n\r\n", 400},
        {"second X-QV-Seq", "GET / HTTP/1.1\r\nX-QV-Seq: 1\r\nx-qv-seq: 2\r\n\r\n", 400},
        {"second X-QV-Macchina", "GET / HTTP/1.1\r\nX-QV-Macchina: a\r\nX-QV-Macchina: a\r\n\r\n",
         400},
        {"Authorization Basic", "GET / HTTP/1.1\r\nAuthorization: Basic x\r\n\r\n", 400},
        {"Bearer and spaces only", "GET / HTTP/1.1\r\nAuthorization: Bearer    \r\n\r\n", 400},
        {"lower-case bearer", "GET / HTTP/1.1\r\nAuthorization: bearer abc\r\n\r\n", 400},
        {"second Authorization",
         "GET / HTTP/1.1\r\nAuthorization: Bearer a\r\nAuthorization: Bearer a\r\n\r\n", 400},
        {"10-digit Content-Length",
         "POST /api/visit HTTP/1.1\r\nContent-Length: 0000000001\r\n\r\nx", 400},
        {"signed Content-Length", "POST /api/visit HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", 400},
        {"second Content-Length",
         "POST /api/visit HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400},
        {"bytes after the body", "POST /api/visit HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET", 400},
        {"pipelined request", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400},
        {"Transfer-Encoding", "POST /api/visit HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         501},
        {"gzip on /api/visit", "POST /api/visit HTTP/1.1\r\nContent-Encoding: gzip\r\n\r\n", 415},
        {"deflate on chiamata",
         "POST /api/postazione/chiamata HTTP/1.1\r\nContent-Encoding: deflate\r\n\r\n", 415},
        {"GZIP on chiamata",
         "POST /api/postazione/chiamata HTTP/1.1\r\nContent-Encoding: GZIP\r\n\r\n", 200},
        {"65536 on a tablet route",
         "POST /api/visit HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'x'),
         200},
        {"65537 on a tablet route", "POST /api/visit HTTP/1.1\r\nContent-Length: 65537\r\n\r\n",
         413},
        {"65537 on abbina (reader keeps 64 KiB)",
         "POST /api/postazione/abbina HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413},
        {"32 MiB + 1 on ping",
         "POST /api/postazione/ping HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n", 413},
        {"not UTF-8", "GET / HTTP/1.1\r\nX-A: \xff\r\n\r\n", 400},
        {"half a head then the end", "GET / HTTP/1.1\r\nX-A:", 400},
        {"body cut short", "POST /api/visit HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 400},
        {"nothing at all", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = leggi(c.input);
        if (c.status == 200) {
            EXPECT_TRUE(r.has_value()) << (r ? 0 : r.error());
        } else {
            // ASSERT leaves the whole test, rows after this one included; without it r.error()
            // would be read on a request that succeeded, which is undefined.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.status);
        }
    }
}

TEST(LetturaTest, BlankLinePast8192InOneReadAndAcrossReads) {
    // The request line takes 16 bytes, "X: " 3 and the value 8190, so the blank line begins at
    // byte 8209 and is complete at 8213, past the limit of 8192.
    const std::string head = "GET / HTTP/1.1\r\nX: " + std::string(8190, 'a') + "\r\n\r\n";
    // The reader asks for 2048 bytes at a time; one piece still arrives in full reads.
    EXPECT_EQ(leggi(std::vector<std::string>{head}).error(), 431);
    // Fed one byte at a time, the same head must be refused too: the limit counts the bytes
    // gathered so far, not those of a single read.
    std::vector<std::string> bytes;
    for (char c : head) bytes.emplace_back(1, c);
    EXPECT_EQ(leggi(bytes).error(), 431);
}

TEST(LetturaTest, TimeOutsAndSilentCloses) {
    // The first byte makes the difference. A peer that sent nothing is closed without an answer,
    // while one that stopped inside the head or the body gets 408, also when the stream ends in an
    // error.
    EXPECT_EQ(leggi("", Fine::Scadenza).error(), 0);            // a silent peer
    EXPECT_EQ(leggi("GET / HT", Fine::Scadenza).error(), 408);  // half a head, then time
    EXPECT_EQ(leggi("GET / HT", Fine::Errore).error(), 408);
    EXPECT_EQ(
        leggi("POST /api/visit HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", Fine::Scadenza).error(),
        408);
}

TEST(LetturaTest, FieldsOfAReadRequest) {
    // The head is cut between two pieces and the body across the second and third, so the reader
    // has to join both. Header names match in any case, the token and the machine lose the spaces
    // around them, gzip counts although it stands in a second Accept-Encoding line, and "Close" is
    // found inside a list.
    auto r = leggi(std::vector<std::string>{
        "POST /api/postazione/ping?x=1 HTTP/1.1\r\n"
        "authorization:   Bearer  tok123  \r\n"
        "X-QV-Time: 2026-01-01T10:00:00\r\nX-QV-Seq: 7\r\nX-QV-Signature: ab\r\n"
        "X-QV-Macchina:  m1 \r\n"
        "Accept-Encoding: deflate\r\nAccept-Encoding: gzip;q=0.5\r\n"
        "Connection: keep-alive, Close\r\n",
        "Content-Length: 4\r\n\r\nab", "cd"});
    ASSERT_TRUE(r);
    const Richiesta& q = r->richiesta;
    EXPECT_EQ(q.metodo, "POST");
    EXPECT_EQ(q.percorso, "/api/postazione/ping");
    EXPECT_EQ(q.query, "x=1");
    EXPECT_EQ(q.corpo, "abcd");
    EXPECT_EQ(q.token, "tok123");
    ASSERT_TRUE(q.firma);
    // The three signing headers are handed over as text; the reader does not verify the signature
    // "ab".
    EXPECT_EQ(*q.firma, (Firma{"2026-01-01T10:00:00", "7", "ab"}));
    EXPECT_EQ(q.macchina, "m1");
    EXPECT_TRUE(q.accetta_gzip);
    EXPECT_FALSE(q.gzip);
    EXPECT_TRUE(r->chiudi);
    EXPECT_EQ(q.ip, PEER);

    // Two of the three signing headers: no signature; Accept-Encoding ignored off the transport.
    auto s =
        leggi("GET /?a HTTP/1.0\r\nX-QV-Time: t\r\nX-QV-Seq: 1\r\nAccept-Encoding: gzip\r\n\r\n");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->richiesta.firma);
    EXPECT_FALSE(s->richiesta.accetta_gzip);
    EXPECT_TRUE(s->chiudi);  // HTTP/1.0
    EXPECT_EQ(s->richiesta.query, "a");
}

TEST(LetturaTest, TheHeadIsReadWithoutItsBody) {
    // A refused body (413, 415) and a head the router may still refuse: nothing past the head is
    // read; the connection loop answers first.
    const std::string head =
        "POST /api/postazione/ping HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n";
    const std::vector<std::pair<std::string, std::uint16_t>> cases = {
        {"POST /api/visit HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 413},
        {"POST /api/visit HTTP/1.1\r\nContent-Encoding: br\r\nContent-Length: 9999\r\n\r\n", 415},
        {head, 200},
    };
    for (const auto& [testa, stato] : cases) {
        // The filler is a separate piece, and letti() must equal the size of the head: once the
        // blank line is found the reader may not ask the stream for more.
        FlussoMemoria f({testa, std::string(200'000, 'x')});
        auto r = leggi_testa(f, Tempi{}, std::chrono::steady_clock::now(), PEER);
        EXPECT_EQ(r ? 200 : r.error(), stato) << testa;
        EXPECT_EQ(f.letti(), testa.size()) << testa;
        if (r) {
            // 33,554,432 is 32 MiB, the largest body ping may declare; one byte more is a 413 in
            // the table above.
            EXPECT_EQ(r->dichiarata, 33'554'432u);
            EXPECT_TRUE(r->corpo_in_sospeso());
        }
    }
}

TEST(LetturaTest, TheBodyTakesItsDeclaredLengthAndNoMore) {
    // Bytes with the head, then small pieces: the body's memory is the declared length, never
    // a doubled buffer.
    const std::size_t n = 1'000'003;
    std::vector<std::string> pezzi = {
        "POST /api/postazione/chiamata HTTP/1.1\r\nContent-Length: 1000003\r\n\r\nabc"};
    for (std::size_t k = 3; k < n; k += 1000)
        pezzi.push_back(std::string(std::min<std::size_t>(1000, n - k), 'y'));
    FlussoMemoria f(std::move(pezzi));
    auto r = leggi_richiesta(f, Tempi{}, std::chrono::steady_clock::now(), PEER);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->richiesta.corpo.size(), n);
    // A buffer grown by appending would normally end with spare capacity; equality shows that the
    // room was reserved from Content-Length.
    EXPECT_EQ(r->richiesta.corpo.capacity(), n);
    EXPECT_EQ(r->richiesta.corpo.substr(0, 4), "abcy");
    EXPECT_FALSE(r->corpo_in_sospeso());
}

TEST(GzipFraTest, AcceptEncodingValues) {
    // Entries are judged one by one and a single accepting one is enough, so "gzip;q=0, gzip" is
    // true. A zero or negative q refuses its entry. A q that cannot be read leaves it accepted,
    // and so does "q = 0", where the spaces around the sign keep it from being taken as a weight.
    // The star does not stand for gzip.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"gzip", true},
        {"GZip", true},
        {"deflate, gzip;q=0.5", true},
        {"gzip;q=0", false},
        {"gzip;q=0, gzip", true},
        {"x-gzip", false},
        {"*", false},
        {"gzip;q=abc", true},
        {"gzip; q=0", false},
        {"gzip;q = 0", true},
        {"", false},
        {" gzip ;Q=0.001", true},
        {"gzip;q=-1", false},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(gzip_fra(v), want) << v;
}

// Paths are compared whole and with their case. In the tables above these two routes are also the
// ones that take gzip bodies or bodies beyond 64 KiB; pairing has neither right.
TEST(TrasportoTest, OnlyTheTwoTransportRoutes) {
    EXPECT_TRUE(trasporto_postazione("/api/postazione/ping"));
    EXPECT_TRUE(trasporto_postazione("/api/postazione/chiamata"));
    EXPECT_FALSE(trasporto_postazione("/api/postazione/abbina"));
    EXPECT_FALSE(trasporto_postazione("/api/postazione/ping/"));
    EXPECT_FALSE(trasporto_postazione("/api/Postazione/ping"));
}

}  // namespace
