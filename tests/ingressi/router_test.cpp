// The router through `rispondi`: route kinds, address rules, rate and size, queries on /api/,
// dispatch, charged refusals, empty seams, the settings read of tablet handlers, the store
// helpers and the reply's wire form.

#include "ingressi/router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ingressi/kiosk/statici.hpp"
#include "server_prova.hpp"

namespace {

using namespace ingressi;
using namespace qvtest;

// Builds a request with no body, as the tests that need one assign `corpo` afterwards. The query
// goes in on its own, without a "?", and `peer` must be a valid address literal because `ip`
// dereferences the parse result unchecked.
Richiesta req(std::string metodo, std::string percorso, const char* peer = "192.168.1.5",
              std::string query = "") {
    Richiesta q;
    q.metodo = std::move(metodo);
    q.percorso = std::move(percorso);
    q.query = std::move(query);
    q.ip = ip(peer);
    return q;
}

// A handler that answers 200 {"ok":true}.
Esito ok(const Richiesta&, Contesto&, std::int64_t) {
    return json_resp(200, nlohmann::json{{"ok", true}});
}

class RouterTest : public ::testing::Test {
  protected:
    // All six seams share one handler that answers only 200, so any other status on an API route
    // was decided by the router before dispatch. Designated initialisers must keep the order in
    // which `Gestori` declares its members.
    RouterTest()
        : s(Gestori{.abbina = ok,
                    .visita = ok,
                    .lotto = ok,
                    .ping = ok,
                    .abbina_postazione = ok,
                    .chiamata = ok}) {}
    // Calls the router directly, with no socket or TLS. Every call in one test uses the same
    // context, so rate counts and charges add up, while gtest builds a new fixture for the next
    // test.
    Risposta r(Richiesta q) { return server::rispondi(std::move(q), *s.contesto); }
    ServerProva s;
};

TEST_F(RouterTest, EdgeCasesAsATable) {
    struct Case {
        const char* name;
        Richiesta q;
        int stato;
        std::string corpo;  // empty: not checked
    };
    const std::vector<Case> cases = {
        {"page with a query", req("GET", "/abbina", "192.168.1.5", "t=abc&f=xyz"), 200, ""},
        {"api with a query", req("POST", "/api/pair", "192.168.1.5", "x=1"), 400,
         R"({"error":"bad-request"})"},
        {"GET on a POST route", req("GET", "/api/pair"), 405, R"({"error":"method-not-allowed"})"},
        {"POST /", req("POST", "/"), 405, ""},
        {"PUT /kiosk.js", req("PUT", "/kiosk.js"), 405, ""},
        {"HEAD /", req("HEAD", "/"), 405, ""},
        {"unknown path", req("GET", "/nope"), 404, R"({"error":"not-found"})"},
        {"trailing slash", req("POST", "/api/pair/"), 404, ""},
        {"case matters", req("GET", "/Kiosk.js"), 404, ""},
        {"overlay on a tablet route", req("POST", "/api/visit", "100.64.1.2"), 403,
         R"({"error":"forbidden"})"},
        {"overlay on a workstation route", req("POST", "/api/postazione/ping", "100.64.1.2"), 200,
         ""},
        {"overlay unknown workstation route", req("POST", "/api/postazione/nope", "100.64.1.2"),
         404, ""},
        {"public address", req("GET", "/", "8.8.8.8"), 403, ""},
        {"IPv6 loopback", req("GET", "/", "::1"), 200, ""},
    };
    for (const auto& c : cases) {
        // The checks below do not stop the loop, so the trace is what ties a failure to its row.
        SCOPED_TRACE(c.name);
        const Risposta x = r(c.q);
        EXPECT_EQ(x.stato, c.stato);
        if (!c.corpo.empty()) {
            EXPECT_EQ(x.corpo, c.corpo);
        }
    }
    EXPECT_TRUE(s.contesto->per_ip_tablet.rifiuti().empty());  // none of these is charged
}

// Each body is one byte over a power of two: 65,537 is 64 KiB + 1 and 33,554,433 is 32 MiB + 1.
// The size refused on a tablet route passes on a workstation route, which has the larger cap.
TEST_F(RouterTest, BodyCapsByRouteKind) {
    auto q = req("POST", "/api/visit");
    q.corpo.assign(65'537, 'x');
    EXPECT_EQ(r(q).stato, 413);
    auto p = req("POST", "/api/postazione/ping");
    p.corpo.assign(65'537, 'x');
    EXPECT_EQ(r(p).stato, 200);
    // This path has no route, yet the answer is 413 and not the 404 of the table above: size is
    // judged before the route is looked up.
    auto big = req("POST", "/api/postazione/nope");
    big.corpo.assign(33'554'433, 'x');
    EXPECT_EQ(r(big).stato, 413);
}

TEST_F(RouterTest, PagesAndTheCertificate) {
    const Risposta page = r(req("GET", "/"));
    EXPECT_EQ(page.tipo, "text/html; charset=utf-8");
    EXPECT_EQ(page.corpo, kiosk::INDEX.corpo);
    const std::vector<std::pair<const char*, std::string_view>> tipi = {
        {"/sw.js", "text/javascript; charset=utf-8"},
        {"/kiosk.js", "text/javascript; charset=utf-8"},
        {"/jsqr.js", "text/javascript; charset=utf-8"},
        {"/kiosk.css", "text/css; charset=utf-8"},
        {"/manifest.webmanifest", "application/manifest+json"},
        {"/icon-192.png", "image/png"},
        {"/icon-512.png", "image/png"}};
    for (const auto& [p, t] : tipi) {
        const Risposta x = r(req("GET", p));
        EXPECT_EQ(x.stato, 200) << p;
        EXPECT_EQ(x.tipo, t) << p;
        EXPECT_FALSE(x.corpo.empty()) << p;
    }
    // A PNG file starts with a non-letter byte, 0x89, so its name sits at offsets 1 to 3.
    EXPECT_EQ(r(req("GET", "/icon-192.png")).corpo.substr(1, 3), "PNG");
    const Risposta cert = r(req("GET", "/certificato"));
    // The expected bytes are the root certificate in DER that `ServerProva` handed to the context
    // when building it.
    EXPECT_EQ(cert.corpo, s.contesto->radice_der);
    EXPECT_EQ(cert.tipo, "application/x-x509-ca-cert");
    EXPECT_EQ(cert.allegato, std::optional<std::string_view>("quorvi-bravon.crt"));
}

// Every page the router serves is its source file in src/ingressi/kiosk, byte for byte; the QR
// reader is jsQR's built file as web/node_modules holds it.
TEST_F(RouterTest, ServedPagesAreTheirSourceFiles) {
    // Two steps up from the fixtures folder give the project root, for example /r/tests/fixtures
    // to /r. A trailing slash in QV_FIXTURES would use up one of the steps.
    const std::filesystem::path dir =
        std::filesystem::path(QV_FIXTURES).parent_path().parent_path() / "src" / "ingressi" /
        "kiosk";
    // Paths are relative to the kiosk folder, so the jsQR entry climbs three levels back to the
    // root. It needs the web packages installed, otherwise the open below fails the test.
    const std::vector<std::pair<const char*, const char*>> pagine = {
        {"/", "index.html"},
        {"/abbina", "index.html"},
        {"/kiosk.js", "kiosk.js"},
        {"/kiosk.css", "kiosk.css"},
        {"/jsqr.js", "../../../web/node_modules/jsqr/dist/jsQR.js"},
        {"/sw.js", "sw.js"},
        {"/manifest.webmanifest", "manifest.webmanifest"},
        {"/icon-192.png", "icon-192.png"},
        {"/icon-512.png", "icon-512.png"}};
    for (const auto& [percorso, file] : pagine) {
        std::ifstream in(dir / file, std::ios::binary);
        ASSERT_TRUE(in) << file;
        // Stream-buffer iterators copy raw bytes, whitespace included; together with the binary
        // mode this keeps the icons exact.
        const std::string sorgente{std::istreambuf_iterator<char>(in), {}};
        const Risposta x = r(req("GET", percorso));
        EXPECT_EQ(x.stato, 200) << percorso;
        // Comparing inside EXPECT_TRUE keeps a failure short: EXPECT_EQ would print both whole
        // files, images included.
        EXPECT_TRUE(x.corpo == sorgente) << percorso << " differs from " << file;
    }
}

TEST_F(RouterTest, RateGuardPerRouteKindAndChargedRefusals) {
    // Nothing here moves the fake clock, so all these requests fall at the same instant. The 120
    // equals the tablet guard's limit, and the next request is the first refused.
    for (int i = 0; i < 120; ++i) ASSERT_EQ(r(req("GET", "/")).stato, 200);
    EXPECT_EQ(r(req("GET", "/")).corpo, R"({"error":"rate-limited"})");
    EXPECT_EQ(r(req("GET", "/")).stato, 429);
    EXPECT_EQ(r(req("POST", "/api/postazione/ping")).stato, 200);  // the other guard

    // A handler's refusal marked `conta` is charged; ten block the address.
    Gestori g;
    g.visita = [](const Richiesta&, Contesto&, std::int64_t) -> Esito {
        return std::unexpected(Rifiuto{errore(401, "unauthorized"), true});
    };
    // A second server starts with clean counters, so the requests spent above do not weigh on the
    // charges counted here.
    ServerProva t(g);
    // The tenth refusal still answers 401; the block shows from the eleventh request on, even for
    // a plain page.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(server::rispondi(req("POST", "/api/visit", "10.0.0.2"), *t.contesto).stato, 401);
    EXPECT_EQ(server::rispondi(req("GET", "/", "10.0.0.2"), *t.contesto).corpo,
              R"({"error":"blocked"})");
    ASSERT_EQ(t.contesto->per_ip_tablet.rifiuti().size(), 1u);
    // Still 10 after the blocked request, so being turned away by the block adds no further
    // charge.
    EXPECT_EQ(t.contesto->per_ip_tablet.rifiuti()[0].second, 10u);
}

TEST(RouterSeamTest, EmptySeamAnswersDisabledUncharged) {
    ServerProva s;
    // One path for each of the six handlers in `Gestori`, across both route kinds, which is why
    // both guards are checked below.
    for (const char* p : {"/api/pair", "/api/visit", "/api/visits/batch", "/api/postazione/ping",
                          "/api/postazione/abbina", "/api/postazione/chiamata"}) {
        const Risposta x = server::rispondi(req("POST", p), *s.contesto);
        EXPECT_EQ(x.stato, 503) << p;
        EXPECT_EQ(x.corpo, R"({"error":"disabled"})") << p;
    }
    EXPECT_TRUE(s.contesto->per_ip_tablet.rifiuti().empty());
    EXPECT_TRUE(s.contesto->per_ip_postazioni.rifiuti().empty());
}

TEST(ImpostazioniTest, UnavailableInternalDisabledInThatOrder) {
    ServerProva s;
    auto e = server::impostazioni(*s.contesto);
    // Must stop the test here, since calling `error()` on a result that holds a value is
    // undefined.
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().risposta.corpo, R"({"error":"disabled"})");  // tablet switch off
    EXPECT_FALSE(e.error().conta);
    // The next call sees the new switch at once, so the settings are read afresh and not kept from
    // the first call.
    s.archivio->tablet(true);
    ASSERT_TRUE(server::impostazioni(*s.contesto));
    // The read fails: 500 "internal".
    ASSERT_TRUE(s.archivio->conn().exec("ALTER TABLE crm_settings RENAME TO altro"));
    auto rotta = server::impostazioni(*s.contesto);
    ASSERT_FALSE(rotta);
    EXPECT_EQ(rotta.error().risposta.corpo, R"({"error":"internal"})");
    // The table is still renamed, yet the answer changes from "internal" to "unavailable": a
    // closed `ArchivioProva` returns its error before running any work.
    s.archivio->chiudi();
    auto chiuso = server::impostazioni(*s.contesto);
    ASSERT_FALSE(chiuso);
    EXPECT_EQ(chiuso.error().risposta.stato, 503);
    EXPECT_EQ(chiuso.error().risposta.corpo, R"({"error":"unavailable"})");
    EXPECT_FALSE(chiuso.error().conta);
}

TEST(DbTest, ClosedStoreIsUnavailableAndUncharged) {
    Gestori g;
    g.visita = [](const Richiesta&, Contesto& c, std::int64_t) -> Esito {
        // `db` returns two layers: the outer one fails with a refusal the handler can return as it
        // is, the inner one is the work's own result. Hence `**r` below for the value.
        auto r = db<int>(c, [](const store::sql::Connection&) -> crm::Result<int> { return 1; });
        if (!r) return std::unexpected(r.error());
        return json_resp(200, nlohmann::json{{"n", **r}});
    };
    ServerProva s(g);
    EXPECT_EQ(server::rispondi(req("POST", "/api/visit"), *s.contesto).corpo, R"({"n":1})");
    s.archivio->chiudi();
    const Risposta x = server::rispondi(req("POST", "/api/visit"), *s.contesto);
    EXPECT_EQ(x.stato, 503);
    EXPECT_EQ(x.corpo, R"({"error":"unavailable"})");
    EXPECT_TRUE(s.contesto->per_ip_tablet.rifiuti().empty());
}

TEST(DbTest, TransactionRollsBackOnFailedCommitErrorAndThrow) {
    ServerProva s;
    const auto& conn = s.archivio->conn();
    ASSERT_TRUE(
        conn.exec("PRAGMA foreign_keys = ON; CREATE TABLE p (id INTEGER PRIMARY KEY);"
                  "CREATE TABLE f (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
    using R = crm::Result<int>;
    // Counts on the connection itself, outside `db_tx`, so it sees what the transaction left
    // behind.
    auto conta = [&] {
        return std::get<std::int64_t>(*conn.scalar("SELECT count(*) FROM f").value());
    };
    // COMMIT fails on the deferred foreign key: rolled back, the error comes back.
    auto r = db_tx<int>(*s.contesto, [](const store::sql::Connection& c) -> R {
        // No row 42 exists in `p`, but the insert passes and the work returns 1; only COMMIT
        // fails.
        if (auto x = c.exec("INSERT INTO f VALUES (42)"); !x)
            return std::unexpected(crm::CrmError(x.error()));
        return 1;
    });
    // The outer layer holds because the store was reached; the failed commit is reported in the
    // inner one.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    // SQLite keeps a transaction open when COMMIT fails on a deferred key, so without an explicit
    // rollback this would be true and the next BEGIN would fail.
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(conta(), 0);
    // A work error rolls back.
    auto e = db_tx<int>(*s.contesto, [](const store::sql::Connection& c) -> R {
        (void)c.exec("INSERT INTO p VALUES (1); INSERT INTO f VALUES (1)");
        // Both inserts are valid and would commit, so only the returned error can cause the
        // rollback.
        return std::unexpected(crm::CrmError("crm/x", "no"));
    });
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
    EXPECT_EQ(conta(), 0);
    // A work that throws rolls back before the store is let go.
    EXPECT_THROW((void)db_tx<int>(*s.contesto,
                                  [](const store::sql::Connection& c) -> R {
                                      (void)c.exec("INSERT INTO p VALUES (2)");
                                      throw std::runtime_error("boom");
                                  }),
                 std::runtime_error);
    EXPECT_FALSE(conn.in_transaction());
    // And a good one commits.
    auto ok = db_tx<int>(*s.contesto, [](const store::sql::Connection& c) -> R {
        (void)c.exec("INSERT INTO p VALUES (3); INSERT INTO f VALUES (3)");
        return 7;
    });
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(**ok, 7);
    // One row, from the last work alone; anything left by the earlier ones would raise the count.
    EXPECT_EQ(conta(), 1);
}

TEST(ContestoTest, FingerprintDeviceAddressesAndSink) {
    ServerProva s;
    EXPECT_EQ(s.contesto->impronta.size(), 95u);
    EXPECT_TRUE(s.contesto->indirizzi_dispositivi().empty());
    s.contesto->ricorda_ip(4, ip("10.0.0.1"));
    // A second address for the same device replaces the first, so the map holds the latest one.
    s.contesto->ricorda_ip(4, ip("10.0.0.2"));
    EXPECT_EQ(s.contesto->indirizzi_dispositivi().at(4), ip("10.0.0.2"));
    EXPECT_EQ(s.contesto->abbinamenti.durata(), 600);
    EXPECT_EQ(s.contesto->abbinamenti_postazioni.durata(), 1800);
    EXPECT_EQ(s.contesto->per_ip_tablet.limite(), 120u);
    EXPECT_EQ(s.contesto->per_ip_postazioni.limite(), 1200u);
}

TEST(RispostaTest, WireFormOfTheHead) {
    Risposta x = errore(409, "postazione/versione");
    // The reason phrase is empty for 409 but the space before it stays: 13 characters plus CRLF
    // make the 15 compared.
    EXPECT_EQ(testa(x, 5, false, "/api/x").substr(0, 15), "HTTP/1.1 409 \r\n");
    Risposta c = statica("abc", "application/x-x509-ca-cert");
    c.allegato = "quorvi-bravon.crt";
    c.gzip = true;
    const std::string h = testa(c, 3, true, "/api");
    // Stops at the policy header to pin the exact order of those before it. If that header were
    // missing, `find` would give npos and the whole head would be compared, failing the test.
    EXPECT_EQ(h.substr(0, h.find("Content-Security-Policy")),
              "HTTP/1.1 200 OK\r\nContent-Type: application/x-x509-ca-cert\r\nContent-Length: 3\r\n"
              "Connection: keep-alive\r\nContent-Encoding: gzip\r\n"
              "Content-Disposition: attachment; filename=\"quorvi-bravon.crt\"\r\n");
    EXPECT_NE(h.find("Cache-Control: no-cache\r\n\r\n"), std::string::npos);  // "/api" is a page
    // The trailing slash decides: "/api/" counts as API and must not be stored, while "/api" above
    // is only revalidated.
    EXPECT_NE(testa(x, 0, false, "/api/").find("Cache-Control: no-store"), std::string::npos);
    EXPECT_EQ(intestazioni("/")[0].second.size(), 247u);
    // nlohmann::json keeps object keys sorted, at each depth, so the text does not depend on the
    // order written here.
    EXPECT_EQ(json_resp(200, nlohmann::json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}).corpo,
              R"({"a":{"c":3,"d":2},"b":1})");
}

}  // namespace
