// The secondary's client: Cliente::chiama of a db_get to a real main (the entrance server with
// its workstation routes, in this process, on loopback) beside the raw cost of the same bytes:
// a request and a reply of the same sizes over one kept TLS connection to an OpenSSL echo
// responder that answers without any work. Same run, same machine; the ratio is client over raw.
// The main's clock is a fake one moved a second every 15 calls, so its per-address guard (1200
// a minute) never refuses the bench.
//
// BM_cliente_db_put is a db_put the same way: beside the read it shows what a write costs the
// client on top (its id saved to disk before the request and marked answered after);
// BM_cliente_db_put_ricevuta adds the page handing the receipt back (the entry dropped, the file
// saved once more).
//
// Counters: `us_per_call`; BM_cliente_memoria runs 10,000 calls and reports `rss_kb` after them.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench_principale.hpp"
#include "ingressi/certificato.hpp"
#include "postazioni/https.hpp"
#include "util/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using postazioni::chiamata::Chiamata;

long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string riga;
    while (std::getline(in, riga))
        if (riga.starts_with("VmRSS:")) return std::stol(riga.substr(6));
    return 0;
}

// An OpenSSL responder that reads one request (head, then Content-Length bytes) and writes a
// fixed reply, on one kept connection.
class Eco {
  public:
    Eco(const ingressi::certificato::Certificati& cert, std::size_t risposta) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        BIO* b = BIO_new_mem_buf(cert.certificato_pem.data(),
                                 static_cast<int>(cert.certificato_pem.size()));
        X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        b = BIO_new_mem_buf(cert.chiave_pem.data(), static_cast<int>(cert.chiave_pem.size()));
        EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        SSL_CTX_use_certificate(ctx_, x);
        SSL_CTX_use_PrivateKey(ctx_, k);
        X509_free(x);
        EVP_PKEY_free(k);
        const std::string corpo(risposta > 80 ? risposta - 80 : 1, 'x');
        risposta_ =
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", corpo.size(), corpo);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0)
            std::abort();
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        porta_ = ntohs(a.sin_port);
        filo_ = std::thread([this] { servi(); });
    }
    ~Eco() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (filo_.joinable()) filo_.join();
        SSL_CTX_free(ctx_);
    }
    std::uint16_t porta() const { return porta_; }

  private:
    // One connection after the other (the benchmark runs its loop several times), until the
    // listening socket is shut down.
    void servi() {
        for (;;) {
            int c;
            do {
                c = ::accept(fd_, nullptr, nullptr);
            } while (c < 0 && errno == EINTR);
            if (c < 0) return;
            const int uno = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
            SSL* s = SSL_new(ctx_);
            SSL_set_fd(s, c);
            if (SSL_accept(s) == 1) rispondi(s);
            SSL_free(s);
            ::close(c);
        }
    }
    void rispondi(SSL* s) {
        std::string buf;
        char b[16384];
        for (;;) {
            std::size_t fine;
            while ((fine = buf.find("\r\n\r\n")) == std::string::npos) {
                std::size_t n = 0;
                if (SSL_read_ex(s, b, sizeof b, &n) != 1) return;
                buf.append(b, n);
            }
            const auto l = buf.find("Content-Length: ");
            const std::size_t corpo = l < fine ? std::stoul(buf.substr(l + 16)) : 0;
            while (buf.size() < fine + 4 + corpo) {
                std::size_t n = 0;
                if (SSL_read_ex(s, b, sizeof b, &n) != 1) return;
                buf.append(b, n);
            }
            buf.erase(0, fine + 4 + corpo);
            std::size_t w = 0;
            if (SSL_write_ex(s, risposta_.data(), risposta_.size(), &w) != 1) return;
        }
    }
    SSL_CTX* ctx_;
    int fd_;
    std::uint16_t porta_ = 0;
    std::string risposta_;
    std::thread filo_;
};

struct Banco : bench::Principale {
    std::unique_ptr<postazioni::cliente::ClienteHttps> cliente;
    std::unique_ptr<Eco> eco;
    std::size_t richiesta = 0;
    std::int64_t chiamate = 0;

