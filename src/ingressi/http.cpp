#include "ingressi/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "ingressi/indirizzi.hpp"
#include "ingressi/lettura.hpp"
#include "ingressi/router.hpp"
#include "util/gzip.hpp"
#include "util/memoria.hpp"

namespace ingressi::http {

namespace {

using Orologio = std::chrono::steady_clock;

// The slots of the server whose connection this thread serves (none on other threads).
thread_local const Posti* posti_del_filo = nullptr;

bool scrivi_tutto(Flusso& f, std::string_view s) {
    return f.scrivi({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}).has_value();
}

// A connection from an address that holds all its slots, waiting unserved (no thread, no TLS) for
// one of them to come back: a browser opens several connections at once for one page, the server
// closes each after its reply, and a slot comes back only once its connection's thread has ended,
// so on a busy machine a page's next file is often asked for just before an earlier one's slot is
// free. It waits at most `Tempi::coda` and is closed then; at most PER_IP wait per address and
// TOTALE in all, the others are closed at accept as before.
struct InCoda {
    int fd;
    Ip ip;
    Orologio::time_point fino;
};

// How often the waiting connections are looked at again.
constexpr std::chrono::milliseconds PASSO_CODA{5};

void ciclo_accettazione(std::shared_ptr<Contesto> ctx, std::shared_ptr<TlsCorrente> tls,
                        std::shared_ptr<std::atomic<bool>> arresto, std::shared_ptr<Posti> posti,
                        int ascolto, Tempi tempi) {
    std::vector<InCoda> coda;
    // The connection's thread in its slot, with the TLS configuration of the moment; without a
    // thread the slot goes back with `posto` and the socket is closed.
    auto avvia = [&](std::unique_ptr<Posto> posto, int fd, const Ip& ip) {
        try {
            std::thread(ascolta, std::move(posto), ctx, tls->prendi(), arresto, fd, ip, tempi)
                .detach();
        } catch (...) {
            ::close(fd);
        }
    };
    auto in_coda = [&](const Ip& ip) {
        return static_cast<std::size_t>(
            std::count_if(coda.begin(), coda.end(), [&](const InCoda& c) { return c.ip == ip; }));
    };
    while (!arresto->load()) {
        int fd = -1;
        try {
            if (!coda.empty()) {
                // Oldest first: admitted once their address has a slot again, closed at their time.
                const auto ora = Orologio::now();
                const std::int64_t now = ctx->orologio->unix();
                const std::size_t prima = coda.size();
                std::erase_if(coda, [&](InCoda& c) {
                    if (auto posto = Posti::prendi(posti, c.ip, ctx->per_ip_tablet, now)) {
                        avvia(std::move(posto), c.fd, c.ip);
                        return true;
                    }
                    if (ora < c.fino) return false;
                    ::close(c.fd);
                    return true;
                });
                posti->accodate_cambia(-static_cast<std::ptrdiff_t>(prima - coda.size()));
            }
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            fd = ::accept4(ascolto, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                // Nothing waiting: a pause of at most `pausa` (shorter while connections wait for
                // a slot) that ends early when a connection arrives, so the stop flag is still
                // seen within one pause. Any other failure: the full pause.
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    const auto pausa =
                        coda.empty() ? tempi.pausa : std::min<Durata>(tempi.pausa, PASSO_CODA);
                    pollfd p{ascolto, POLLIN, 0};
                    ::poll(&p, 1, static_cast<int>(pausa.count()));
                } else {
                    std::this_thread::sleep_for(tempi.pausa);
                }
                continue;
            }
            auto peer = Ip::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
            if (!peer) {
                ::close(fd);
                continue;
            }
            const Ip ip = peer->canonical();
            const std::int64_t now = ctx->orologio->unix();
            // A blocked address still gets its TLS session and the router's 403: a secondary
            // told so knows the main refuses its address, where a connection closed at accept
            // looks like a main that is not there (its slots stay bounded per address).
            if (!server::ip_ammesso_postazione(ip)) {
                ::close(fd);
                continue;
            }
            // Behind connections of its own address that already wait, it waits too.
            const std::size_t davanti = in_coda(ip);
            auto posto = davanti == 0 ? Posti::prendi(posti, ip, ctx->per_ip_tablet, now) : nullptr;
            if (!posto) {
                if ((davanti > 0 || posti->per_ip(ip) >= Posti::PER_IP) &&
                    davanti < Posti::PER_IP && coda.size() < Posti::TOTALE) {
                    coda.push_back({fd, ip, Orologio::now() + tempi.coda});
                    posti->accodate_cambia(1);
                } else {
                    ::close(fd);
                }
                fd = -1;
                continue;
            }
            const int preso = fd;
            fd = -1;
            avvia(std::move(posto), preso, ip);
        } catch (...) {
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(tempi.pausa);
        }
    }
    for (const auto& c : coda) ::close(c.fd);
    posti->accodate_cambia(-static_cast<std::ptrdiff_t>(coda.size()));
}

// Idle on a kept connection: waits for the next request's first bytes until `fine`, in steps of
// at most `pausa` so that a stop is seen within one pause. True when bytes arrived (or the socket
// has news for the next read); false when `fine` passed or the server is stopping.
bool in_arrivo(const FlussoTls& f, int fd, const std::atomic<bool>& arresto, Istante fine,
               Durata pausa) {
    if (f.bytes_in_attesa()) return true;
    while (!arresto.load()) {
        const auto ora = Orologio::now();
        if (ora >= fine) return false;
        const auto resto = std::chrono::ceil<Durata>(fine - ora);
        const auto passo = std::max<Durata::rep>(1, std::min(resto, pausa).count());
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(passo));
        if (r > 0 || (r < 0 && errno != EINTR)) return true;
    }
    return false;
}

