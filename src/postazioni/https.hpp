#pragma once
// The secondary's client of its main: every data call as one signed HTTPS POST over one kept TLS
// connection, the ping, leaving the main, and the link's status.
//
// Locks, in the only orders they are taken: connection lock, then configuration lock (sequence
// numbers, addresses, credentials); connection lock, then status lock (the status update, let go
// before the connection lock). The uncertain-writes lock is taken alone. The listener runs after
// every lock is released, on the thread that finished the request.
//
// Sequence numbers: the next is the last used + 1; before one above the saved ceiling is used,
// the ceiling (last used + 1000) is saved to postazione.json, so numbers never repeat across
// restarts or crashes.
//
// Uncertain writes: a writing call keeps its request id under the SHA-256 of its JSON text (at
// most 64, reused for under 23 hours on the boot clock, whatever the wall clock does) from before
// its request leaves until a definite answer, in memory and in postazione-incerte.json: the same
// call sent again, also after a crash, a restart or a new pairing with the same main, reuses the
// id, and the main answers it from its record instead of running it twice. Leaving the main keeps
// the file. A call whose entry can no longer be answered from the main's record (23 hours old or
// more, or sent under a pairing whose main had another replay epoch, a restore of the main or
// another main, or under another machine identity) is not sent: "postazione/forse-eseguita", once
// (postazioni/incerte.hpp). A write the main ran stays on disk until the page hands its receipt
// back (`ricevuta`), at most 23 hours: the identical call after a restart is refused once as
// "postazione/forse-eseguita" with `dati.eseguita`, when it ran (the Unix second of this
// computer's clock at the answer). The main's answer with the call's error, or a refusal, leaves
// nothing: the main ran nothing.
//
// Refusals of this workstation: once the main answered that it does not accept this workstation
// ("postazione/non-autorizzata"), runs another version ("postazione/versione") or has workstations
// switched off ("postazione/spente"), no request goes to the main any more: every call answers
// that refusal at once and the status keeps it, until a retry (`ping`) sends one request again or
// the user pairs again. "postazione/non-autorizzata" is kept in postazione.json as well
// ("rifiuto"), so a restart sends nothing either; the others, which a restart after an update or a
// change on the main may cure, are kept in memory only. The main charges no refusal to a
// workstation it withdrew itself, and answers an address it blocked with 403 "blocked".
//
// Deadlines: every call ends within `Opzioni::scadenza` of its start, the wait for the
// connection behind other calls included. While a call has moved no byte for
// `Opzioni::silenzio`, a watcher thread marks the main as not answering (and tells the listener).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "postazioni/cliente.hpp"
#include "postazioni/config.hpp"
#include "postazioni/incerte.hpp"
#include "postazioni/scambio.hpp"
#include "util/crypto.hpp"

namespace postazioni::cliente {

inline constexpr std::size_t SOGLIA_COMPRESSIONE = 8192;
inline constexpr std::size_t CORPO_RICHIESTA_MASSIMO = 268435456;
inline constexpr std::size_t CORPO_COMPRESSO_MASSIMO = 33554432;
inline constexpr std::size_t INCERTE_MASSIME = incerte::MASSIME;
inline constexpr std::int64_t INCERTA_DURATA = incerte::DURATA;  // seconds
inline constexpr int RIPROVE_OCCUPATO = 3;

// Clocks and deadlines, replaceable in tests.
struct Opzioni {
    Tempi tempi;
    std::function<std::chrono::steady_clock::time_point()> monotono = [] {
        return std::chrono::steady_clock::now();
    };
    // Unix seconds (0 before 1970).
    std::function<std::int64_t()> unix;
    // The boot clock that ages uncertain writes.
    std::function<incerte::Avvio()> avvio = incerte::avvio_di_sistema;
    // Local wall-clock time, "%Y-%m-%dT%H:%M:%S".
    std::function<std::string()> ora_locale;
    std::chrono::milliseconds pausa_occupato{200};
    // A connection is reused only while fewer whole seconds than this have passed.
    std::chrono::seconds riuso{25};
    // The longest a call may take, from its start (real time, whatever `monotono` says).
    std::chrono::milliseconds scadenza{35000};
    // How long calls in flight may go without moving a byte before the main shows as not
    // answering.
    std::chrono::milliseconds silenzio{10000};
    // The longest request body, before and after compression, and how a reply is read (its
    // longest body included); tests make them small.
    std::size_t corpo_richiesta_massimo = CORPO_RICHIESTA_MASSIMO;
    std::size_t corpo_compresso_massimo = CORPO_COMPRESSO_MASSIMO;
    Soglie risposta;
};

using incerte::Incerta;

// The listener of status changes.
using Ascoltatore = std::function<void(const StatoCollegamento&)>;

class ClienteHttps final : public Cliente {
  public:
    // Opens no connection. A stored root that does not decode or load is kept as the text every
    // request then fails with ("postazione/certificato").
    ClienteHttps(std::filesystem::path dir, config::ConfigPostazione config,
                 Ascoltatore ascoltatore, Opzioni opzioni = {});
    ~ClienteHttps() override;
    ClienteHttps(const ClienteHttps&) = delete;
    ClienteHttps& operator=(const ClienteHttps&) = delete;

