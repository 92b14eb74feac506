#pragma once
// Pieces shared by the entrance-server tests of the command layer: a caller whose application
// records the events it emits, a free loopback port, TCP and TLS clients from a chosen 127.0.0.x
// source (the TLS one also shows the chain the server sent), and requests signed as a tablet
// signs them. Every socket has 5-second time-outs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/db.hpp"
#include "commands/ipc.hpp"
#include "commands/table.hpp"
#include "postazioni/modo.hpp"
#include "util/crypto.hpp"
#include "util/firma.hpp"

namespace qvtest {

// An application handle that keeps every event it is asked to emit.
class AppEventi : public commands::AppHandle {
  public:
    void emit(std::string_view e, const commands::Json& p) override {
        std::lock_guard l(mutex_);
        eventi_.emplace_back(std::string(e), p);
    }
    void restart() override {}
    commands::State& state() override { return state_; }
    std::vector<std::pair<std::string, commands::Json>> eventi() const {
        std::lock_guard l(mutex_);
        return eventi_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, commands::Json>> eventi_;
    commands::State state_;
};

// The application's command table over a database slot in mode Locale, called as the page calls
// it, with the events recorded.
class ChiamanteEventi {
  public:
    explicit ChiamanteEventi(commands::Db db)
        : db_(std::make_shared<commands::Db>(std::move(db))),
          modo_(std::make_shared<postazioni::ModoApp>(postazioni::Modo(postazioni::Locale{}))) {
        app_.state().manage(db_);
        app_.state().manage(modo_);
    }
    ~ChiamanteEventi() { workers_.shutdown(); }

    commands::Answer call(std::string name, commands::Json args) {
        std::promise<commands::Answer> p;
        auto f = p.get_future();
        dispatcher_.invoke(std::move(name), std::move(args),
                           [&p](commands::Answer a) mutable { p.set_value(std::move(a)); });
        return f.get();
    }
    commands::Db& db() { return *db_; }
    AppEventi& app() { return app_; }

  private:
    std::shared_ptr<commands::Db> db_;
    std::shared_ptr<postazioni::ModoApp> modo_;
    AppEventi app_;
    commands::Table table_ = commands::ipc_table();
    commands::Workers workers_;
    commands::Dispatcher dispatcher_{table_, app_, workers_};
};

// A port on 127.0.0.1 that nobody listens on right now.
inline std::uint16_t porta_libera() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// A TCP connection from `sorgente` to 127.0.0.1:porta; -1 with `*errore` = errno on failure.
inline int connetti(const char* sorgente, std::uint16_t porta, int* errore = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, sorgente, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(porta);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        if (errore) *errore = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Holds 127.0.0.1:porta with a listening socket of another program.
class PortaOccupata {
  public:
    explicit PortaOccupata(std::uint16_t porta) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(porta);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 4) != 0)
            libera();
    }
    ~PortaOccupata() { libera(); }
    bool tenuta() const { return fd_ >= 0; }
    void libera() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct RispostaHttp {
    int stato = 0;
    std::string corpo;
};

inline RispostaHttp analizza_http(const std::string& s) {
    RispostaHttp r;
    const auto fine = s.find("\r\n\r\n");
    if (s.size() < 12 || fine == std::string::npos) return r;
    r.stato = std::atoi(s.substr(9, 3).c_str());
    r.corpo = s.substr(fine + 4);
    return r;
}

// One TLS connection to 127.0.0.1:porta from `sorgente`. With an authority PEM the server's
// chain must lead to it (and name 127.0.0.1); without one nothing is checked.
class Tls {
  public:
    Tls(const std::string& ca_pem, const char* sorgente, std::uint16_t porta) {
        ::signal(SIGPIPE, SIG_IGN);  // a closed server fails the write, no signal
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ca_pem.empty()) {
            BIO* b = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
            X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
            BIO_free(b);
            if (ca) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
            X509_free(ca);
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        }
        fd_ = connetti(sorgente, porta);
        if (fd_ < 0) return;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    }
    ~Tls() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
        SSL_CTX_free(ctx_);
        ERR_clear_error();
    }
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;

    bool stretta() {
        if (!ssl_) return false;
        if (!fatta_) fatta_ = SSL_connect(ssl_) == 1;
        return fatta_;
    }
    // The fingerprints of the certificates the server sent, in the order sent.
    std::vector<std::string> impronte_catena() {
        std::vector<std::string> out;
        if (!stretta()) return out;
        STACK_OF(X509)* catena = SSL_get_peer_cert_chain(ssl_);
        for (int i = 0; catena && i < sk_X509_num(catena); ++i) {
            unsigned char* der = nullptr;
            const int n = i2d_X509(sk_X509_value(catena, i), &der);
            if (n <= 0) continue;
            out.push_back(util::impronta_der({der, static_cast<std::size_t>(n)}));
            OPENSSL_free(der);
        }
        return out;
    }
    // Sends the request and reads until the server closes.
    RispostaHttp scambia(const std::string& richiesta) {
        if (!stretta()) return {};
        std::size_t n = 0;
        if (SSL_write_ex(ssl_, richiesta.data(), richiesta.size(), &n) != 1) return {};
        std::string out;
        char buf[4096];
        while (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) out.append(buf, n);
        return analizza_http(out);
    }

  private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool fatta_ = false;
};

// The local wall-clock time as a tablet writes it, YYYY-MM-DDTHH:MM:SS.
inline std::string ora_locale(std::chrono::seconds spostamento = std::chrono::seconds{0}) {
    const std::time_t t = std::time(nullptr) + spostamento.count();
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

inline std::string richiesta(std::string_view metodo, std::string_view percorso,
                             std::string_view corpo, std::string_view testa = "") {
    return fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\n{}\r\n{}",
        metodo, percorso, corpo.size(), testa, corpo);
}

// A POST signed with the tablet's token and secret, sequence number `seq`, at `tempo`.
inline std::string firmata(std::string_view percorso, std::string_view corpo,
                           std::string_view token, std::string_view segreto, std::uint64_t seq,
                           std::string_view tempo) {
    const auto f = util::firma(segreto, "POST", percorso, tempo, seq, util::as_bytes(corpo));
    return richiesta("POST", percorso, corpo,
                     fmt::format("Authorization: Bearer {}\r\nX-QV-Time: {}\r\nX-QV-Seq: "
                                 "{}\r\nX-QV-Signature: {}\r\n",
                                 token, tempo, seq, f));
}

}  // namespace qvtest