    Banco() : Principale("bench-cliente") {
        fs::create_directories(dir / "postazione");
        postazioni::config::ConfigPostazione c;
        c.nome = "Banco";
        c.principale = {"Banco",
                        {"127.0.0.1"},
                        server->locali().front().porta,
                        "",
                        util::base64_encode(cert.radice_der().value())};
        c.token = bench::TOKEN;
        c.segreto = bench::SEGRETO;
        cliente =
            std::make_unique<postazioni::cliente::ClienteHttps>(dir / "postazione", c, nullptr);

        // The sizes of one exchange, for the echo: the request as the client builds it, the reply
        // as the main writes it.
        const std::string corpo = fmt::format(
            R"({{"idRichiesta":"{}","versione":"{}","schema":[{},{}],"chiamata":{}}})",
            std::string(32, '0'), postazioni::cliente::VERSIONE, postazioni::cliente::SCHEMA_STORE,
            postazioni::cliente::SCHEMA_CRM, lettura(0).scrivi());
        richiesta = 330 + corpo.size();
        auto r = cliente->richiesta("/api/postazione/chiamata", corpo);
        const std::size_t risposta = r.valore ? r.valore->dump().size() + 400 : 500;
        eco = std::make_unique<Eco>(cert, risposta);
    }
    ~Banco() {
        cliente.reset();
        eco.reset();
    }
    static Chiamata lettura(std::int64_t i) {
        return Chiamata(
            postazioni::chiamata::DbGet{"athletes", store::ops::Key(fmt::format("v{}", i % 100))});
    }
    bool chiama() {
        if (++chiamate % 15 == 0) orologio->avanza(1);
        return cliente->chiama(lettura(chiamate)).has_value();
    }
    // A write: the client keeps its id on disk before the request leaves and marks it answered
    // after the reply.
    bool scrivi() {
        if (++chiamate % 15 == 0) orologio->avanza(1);
        return cliente->chiama(scrittura(chiamate)).has_value();
    }
    // A write whose receipt the page then hands back: the client forgets it (the file saved
    // again).
    bool scrivi_e_consegna() {
        if (++chiamate % 15 == 0) orologio->avanza(1);
        std::string ricevuta;
        const bool ok = cliente->chiama(scrittura(chiamate), &ricevuta).has_value();
        cliente->ricevuta(ricevuta);
        return ok && !ricevuta.empty();
    }
    static Chiamata scrittura(std::int64_t i) {
        return Chiamata(postazioni::chiamata::DbPut{
            "athletes",
            nlohmann::json{
                {"vaultId", fmt::format("v{}", i % 100)}, {"name", "Atleta"}, {"n", i}}});
    }
};

double micro_per_chiamata(std::chrono::steady_clock::time_point inizio,
                          benchmark::IterationCount n) {
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - inizio)
            .count();
    return n ? us / static_cast<double>(n) : 0.0;
}

Banco& banco() {
    static Banco b;
    return b;
}

// One forwarded call per iteration: a read (`Banco::chiama`) or a write (`Banco::scrivi`).
void inoltra(benchmark::State& state, bool (Banco::*chiamata)()) {
    auto& b = banco();
    std::int64_t falliti = 0;
    const auto inizio = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!(b.*chiamata)()) ++falliti;
    state.counters["us_per_call"] = micro_per_chiamata(inizio, state.iterations());
    state.counters["fail"] = static_cast<double>(falliti);
}

void BM_cliente_db_get(benchmark::State& state) {
    inoltra(state, &Banco::chiama);
}

void BM_cliente_db_put(benchmark::State& state) {
    inoltra(state, &Banco::scrivi);
}

void BM_cliente_db_put_ricevuta(benchmark::State& state) {
    inoltra(state, &Banco::scrivi_e_consegna);
}

void BM_eco_tls(benchmark::State& state) {
    auto& b = banco();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(b.eco->porta());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    // Two writes per request, as the client makes them: no waiting on small segments.
    const int uno = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
    SSL* s = SSL_new(ctx);
    SSL_set_fd(s, fd);
    if (SSL_connect(s) != 1) std::abort();
    const std::string corpo(b.richiesta > 330 ? b.richiesta - 330 : 1, 'y');
    const std::string testa = fmt::format("POST /eco HTTP/1.1\r\nContent-Length: {}\r\n{}\r\n\r\n",
                                          corpo.size(), std::string(330 - 50, 'h'));
    char buf[16384];
    const auto inizio = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::size_t w = 0;
        SSL_write_ex(s, testa.data(), testa.size(), &w);
        SSL_write_ex(s, corpo.data(), corpo.size(), &w);
        std::string r;
        std::size_t fine = std::string::npos, lunghezza = 0;
        for (;;) {
            std::size_t n = 0;
            if (SSL_read_ex(s, buf, sizeof buf, &n) != 1) break;
            r.append(buf, n);
            if (fine == std::string::npos && (fine = r.find("\r\n\r\n")) != std::string::npos)
                lunghezza = std::stoul(r.substr(r.find("Content-Length: ") + 16));
            if (fine != std::string::npos && r.size() >= fine + 4 + lunghezza) break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.counters["us_per_call"] = micro_per_chiamata(inizio, state.iterations());
    SSL_free(s);
    ::close(fd);
    SSL_CTX_free(ctx);
}

void BM_cliente_memoria(benchmark::State& state) {
    auto& b = banco();
    std::int64_t falliti = 0;
    for (auto _ : state)
        for (int i = 0; i < 10'000; ++i)
            if (!b.chiama()) ++falliti;
    state.counters["rss_kb"] = static_cast<double>(rss_kb());
    state.counters["fail"] = static_cast<double>(falliti);
}

BENCHMARK(BM_cliente_db_get)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_cliente_db_put)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_cliente_db_put_ricevuta)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_eco_tls)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_cliente_memoria)->Iterations(1)->UseRealTime();

}  // namespace
