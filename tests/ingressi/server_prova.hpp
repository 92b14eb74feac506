#pragma once
// A running entrance server on loopback for wire tests, with its certificates in a temporary
// folder, a fake clock, a real SQLite store behind a small Archivio, and a TLS test client that
// connects from a chosen 127.0.0.x source address. Every wait is bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crm/migrations.hpp"
#include "crm/settings.hpp"
#include "fixtures/temp_dir.hpp"
#include "ingressi/certificato.hpp"
#include "ingressi/contesto.hpp"
#include "ingressi/http.hpp"
#include "store/sqlite.hpp"

namespace qvtest {

// The store access over one real SQLite file; `chiudi` makes it unreachable.
class ArchivioProva final : public ingressi::Archivio {
  public:
    explicit ArchivioProva(const std::filesystem::path& file) {
        auto c = store::sql::Connection::open(file.string());
        if (!c || !crm::migrations::migrate(*c)) std::abort();
        conn_ = std::move(*c);
    }
    std::expected<void, std::string> con(
        const std::function<void(const store::sql::Connection&)>& lavoro) override {
        std::lock_guard lock(mutex_);
        if (chiuso_) return std::unexpected(std::string("db/unavailable"));
        lavoro(conn_);
        return {};
    }
    std::expected<void, std::string> store(const std::function<void(store::Store&)>&) override {
        return std::unexpected(std::string("db/unavailable"));
    }
    void chiudi() {
        std::lock_guard lock(mutex_);
        chiuso_ = true;
    }
    const store::sql::Connection& conn() { return conn_; }
    void tablet(bool on) {
        std::lock_guard lock(mutex_);
        (void)crm::settings::write_setting(conn_, crm::settings::CHECKIN_TABLET_ENABLED,
                                           on ? "1" : "0");
    }

  private:
    std::mutex mutex_;
    store::sql::Connection conn_;
    bool chiuso_ = false;
};

inline ingressi::Ip ip(const char* t) {
    return *ingressi::Ip::parse(t);
}

// Short deadlines for tests.
inline ingressi::http::Tempi tempi_brevi() {
    using std::chrono::milliseconds;
    ingressi::http::Tempi t;
    t.primo = milliseconds{1500};
    t.massimo = milliseconds{1000};
    t.attesa = milliseconds{1500};
    t.trasporto = milliseconds{3000};
    t.scrittura = milliseconds{1500};
    t.pausa = milliseconds{5};
    return t;
}

struct ServerProva {
    TempDir dir;
    std::shared_ptr<ingressi::guardie::OrologioFinto> orologio =
        std::make_shared<ingressi::guardie::OrologioFinto>(1'700'000'000);
    ArchivioProva* archivio = nullptr;
    ingressi::certificato::Certificati cert;
    std::shared_ptr<ingressi::Contesto> contesto;

    explicit ServerProva(ingressi::Gestori gestori = {}) {
        // Made by the system clock, as a start makes them; the fake clock runs the server.
        auto c = ingressi::certificato::carica_o_crea(
            dir.path(), {}, ingressi::guardie::OrologioDiSistema{}.unix());
        if (!c) std::abort();
        cert = *c;
        auto a = std::make_unique<ArchivioProva>(dir.path() / "bravon.db");
        archivio = a.get();
        contesto = std::make_shared<ingressi::Contesto>(std::move(a), orologio,
                                                        cert.radice_der().value(), nullptr);
        contesto->gestori = std::move(gestori);
    }
    std::expected<std::unique_ptr<ingressi::http::Gestore>, std::string> avvia(
        std::vector<ingressi::Ip> indirizzi = {ip("127.0.0.1")}, std::uint16_t porta = 0,
        ingressi::http::Tempi t = tempi_brevi()) {
        return ingressi::http::avvia_su(contesto, indirizzi, porta, cert, t);
    }
    std::filesystem::path ca_file() const { return dir.path() / "ingressi-ca.pem"; }
};

// A TCP connection from `sorgente` to `dest`, with 5-second read and write time-outs; -1 on
// failure.
inline int tcp(const char* sorgente, const ingressi::Indirizzo& dest) {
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
    dst.sin_port = htons(dest.porta);
    dst.sin_addr.s_addr = htonl(dest.ip.v4_value());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct RispostaProva {
    int stato = 0;
    std::map<std::string, std::string> testa;  // names as sent
    std::string corpo;
};

// Parses one reply (the whole text the server sent); stato 0 when nothing came.
inline RispostaProva analizza(const std::string& s) {
    RispostaProva r;
    const auto fine = s.find("\r\n\r\n");
    if (s.size() < 12 || fine == std::string::npos) return r;
    r.stato = std::stoi(s.substr(9, 3));
    std::size_t pos = s.find("\r\n") + 2;
    while (pos < fine) {
        const auto eol = s.find("\r\n", pos);
        const std::string riga = s.substr(pos, eol - pos);
        const auto c = riga.find(": ");
        if (c != std::string::npos) r.testa[riga.substr(0, c)] = riga.substr(c + 2);
        pos = eol + 2;
    }
    r.corpo = s.substr(fine + 4);
    return r;
}

// A TLS client trusting only the given authority.
class ClienteTls {
  public:
    ClienteTls(const std::string& ca_pem, const char* sorgente, const ingressi::Indirizzo& dest) {
        // A server that closes at accept makes the client's first write fail: an error, not a
        // signal that ends the test.
        ::signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_client_method());
        X509_STORE* st = SSL_CTX_get_cert_store(ctx_);
        BIO* b = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
        X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        X509_STORE_add_cert(st, ca);
        X509_free(ca);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        fd_ = tcp(sorgente, dest);
        if (fd_ < 0) return;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), dest.ip.text().c_str());
    }
    ~ClienteTls() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
        SSL_CTX_free(ctx_);
        ERR_clear_error();
    }
    bool connesso() const { return fd_ >= 0; }
    bool stretta() { return ssl_ && SSL_connect(ssl_) == 1; }
    bool invia(const std::string& s) {
        if (!ssl_) return false;
        std::size_t n = 0;
        return s.empty() || SSL_write_ex(ssl_, s.data(), s.size(), &n) == 1;
    }
    // Everything until the server closes (or 5 s without data).
    std::string leggi_tutto() {
        std::string out;
        char buf[4096];
        std::size_t n = 0;
        while (ssl_ && SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) out.append(buf, n);
        return out;
    }
    // One reply with a Content-Length body (for kept connections).
    std::string leggi_una() {
        std::string out;
        char buf[4096];
        std::size_t n = 0;
        while (ssl_ && SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) {
            out.append(buf, n);
            const auto fine = out.find("\r\n\r\n");
            if (fine == std::string::npos) continue;
            const auto r = analizza(out);
            const auto it = r.testa.find("Content-Length");
            if (it != r.testa.end() && out.size() >= fine + 4 + std::stoul(it->second)) break;
        }
        return out;
    }
    RispostaProva scambia(const std::string& richiesta) {
        if (!stretta() || !invia(richiesta)) return {};
        return analizza(leggi_tutto());
    }
    int fd() const { return fd_; }

  private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

