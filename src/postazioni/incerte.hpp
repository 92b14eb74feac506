#pragma once
// postazione-incerte.json: the writes a secondary sent, or is about to send, without knowing yet
// whether the main ran them, beside postazione.json. Each entry keeps the request id under the
// SHA-256 of the call's JSON text: the same call sent again, even after a crash or a restart,
// reuses the id and the main answers it from its replay record instead of running it twice. An
// entry is saved before its request leaves.
//
// An answered entry stays on disk for GRAZIA seconds after its answer: a crash between the
// main's answer and the page showing it leaves the user without an answer, and the call they
// enter again after the restart must still reuse the id. In the run that got the answer the
// entry is never reused.
//
// Ages are kept on the boot clock (`Avvio`: seconds since this computer started, sleep included,
// which nobody sets), so a wall clock turned back or forward neither drops an entry early nor
// keeps it for good. An entry saved during this boot keeps its exact age across restarts of the
// program; one from an earlier boot (or a file without boot times) is aged once, when it is read,
// by the wall clock, never below 0: an entry the wall clock puts in the future counts as new and
// lives DURATA from then.
//
// Format: a JSON array of {"id": 32 lower-case hex, "impronta": 64 lower-case hex, "tempo":
// integer, "risposta": integer, 0 while unanswered, "avvio": text, "nato": integer, "risposto":
// integer}, oldest first: "tempo" and "risposta" in Unix seconds, "nato" and "risposto" the same
// moments on the boot clock of the start "avvio". A file that does not read counts as empty: the
// entries it held can only make a repeated call run twice, never lose one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/avvio.hpp"
#include "util/crypto.hpp"

namespace postazioni::incerte {

inline constexpr std::string_view NOME_FILE = "postazione-incerte.json";
inline constexpr std::size_t MASSIME = 64;
inline constexpr std::int64_t DURATA = 82800;  // seconds, below the main's 86400 of replay
inline constexpr std::int64_t GRAZIA = 900;    // seconds an answered entry stays on disk

// The boot clock (util/avvio.hpp).
using Avvio = util::Avvio;
using util::avvio_di_sistema;

struct Incerta {
    std::string id;
    util::Digest impronta{};
    std::int64_t tempo = 0;     // Unix second it was first remembered
    std::int64_t risposta = 0;  // Unix second of the main's answer, 0 while none came
    std::string avvio;          // the boot the two below count in
    std::int64_t nato = 0;      // boot-clock second it was first remembered
    std::int64_t risposto = 0;  // boot-clock second of the answer (when there was one)
    bool ereditata = false;     // read at start-up, from an earlier run (not saved)

    bool operator==(const Incerta&) const = default;
};

// `dir`/postazione-incerte.json
std::filesystem::path percorso(const std::filesystem::path& dir);

std::string scrivi(const std::vector<Incerta>& lista);
// The entries of a file's text; entries of the wrong shape are skipped, at most the 2 * MASSIME
// newest are kept (MASSIME unanswered and MASSIME answered ones).
std::vector<Incerta> analizza(std::string_view text);

// The entries in `dir` (none when the file is missing or does not read).
std::vector<Incerta> leggi(const std::filesystem::path& dir);
// Replaces the file atomically (mode 0600, synced); an empty list removes it.
std::expected<void, std::string> salva(const std::filesystem::path& dir,
                                       const std::vector<Incerta>& lista);

// Puts an entry read from the file on the boot clock `ora` (`adesso`: the wall clock's Unix
// seconds): its age is kept when it was saved during this boot, else taken from the wall clock;
// either way between 0 and DURATA.
void adotta(Incerta& e, std::int64_t adesso, const Avvio& ora);

// Whether an entry on the boot clock still stands at its second `ora`: first remembered under
// DURATA ago, answered (if it was) under GRAZIA ago.
inline bool corrente(const Incerta& e, std::int64_t ora) {
    return ora - e.nato < DURATA && (e.risposta == 0 || ora - e.risposto < GRAZIA);
}

}  // namespace postazioni::incerte
