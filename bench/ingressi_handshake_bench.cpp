// Full TLS 1.3 handshakes per second on loopback (no resumption), on the entrance server and, in
// the same run, on `openssl s_server -www` with the same key and chain; 1 and 8 client threads,
// each thread cycling over its own source addresses from 127.0.0.2 upward. Both servers run in
// child processes started before main. Also the entrance server's resident memory with 32 idle
// TLS connections open, minus none.
//
// Counters: `hs_per_s` (handshakes a second), `fail` (handshakes refused, retried). The ratio is
// ours over s_server at the same thread count.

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

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/ingressi_prova.hpp"
#include "ingressi/certificato.hpp"
#include "ingressi/contesto.hpp"
#include "ingressi/guardie.hpp"
#include "ingressi/http.hpp"

namespace {

namespace fs = std::filesystem;

// An `Archivio` with no database behind it: both entry points return the same error and never
// invoke the callback they are given, so the server child runs without a store.
class SenzaArchivio final : public ingressi::Archivio {
  public:
    std::expected<void, std::string> con(
        const std::function<void(const store::sql::Connection&)>&) override {
        return std::unexpected(std::string("db/unavailable"));
    }
    std::expected<void, std::string> store(const std::function<void(store::Store&)>&) override {
        return std::unexpected(std::string("db/unavailable"));
    }
};

// Asks the kernel for an unused loopback port: `sa` leaves `sin_port` at zero, `bind` then picks a
// number and `getsockname` reads it back. The socket is closed before returning so that a server
// can bind the number itself.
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

// Resident size of a process in KiB, or -1 when its status file can't be read or has no such line.
// For "VmRSS:    5120 kB", `substr(6)` drops the label, then `stol` skips the blanks and stops at
// the unit, giving 5120.
long rss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Set up strictly in order: certificate, our server, `s_server`, client context. An early return
// leaves `client` null, and that is what the benchmarks test before they run.
struct Servers {
    fs::path dir;
    ingressi::certificato::Certificati cert;
    // -1 stands for no child, and is also what a failed `fork` returns. The `p > 0` test in the
    // destructor matters because `kill` with -1 would signal every process the user may signal.
    pid_t nostro = -1, openssl = -1;
    std::uint16_t porta_nostra = 0, porta_openssl = 0;
    SSL_CTX* client = nullptr;

