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
// Uncertain writes: a writing call sent without a 200 reply keeps its request id under the
// SHA-256 of its JSON text (at most 64, for under 23 hours): the same call sent again reuses the
// id, and the main answers it from its record instead of running it twice.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postazioni/cliente.hpp"
#include "postazioni/config.hpp"
#include "postazioni/scambio.hpp"
#include "util/crypto.hpp"

namespace postazioni::cliente {

inline constexpr std::size_t SOGLIA_COMPRESSIONE = 8192;
inline constexpr std::size_t CORPO_RICHIESTA_MASSIMO = 268435456;
inline constexpr std::size_t CORPO_COMPRESSO_MASSIMO = 33554432;
inline constexpr std::size_t INCERTE_MASSIME = 64;
inline constexpr std::int64_t INCERTA_DURATA = 82800;  // seconds
inline constexpr int RIPROVE_OCCUPATO = 3;

// Clocks and deadlines, replaceable in tests.
struct Opzioni {
    Tempi tempi;
    std::function<std::chrono::steady_clock::time_point()> monotono = [] {
        return std::chrono::steady_clock::now();
    };
    // Unix seconds (0 before 1970).
    std::function<std::int64_t()> unix;
    // Local wall-clock time, "%Y-%m-%dT%H:%M:%S".
    std::function<std::string()> ora_locale;
    std::chrono::milliseconds pausa_occupato{200};
    // A connection is reused only while fewer whole seconds than this have passed.
    std::chrono::seconds riuso{25};
};

struct Incerta {
    std::string id;
    util::Digest impronta;
    std::int64_t tempo = 0;
};

// The listener of status changes.
using Ascoltatore = std::function<void(const StatoCollegamento&)>;

class ClienteHttps final : public Cliente {
  public:
    // Opens no connection. A stored root that does not decode or load is kept as the text every
    // request then fails with ("postazione/certificato").
    ClienteHttps(std::filesystem::path dir, config::ConfigPostazione config,
                 Ascoltatore ascoltatore, Opzioni opzioni = {});

    std::expected<chiamata::Risposta, util::Errore> chiama(chiamata::Chiamata c) override;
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
    };
    // One signed POST to `percorso` with `corpo` (at most five attempts).
    Esito richiesta(std::string_view percorso, std::string corpo);

    // Copies for tests.
    config::ConfigPostazione configurazione() const;
    std::vector<Incerta> incerte() const;

  private:
    std::expected<std::uint64_t, std::string> prossimo_seq();
    void scarta_scadute(std::int64_t adesso);

    const std::filesystem::path dir_;
    std::expected<verifica::Configurazione, std::string> tls_;
    Ascoltatore ascoltatore_;
    Opzioni opzioni_;

    mutable std::mutex cfg_mutex_;
    config::ConfigPostazione cfg_;
    std::uint64_t ultimo_seq_ = 0;
    bool scollegato_ = false;

    std::mutex canale_mutex_;
    std::unique_ptr<Aperta> canale_;

    mutable std::mutex stato_mutex_;
    StatoCollegamento stato_;

    mutable std::mutex incerte_mutex_;
    std::deque<Incerta> incerte_;
};

}  // namespace postazioni::cliente
