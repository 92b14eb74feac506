// Forwarded data calls per second on the main workstation: signed POST /api/postazione/chiamata
// from one client thread over kept-alive TLS on loopback (a new connection every 1000 calls, its
// source rotating over 127.0.0.2-254 so no address meets the workstation guard's 1200 a minute),
// beside the same calls run locally through commands::porta_locale on the same database file, in
// the same run. Writes are also measured with 100,000 replay records of the last day in
// crm_station_requests (the purge after each recorded write scans them).
//
// Counter: `calls_per_s`. The ratios are forwarded over local for the same call.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bench_principale.hpp"
#include "commands/db.hpp"
#include "commands/porta.hpp"
#include "ingressi/tablet.hpp"
#include "postazioni/scambio.hpp"
#include "util/crypto.hpp"
#include "util/firma.hpp"

namespace {

using postazioni::chiamata::Chiamata;

// One instance serves every benchmark here, holding a single client connection at a time. `seq`
// and `id` keep growing across reconnections and benchmarks, so no two requests carry the same
// sequence number or request id.
struct Banco : bench::Principale {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    // Last octet of the current source address; 0 until the first connection.
    int sorgente = 0;
    int su_connessione = 0;
    std::uint64_t seq = 0;
    std::uint64_t id = 0;
    // Set once the replay rows are in; they stay in the database for whatever runs afterwards.
    bool registri = false;

    Banco() : Principale("bench-postazioni") { ctx = SSL_CTX_new(TLS_client_method()); }
    ~Banco() {
        chiudi();
        SSL_CTX_free(ctx);
    }
    // SSL_set_fd leaves the descriptor to its caller, so SSL_free doesn't close it and both need
    // releasing here. Resetting the two fields makes a second call harmless and tells `inoltra` to
    // reconnect.
    void chiudi() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
        ssl = nullptr;
        fd = -1;
    }
    bool connetti() {
        chiudi();
        // Steps by two through the whole range: 0 gives 2, then 4, up to 254; 254 % 253 + 2 gives
        // 3, then the odd ones up to 253, which leads back to 2. All 253 addresses are used before
        // one repeats.
        sorgente = sorgente % 253 + 2;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(sorgente));
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(server->locali().front().porta);
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The source port is left at 0 for the kernel to pick. On failure `ssl` is still null, so
        // the next call tries again and `chiudi` first releases this descriptor.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
            return false;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        su_connessione = 0;
        return SSL_connect(ssl) == 1;
    }
    // One forwarded call; its reply's status.
    int inoltra(const Chiamata& c) {
        if (!ssl || su_connessione >= 1000) {
            if (!connetti()) return 0;
        }
        ++su_connessione;
        // The version and schema pair of this program: the main refuses any other.
        const std::string corpo =
            fmt::format(R"({{"chiamata":{},"idRichiesta":"b{}","schema":[{},{}],"versione":"{}"}})",
                        c.scrivi(), ++id, postazioni::cliente::SCHEMA_STORE,
                        postazioni::cliente::SCHEMA_CRM, postazioni::cliente::VERSIONE);
        const std::string tempo = ingressi::server::testo_locale(orologio->locale());
        const std::uint64_t n = ++seq;
        // Time, sequence number and body are signed exactly as they are sent below; formatting any
        // of them a second time could break the match.
        const std::string firma = util::firma(bench::SEGRETO, "POST", "/api/postazione/chiamata",
                                              tempo, n, util::as_bytes(corpo));
        const std::string richiesta = fmt::format(
            "POST /api/postazione/chiamata HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer {}\r\n"
            "X-QV-Time: {}\r\nX-QV-Seq: {}\r\nX-QV-Signature: {}\r\nContent-Length: {}\r\n\r\n{}",
            bench::TOKEN, tempo, n, firma, corpo.size(), corpo);
        std::size_t scritti = 0;
        // Without partial-write mode, success means the whole request was written, so `scritti`
        // needs no check.
        if (SSL_write_ex(ssl, richiesta.data(), richiesta.size(), &scritti) != 1) {
            chiudi();
            return 0;
        }
        std::string risposta;
        char buf[16384];
        std::size_t letti = 0;
        // The connection is reused, so the reply must be read to its last byte, or the rest would
        // be taken for the start of the next one. With the blank line found at 120 and a length of
        // 30, the loop ends at 154 bytes.
        while (SSL_read_ex(ssl, buf, sizeof buf, &letti) == 1) {
            risposta.append(buf, letti);
            const auto fine = risposta.find("\r\n\r\n");
            if (fine == std::string::npos) continue;
            const auto l = risposta.find("Content-Length: ");
            if (l == std::string::npos || l > fine) break;
            const auto lunghezza = std::stoul(risposta.substr(l + 16));
            if (risposta.size() >= fine + 4 + lunghezza) break;
        }
        // Twelve characters reach the end of the status code, as in "HTTP/1.1 200"; the code
        // itself starts at 9.
        if (risposta.size() < 12) {
            chiudi();
            return 0;
        }
        if (risposta.find("Connection: close") != std::string::npos) chiudi();
        return std::stoi(risposta.substr(9, 3));
    }
    void riempi_registri() {
        // The library may call a benchmark function several times while it settles the iteration
        // count; the rows go in only once.
        if (registri) return;
        registri = true;
        const std::int64_t ora = orologio->unix();
        (void)commands::with_store(
            *db, [&](store::Store& s) -> std::expected<void, commands::CmdError> {
                (void)s.conn().exec("BEGIN");
                auto st = s.conn().prepare(
                    "INSERT INTO crm_station_requests (device_id, request_id, response, at) "
                    "VALUES (1, ?1, '{\"ok\":null}', ?2)");
                // Times run from 86,000 seconds ago to one second ago, then wrap: row 86,000
                // shares its time with row 0. The oldest thus stays under a day old for another
                // 400 seconds. The "vecchia-" ids can't collide with the "b" ids of `inoltra`.
                for (int i = 0; i < 100'000; ++i) {
                    (void)st->reset();
                    (void)st->bind(1, store::sql::Value(fmt::format("vecchia-{}", i)));
                    (void)st->bind(2, store::sql::Value(ora - 86'000 + i % 86'000));
                    (void)st->step();
                }
                (void)s.conn().exec("COMMIT");
                return {};
            });
    }
};

