#pragma once
// The client of the main workstation, as the rest of the program uses it on a secondary: it
// forwards data calls, checks the link, reports its state and leaves the main. The signed HTTPS
// client behind this interface is `ClienteHttps` (postazioni/https.hpp); the gate and the
// commands only see this.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "postazioni/chiamata.hpp"
#include "postazioni/config.hpp"
#include "postazioni/verifica.hpp"
#include "util/errore.hpp"

namespace postazioni::cliente {

// How the link to the main stands, as the client last learned it.
struct StatoCollegamento {
    std::optional<bool> raggiungibile;               // none before the first exchange
    std::optional<std::int64_t> ultimo_contatto;     // Unix seconds of the last success
    std::optional<std::string> errore;               // CmdError code of the last failure
    std::optional<std::string> versione_principale;  // the main's version as last learned
    // While the main refuses this address ("postazione/bloccata"): when its block ends, Unix
    // seconds of this computer's clock.
    std::optional<std::int64_t> bloccata_fino;
    // While the main's certificate is refused for its dates ("postazione/orologio"): the Unix
    // second this computer's clock read then, and the dates the certificate is valid between.
    std::optional<std::int64_t> orologio;
    std::optional<verifica::Validita> validita;

    bool operator==(const StatoCollegamento&) const = default;
};

class Cliente {
  public:
    virtual ~Cliente() = default;

    // Sends the call unchanged to the main and answers its result or its CmdError, or the
    // client's own "postazione/..." CmdError. Callable from any thread with no lock of the
    // caller held; it may wait on the network. A write the main ran leaves in `ricevuta` (when
    // given) the receipt that the page hands back once it holds the answer (`ricevuta` below);
    // "" for anything else.
    virtual std::expected<chiamata::Risposta, util::Errore> chiama(
        chiamata::Chiamata c, std::string* ricevuta = nullptr) = 0;
    // The page holds the answer of the write with this receipt: nothing more is kept of it, so
    // the same call entered again later, also after a restart, runs as a new one.
    virtual void ricevuta(std::string_view id) = 0;
    // A copy of the stored main.
    virtual config::Principale principale() const = 0;
    // A copy of the link's state.
    virtual StatoCollegamento stato() const = 0;
    // One exchange with the main that checks the link (and may refresh the main's name).
    virtual std::expected<void, util::Errore> ping() = 0;
    // Deletes postazione.json and marks the client disconnected: it emits and saves nothing
    // more. The delete's error text otherwise (the client stays connected).
    virtual std::expected<void, std::string> scollega() = 0;
};

}  // namespace postazioni::cliente
