#pragma once
// A scripted main workstation for the client's tests: a real OpenSSL server on a loopback
// address, certificates from a test authority made here, and a script that answers each request
// (raw reply bytes, or closing the connection). Every request it reads is recorded with its
// headers and body. Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "postazioni/verifica.hpp"
#include "util/crypto.hpp"
#include "util/firma.hpp"

namespace qvtest {

using X509P = std::shared_ptr<X509>;
using ChiaveP = std::shared_ptr<EVP_PKEY>;

struct Cert {
    X509P x;
    ChiaveP k;
    std::string der() const { return postazioni::verifica::der_di(x.get()); }
    std::string impronta() const {
        const std::string d = der();
        return util::impronta_der(util::as_bytes(d));
    }
    std::string radice_b64() const { return util::base64_encode(der()); }
    // Start and end of validity, Unix seconds.
    std::int64_t dal() const { return secondi(X509_get0_notBefore(x.get())); }
    std::int64_t al() const { return secondi(X509_get0_notAfter(x.get())); }
    static std::int64_t secondi(const ASN1_TIME* t) {
        std::tm tm{};
        if (ASN1_TIME_to_tm(t, &tm) != 1) std::abort();
        return static_cast<std::int64_t>(::timegm(&tm));
    }
};

inline void aggiungi_ext(X509* x, X509* emittente, int nid, const std::string& valore) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, emittente, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valore.c_str());
    if (!e) std::abort();
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
}

// A certificate valid from `da` to `a` seconds around now. `emittente` null: self-signed
// authority. `san`: the subjectAltName value ("IP:127.0.0.1,DNS:x"), empty for none.
inline Cert crea_cert(const std::string& cn, const Cert* emittente, const std::string& san,
                      long da = -3600, long a = 86400 * 30) {
    Cert c;
    c.k = ChiaveP(EVP_EC_gen("P-256"), EVP_PKEY_free);
    c.x = X509P(X509_new(), X509_free);
    X509* x = c.x.get();
    X509_set_version(x, X509_VERSION_3);
    static std::atomic<long> seriale{1};
    ASN1_INTEGER_set(X509_get_serialNumber(x), seriale++);
    X509_gmtime_adj(X509_getm_notBefore(x), da);
    X509_gmtime_adj(X509_getm_notAfter(x), a);
    X509_set_pubkey(x, c.k.get());
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* firmatario = emittente ? emittente->x.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(firmatario));
    if (!emittente) {
        aggiungi_ext(x, x, NID_basic_constraints, "critical,CA:TRUE");
        aggiungi_ext(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        aggiungi_ext(x, firmatario, NID_basic_constraints, "critical,CA:FALSE");
        aggiungi_ext(x, firmatario, NID_ext_key_usage, "serverAuth");
        if (!san.empty()) aggiungi_ext(x, firmatario, NID_subject_alt_name, san);
    }
    X509_sign(x, emittente ? emittente->k.get() : c.k.get(), EVP_sha256());
    return c;
}

// One request as the fake main read it.
struct Richiesta {
    std::string linea;                                // "POST /path HTTP/1.1"
    std::map<std::string, std::string> intestazioni;  // names in lower case
    std::string corpo;                                // as sent (compressed when it was)
    std::string percorso() const { return linea.substr(5, linea.find(' ', 5) - 5); }
    std::string h(const std::string& n) const {
        auto it = intestazioni.find(n);
        return it == intestazioni.end() ? std::string() : it->second;
    }
};

// What the script does with a request.
struct Azione {
    std::string risposta;  // raw bytes written back
    bool chiudi = false;   // close the connection after writing (or instead, when empty)
    bool muto = false;     // write nothing and hold the connection until the main stops
    std::chrono::milliseconds goccia{0};  // write the reply one byte per this pause
    // Written after `risposta`, shared rather than copied (large replies).
    std::shared_ptr<const std::string> seguito;
};

inline std::string http(int stato, const std::string& corpo, const std::string& extra = "") {
    return fmt::format(
        "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}", stato,
        corpo.size(), extra, corpo);
}

