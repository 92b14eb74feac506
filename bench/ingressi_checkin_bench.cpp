// Signed QR check-ins a second on the entrance server, each on a new TLS connection (full TLS 1.3
// handshake, no resumption), 8 client threads with one paired tablet each, over a real database
// file with 5,000 members; beside it, in the same run, nginx answering a fixed JSON body with the
// same key and chain to the same signed requests. Also how long a batch of 500 queued check-ins
// holds the database lock, beside 500 plain INSERTs of visit rows in one transaction on the same
// file.
//
// Client threads take their source addresses from 127.(20 + thread).x.y, 500 each, so that no
// address comes near the tablet limit of 120 requests a minute and the guard's table (4,096
// addresses) never fills. nginx is found through QV_NGINX, else /usr/sbin/nginx; the script
// bench/ingressi_checkin.sh installs it when missing and runs this bench. Without nginx its
// benchmark is skipped with an error.
//
// Counters: `req_per_s` (answered check-ins a second), `fail` (requests without a 200 answer);
// `hold_ms` (the longest hold of the database lock during the batch request), `ms` (the whole
// request seen by the client), `insert_ms` (the plain INSERT baseline); `commit_per_s` (single
// autocommitted UPDATEs a second on the same file: each check-in commits twice).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_principale.hpp"
#include "commands/db.hpp"
#include "commands/ingressi_prova.hpp"
#include "crm/devices.hpp"
#include "crm/dispatch.hpp"
#include "crm/settings.hpp"
#include "ingressi/certificato.hpp"
#include "ingressi/contesto.hpp"
#include "ingressi/guardie.hpp"
#include "ingressi/http.hpp"
#include "ingressi/tablet.hpp"
#include "util/crypto.hpp"
#include "util/firma.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How many members the bench database gets, and so how many check-in codes `codici` holds. Modulo
// SOCI walks through the members, and division by SOCI tells how many full rounds have gone by.
constexpr int SOCI = 5000;
// Both the number of paired tablets used by the single check-ins and the thread count of
// BM_CheckinQr, so that each thread signs for a tablet of its own.
constexpr int TABLET = 8;

// The store access over the application's database slot, timing each hold of its lock.
class ArchivioMisurato final : public ingressi::Archivio {
  public:
    explicit ArchivioMisurato(commands::Db& db) : db_(db) {}
    std::expected<void, std::string> con(
        const std::function<void(const store::sql::Connection&)>& lavoro) override {
        // Goes through store() so that work needing only the connection is timed as a hold too.
        return store([&](store::Store& s) { lavoro(s.conn()); });
    }
    std::expected<void, std::string> store(
        const std::function<void(store::Store&)>& lavoro) override {
        return db_.store([&](store::Store& s) {
            // The clock starts inside the callback, when the slot has already been given to this
            // caller, so the wait for other users of the database is not counted as holding it.
            const auto t0 = std::chrono::steady_clock::now();
            lavoro(s);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count();
            // Raises the maximum without a mutex. A failed exchange reloads m with the current
            // value, so the loop ends either when ns is stored or when another thread has stored a
            // hold at least as long.
            std::int64_t m = massimo_.load();
            while (ns > m && !massimo_.compare_exchange_weak(m, ns)) {
            }
        });
    }
    // The longest hold since the last call, in nanoseconds.
    std::int64_t azzera() { return massimo_.exchange(0); }

  private:
    bench::ArchivioDb db_;
    std::atomic<std::int64_t> massimo_{0};
};

