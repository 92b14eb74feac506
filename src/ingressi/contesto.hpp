#pragma once
// The shared context of one running entrance server: the authority's certificate and
// fingerprint, the machine name, the clock, the guards, the two pairing windows, the store
// access, the event sink, the route handlers and the last address each device spoke from. Built
// when the server starts and shared by its threads; only the guards' own locks and the device
// map's lock guard what changes.
//
// Store access (`db`, `db_tx`) goes through `Archivio`, implemented by the application over its
// database slot, so the server's work is serialised with the desktop's data calls.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "crm/error.hpp"
#include "ingressi/guardie.hpp"
#include "ingressi/ip.hpp"
#include "ingressi/risposta.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "util/errore.hpp"

namespace ingressi {

// The server's access to the application's store. Each operation runs the closure at most once
// with the open store, under the application's database lock; its failure (store closed, lock
// unusable, no database registered, a restore replacing the data) is a text.
class Archivio {
  public:
    virtual ~Archivio() = default;
    virtual std::expected<void, std::string> con(
        const std::function<void(const store::sql::Connection&)>& lavoro) = 0;
    virtual std::expected<void, std::string> store(
        const std::function<void(store::Store&)>& lavoro) = 0;
    // The closure on a connection that only reads, inside one read transaction: one committed
    // state, without waiting for the writer, and still the data as it was while a restore
    // replaces it. By default through `store` and `con`.
    virtual std::expected<void, std::string> lettura(
        const std::function<void(store::Store&)>& lavoro) {
        return store(lavoro);
    }
    virtual std::expected<void, std::string> con_lettura(
        const std::function<void(const store::sql::Connection&)>& lavoro) {
        return con(lavoro);
    }
    // While a restore replaces the data (every operation then fails at once): the error a
    // forwarded data call answers with; none otherwise.
    virtual std::optional<util::Errore> ripristino() const { return std::nullopt; }
};

// A pairing, told to the application after its transaction committed.
struct Avviso {
    enum class Tipo { Tablet, Postazione };
    Tipo tipo = Tipo::Tablet;
    std::int64_t id = 0;
    std::string nome;
    Ip ip;
};
using Sink = std::function<void(const Avviso&)>;

class Contesto;

// A route handler: the request, the context, and the instant the router read.
using Azione = std::function<Esito(const Richiesta&, Contesto&, std::int64_t now)>;

// What a route checks before its body is read (its switch, the form of the token, the device):
// a refusal, or none when the body is to be read and the handler run. The handler makes the same
// checks again, so a check is only ever a shortcut that spares reading a body bound to fail.
using Controllo = std::function<std::optional<Rifiuto>(const Richiesta&, Contesto&)>;

// The handlers other modules plug in; an empty one answers 503 {"error":"disabled"}, uncharged.
struct Gestori {
    Azione abbina;             // POST /api/pair
    Azione visita;             // POST /api/visit
    Azione lotto;              // POST /api/visits/batch
    Azione ping;               // POST /api/postazione/ping
    Azione abbina_postazione;  // POST /api/postazione/abbina
    Azione chiamata;           // POST /api/postazione/chiamata
    // The head checks of the same routes; an empty one lets every head through.
    struct Teste {
        Controllo abbina, visita, lotto, ping, abbina_postazione, chiamata;
    } teste;
};

class Contesto {
  public:
    static constexpr std::size_t LIMITE_TABLET = 120;
    static constexpr std::size_t LIMITE_POSTAZIONI = 1200;

    Contesto(std::unique_ptr<Archivio> archivio, std::shared_ptr<const guardie::Orologio> orologio,
             std::string radice_der, Sink avviso);

    const std::string radice_der;
    const std::string impronta;  // of radice_der, 95 characters
    std::string nome;            // this computer's name; set before the context is shared
    Gestori gestori;             // set before the context is shared

