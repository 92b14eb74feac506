#pragma once
// The entrance server's listeners and connections: `avvia_su` binds one non-blocking listener
// per address, starts one accept thread per listener and answers the running server's handle
// (`Gestore`), whose release stops it. Each admitted connection gets a slot (`Posto`, at most 32
// in all and 4 per peer address; a full table makes room by shutting down a connection that has
// not delivered a whole request head yet, whatever bytes it sent, sparing progressing ones; a
// connection of an address that holds its four waits at accept for one of them, `Tempi::coda`) and
// a detached thread that runs TLS, reads requests, calls the router and writes the replies
// (`ascolta`); the slot goes back as the thread's last act. A connection whose TLS handshake is not
// done when its first wait or deadline runs out (nothing sent, or a handshake begun and left), or
// when it is shut down to make room as a stall (its peer silent for `Tempi::silenzio` while the
// server waited on it), is charged one refusal in the tablet guard, like a malformed request. A
// handshake whose peer keeps sending is never charged before its deadline.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ingressi/certificato.hpp"
#include "ingressi/contesto.hpp"
#include "ingressi/flusso.hpp"
#include "ingressi/ip.hpp"
#include "ingressi/trasporto.hpp"

namespace ingressi::http {

class Posto;

// The connection slots of one server.
class Posti {
  public:
    static constexpr std::size_t TOTALE = 32;
    static constexpr std::size_t PER_IP = 4;

    // `silenzio`: how long a peer may leave the server waiting and still count as progressing
    // when room is made (Tempi::silenzio).
    explicit Posti(Durata silenzio = Tempi{}.silenzio) : silenzio_(silenzio) {}

    // A slot for `ip`, never while PER_IP are held for `ip`. When TOTALE are held in all, a
    // connection that waits for its peer and has not delivered a whole request head since it was
    // opened (whatever bytes it sent: none, part of a TLS handshake, part of a head) is shut down
    // and its slot goes to `ip`: of those, one of the address that holds the most slots, then of
    // the one with the most refusals charged in `guardia` (within its window, a blocked one
    // first), the oldest among equals, stalls before all others. A stall is a connection whose
    // thread has waited for its peer's next byte for `silenzio` or longer with nothing come (none
    // waiting in the socket either): it may always go, and is charged when its TLS handshake is
    // not done. Any other connection is progressing (its peer sent within `silenzio` of the
    // server's wait, or the server is at work on it, or its thread has not begun): it goes only,
    // uncharged, where taking it evens the slots out (its address holds at least two more than
    // `ip`) or `ip` has no refusal charged and its address has one. So a burst of newcomers cannot
    // take a tablet's handshake however slowly it comes, and a tablet still gets in when every
    // slot is held by charged addresses. A connection that has been served (a kept one waiting
    // for its next request) never goes, and no room is made for an address blocked in `guardia`.
    // Without one, or while TOTALE of those shut down are still ending, there is no slot.
    static std::unique_ptr<Posto> prendi(const std::shared_ptr<Posti>& posti, const Ip& ip,
                                         const guardie::PerIp& guardia, std::int64_t ora);
    std::size_t totale() const;
    std::size_t per_ip(const Ip& ip) const;
    // Connections waiting for their peer, on the list below.
    std::size_t in_attesa() const;
    // Connections of addresses that hold all their slots, waiting at accept for one to come back.
    std::size_t accodate() const { return accodate_.load(); }
    void accodate_cambia(std::ptrdiff_t d) { accodate_.fetch_add(static_cast<std::size_t>(d)); }
    // Waits at most `massimo` until no more than `restanti` connections are left, those shut down
    // to make room included; false on timeout.
    bool attendi_liberi(std::size_t restanti, std::chrono::milliseconds massimo);

    // The sockets of the connections that wait for their peer, so that a stop ends their waits at
    // once (`interrompi` shuts each down: a read or poll on it returns) and a full table can shut
    // down one that has not been served. A socket is marked once its stream exists (shut down at
    // once when `arresto` is already raised) and unmarked before it is closed, so no other file
    // ever gets shut down. `servita` unmarks it once a whole request head has arrived, and from
    // then on the connection is no longer one to make room with.
    void segna(Posto& posto, int fd, const std::atomic<bool>& arresto);
    void togli(Posto& posto);
    void servita(Posto& posto);
    void interrompi() const;
    // Whether the connection was shut down to make room as a stall (its peer silent for
    // `silenzio` while the server waited): one still in its TLS handshake then is charged, as a
    // handshake that its deadline or its per-read wait cut short is.
    bool tolta_in_stallo(const Posto& posto) const;