// The first bytes of a TLS ClientHello: the record header (handshake, TLS 1.0 record version,
// 512 bytes) and the handshake header (ClientHello, 508 bytes), then the first byte of its
// version. A server waits for the rest of the record.
inline const std::string INIZIO_CLIENT_HELLO("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03", 10);

// Plain TCP connections that send `invio` (nothing when empty) and then nothing more:
// `per_indirizzo` from each source address, each opened again as soon as the server closes it (or
// refuses it at accept), until the siege is released. One thread per address; each stops at the
// release or after `durata` at the latest.
class Assedio {
  public:
    Assedio(const std::vector<std::string>& sorgenti, std::size_t per_indirizzo,
            const ingressi::Indirizzo& dest, std::string invio = {},
            std::chrono::milliseconds durata = std::chrono::milliseconds{60'000}) {
        const auto fine = std::chrono::steady_clock::now() + durata;
        for (const auto& src : sorgenti)
            fili_.emplace_back([this, src, per_indirizzo, dest, invio, fine] {
                std::vector<int> prese(per_indirizzo, -1);
                while (!fermo_.load() && std::chrono::steady_clock::now() < fine) {
                    bool mancante = false;
                    for (int& fd : prese)
                        if (fd < 0) {
                            fd = tcp(src.c_str(), dest);
                            if (fd >= 0) {
                                ++aperte_;
                                // A socket refused at accept fails here or at its next poll.
                                if (!invio.empty())
                                    (void)::send(fd, invio.data(), invio.size(), MSG_NOSIGNAL);
                            }
                            mancante = mancante || fd < 0;
                        }
                    std::vector<pollfd> p;
                    for (int fd : prese)
                        if (fd >= 0) p.push_back({fd, POLLIN, 0});
                    ::poll(p.data(), p.size(), mancante ? 1 : 10);
                    for (const auto& q : p) {
                        if (q.revents == 0) continue;
                        char b;
                        if (::recv(q.fd, &b, 1, MSG_DONTWAIT) > 0) continue;
                        ::close(q.fd);
                        for (int& fd : prese)
                            if (fd == q.fd) fd = -1;
                        ++chiuse_;
                    }
                }
                for (int fd : prese)
                    if (fd >= 0) ::close(fd);
            });
    }
    ~Assedio() { ferma(); }
    Assedio(const Assedio&) = delete;
    Assedio& operator=(const Assedio&) = delete;
    void ferma() {
        fermo_.store(true);
        for (auto& t : fili_)
            if (t.joinable()) t.join();
    }
    // Connections opened, and closed by the server, so far.
    std::size_t aperte() const { return aperte_.load(); }
    std::size_t chiuse() const { return chiuse_.load(); }

  private:
    std::atomic<bool> fermo_{false};
    std::atomic<std::size_t> aperte_{0}, chiuse_{0};
    std::vector<std::thread> fili_;
};

// The same siege run by another process (this test executable again, started with
// QV_PROVA_ASSEDIO set, which `assedio_se_chiesto` serves before main), so that the attackers'
// threads are not the server's own: the server's process is measured as a peer would meet it.
// The process ends when `ferma` closes its input (or this process ends), or after `durata`.
class AssedioEsterno {
  public:
    AssedioEsterno(const std::vector<std::string>& sorgenti, std::size_t per_indirizzo,
                   const ingressi::Indirizzo& dest, const std::string& invio = {},
                   std::chrono::milliseconds durata = std::chrono::milliseconds{60'000}) {
        std::string esadecimale;
        for (unsigned char c : invio) esadecimale += fmt::format("{:02x}", c);
        std::string elenco;
        for (const auto& s : sorgenti) elenco += (elenco.empty() ? "" : ",") + s;
        const std::string richiesta =
            fmt::format("{} {} {} {} {} {}", dest.ip.text(), dest.porta, per_indirizzo,
                        esadecimale.empty() ? "-" : esadecimale, durata.count(), elenco);
        int ingresso[2], uscita[2];
        if (::pipe2(ingresso, O_CLOEXEC) != 0) return;
        if (::pipe2(uscita, O_CLOEXEC) != 0) {
            ::close(ingresso[0]);
            ::close(ingresso[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(ingresso[0], 0);
            ::dup2(uscita[1], 1);
            ::setenv("QV_PROVA_ASSEDIO", richiesta.c_str(), 1);
            ::execl("/proc/self/exe", "assedio", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ingresso[0]);
        ::close(uscita[1]);
        scrivi_ = ingresso[1];
        leggi_ = uscita[0];
    }
    ~AssedioEsterno() { ferma(); }
    AssedioEsterno(const AssedioEsterno&) = delete;
    AssedioEsterno& operator=(const AssedioEsterno&) = delete;
    bool avviato() const { return pid_ > 0; }
    // Stops the siege and reads the connections it opened; a process that does not end within
    // ten seconds is killed.
    void ferma() {
        if (pid_ <= 0) return;
        ::close(scrivi_);
        std::string testo;
        const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (std::chrono::steady_clock::now() < fine) {
            pollfd p{leggi_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(leggi_, buf, sizeof buf);
            if (n <= 0) break;
            testo.append(buf, static_cast<std::size_t>(n));
        }
        ::close(leggi_);
        if (testo.empty()) ::kill(pid_, SIGKILL);
        int stato = 0;
        ::waitpid(pid_, &stato, 0);
        pid_ = -1;
        aperte_ = std::strtoull(testo.c_str(), nullptr, 10);
    }
    std::size_t aperte() const { return aperte_; }

  private:
    pid_t pid_ = -1;
    int scrivi_ = -1, leggi_ = -1;
    std::size_t aperte_ = 0;
};

// In the process AssedioEsterno starts: runs the siege it asks for until its input ends, writes
// the connections opened and ends the process. Elsewhere nothing.
inline void assedio_se_chiesto() {
    const char* richiesta = std::getenv("QV_PROVA_ASSEDIO");
    if (richiesta == nullptr) return;
    std::istringstream in(richiesta);
    std::string dest_ip, esadecimale, elenco;
    unsigned porta = 0;
    std::size_t per = 0;
    long long ms = 0;
    in >> dest_ip >> porta >> per >> esadecimale >> ms >> elenco;
    std::string invio;
    if (esadecimale != "-")
        for (std::size_t i = 0; i + 1 < esadecimale.size(); i += 2)
            invio += static_cast<char>(std::stoi(esadecimale.substr(i, 2), nullptr, 16));
    std::vector<std::string> sorgenti;
    std::istringstream voci(elenco);
    for (std::string s; std::getline(voci, s, ',');) sorgenti.push_back(s);
    const auto ip_dest = ingressi::Ip::parse(dest_ip);
    if (!ip_dest) ::_exit(2);
    std::size_t aperte = 0;
    {
        Assedio assedio(sorgenti, per, {*ip_dest, static_cast<std::uint16_t>(porta)}, invio,
                        std::chrono::milliseconds{ms});
        char b;
        while (::read(0, &b, 1) > 0) {
        }
        assedio.ferma();
        aperte = assedio.aperte();
    }
    const std::string esito = fmt::format("{}\n", aperte);
    (void)!::write(1, esito.data(), esito.size());
    ::_exit(0);
}

// Waits (bounded) for a condition.
template <class F>
bool attendi(F&& f, std::chrono::milliseconds massimo = std::chrono::milliseconds{5000}) {
    const auto fine = std::chrono::steady_clock::now() + massimo;
    while (std::chrono::steady_clock::now() < fine) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return f();
}

}  // namespace qvtest