class PrincipaleFinto {
  public:
    // Serves with `foglia`, followed in the chain by `catena` (the authority, usually).
    PrincipaleFinto(const Cert& foglia, std::vector<Cert> catena, const char* ip = "127.0.0.1",
                    std::uint16_t porta = 0) {
        ::signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, foglia.x.get());
        SSL_CTX_use_PrivateKey(ctx_, foglia.k.get());
        for (auto& c : catena) SSL_CTX_add1_chain_cert(ctx_, c.x.get());
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int uno = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(porta);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        porta_ = ntohs(a.sin_port);
        filo_ = std::thread([this] { accetta(); });
    }
    ~PrincipaleFinto() {
        fermo_ = true;
        filo_.join();
        for (auto& t : connessioni_) t.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }

    std::uint16_t porta() const { return porta_; }
    void script(std::function<Azione(const Richiesta&)> s) {
        std::lock_guard l(m_);
        script_ = std::move(s);
    }
    // Answers from the head alone when it gives an action: the reply goes out, then the body is
    // read and dropped (a lingering close), then the connection closes.
    void script_testa(std::function<std::optional<Azione>(const Richiesta&)> s) {
        std::lock_guard l(m_);
        testa_ = std::move(s);
    }
    std::vector<Richiesta> richieste() const {
        std::lock_guard l(m_);
        return richieste_;
    }
    int connessioni() const { return accettate_.load(); }

  private:
    void accetta() {
        while (!fermo_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++accettate_;
            connessioni_.emplace_back([this, c] { servi(c); });
        }
    }
    // Reads until `pred` holds on the buffer; false on end, error or stop.
    bool leggi_fino(SSL* s, std::string& buf, const std::function<bool()>& pred) {
        char b[16384];
        while (!pred()) {
            if (fermo_) return false;
            int n = SSL_read(s, b, sizeof b);
            if (n <= 0) {
                if (SSL_get_error(s, n) == SSL_ERROR_WANT_READ) continue;
                return false;
            }
            buf.append(b, static_cast<std::size_t>(n));
        }
        return true;
    }
    void scrivi(SSL* s, const std::string& dati, std::chrono::milliseconds goccia) {
        std::size_t fatti = 0;
        while (fatti < dati.size() && !fermo_) {
            const std::size_t pezzo = goccia.count() > 0 ? 1 : dati.size() - fatti;
            int w = SSL_write(s, dati.data() + fatti, static_cast<int>(pezzo));
            if (w <= 0) break;
            fatti += static_cast<std::size_t>(w);
            if (goccia.count() > 0) std::this_thread::sleep_for(goccia);
        }
    }
    void servi(int c) {
        timeval tv{0, 100000};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* s = SSL_new(ctx_);
        SSL_set_fd(s, c);
        // Handshake within 5 s in 100 ms slices.
        int r = -1;
        for (int i = 0; i < 50 && !fermo_; ++i) {
            r = SSL_accept(s);
            if (r == 1) break;
            const int e = SSL_get_error(s, r);
            if (e != SSL_ERROR_WANT_READ && !(e == SSL_ERROR_SYSCALL && errno == EAGAIN)) break;
        }
        std::string buf;
        while (r == 1 && !fermo_) {
            std::size_t fine = 0;
            if (!leggi_fino(s, buf,
                            [&] { return (fine = buf.find("\r\n\r\n")) != std::string::npos; }))
                break;
            Richiesta q;
            std::string testa = buf.substr(0, fine);
            buf.erase(0, fine + 4);
            std::size_t pos = testa.find("\r\n");
            q.linea = testa.substr(0, pos);
            while (pos != std::string::npos) {
                std::size_t prox = testa.find("\r\n", pos + 2);
                std::string l =
                    testa.substr(pos + 2, prox == std::string::npos ? prox : prox - pos - 2);
                auto due = l.find(':');
                std::string n = l.substr(0, due);
                for (auto& ch : n)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string v = l.substr(due + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                q.intestazioni[n] = v;
                pos = prox;
            }
            const std::size_t n =
                std::stoul(q.h("content-length").empty() ? "0" : q.h("content-length"));
            std::function<std::optional<Azione>(const Richiesta&)> da_testa;
            {
                std::lock_guard l(m_);
                da_testa = testa_;
            }
            if (auto a = da_testa ? da_testa(q) : std::nullopt) {
                {
                    std::lock_guard l(m_);
                    richieste_.push_back(q);
                }
                scrivi(s, a->risposta, {});
                leggi_fino(s, buf, [&] { return buf.size() >= n; });
                break;
            }
            if (!leggi_fino(s, buf, [&] { return buf.size() >= n; })) break;
            q.corpo = buf.substr(0, n);
            buf.erase(0, n);
            std::function<Azione(const Richiesta&)> script;
            {
                std::lock_guard l(m_);
                richieste_.push_back(q);
                script = script_;
            }
            Azione a = script ? script(q) : Azione{http(200, R"({"ok":null})")};
            if (a.muto) {
                while (!fermo_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                break;
            }
            scrivi(s, a.risposta, a.goccia);
            if (a.seguito) scrivi(s, *a.seguito, a.goccia);
            if (a.chiudi) break;
        }
        SSL_free(s);
        ::close(c);
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::uint16_t porta_ = 0;
    std::atomic<bool> fermo_{false};
    std::atomic<int> accettate_{0};
    std::thread filo_;
    std::vector<std::thread> connessioni_;
    mutable std::mutex m_;
    std::function<Azione(const Richiesta&)> script_;
    std::function<std::optional<Azione>(const Richiesta&)> testa_;
    std::vector<Richiesta> richieste_;
};

}  // namespace qvtest