  private:
    friend class Posto;
    void rilascia(Posto& posto);
    // Under the lock: takes the slot of a connection not yet served for a newcomer from `ip`,
    // shut down; false when none may go.
    bool fai_posto(const Ip& ip, const guardie::PerIp& guardia, std::int64_t ora);
    // Under the lock: one connection of `ip` less.
    void scala(const Ip& ip);
    mutable std::mutex mutex_;
    std::condition_variable liberato_;
    Durata silenzio_;
    std::size_t totale_ = 0;
    std::size_t uscenti_ = 0;  // shut down to make room, their threads still ending
    std::atomic<std::size_t> accodate_{0};
    std::unordered_map<Ip, std::size_t> per_ip_;
    std::map<std::uint64_t, Posto*> tenuti_;  // the held slots in the order of admission
    std::uint64_t prossimo_ = 0;
};

// One held slot, given back when it is released.
class Posto {
  public:
    Posto(std::shared_ptr<Posti> posti, const Ip& ip, std::uint64_t numero, Istante nato)
        : posti_(std::move(posti)), ip_(ip), numero_(numero), nato_(nato) {}
    ~Posto() { posti_->rilascia(*this); }
    Posto(const Posto&) = delete;
    Posto& operator=(const Posto&) = delete;
    const Ip& ip() const { return ip_; }
    Posti* posti() const { return posti_.get(); }
    // When the connection's reader began to wait for the peer (steady clock, nanoseconds); 0
    // while it is not waiting.
    std::atomic<std::int64_t>& attesa_dal() { return attesa_dal_; }

  private:
    friend class Posti;
    std::shared_ptr<Posti> posti_;
    Ip ip_;
    std::uint64_t numero_;
    Istante nato_;  // admitted
    std::atomic<std::int64_t> attesa_dal_{0};
    // Under the table's lock: the socket while the connection waits for its peer, else -1;
    // whether a whole request head has arrived on it; whether the slot was taken away to make
    // room (its counts went with it), and whether it was taken as a stall.
    int presa_ = -1;
    bool servito_ = false;
    bool espulso_ = false;
    bool in_stallo_ = false;
};

// The TLS configuration a running server hands each connection it accepts; `metti` replaces it for
// the connections accepted afterwards (those already open keep theirs).
class TlsCorrente {
  public:
    explicit TlsCorrente(SslCtx tls) : tls_(std::move(tls)) {}
    SslCtx prendi() const {
        std::lock_guard l(mutex_);
        return tls_;
    }
    void metti(SslCtx tls) {
        std::lock_guard l(mutex_);
        tls_ = std::move(tls);
    }

  private:
    mutable std::mutex mutex_;
    SslCtx tls_;
};

// The running server. Releasing it (or `ferma`) raises the stop flag, joins the accept threads,
// closes the listeners, shuts down the sockets of the connections that wait for their peer
// (handshake, a request's head or body, the next request), and waits, at most `Tempi::primo`,
// for the connection threads to end: a waiting one ends at once, a busy one at the end of its
// request. A connection thread that stops its own server does not wait for itself.
class Gestore {
  public:
    ~Gestore() { ferma(); }
    Gestore(const Gestore&) = delete;
    Gestore& operator=(const Gestore&) = delete;

    void ferma();
    // The listeners' local addresses, in binding order.
    const std::vector<Indirizzo>& locali() const { return locali_; }
    const std::shared_ptr<Contesto>& contesto() const { return contesto_; }
    const std::shared_ptr<Posti>& posti() const { return posti_; }
    // The validity of the server certificate it serves, and of its authority.
    const certificato::Validita& foglia() const { return foglia_; }
    const certificato::Validita& radice() const { return radice_; }
    // Serves `certificati` to the connections accepted from now on, the server going on as it is
    // (its context, so its guards and pairing windows, unchanged), when their authority is the one
    // the context was made with; else, or when they do not make a TLS configuration, the failure's
    // text and nothing changes. Called by the server's owner, under the lock it holds the handle
    // with (`foglia` changes).
    std::expected<void, std::string> rinnova(const certificato::Certificati& certificati);

  private:
    friend std::expected<std::unique_ptr<Gestore>, std::string> avvia_su(
        std::shared_ptr<Contesto>, const std::vector<Ip>&, std::uint16_t,
        const certificato::Certificati&, const Tempi&);
    Gestore() = default;
    std::vector<std::thread> fili_;
    std::vector<int> ascolti_;
    std::vector<Indirizzo> locali_;
    std::shared_ptr<Contesto> contesto_;
    std::shared_ptr<std::atomic<bool>> arresto_;
    std::shared_ptr<Posti> posti_;
    Tempi tempi_;
    std::shared_ptr<TlsCorrente> tls_;
    certificato::Validita foglia_;
    certificato::Validita radice_;
};

// Starts the server on the IPv4 addresses (each in 10/8, 127/8, 100.64/10, 172.16/12 or
// 192.168/16) and the port. Failures, first one wins: "nessun indirizzo su cui ascoltare";
// "{ip} non e' un indirizzo di rete locale" (nothing bound); "certificato: ..."; "porta
// occupata: {ip}:{port}: ..." (in use, or no permission); "{ip}:{port}: ..."; "failed to spawn
// thread". A failure leaves nothing open and no thread running.
std::expected<std::unique_ptr<Gestore>, std::string> avvia_su(
    std::shared_ptr<Contesto> contesto, const std::vector<Ip>& indirizzi, std::uint16_t porta,
    const certificato::Certificati& certificati, const Tempi& tempi = Tempi{});

// Serves one accepted connection to its end (the body of each connection thread). Before the
// slot goes back it drops its shares of the server and the thread's OpenSSL state, so nothing of
// the connection runs once `Gestore::ferma` has seen the slot free.
void ascolta(std::unique_ptr<Posto> posto, std::shared_ptr<Contesto> contesto, SslCtx tls,
             std::shared_ptr<std::atomic<bool>> arresto, int fd, Ip ip, Tempi tempi);

}  // namespace ingressi::http