    Servers() {
        dir = fs::temp_directory_path() / fmt::format("qv-bench-ingressi-{}", ::getpid());
        fs::create_directories(dir);
        auto c = ingressi::certificato::carica_o_crea(
            dir, {}, ingressi::guardie::OrologioDiSistema{}.unix());
        if (!c) return;
        cert = *c;
        porta_nostra = porta_libera();
        // Carries one byte from the child: 1 if our server started, 0 if it did not.
        int pronto[2];
        if (::pipe(pronto) != 0) return;
        nostro = ::fork();
        if (nostro == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::close(pronto[0]);
            // Built after the fork because a fork copies only the calling thread; a server started
            // in the parent would leave its threads there.
            auto ctx = std::make_shared<ingressi::Contesto>(
                std::make_unique<SenzaArchivio>(),
                std::make_shared<ingressi::guardie::OrologioDiSistema>(), *cert.radice_der(),
                nullptr);
            auto g =
                ingressi::http::avvia_su(ctx, {ingressi::Ip::v4(127, 0, 0, 1)}, porta_nostra, cert);
            const char ok = g ? 1 : 0;
            if (::write(pronto[1], &ok, 1) != 1) ::_exit(1);
            // Runs until the parent ends it; bounded by the parent's run.
            for (int i = 0; i < 3600; ++i) ::sleep(1);
            ::_exit(0);
        }
        ::close(pronto[1]);
        char ok = 0;
        // A child that dies before writing leaves no open write end, since the parent has closed
        // its own copy. The read then returns 0 instead of blocking, and counts as a failed start.
        if (::read(pronto[0], &ok, 1) != 1) ok = 0;
        ::close(pronto[0]);
        if (!ok) return;

        // Chosen only once our server has reported that it is up, so the kernel does not hand out
        // the same port twice.
        porta_openssl = porta_libera();
        openssl = ::fork();
        if (openssl == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const std::string accept = fmt::format("127.0.0.1:{}", porta_openssl);
            const std::string certf = (dir / "ingressi-cert.pem").string();
            const std::string keyf = (dir / "ingressi-key.pem").string();
            const std::string chain = (dir / "ingressi-ca.pem").string();
            // Keeps the output of `s_server` out of the benchmark's report.
            if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
                ::_exit(127);
            ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
                     certf.c_str(), "-key", keyf.c_str(), "-cert_chain", chain.c_str(), "-www",
                     "-quiet", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::signal(SIGPIPE, SIG_IGN);  // a refused connection fails the write, no signal
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
        // No session is kept or offered again, so each connection pays for the whole handshake.
        SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);
        BIO* b = BIO_new_mem_buf(cert.radice_pem.data(), static_cast<int>(cert.radice_pem.size()));
        X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        // The store takes its own reference, so the `X509_free` below releases only the local one.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(client), ca);
        X509_free(ca);
        // `SSL_connect` now fails unless the server's chain leads to the root added above, so the
        // client's timed work includes checking the chain.
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
        // Wait (bounded) for s_server to listen.
        for (int i = 0; i < 100; ++i) {
            // At most 100 tries with 50 ms between them, about 5 s of pauses plus the attempts
            // themselves.
            if (handshake("127.0.0.2", porta_openssl, nullptr)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
    }
    ~Servers() {
        for (pid_t p : {nostro, openssl})
            if (p > 0) {
                ::kill(p, SIGTERM);
                ::waitpid(p, nullptr, 0);
            }
        if (client) SSL_CTX_free(client);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // One full handshake from `src`; kept open in `*tenuto` when given, else closed at once.
    bool handshake(const char* src, std::uint16_t porta, SSL** tenuto) const {
        const int fd = qvtest::connetti(src, porta);
        if (fd < 0) return false;
        SSL* ssl = SSL_new(client);
        // `SSL_set_fd` does not hand over the descriptor: `SSL_free` leaves it open, hence the
        // separate `close` wherever a connection ends.
        SSL_set_fd(ssl, fd);
        const bool ok = SSL_connect(ssl) == 1;
        // From here the caller owns both the `SSL` and its descriptor. On failure `*tenuto` is
        // left untouched.
        if (ok && tenuto) {
            *tenuto = ssl;
            return true;
        }
        SSL_free(ssl);
        ::close(fd);
        return ok;
    }
};

Servers* const SERVERS = new Servers();  // before main: the children fork from one thread

void BM_Handshake(benchmark::State& state, bool nostro) {
    const Servers& s = *SERVERS;
    const std::uint16_t porta = nostro ? s.porta_nostra : s.porta_openssl;
    if (!s.client || porta == 0) {
        state.SkipWithError("servers not started");
        return;
    }
    // Thread t cycles over 127.0.0.(2 + t + 8k), k = 0..15: one connection per address at a time.
    const int t = state.thread_index();
    std::vector<std::string> sorgenti;
    // Thread 0 gets 2, 10, ... 122 and thread 7 gets 9, 17, ... 129. The step of 8 keeps up to 8
    // threads on separate addresses; a higher thread count would make them overlap.
    for (int k = 0; k < 16; ++k) sorgenti.push_back(fmt::format("127.0.0.{}", 2 + t + 8 * k));
    std::size_t i = 0, falliti = 0;
    for (auto _ : state) {
        // A retry moves on to the next address, and its time stays in the measurement. The failure
        // count runs over the thread's whole run, not per handshake, and the 1001st ends it.
        while (!s.handshake(sorgenti[i++ % sorgenti.size()].c_str(), porta, nullptr))
            if (++falliti > 1000) {
                state.SkipWithError("too many failed handshakes");
                return;
            }
    }
    // The library sums this over the threads and divides by elapsed time: 8 threads with 1,000
    // iterations each in 2 s give 4,000.
    state.counters["hs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["fail"] = static_cast<double>(falliti);
}
// Wall time, because much of the work happens in the server's process, which the client's CPU time
// would not show.
BENCHMARK_CAPTURE(BM_Handshake, nostro, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Handshake, openssl_s_server, false)->Threads(1)->Threads(8)->UseRealTime();

void BM_MemoriaConnessioniInattese(benchmark::State& state) {
    const Servers& s = *SERVERS;
    if (!s.client || s.nostro <= 0) {
        state.SkipWithError("server not started");
        return;
    }
    for (auto _ : state) {
        const long prima = rss_kib(s.nostro);
        std::vector<SSL*> tenuti;
        for (int a = 0; a < 8; ++a)
            for (int k = 0; k < 4; ++k) {
                SSL* ssl = nullptr;
                const std::string src = fmt::format("127.0.0.{}", 200 + a);
                // A failed attempt is not retried, so read the memory growth against
                // `connessioni`, which may be below 32.
                if (s.handshake(src.c_str(), s.porta_nostra, &ssl)) tenuti.push_back(ssl);
            }
        // In TLS 1.3 the client finishes before the server has processed its last message; the
        // pause lets the server catch up before its memory is read.
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
        const long dopo = rss_kib(s.nostro);
        state.counters["connessioni"] = static_cast<double>(tenuti.size());
        state.counters["rss_kib_0"] = static_cast<double>(prima);
        state.counters["rss_kib_delta"] = static_cast<double>(dopo - prima);
        for (SSL* ssl : tenuti) {
            // Read before `SSL_free`, after which the object can no longer be asked.
            const int fd = SSL_get_fd(ssl);
            SSL_free(ssl);
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
    }
}
// One iteration, since each one overwrites the counters and opens the whole set of connections
// again.
BENCHMARK(BM_MemoriaConnessioniInattese)->Iterations(1)->UseRealTime();

}  // namespace
