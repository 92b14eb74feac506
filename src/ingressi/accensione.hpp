#pragma once
// The one object through which the application starts, stops, restarts and inspects the entrance
// server: the running server's handle, the settings last applied and the text of the last failed
// start; the watcher thread that restarts a server that is down or whose addresses, port or
// workstations switch changed; the snapshot for the settings panel; the two pairing windows; and
// certificate work with the server stopped.
//
// The served server certificate is judged by the server's clock (certificato::giudica) after every
// start, at every pass of the watcher and before a pairing window opens: one not yet valid, expired
// or ending within 30 days is made again at once under the same authority and served by the
// running server (`Gestore::rinnova`: no restart, so its context, its guards and an open pairing
// window with its codes stay), and paired secondaries and tablets go on without being paired
// again; only when the authority itself had to be made again (unfit by this clock) does the server
// restart with a new context, whose codes carry the new fingerprint. A clock before
// certificato::inizio_sicuro() changes nothing and is said, once, on standard error and in the
// snapshot (`orologio`); an authority that starts after a clock that may be right (made, under an
// earlier rule, while the clock was ahead) is said the same way (`radiceFutura`).
//
// What lies above this library comes in as `Dipendenze`: how to start a server, how to read the
// settings, where the server would listen now and the machine's preferred address.
//
// Locks: `interno` is held for the whole of each operation (starts and stops included), before
// the database lock that the settings closures take and before the context's own locks.
// `sorveglianza` is never held together with `interno`.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingressi/http.hpp"
#include "ingressi/ip.hpp"

namespace ingressi::accensione {

inline constexpr std::uint16_t PORTA_PREDEFINITA = 8787;

struct ImpostazioniServer {
    std::uint16_t porta = 0;
    bool tablet = false;
    bool postazioni = false;
    bool operator==(const ImpostazioniServer&) const = default;
    bool acceso() const { return tablet || postazioni; }
};

struct Dipendenze {
    // Starts a server on the port with the workstations switch; a failure is its text.
    std::function<std::expected<std::unique_ptr<http::Gestore>, std::string>(std::uint16_t, bool)>
        avvia;
    // The settings as stored now; none when they cannot be read.
    std::function<std::optional<ImpostazioniServer>()> leggi;
    // The addresses the server would listen on now.
    std::function<std::vector<Ip>(bool postazioni)> ascolto;
    // The machine's preferred local address.
    std::function<std::optional<Ip>()> preferito = [] { return std::optional<Ip>(); };
    // A line for standard error (the watcher's and the start-up thread's failures).
    std::function<void(const std::string&)> stampa;
    // The certificates loaded or made as a start would (certificato::carica_o_crea for the
    // machine's addresses at the server's clock), for a renewal served by the running server.
    // Without it a renewal restarts the server.
    std::function<std::expected<certificato::Certificati, std::string>()> certificati;
};

// The kind of a start failure: "noNetwork", "portBusy", "certificate", or none.
std::optional<std::string> tipo_errore(const std::optional<std::string>& errore);

struct Collegamento {
    std::string url;
    std::vector<std::string> urls;
    std::int64_t scade = 0;
    std::string impronta;
};

struct CollegamentoPostazione {
    std::vector<std::string> indirizzi;
    std::string codice;
    std::string impronta;
    std::uint16_t porta = 0;
    std::int64_t scade = 0;
};

class Stato {
  public:
    explicit Stato(Dipendenze d);
    ~Stato();
    Stato(const Stato&) = delete;
    Stato& operator=(const Stato&) = delete;

    // {attivo, porta, indirizzi, errore, tipoErrore, impronta, rifiuti, finestraAperta, orologio,
    // radiceFutura}; orologio: null, or {segna, programma} (`now`, and the day this program was
    // built) while `now` reads before certificato::inizio_sicuro(), the server running or not;
    // radiceFutura: null, or {segna, radice} (`now`, the served authority's start) while that start
    // lies after a `now` that may be right (certificato::radice_futura).
    nlohmann::ordered_json istantanea(std::int64_t now);
    std::optional<Collegamento> collega();
    std::optional<CollegamentoPostazione> collega_postazione();
    void chiudi_collegamento();
    void chiudi_collegamento_postazione();
    std::map<std::int64_t, Ip> indirizzi_dispositivi();

    // Runs the settings change under `interno`, then starts, restarts, keeps or stops the server.
    // A failed change is returned unchanged and changes nothing; a failed start is only recorded.
    template <class E>
    std::expected<void, E> imposta(
        const std::function<std::expected<ImpostazioniServer, E>()>& cambio) {
        std::optional<E> errore;
        applica([&]() -> std::optional<ImpostazioniServer> {
            auto s = cambio();
            if (!s) {
                errore.emplace(std::move(s.error()));
                return std::nullopt;
            }
            return *s;
        });
        if (errore) return std::unexpected(std::move(*errore));
        return {};
    }

    // Runs the work with the server stopped; a server that was running is started again (a new
    // context), whatever the work answered.
    template <class R>
    R a_server_fermo(const std::function<R()>& lavoro) {
        std::vector<std::string> righe;
        std::optional<R> r;
        {
            std::unique_lock l(interno_);
            const bool era = ferma_server();
            r.emplace(lavoro());
            if (era) avvia_locked(impostazioni_, righe);
        }
        stampa(righe);
        return std::move(*r);
    }

    // Stops the server and clears the last error; the settings stay.
    void spegni();
    // The start-up run: when a switch is on and no server runs, start it; then the watcher.
    void all_avvio(std::chrono::milliseconds periodo);

    // Starts the watcher unless one is running. Each pass reads the settings: both switches off
    // end it; a read that fails (a restore running) changes nothing, and the next pass reads again.
    void sorveglia(std::chrono::milliseconds periodo);
    // Stops the watcher and waits for its thread.
    void ferma_sorveglianza();
    bool sorveglia_attiva();

    ImpostazioniServer impostazioni();

  private:
    struct Fermo {
        std::mutex mutex;
        std::condition_variable segnale;
        bool fermato = false;
        bool finito = false;
        bool aspetta(std::chrono::milliseconds periodo);
    };
    struct Sorveglianza {
        std::shared_ptr<Fermo> fermo;
        std::thread filo;
    };

    void applica(const std::function<std::optional<ImpostazioniServer>()>& cambio);
    bool ferma_server();  // with interno held; true when one was running
    // With interno held: starts the server; the failure's text. The lines to print go to `righe`,
    // printed by the caller once interno is let go.
    std::optional<std::string> avvia_locked(const ImpostazioniServer& s,
                                            std::vector<std::string>& righe);
    // With interno held: the served certificate judged by the server's clock; with `rinnova`, one
    // to be made again is (served by the running server, or the server restarted when the
    // authority changed). False when no server runs afterwards.
    bool controlla_certificato(bool rinnova, std::vector<std::string>& righe);
    // With interno held and a server running: a new server certificate for it.
    bool rinnova_certificato(std::vector<std::string>& righe);
    void stampa(const std::vector<std::string>& righe);
    void giro(std::chrono::milliseconds periodo, std::shared_ptr<Fermo> fermo);

    Dipendenze dip_;
    std::mutex interno_;
    std::unique_ptr<http::Gestore> server_;
    std::optional<std::string> errore_;
    ImpostazioniServer impostazioni_;
    bool orologio_detto_ = false;       // the clock before inizio_sicuro() was said, and still is
    bool radice_futura_detta_ = false;  // the authority after the clock was said, and still is

    std::mutex sorveglianza_;
    std::optional<Sorveglianza> sorveglianza_slot_;
};

}  // namespace ingressi::accensione