    std::expected<chiamata::Risposta, util::Errore> chiama(
        chiamata::Chiamata c, std::string* ricevuta = nullptr) override;
    void ricevuta(std::string_view id) override;
    config::Principale principale() const override;
    StatoCollegamento stato() const override;
    std::expected<void, util::Errore> ping() override;
    std::expected<void, std::string> scollega() override;

    // Under the configuration lock, unless disconnected: `emetti` with the stored main and `s`.
    void se_collegata(
        const std::function<void(const config::Principale&, const StatoCollegamento&)>& emetti,
        const StatoCollegamento& s);

    struct Esito {
        std::expected<Valore, util::Errore> valore;
        bool inviata = false;  // some attempt handed the request to a connection
        bool ok200 = false;    // the final attempt was a reply with status 200
        // The main refused it before running it (too many requests, too large, this workstation
        // refused) and no earlier attempt may have reached it: nothing ran.
        bool respinta = false;
    };
    // One signed POST to `percorso` with `corpo` (at most five attempts), ended by `termine`
    // (by default `Opzioni::scadenza` from now). After a refusal of this workstation it sends
    // nothing and answers that refusal (not sent, status unchanged), unless `riprova`.
    Esito richiesta(std::string_view percorso, std::string corpo,
                    std::optional<std::chrono::steady_clock::time_point> termine = {},
                    bool riprova = false);

    // Copies for tests; `incerte` lists the unanswered entries.
    config::ConfigPostazione configurazione() const;
    std::vector<Incerta> incerte() const;

  private:
    std::expected<std::uint64_t, std::string> prossimo_seq();
    // Under the configuration lock: postazione.json's "rifiuto" set to `rifiuto` (unless
    // disconnected; a failed save leaves the file as it was).
    void conserva_rifiuto(const std::optional<util::Errore>& rifiuto);
    // Drops the entries no longer current at `ora` on the boot clock (not those under way).
    void scarta_scadute(std::int64_t ora);
    // The refusal every request answers now, if any.
    std::optional<util::Errore> respinta() const;
    // Drops the oldest unanswered (or answered) entries beyond INCERTE_MASSIME.
    void limita_incerte(bool risposte);
    std::expected<void, std::string> salva_incerte();
    void veglia(std::stop_token stop, std::shared_ptr<std::atomic<bool>> vivo);

    // Counts a call in flight for the watcher.
    struct InVolo {
        explicit InVolo(ClienteHttps& c);
        ~InVolo();
        ClienteHttps& c;
    };

    const std::filesystem::path dir_;
    std::expected<verifica::Configurazione, std::string> tls_;
    Ascoltatore ascoltatore_;
    Opzioni opzioni_;
    // This pairing as the uncertain writes name it, the main's replay epoch it was given and the
    // machine identity it was made under.
    const std::string legame_;
    const std::string epoca_;
    const std::string macchina_;

    mutable std::mutex cfg_mutex_;
    config::ConfigPostazione cfg_;
    std::uint64_t ultimo_seq_ = 0;
    bool scollegato_ = false;
    std::atomic<bool> lasciato_{false};  // scollega succeeded: nothing more is saved

    std::timed_mutex canale_mutex_;
    std::unique_ptr<Aperta> canale_;

    mutable std::mutex stato_mutex_;
    StatoCollegamento stato_;
    std::optional<util::Errore> rifiuto_;  // the main's refusal of this workstation, kept

    mutable std::mutex incerte_mutex_;
    std::deque<Incerta> incerte_;
    std::vector<std::string> in_volo_;  // ids of writes whose request is under way

    // The watcher of silent mains.
    std::atomic<int> chiamate_{0};             // calls in flight
    std::atomic<std::int64_t> segno_{0};       // steady ns of the last byte moved (or start)
    std::shared_ptr<std::atomic<bool>> vivo_;  // false once the client is being destroyed
    std::mutex veglia_mutex_;
    std::condition_variable_any veglia_cv_;  // a call started while nothing was in flight
    std::condition_variable_any sonno_cv_;   // never notified: the watcher's pauses
    std::jthread sentinella_;                // last: started when the rest exists
};

}  // namespace postazioni::cliente