// Bodies and replies of this size or more give their memory back to the system once sent.
constexpr std::size_t GRANDE = 1 << 20;

// The end of a connection whose request may still be arriving (a refused head, a body too large):
// the reply is out, so the sending side is shut and whatever the peer still sends is read and
// dropped, straight from the socket, until the peer closes, the reply's write time has passed or
// the server stops. Closing with unread bytes would reset the connection, and the peer would lose
// the reply it has not read yet.
void indugia_chiusura(int fd, const std::atomic<bool>& arresto, const Tempi& tempi) {
    if (::shutdown(fd, SHUT_WR) != 0) return;
    const Istante fine = Orologio::now() + tempi.scrittura;
    std::array<char, 16384> scarto;
    while (!arresto.load()) {
        const auto ora = Orologio::now();
        if (ora >= fine) return;
        const auto resto = std::chrono::ceil<Durata>(fine - ora);
        const auto passo = std::max<Durata::rep>(1, std::min(resto, tempi.pausa).count());
        pollfd p{fd, POLLIN, 0};
        const int k = ::poll(&p, 1, static_cast<int>(passo));
        if (k < 0 && errno != EINTR) return;
        if (k <= 0) continue;
        const ssize_t letti = ::recv(fd, scarto.data(), scarto.size(), MSG_DONTWAIT);
        if (letti == 0) return;
        if (letti < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
}

// A connection's socket on its server's list (Posti::segna) while it waits for its peer: a stop
// then ends the wait at once, and a full table may shut it down until it has been served. While a
// request is answered it is off the list, so a stop lets the answer reach the peer.
class SegnoPresa {
  public:
    SegnoPresa(Posto* posto, int fd, const std::atomic<bool>& arresto)
        : posto_(posto), fd_(fd), arresto_(arresto) {
        attende();
    }
    ~SegnoPresa() { occupato(); }
    SegnoPresa(const SegnoPresa&) = delete;
    SegnoPresa& operator=(const SegnoPresa&) = delete;
    void attende() {
        if (posto_) posto_->posti()->segna(*posto_, fd_, arresto_);
    }
    void occupato() {
        if (posto_) posto_->posti()->togli(*posto_);
    }
    // A whole request head has arrived: off the list, and never again one to make room with.
    void servita() {
        if (posto_) posto_->posti()->servita(*posto_);
    }

  private:
    Posto* posto_;
    int fd_;
    const std::atomic<bool>& arresto_;
};

void servi(const std::shared_ptr<Contesto>& ctx, SSL_CTX* tls, const std::atomic<bool>& arresto,
           int fd, const Ip& ip, const Tempi& tempi, Posto* posto) {
    try {
        pthread_setname_np(pthread_self(), "ingressi-conn");
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            ::close(fd);
            return;
        }
        const int uno = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
        // Owns the socket from here on.
        auto creato = FlussoTls::crea(tls, fd);
        if (!creato) return;
        FlussoTls& f = **creato;
        if (posto) f.segnala_attesa(&posto->attesa_dal());
        // Declared after the stream: the socket leaves the stop's list before it is closed.
        SegnoPresa segno(posto, fd, arresto);
        Istante inizio = Orologio::now();
        f.scadenza(inizio + tempi.primo, tempi.massimo);
        bool silenzioso = false;
        bool indugia = false;
        for (int n = 1; n <= 1000; ++n) {
            if (n >= 2) {
                const Istante fine = Orologio::now() + tempi.attesa;
                if (!in_arrivo(f, fd, arresto, fine, tempi.pausa)) break;
                f.scadenza(fine, tempi.attesa);
                auto w = f.attendi();
                if (!w || !*w) break;
                inizio = Orologio::now();
                f.scadenza(inizio + tempi.primo, tempi.massimo);
                if (arresto.load()) break;
            }
            auto letta = leggi_testa(f, tempi, inizio, ip);
            Risposta r;
            std::string percorso = "/api/";
            bool mantieni = false;
            std::size_t grande = 0;
            // A refusal of the reader: charged, the connection closes after it.
            const auto rifiutata = [&](std::uint16_t stato) {
                ctx->per_ip_tablet.rifiuto(ip, ctx->orologio->unix());
                r = errore(stato, stato == 413 ? "too-large" : "bad-request");
                f.scadenza(Orologio::now() + tempi.scrittura, tempi.massimo);
                indugia = true;
            };
            if (!letta) {
                if (letta.error() == 0 || !f.stretta_fatta()) {
                    silenzioso = true;
                    // A handshake that the first per-read wait or the deadline cut short (nothing
                    // sent, one byte, the start of a hello, bytes dribbled past the deadline), or
                    // that was still not done when the connection was shut down as a stall to make
                    // room (its peer silent for `silenzio` while the server waited), is charged
                    // one refusal: an address that keeps slots busy with stalled sockets gets
                    // blocked like one that sends malformed requests. A handshake that failed on
                    // what was sent is not (a browser that does not trust the certificate yet ends
                    // it with an alert), nor a finished one followed by no request (a browser's
                    // early connection), nor one shut down to make room while progressing.
                    const bool stallo =
                        f.ultimo_errore() == ErroreIo::Scaduto ||
                        (posto != nullptr && posto->posti()->tolta_in_stallo(*posto));
                    if (n == 1 && !f.stretta_fatta() && stallo && !arresto.load())
                        ctx->per_ip_tablet.rifiuto(ip, ctx->orologio->unix());
                    break;
                }
                rifiutata(letta.error());
            } else {
                segno.servita();
                percorso = letta->richiesta.percorso;
                const bool trasporto = trasporto_postazione(percorso);
                const bool chiudi = letta->chiudi;
                grande = letta->dichiarata;
                // The head first: a body is read only for a request the route would take.
                auto testa_ok = server::rispondi_testa(letta->richiesta, *ctx);
                if (!testa_ok) {
                    r = std::move(testa_ok.error());
                    indugia = letta->corpo_in_sospeso();
                } else if (auto c = leggi_corpo(f, *letta, tempi, inizio); !c) {
                    rifiutata(c.error());
                } else {
                    r = server::rispondi_corpo(std::move(letta->richiesta), *ctx, *testa_ok);
                }
                mantieni =
                    !indugia && trasporto && r.mantieni && n < 1000 && !chiudi && !arresto.load();
                f.scadenza(
                    Orologio::now() + (trasporto && !indugia ? tempi.trasporto : tempi.scrittura),
                    tempi.massimo);
            }
            letta = std::unexpected<std::uint16_t>(0);  // the request's memory goes now
            if (r.gzip) {
                auto z = util::gzip::comprimi(r.corpo, 6);
                if (!z) break;
                r.corpo = std::move(*z);
            }
            grande = std::max(grande, r.corpo.size());
            const std::string h = testa(r, r.corpo.size(), mantieni, percorso);
            const bool scritta = scrivi_tutto(f, h) && scrivi_tutto(f, r.corpo) && f.svuota();
            r = Risposta{};
            // Megabytes of body or reply: what the allocator kept of them goes back now.
            if (grande >= GRANDE) util::memoria::restituisci();
            if (!scritta || !mantieni) break;
            segno.attende();
        }
        if (!silenzioso) f.chiudi();
        if (indugia) indugia_chiusura(fd, arresto, tempi);
    } catch (...) {
        // A fault ends the connection without an answer; the socket closes as the stack
        // unwinds.
    }
}

}  // namespace