Banco& banco() {
    static Banco b;
    return b;
}

Chiamata lettura(std::int64_t i) {
    return Chiamata(
        postazioni::chiamata::DbGet{"athletes", store::ops::Key(fmt::format("v{}", i % 100))});
}
// Cycles over the same 100 keys as `lettura`, but with a new `n` each time: i = 105 writes v5 with
// n = 105.
Chiamata scrittura(std::int64_t i) {
    return Chiamata(postazioni::chiamata::DbPut{
        "athletes",
        nlohmann::json{{"vaultId", fmt::format("v{}", i % 100)}, {"name", "Atleta"}, {"n", i}}});
}

// The rows are inserted before the loop, outside the timed part. `i` counts failed calls too, so
// the rate means something only when `fail` is 0.
void inoltrate(benchmark::State& state, Chiamata (*fa)(std::int64_t), bool registri) {
    auto& b = banco();
    if (registri) b.riempi_registri();
    std::int64_t i = 0, falliti = 0;
    for (auto _ : state)
        if (b.inoltra(fa(i++)) != 200) ++falliti;
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
    state.counters["fail"] = static_cast<double>(falliti);
}

// Uses the database handle of the same `Banco`, with no connection, signature or JSON envelope in
// between.
void locali(benchmark::State& state, Chiamata (*fa)(std::int64_t)) {
    auto& b = banco();
    std::int64_t i = 0, falliti = 0;
    for (auto _ : state)
        if (!commands::porta_locale(*b.db, fa(i++))) ++falliti;
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
    state.counters["fail"] = static_cast<double>(falliti);
}

void BM_locale_db_get(benchmark::State& s) {
    locali(s, lettura);
}
void BM_inoltrata_db_get(benchmark::State& s) {
    inoltrate(s, lettura, false);
}
void BM_locale_db_put(benchmark::State& s) {
    locali(s, scrittura);
}
void BM_inoltrata_db_put(benchmark::State& s) {
    inoltrate(s, scrittura, false);
}
void BM_inoltrata_db_put_100k_registri(benchmark::State& s) {
    inoltrate(s, scrittura, true);
}

// Real time, because the client thread mostly waits for the server, and its own processor time
// would leave that out.
BENCHMARK(BM_locale_db_get)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_inoltrata_db_get)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_locale_db_put)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_inoltrata_db_put)->MinTime(2.0)->UseRealTime();
// Registered last, since benchmarks run in this order and the added rows would otherwise weigh on
// the plain write runs.
BENCHMARK(BM_inoltrata_db_put_100k_registri)->MinTime(2.0)->UseRealTime();

}  // namespace
