/*
 * Server listens on a thread of its own and takes connections one after another: it reads the
 * request head, passes the path to the caller's handler and sends the Risposta it gets back, which
 * can be slowed, cut short or withheld. With a Tls object the same exchange runs inside TLS, under
 * a fresh certificate whose authority is written to a file for the client. Server keeps only a
 * pointer to Tls, so Tls must be built first and destroyed last. The stop flag and the request
 * counter are atomic because both threads use them.
 */
#pragma once
// A small HTTP(S) server on 127.0.0.1 for the updater's tests: one thread, one request per
// connection, answers chosen per path. TLS uses a certificate for 127.0.0.1 signed by a test
// authority made here (its PEM file is what the client is told to trust).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace prova {

struct Risposta {
    int stato = 200;
    std::string corpo;
    bool lunghezza = true;               // send Content-Length
    // Content-Length still gives the whole size: a 1000-byte body with 400 here announces 1000 and
    // delivers 400, which the client sees as a broken download.
    std::size_t taglia_a = SIZE_MAX;     // close the connection after this many body bytes
    // Must be above zero, as it is the step of the sending loop in servi.
    std::size_t pezzo = 16384;           // bytes per write
    std::chrono::milliseconds pausa{0};  // between writes
    bool muto = false;                   // never answer (held until the server stops)
    std::string extra;                   // more header lines, each ending in "\r\n"
    // Not owned: the string must stay alive and unchanged until the answer has been sent.
    const std::string* fuori = nullptr;  // a body kept elsewhere, sent in place of `corpo`
};

// Each object makes its own authority, so a client that trusts only one object's PEM file refuses
// a server that uses another object.
class Tls {
  public:
    // A test authority and a leaf certificate for 127.0.0.1 signed by it (or self-signed by
    // another authority when `straniera`).
    explicit Tls(const std::filesystem::path& ca_file) {
        EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* ca = certificato(ca_key, ca_key, nullptr, "qv test CA", true);
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        cert_ = certificato(key_, ca_key, ca, "127.0.0.1", false);
        FILE* f = std::fopen(ca_file.c_str(), "w");
        PEM_write_X509(f, ca);
        std::fclose(f);
        X509_free(ca);
        EVP_PKEY_free(ca_key);
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert_);
        SSL_CTX_use_PrivateKey(ctx_, key_);
    }
    ~Tls() {
        // The context holds its own references to the certificate and key, so the ones made in the
        // constructor are released here as well.
        SSL_CTX_free(ctx_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    SSL_CTX* ctx() const { return ctx_; }

  private:
    static X509* certificato(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn,
                             bool ca) {
        X509* x = X509_new();
        // Versions count from zero, so 2 means X.509 v3, the one that allows extensions.
        X509_set_version(x, 2);
        static std::atomic<long> serial{1};
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX v3;
        // The "hash" and "keyid" values below are worked out from this context: the first from the
        // public key already set on x, the second from the issuer's key identifier, so both must
        // exist by now.
        X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
        auto add = [&](int nid, const char* value) {
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(x, e, -1);
            X509_EXTENSION_free(e);
        };
        if (ca) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
            add(NID_subject_key_identifier, "hash");
        } else {
            add(NID_basic_constraints, "CA:FALSE");
            // A client that connects to an address checks it against this entry, not against the
            // CN.
            add(NID_subject_alt_name, "IP:127.0.0.1");
            add(NID_ext_key_usage, "serverAuth");
            add(NID_authority_key_identifier, "keyid");
        }
        // Signing comes last because the signature covers the fields set above.
        X509_sign(x, signer, EVP_sha256());
        return x;
    }
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
};

class Server {
  public:
    using Gestore = std::function<Risposta(const std::string& path)>;

    // tls: nullptr for plain http.
    explicit Server(Gestore gestore, const Tls* tls = nullptr)
        : gestore_(std::move(gestore)), tls_(tls) {
        // TLS writes to a client that left raise SIGPIPE; the server just stops writing.
        ::signal(SIGPIPE, SIG_IGN);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0, so the system picks a free one, which getsockname reads back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started once the socket listens and port_ is known, so url() works as soon as the
        // constructor returns.
        thread_ = std::thread([this] { ciclo(); });
    }
    // The socket is closed only after the join, or the thread could poll a descriptor number
    // already given to something else.
    ~Server() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url(std::string_view path) const {
        return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
    }
    int richieste() const { return richieste_; }

  private:
    void ciclo() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            servi(c);
            ::close(c);
        }
    }

    void servi(int c) {
        SSL* ssl = nullptr;
        // A client that connects and stays silent would hold the only thread, so each read gives
        // up after 5 seconds.
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (tls_) {
            ssl = SSL_new(tls_->ctx());
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                return;
            }
        }
        auto leggi = [&](char* b, int n) { return ssl ? SSL_read(ssl, b, n) : ::recv(c, b, n, 0); };
        auto scrivi = [&](std::string_view s) {
            while (!s.empty()) {
                long w = ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                             : ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
                if (w <= 0) return false;
                s.remove_prefix(static_cast<std::size_t>(w));
            }
            return true;
        };
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            long n = leggi(buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        ++richieste_;
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from 4 give "/a"; a
        // query string stays in the path.
        std::size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
        std::string path = sp1 == std::string::npos ? "/" : req.substr(sp1 + 1, sp2 - sp1 - 1);
        Risposta r = gestore_(path);
        const std::string& corpo = r.fuori ? *r.fuori : r.corpo;
        // The thread stays here until the destructor sets stop_, so no later connection is
        // answered either.
        if (r.muto) {
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            std::string head =
                fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n{}", r.stato, r.extra);
            if (r.lunghezza) head += fmt::format("Content-Length: {}\r\n", corpo.size());
            head += "\r\n";
            bool ok = scrivi(head);
            std::size_t fine = std::min(corpo.size(), r.taglia_a);
            // With 40000 bytes and the default pezzo the writes carry 16384, 16384 and 7232 bytes.
            for (std::size_t i = 0; ok && i < fine && !stop_; i += r.pezzo) {
                ok = scrivi(std::string_view(corpo).substr(i, std::min(r.pezzo, fine - i)));
                // poll doubles as the wait: a quiet client makes it time out after 10 ms, so a
                // pausa of 25 ms takes three turns.
                for (auto t = r.pausa; ok && t.count() > 0 && !stop_;
                     t -= std::chrono::milliseconds(10)) {
                    // The client went away (it sends nothing after its request): stop here.
                    pollfd p{c, POLLIN | POLLRDHUP, 0};
                    if (::poll(&p, 1, 10) > 0) ok = false;
                }
            }
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
    }

    Gestore gestore_;
    const Tls* tls_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> richieste_{0};
    std::thread thread_;
};

}  // namespace prova