// ---- Posti --------------------------------------------------------------------------------------

namespace {

// Whether bytes from the connection's peer wait in its socket, unread: the server's turn, not the
// peer's silence.
bool in_sospeso(int presa) {
    char b;
    return ::recv(presa, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

std::unique_ptr<Posto> Posti::prendi(const std::shared_ptr<Posti>& posti, const Ip& ip,
                                     const guardie::PerIp& guardia, std::int64_t ora) {
    std::lock_guard lock(posti->mutex_);
    auto it = posti->per_ip_.find(ip);
    if (it != posti->per_ip_.end() && it->second >= PER_IP) return nullptr;
    if (posti->totale_ >= TOTALE && !posti->fai_posto(ip, guardia, ora)) return nullptr;
    ++posti->per_ip_[ip];
    ++posti->totale_;
    const std::uint64_t numero = posti->prossimo_++;
    auto posto = std::make_unique<Posto>(posti, ip, numero, Orologio::now());
    posti->tenuti_.emplace(numero, posto.get());
    return posto;
}

bool Posti::fai_posto(const Ip& ip, const guardie::PerIp& guardia, std::int64_t ora) {
    // Each one shut down ends at once (its read returns), so few are ever still ending; the
    // bound only keeps a burst of arrivals from piling up threads.
    if (uscenti_ >= TOTALE) return false;
    // The connections still waiting for their first whole head, and the refusals charged to their
    // addresses and to the newcomer's, read under one lock of the guard.
    std::vector<Posto*> attese;
    std::vector<Ip> indirizzi{ip};
    for (const auto& [numero, p] : tenuti_) {
        if (p->presa_ < 0 || p->servito_) continue;
        attese.push_back(p);
        indirizzi.push_back(p->ip_);
    }
    if (attese.empty()) return false;
    const std::vector<std::size_t> carichi = guardia.recenti(indirizzi, ora);
    // A blocked address takes a free slot only: room made for it would be taken from others
    // over and over, a connection and a thread each time, while it is refused anyway.
    if (carichi[0] == guardie::PerIp::BLOCCATO) return false;
    const bool pulito = carichi[0] == 0;
    const auto it = per_ip_.find(ip);
    const std::size_t nuovi = it == per_ip_.end() ? 0 : it->second;
    const std::int64_t adesso =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Orologio::now().time_since_epoch())
            .count();
    const std::int64_t silenzio =
        std::chrono::duration_cast<std::chrono::nanoseconds>(silenzio_).count();
    // What a peer sent does not matter, only whether it keeps the server waiting: a byte, half a
    // TLS hello or half a head, then nothing, would each keep a slot as well as silence. A stall
    // first, then of the address that holds the most slots, then of the one with the most
    // refusals, the oldest: a newcomer whose own handshake is on its way never goes while another
    // address holds more, and a tablet's address, clean, goes after those of addresses whose
    // sockets have stalled or been shut down before.
    Posto* scelto = nullptr;
    std::tuple<bool, std::size_t, std::size_t> migliore{false, 0, 0};
    for (std::size_t i = 0; i < attese.size(); ++i) {
        Posto* p = attese[i];
        const std::size_t carico = carichi[i + 1];
        const std::size_t suoi = per_ip_[p->ip_];
        const std::int64_t dal = p->attesa_dal_.load(std::memory_order_relaxed);
        const bool stallo = dal != 0 && adesso - dal >= silenzio && !in_sospeso(p->presa_);
        // A progressing one goes only where taking it evens the slots out, or from an address
        // with refusals charged to a newcomer from a clean one.
        const bool pareggia = suoi >= nuovi + 2;
        if (!stallo && !pareggia && !(pulito && carico > 0)) continue;
        const std::tuple<bool, std::size_t, std::size_t> chiave{stallo, suoi, carico};
        if (!scelto || chiave > migliore) {
            scelto = p;
            migliore = chiave;
        }
    }
    if (!scelto) return false;
    ::shutdown(scelto->presa_, SHUT_RDWR);
    scelto->espulso_ = true;
    scelto->in_stallo_ = std::get<0>(migliore);
    scala(scelto->ip_);
    tenuti_.erase(scelto->numero_);
    ++uscenti_;
    return true;
}

void Posti::scala(const Ip& ip) {
    if (totale_ > 0) --totale_;
    auto it = per_ip_.find(ip);
    if (it != per_ip_.end() && --it->second == 0) per_ip_.erase(it);
}

void Posti::rilascia(Posto& posto) {
    std::lock_guard lock(mutex_);
    if (posto.espulso_) {
        if (uscenti_ > 0) --uscenti_;
    } else {
        scala(posto.ip_);
        tenuti_.erase(posto.numero_);
    }
    liberato_.notify_all();
}

bool Posti::attendi_liberi(std::size_t restanti, std::chrono::milliseconds massimo) {
    std::unique_lock lock(mutex_);
    return liberato_.wait_for(lock, massimo, [&] { return totale_ + uscenti_ <= restanti; });
}

void Posti::segna(Posto& posto, int fd, const std::atomic<bool>& arresto) {
    std::lock_guard lock(mutex_);
    posto.presa_ = fd;
    if (arresto.load()) ::shutdown(fd, SHUT_RDWR);
}

void Posti::togli(Posto& posto) {
    std::lock_guard lock(mutex_);
    posto.presa_ = -1;
}

void Posti::servita(Posto& posto) {
    std::lock_guard lock(mutex_);
    posto.presa_ = -1;
    posto.servito_ = true;
}

bool Posti::tolta_in_stallo(const Posto& posto) const {
    std::lock_guard lock(mutex_);
    return posto.in_stallo_;
}

void Posti::interrompi() const {
    std::lock_guard lock(mutex_);
    for (const auto& [numero, posto] : tenuti_)
        if (posto->presa_ >= 0) ::shutdown(posto->presa_, SHUT_RDWR);
}

std::size_t Posti::totale() const {
    std::lock_guard lock(mutex_);
    return totale_;
}

std::size_t Posti::in_attesa() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(tenuti_, [](const auto& voce) { return voce.second->presa_ >= 0; }));
}