// Binds to port 0, left by the zeroed address, which makes the kernel choose a port; getsockname
// then tells which one. The socket is closed so that a server can bind the port itself.
std::uint16_t porta_libera() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// Local time without a zone suffix, moved by an offset in seconds: -3600 gives the time one hour
// ago.
std::string ora_locale(std::int64_t spostamento = 0) {
    const std::time_t t = std::time(nullptr) + spostamento;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// A paired tablet as the client side sees it: what it needs to sign requests. `seq` lives as long
// as the bench, so its numbers keep growing when the library calls a benchmark function again.
struct Tablet {
    std::string token, segreto;
    std::atomic<std::uint64_t> seq{0};
};

// An empty result means that there is no nginx to start: `Banco::nginx` then stays at -1 and the
// nginx benchmark skips itself.
std::string nginx_path() {
    if (const char* e = std::getenv("QV_NGINX"); e && *e) return e;
    return fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "";
}

// Everything the benchmarks share: certificates, database, both servers and the TLS client. The
// constructor does not throw when one of its checked steps fails but leaves the message in
// `errore` and returns early, so later members may still be null; each benchmark checks what it
// needs before it runs.
struct Banco {
    fs::path dir;
    ingressi::certificato::Certificati cert;
    std::unique_ptr<commands::Db> db;
    // Not owned: the object belongs to the server's context, and this pointer only serves to read
    // and clear the longest hold.
    ArchivioMisurato* archivio = nullptr;
    std::unique_ptr<ingressi::http::Gestore> server;
    // The child's process id; -1 when it was not started or fork failed, hence the tests for a
    // value above 0.
    pid_t nginx = -1;
    std::uint16_t porta_nostra = 0, porta_nginx = 0;
    SSL_CTX* client = nullptr;
    // Filled in the order the members are created, one code for each, with the prefix that goes
    // into the request body.
    std::vector<std::string> codici;
    Tablet tablet[TABLET + 1];  // the last one sends the batches
    // Next code for the single check-ins, shared by the threads so that they take different
    // members until the count wraps at 5,000.
    std::atomic<std::uint64_t> prossimo{0};
    // Next slot for the batches and for the plain INSERTs. Sharing it keeps the two from producing
    // the same member and time: a number is handed out once.
    std::atomic<std::int64_t> fascia{0};
    std::string errore;

    Banco() {
        dir = fs::temp_directory_path() / fmt::format("qv-bench-checkin-{}", ::getpid());
        fs::create_directories(dir);
        // Comes before nginx, whose configuration and chain are made from the certificate files in
        // this directory.
        auto c = ingressi::certificato::carica_o_crea(
            dir, {}, ingressi::guardie::OrologioDiSistema{}.unix());
        if (!c) {
            errore = c.error();
            return;
        }
        cert = *c;
        // nginx first, while this process has a single thread.
        if (const auto ng = nginx_path(); !ng.empty()) avvia_nginx(ng);

        db = std::make_unique<commands::Db>(commands::Db::apri(dir / "bravon.db"));
        porta_nostra = porta_libera();
        if (!prepara_dati()) return;
        // Ownership moves into the context a few lines below, so the raw pointer has to be taken
        // first.
        auto a = std::make_unique<ArchivioMisurato>(*db);
        archivio = a.get();
        auto ctx = std::make_shared<ingressi::Contesto>(
            std::move(a), std::make_shared<ingressi::guardie::OrologioDiSistema>(),
            *cert.radice_der(), nullptr);
        // The tablet routes are registered before the server starts to listen.
        ingressi::server::gestori_tablet(ctx->gestori);
        auto g =
            ingressi::http::avvia_su(ctx, {ingressi::Ip::v4(127, 0, 0, 1)}, porta_nostra, cert);
        if (!g) {
            errore = g.error();
            return;
        }
        server = std::move(*g);

        ::signal(SIGPIPE, SIG_IGN);
        // TLS 1.3 as the minimum and no session cache: every connection pays for a full handshake,
        // against either server.
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
        SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);
        // The bench's own root is added to the client's trust store, so the chain of both servers
        // verifies; a failed check makes SSL_connect fail and scambia return 0. The memory BIO
        // reads the string in place, and the store takes its own reference to the certificate, so
        // both can be freed here.
        BIO* b = BIO_new_mem_buf(cert.radice_pem.data(), static_cast<int>(cert.radice_pem.size()));
        X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(client), ca);
        X509_free(ca);
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
        // Waits until nginx answers, so that its start does not count as failed requests. At most
        // 100 tries with 50 ms between them, about 5 seconds of sleep. It needs `client`, so it
        // comes last.
        if (nginx > 0)
            for (int i = 0;
                 i < 100 && scambia("127.0.0.2", porta_nginx, "GET / HTTP/1.0\r\n\r\n") != 200; ++i)
                std::this_thread::sleep_for(50ms);
    }
    ~Banco() {
        // The server goes first because its handlers reach the database through a reference to
        // `*db`; the database is closed before its directory is removed.
        server.reset();
        if (nginx > 0) {
            ::kill(nginx, SIGTERM);
            ::waitpid(nginx, nullptr, 0);
        }
        if (client) SSL_CTX_free(client);
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void avvia_nginx(const std::string& exe) {
        porta_nginx = porta_libera();
        {
            // nginx wants the server's own certificate first and the issuer after it. The inner
            // scope closes the file, so it is complete on disk before nginx reads it.
            std::ofstream catena(dir / "catena.pem");
            for (const char* f : {"ingressi-cert.pem", "ingressi-ca.pem"}) {
                std::ifstream in(dir / f);
                catena << in.rdbuf();
            }
        }
        fs::create_directories(dir / "nginx");
        std::ofstream conf(dir / "nginx.conf");
        // `daemon off` keeps the master as the forked child, so `nginx` is the pid to signal and
        // wait for. `keepalive_timeout 0` closes each connection after the answer, which scambia
        // relies on to know that the answer is over. The temporary paths lie in the bench's
        // directory, so an ordinary user can run it. Doubled braces are literal ones for fmt.
        conf << fmt::format(
            "{}worker_processes auto;\ndaemon off;\npid {d}/nginx.pid;\nerror_log "
            "{d}/nginx-error.log;\n"
            "events {{ worker_connections 1024; }}\n"
            "http {{\n  access_log off;\n  client_body_temp_path {d}/nginx/body;\n"
            "  proxy_temp_path {d}/nginx/proxy;\n  fastcgi_temp_path {d}/nginx/fastcgi;\n"
            "  uwsgi_temp_path {d}/nginx/uwsgi;\n  scgi_temp_path {d}/nginx/scgi;\n"
            "  server {{\n    listen 127.0.0.1:{p} ssl;\n    ssl_certificate {d}/catena.pem;\n"
            "    ssl_certificate_key {d}/ingressi-key.pem;\n    ssl_protocols TLSv1.2 TLSv1.3;\n"
            "    ssl_session_cache off;\n    ssl_session_tickets off;\n    keepalive_timeout 0;\n"
            "    location / {{ default_type application/json; return 200 "
            "'{{\"direction\":\"in\",\"firstName\":\"Mario\",\"ok\":true,\"skewSeconds\":0}}'; }}\n"
            "  }}\n}}\n",
            ::geteuid() == 0 ? "user root;\n" : "", fmt::arg("d", dir.string()),
            fmt::arg("p", porta_nginx));
        // Flushes the configuration before the child is started, which would otherwise read an
        // incomplete file.
        conf.close();
        // The child asks for SIGTERM at its parent's death, so nginx also stops when this process
        // ends without running ~Banco.
        nginx = ::fork();
        if (nginx == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Keeps nginx's output out of the benchmark's report. The child leaves with _exit so
            // that it does not run the exit handlers it inherited from the parent.
            if (!std::freopen("/dev/null", "w", stdout)) ::_exit(127);
            const std::string p = dir.string(), c = (dir / "nginx.conf").string(),
                              e = (dir / "nginx-error.log").string();
            ::execl(exe.c_str(), "nginx", "-p", p.c_str(), "-c", c.c_str(), "-e", e.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    // Fills the database in one transaction, as a commit for each of the 5,000 members would make
    // the setup far slower. Members, codes and pairings go through the application's own
    // functions, so the server finds what it would find in real use.
    bool prepara_dati() {
        const std::string ora = "2026-01-05T08:00:00Z";
        auto r = commands::with_store(
            *db, [&](store::Store& s) -> std::expected<void, commands::CmdError> {
                const auto& c = s.conn();
                (void)c.exec("BEGIN");
                (void)crm::settings::write_setting(c, crm::settings::CHECKIN_TABLET_ENABLED, "1");
                for (int i = 0; i < SOCI; ++i) {
                    auto m = crm::dispatch::dispatch(
                        c, "crm_member_create",
                        crm::dispatch::Json{
                            {"input",
                             {{"firstName", fmt::format("Socio{}", i)}, {"lastName", "Banco"}}}},
                        ora);
                    if (!m)
                        return std::unexpected(
                            commands::CmdError{m.error().code, m.error().message});
                    auto k =
                        crm::dispatch::dispatch(c, "crm_member_checkin_codes",
                                                crm::dispatch::Json{{"memberId", (*m)["id"]}}, ora);
                    if (!k)
                        return std::unexpected(
                            commands::CmdError{k.error().code, k.error().message});
                    // The prefix is part of what the request carries as `code`, so it is added
                    // once here and not at each request.
                    codici.push_back("qvb1:" + (*k)["code"].get<std::string>());
                }
                // Up to and including TABLET: tablets 0 to 7 for the threads and number 8 for the
                // batches. Token and secret are kept in memory because the client side must send
                // the one and sign with the other.
                for (int t = 0; t <= TABLET; ++t) {
                    tablet[t].token = ingressi::guardie::casuali_hex(32).value_or("");
                    tablet[t].segreto = ingressi::guardie::casuali_hex(32).value_or("");
                    if (!crm::devices::pair(c, fmt::format("Tablet {}", t), tablet[t].token,
                                            tablet[t].segreto, ora))
                        return std::unexpected(commands::CmdError{"bench", "pairing"});
                }
                (void)c.exec("COMMIT");
                return {};
            });
        if (!r) errore = r.error().message;
        return static_cast<bool>(r);
    }

    // One request on a new TLS connection from `src`; the HTTP status, 0 when none came.
    int scambia(const char* src, std::uint16_t porta, const std::string& richiesta) const {
        // Connects from the given loopback address, since the server's limits count requests by
        // source address.
        const int fd = qvtest::connetti(src, porta);
        if (fd < 0) return 0;
        int stato = 0;
        SSL* ssl = SSL_new(client);
        SSL_set_fd(ssl, fd);
        std::size_t n = 0;
        if (SSL_connect(ssl) == 1 &&
            SSL_write_ex(ssl, richiesta.data(), richiesta.size(), &n) == 1) {
            // Reads until the server closes the connection, so the time measured covers the whole
            // answer. The status is taken from a line such as "HTTP/1.1 200 OK": nine characters
            // up to the space, then three digits, hence the minimum of 12.
            std::string out;
            char buf[4096];
            while (SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) out.append(buf, n);
            if (out.size() >= 12) stato = std::atoi(out.substr(9, 3).c_str());
        }
        // SSL_set_fd does not hand over the descriptor, so freeing the SSL object leaves it open
        // and it is closed separately.
        SSL_free(ssl);
        ::close(fd);
        return stato;
    }

    // Builds a whole signed request. Time, sequence number and body go into the signature exactly
    // as they are sent, so none may be changed afterwards. Each call uses up a sequence number,
    // starting from 1, so a text is meant to be sent once.
    std::string firmata(Tablet& t, std::string_view percorso, const std::string& corpo) {
        const std::string tempo = ora_locale();
        const auto q = ++t.seq;
        const auto f = util::firma(t.segreto, "POST", percorso, tempo, q, util::as_bytes(corpo));
        return fmt::format(
            "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: {}\r\nAuthorization: Bearer {}\r\nX-QV-Time: {}\r\nX-QV-Seq: {}\r\n"
            "X-QV-Signature: {}\r\n\r\n{}",
            percorso, corpo.size(), t.token, tempo, q, f, corpo);
    }
};

Banco* const BANCO = new Banco();  // before main: nginx forks from one thread

void BM_CheckinQr(benchmark::State& state, bool nostro) {
    Banco& b = *BANCO;
    // The same signed requests go to either port, so the client's costs (signing, connecting,
    // handshake) weigh equally on both results.
    const std::uint16_t porta = nostro ? b.porta_nostra : b.porta_nginx;
    if (!b.errore.empty() || !b.client || porta == 0 || (!nostro && b.nginx <= 0)) {
        state.SkipWithError(!b.errore.empty() ? b.errore.c_str()
                            : nostro          ? "server not started"
                                              : "nginx missing: run bench/ingressi_checkin.sh");
        return;
    }
    // Threads are numbered 0 to 7, which picks the tablet and the second byte of the source
    // address. One thread for each tablet also means that its sequence numbers arrive in the order
    // they were given out.
    const int t = state.thread_index();
    Tablet& tablet = b.tablet[t];
    std::size_t i = 0, falliti = 0;
    for (auto _ : state) {
        const auto k = b.prossimo.fetch_add(1);
        const std::string corpo = nlohmann::json{{"code", b.codici[k % b.codici.size()]}}.dump();
        const std::string src = fmt::format("127.{}.{}.{}", 20 + t, 1 + i % 250, 2 + (i / 250) % 2);
        ++i;
        if (b.scambia(src.c_str(), porta, b.firmata(tablet, "/api/visit", corpo)) != 200) ++falliti;
    }
    // The library adds up the counters of the threads, so this rate and `fail` are totals for all
    // eight.
    state.counters["req_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["fail"] = static_cast<double>(falliti);
}
// Real time, because the work under test is done by server threads or by another process, which
// the CPU time of the client threads would not show.
BENCHMARK_CAPTURE(BM_CheckinQr, nostro, true)->Threads(TABLET)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_CheckinQr, nginx, false)->Threads(TABLET)->UseRealTime()->MinTime(3.0);

// A batch of 500 queued QR check-ins of 500 different members, times an hour and more ago.
std::string lotto_500(Banco& b) {
    nlohmann::json voci = nlohmann::json::array();
    for (int v = 0; v < 500; ++v) {
        // Each full round over the members moves the time 61 seconds further back: k = 0 to 4999
        // gives one hour ago, k = 5000 to 9999 gives 3,661 seconds ago. So a member who comes up
        // again does so at another time, and the id built from k stays unique.
        const auto k = b.fascia.fetch_add(1);
        voci.push_back({{"code", b.codici[k % SOCI]},
                        {"deviceAt", ora_locale(-3600 - 61 * (k / SOCI))},
                        {"id", fmt::format("b{}", k)}});
    }
    return voci.dump();
}

void BM_Lotto500(benchmark::State& state) {
    Banco& b = *BANCO;
    if (!b.errore.empty() || !b.server) {
        state.SkipWithError("server not started");
        return;
    }
    // The tablet past those of the threads, so the batches have a sequence of their own.
    Tablet& t = b.tablet[TABLET];
    double tenuta = 0, totale = 0;
    std::size_t n = 0, falliti = 0;
    for (auto _ : state) {
        // Building and signing the 500 items is kept out of the time the library reports; `totale`
        // is measured separately, around the request alone.
        state.PauseTiming();
        const std::string voci = lotto_500(b);
        const std::string tempo = ora_locale();
        const std::string corpo = fmt::format(R"({{"deviceNow":"{}","items":{}}})", tempo, voci);
        // The signature's time must be the body's deviceNow: sign with the same second.
        const auto q = ++t.seq;
        const auto f =
            util::firma(t.segreto, "POST", "/api/visits/batch", tempo, q, util::as_bytes(corpo));
        // Put together here and not by firmata, which reads the clock itself and could land on a
        // later second than the `deviceNow` already in the body.
        const std::string req = fmt::format(
            "POST /api/visits/batch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\n"
            "Content-Length: {}\r\nAuthorization: Bearer {}\r\nX-QV-Time: {}\r\nX-QV-Seq: {}\r\n"
            "X-QV-Signature: {}\r\n\r\n{}",
            corpo.size(), t.token, tempo, q, f, corpo);
        // Drops the holds of earlier requests, so the value read after this one belongs to it
        // alone.
        b.archivio->azzera();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const std::string src = fmt::format("127.30.0.{}", 2 + n % 200);
        if (b.scambia(src.c_str(), b.porta_nostra, req) != 200) ++falliti;
        totale += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                      .count();
        tenuta += static_cast<double>(b.archivio->azzera()) / 1e6;
        ++n;
    }
    // The mean over the iterations of each request's longest single hold, not the sum of the holds
    // within a request.
    state.counters["hold_ms"] = tenuta / static_cast<double>(n);
    state.counters["ms"] = totale / static_cast<double>(n);
    state.counters["fail"] = static_cast<double>(falliti);
}
BENCHMARK(BM_Lotto500)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: 500 visit rows by plain INSERT in one transaction, on the same database.
void BM_Lotto500_InsertDiretti(benchmark::State& state) {
    Banco& b = *BANCO;
    if (!b.errore.empty() || !b.db) {
        state.SkipWithError("database not ready");
        return;
    }
    double totale = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        // The time includes reaching the store, preparing the statement, formatting the values and
        // the commit.
        const auto t0 = std::chrono::steady_clock::now();
        (void)commands::with_store(
            *b.db, [&](store::Store& s) -> std::expected<void, commands::CmdError> {
                const auto& c = s.conn();
                (void)c.exec("BEGIN");
                // Parameter 2 is used twice: the visit's time and the device's time are the same
                // value. If the statement cannot be prepared, the loop below does not run.
                auto st = c.prepare(
                    "INSERT INTO crm_visits (member_id, at, direction, source, device_id, "
                    "created_at, "
                    "client_id, device_at) VALUES (?1, ?2, 'in', 'qr', NULL, ?3, ?4, ?2)");
                for (int v = 0; st && v < 500; ++v) {
                    // Continues the numbering of the batches, with ids starting in "d" where those
                    // start in "b". Member ids are taken to run from 1 to 5,000, the order of
                    // creation in a new database.
                    const auto k = b.fascia.fetch_add(1);
                    (void)st->reset();
                    (void)st->bind(1, store::sql::Value(static_cast<std::int64_t>(1 + k % SOCI)));
                    (void)st->bind(2, store::sql::Value(ora_locale(-3600 - 61 * (k / SOCI))));
                    (void)st->bind(3, store::sql::Value(std::string("2026-01-05T08:00:00Z")));
                    (void)st->bind(4, store::sql::Value(fmt::format("d{}", k)));
                    (void)st->run();
                }
                (void)c.exec("COMMIT");
                return {};
            });
        totale += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                      .count();
        ++n;
    }
    state.counters["insert_ms"] = totale / static_cast<double>(n);
}
BENCHMARK(BM_Lotto500_InsertDiretti)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the check-ins cost at least: each one commits twice under the database lock (the
// sequence advance, then the visit's transaction). Here: autocommitted one-row UPDATEs a second
// on the same file.
void BM_CommitSingoli(benchmark::State& state) {
    Banco& b = *BANCO;
    if (!b.errore.empty() || !b.db) {
        state.SkipWithError("database not ready");
        return;
    }
    std::int64_t n = 0;
    for (auto _ : state) {
        (void)commands::with_store(
            *b.db, [&](store::Store& s) -> std::expected<void, commands::CmdError> {
                (void)s.conn().run("UPDATE crm_devices SET last_seen_at = ?1 WHERE id = 1",
                                   {store::sql::Value(fmt::format("x{}", ++n))});
                return {};
            });
    }
    // With two commits for each check-in, 10,000 here would mean at most about 5,000 check-ins a
    // second, whatever the cost of TLS and signatures.
    state.counters["commit_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommitSingoli)->UseRealTime()->MinTime(2.0);

}  // namespace