    const std::shared_ptr<const guardie::Orologio> orologio;
    guardie::Abbinamenti abbinamenti;             // tablets, 600 s
    guardie::Abbinamenti abbinamenti_postazioni;  // workstations, 1800 s
    guardie::Limite limite;
    guardie::Sconosciuti sconosciuti;
    guardie::PerIp per_ip_tablet;
    guardie::PerIp per_ip_postazioni;

    Archivio& archivio() { return *archivio_; }
    // Tells the application of a pairing; failures are ignored.
    void avvisa(const Avviso& a) const;

    // The device's last address, replacing an earlier one.
    void ricorda_ip(std::int64_t dispositivo, const Ip& ip);
    // A copy of the map.
    std::map<std::int64_t, Ip> indirizzi_dispositivi() const;

    // Sequence numbers accepted while the store could not record them (a restore): the highest
    // per device. `spendi` accepts `seq` when it is above the one held and holds it; `libero`
    // tells whether `seq` is above it (true for a device without one).
    bool spendi_seq(std::int64_t dispositivo, std::int64_t seq);
    bool seq_libero(std::int64_t dispositivo, std::int64_t seq) const;

  private:
    std::unique_ptr<Archivio> archivio_;
    Sink avviso_;
    mutable std::mutex ip_mutex_;
    std::map<std::int64_t, Ip> ip_dispositivi_;
    mutable std::mutex seq_mutex_;
    std::map<std::int64_t, std::int64_t> seq_spesi_;
};

// 503 {"error":"unavailable"}, uncharged.
Rifiuto non_disponibile();

namespace detail {
// `lavoro(conn)` once through `accesso` (one of the Archivio's connection accesses).
template <class T>
std::expected<crm::Result<T>, Rifiuto> una_volta(
    std::expected<void, std::string> (Archivio::*accesso)(
        const std::function<void(const store::sql::Connection&)>&),
    Contesto& c, const std::function<crm::Result<T>(const store::sql::Connection&)>& lavoro) {
    std::optional<crm::Result<T>> slot;
    auto fatto = (c.archivio().*accesso)([&](const store::sql::Connection& conn) {
        if (!slot) slot.emplace(lavoro(conn));
    });
    if (!fatto || !slot) return std::unexpected(non_disponibile());
    return std::move(*slot);
}
}  // namespace detail

// Runs `lavoro(conn)` once through the store access. The store unreachable, or the closure not
// run: 503 "unavailable" (uncharged). Otherwise the closure's own result.
template <class T>
std::expected<crm::Result<T>, Rifiuto> db(
    Contesto& c, const std::function<crm::Result<T>(const store::sql::Connection&)>& lavoro) {
    return detail::una_volta<T>(&Archivio::con, c, lavoro);
}

// `db` on a connection that only reads (`Archivio::con_lettura`): for the checks and calls that
// write nothing, which then also answer while a restore replaces the data.
template <class T>
std::expected<crm::Result<T>, Rifiuto> db_lettura(
    Contesto& c, const std::function<crm::Result<T>(const store::sql::Connection&)>& lavoro) {
    return detail::una_volta<T>(&Archivio::con_lettura, c, lavoro);
}

// `db` with the work inside one transaction: BEGIN, the work, COMMIT. A failed work or COMMIT
// rolls back before the store is let go, and so does a work that throws (the exception goes on).
template <class T>
std::expected<crm::Result<T>, Rifiuto> db_tx(
    Contesto& c, const std::function<crm::Result<T>(const store::sql::Connection&)>& lavoro) {
    return db<T>(c, [&](const store::sql::Connection& conn) -> crm::Result<T> {
        if (auto b = conn.exec("BEGIN"); !b) return std::unexpected(crm::CrmError(b.error()));
        std::optional<crm::Result<T>> r;
        try {
            r.emplace(lavoro(conn));
        } catch (...) {
            (void)conn.exec("ROLLBACK");
            throw;
        }
        if (!*r) {
            (void)conn.exec("ROLLBACK");
            return std::move(*r);
        }
        if (auto k = conn.exec("COMMIT"); !k) {
            if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
            return std::unexpected(crm::CrmError(k.error()));
        }
        return std::move(*r);
    });
}

}  // namespace ingressi