std::size_t Posti::per_ip(const Ip& ip) const {
    std::lock_guard lock(mutex_);
    auto it = per_ip_.find(ip);
    return it == per_ip_.end() ? 0 : it->second;
}

// ---- Gestore ------------------------------------------------------------------------------------

std::expected<void, std::string> Gestore::rinnova(const certificato::Certificati& certificati) {
    auto der = certificati.radice_der();
    if (!der) return std::unexpected("certificato: " + der.error());
    if (*der != contesto_->radice_der)
        return std::unexpected(std::string("un'altra autorita' dei certificati"));
    auto foglia = certificato::validita(certificati.certificato_pem);
    if (!foglia) return std::unexpected("certificato: " + foglia.error());
    auto tls =
        configura_tls(certificati.certificato_pem, certificati.radice_pem, certificati.chiave_pem);
    if (!tls) return std::unexpected(tls.error());
    tls_->metti(std::move(*tls));
    foglia_ = *foglia;
    return {};
}

void Gestore::ferma() {
    const bool gia_fermo = arresto_ && arresto_->exchange(true);
    for (auto& t : fili_)
        if (t.joinable()) t.join();
    fili_.clear();
    for (int fd : ascolti_) ::close(fd);
    ascolti_.clear();
    // No accept thread runs now, so no slot is taken any more: end the connections' waits, then
    // wait for the held slots to go back.
    if (posti_ && !gia_fermo) {
        posti_->interrompi();
        const std::size_t proprio = posti_del_filo == posti_.get() ? 1 : 0;
        (void)posti_->attendi_liberi(proprio, tempi_.primo);
    }
}

