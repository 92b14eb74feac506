#pragma once
// A call of the page sent and answered in parts: the page's message text, {"cmd": name, "args":
// {...}} as the test bridge reads it, comes a part at a time, each part a message of its own, and
// the answer's text (the envelope {"ok": ...} or {"error": ...} the page would have received) goes
// back a part at a time. The call itself runs once, as it would have whole, so nothing downstream
// changes (the same command, the same arguments, the same data call forwarded by a secondary to
// its main); only no message between the page and the core is longer than a part or two, where
// one of a hundred megabytes held the page's thread for seconds in the web view (writing it out
// and reading it in each take the page's thread for the whole text).
//
//   chiamata_parte {id, testo, fine} -> {"id": id} while parts come ("" as `id` opens a call);
//       with `fine` the call runs (a text that is no call is refused as a page's message is) and
//       answers {"id": the id to read the rest with, or null, "testo": the first part of the
//       answer's text, "fine": whether it is all of it}. A call whose first part is its last
//       ("" with `fine`, every short call) is never held.
//   risposta_parte {id} -> {"testo": the next part, "fine": whether it is the last}; the call goes
//       with its last part.
//
// Parts of an answer end between whole UTF-8 characters, at most PARTE bytes each. Held are the
// calls whose text is being sent and the answers being read, not the calls that run: at most
// QUANTE (a further one drops the one used least recently), each at most VITA after its last part
// was sent or read, so a page that went away midway leaves nothing behind for long. A call not held
// (never opened, dropped, or read to its end) is "app/parti-sconosciute".

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/table.hpp"

namespace commands {

class Parti {
  public:
    static constexpr std::size_t PARTE = std::size_t{4} << 20;
    static constexpr std::size_t QUANTE = 8;
    static constexpr std::chrono::steady_clock::duration VITA = std::chrono::minutes(2);
    // The bound of a call's text (tests lower it).
    std::size_t limite = LIMITE_ARGOMENTI;
    // The clock of VITA (tests move it).
    std::function<std::chrono::steady_clock::time_point()> orologio = [] {
        return std::chrono::steady_clock::now();
    };

    // Appends `testo` to the text of the call `id` ("" opens a new one, named by a random id);
    // the call's id. A text that would pass `limite` bytes is refused (argomenti_oltre_il_limite)
    // and the call goes.
    std::expected<std::string, CmdError> aggiungi(const std::string& id, std::string_view testo);
    // The whole text sent for the call `id`; the call is no longer held.
    std::expected<std::string, CmdError> prendi(const std::string& id);

    struct Parte {
        std::string testo;
        bool fine = true;
    };
    struct Prima {
        std::string id;  // the call's, to read the rest with; empty when the part is all of it
        Parte parte;
    };
    // The answer of the call `id` ("" for a call never held): its first part, the rest kept for
    // `seguito` under `id` (or a new random id).
    std::expected<Prima, CmdError> risposta(std::string id, std::string testo);
    // The next part of the answer of the call `id`.
    std::expected<Parte, CmdError> seguito(const std::string& id);

    // How many calls are held (tests).
    std::size_t tenute();

  private:
    struct Chiamata {
        std::string id;
        std::string testo;
        std::size_t letti = 0;  // bytes of the answer already read
        std::chrono::steady_clock::time_point toccata;
    };
    // Drops the calls past VITA.
    void via_scadute();
    // Holds a new call `id` (the least recently used goes past QUANTE).
    Chiamata& tieni(std::string id);
    // The call `id`, moved to the front and touched; end() when not held. Calls past VITA go first.
    std::list<Chiamata>::iterator trova(const std::string& id);
    // The next part of `c`'s answer.
    Parte taglia(Chiamata& c);

    std::mutex mutex_;
    std::list<Chiamata> chiamate_;  // most recently used first
};

// "app/parti-sconosciute": a call in parts not held.
CmdError parti_sconosciute(std::string_view id);

// Registers chiamata_parte and risposta_parte.
void aggiungi_parti(Table& t);

}  // namespace commands