std::expected<std::unique_ptr<Gestore>, std::string> avvia_su(
    std::shared_ptr<Contesto> contesto, const std::vector<Ip>& indirizzi, std::uint16_t porta,
    const certificato::Certificati& certificati, const Tempi& tempi) {
    if (indirizzi.empty()) return std::unexpected(std::string("nessun indirizzo su cui ascoltare"));
    for (const auto& ip : indirizzi)
        if (!ip.is_v4() || !server::in_locale(ip))
            return std::unexpected(ip.text() + " non e' un indirizzo di rete locale");
    auto tls =
        configura_tls(certificati.certificato_pem, certificati.radice_pem, certificati.chiave_pem);
    if (!tls) return std::unexpected(tls.error());
    auto foglia = certificato::validita(certificati.certificato_pem);
    if (!foglia) return std::unexpected("certificato: " + foglia.error());
    auto radice = certificato::validita(certificati.radice_pem);
    if (!radice) return std::unexpected("certificato: " + radice.error());

    std::unique_ptr<Gestore> g(new Gestore());
    g->foglia_ = *foglia;
    g->radice_ = *radice;
    g->contesto_ = std::move(contesto);
    g->arresto_ = std::make_shared<std::atomic<bool>>(false);
    g->posti_ = std::make_shared<Posti>(tempi.silenzio);
    g->tempi_ = tempi;
    g->tls_ = std::make_shared<TlsCorrente>(std::move(*tls));
    // Anything bound so far is closed again when the start fails (the handle's release).
    for (const auto& ip : indirizzi) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return std::unexpected(
                fmt::format("{}:{}: {}", ip.text(), porta, std::strerror(errno)));
        g->ascolti_.push_back(fd);
        const int uno = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(porta);
        sa.sin_addr.s_addr = htonl(ip.v4_value());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd, 128) != 0) {
            const int e = errno;
            if (e == EADDRINUSE || e == EACCES || e == EPERM)
                return std::unexpected(
                    fmt::format("porta occupata: {}:{}: {}", ip.text(), porta, std::strerror(e)));
            return std::unexpected(fmt::format("{}:{}: {}", ip.text(), porta, std::strerror(e)));
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return std::unexpected(std::string(std::strerror(errno)));
    }
    for (int fd : g->ascolti_) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
        auto ip = Ip::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
        if (!ip) continue;
        g->locali_.push_back({*ip, ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)});
    }
    for (int fd : g->ascolti_) {
        try {
            g->fili_.emplace_back(ciclo_accettazione, g->contesto_, g->tls_, g->arresto_, g->posti_,
                                  fd, tempi);
        } catch (const std::system_error&) {
            return std::unexpected(std::string("failed to spawn thread"));
        }
    }
    return g;
}

// ---- One connection -----------------------------------------------------------------------------

void ascolta(std::unique_ptr<Posto> posto, std::shared_ptr<Contesto> ctx, SslCtx tls,
             std::shared_ptr<std::atomic<bool>> arresto, int fd, Ip ip, Tempi tempi) {
    posti_del_filo = posto ? posto->posti() : nullptr;
    servi(ctx, tls.get(), *arresto, fd, ip, tempi, posto.get());
    // In this order: the shares of the server (the last one may free the TLS configuration or
    // the store), this thread's OpenSSL state (freed at thread exit otherwise, which may come
    // after the process has torn OpenSSL down), then the slot, the last act `ferma` waits for.
    ctx.reset();
    tls.reset();
    arresto.reset();
    OPENSSL_thread_stop();
    posti_del_filo = nullptr;
    posto.reset();
}

}  // namespace ingressi::http
