#pragma once
// postazione-incerte.json: the writes a secondary sent, or is about to send, without knowing yet
// whether the main ran them, beside postazione.json. Each entry keeps the request id under the
// SHA-256 of the call's JSON text: the same call sent again, even after a crash or a restart,
// reuses the id and the main answers it from its replay record instead of running it twice. An
// entry is saved before its request leaves.
//
// An answered entry stays on disk until the page says it holds the answer (the shell's page bridge
// hands the request id back, `postazione_ricevuta`), or for DURATA after the answer: the process
// may end (a crash, a power cut) between the main's answer and the page. In the run that got the
// answer it is never used again: the identical call is a new one. After a restart the identical
// call is refused once with "postazione/forse-eseguita", saying when it ran, and every answered
// entry of that call is dropped: the user checks, and the call entered again runs as a new one.
// It is never answered from the main's record without running (an earlier form did, so an archive
// entered again after a restore of the member and a restart answered ok and changed nothing). An
// answer that carries the call's error, or a refusal, is no answered write: the main ran nothing
// under that id, and the entry goes.
//
// Ages are kept on the boot clock (`Avvio`: seconds since this computer started, sleep included,
// which nobody sets), so a wall clock turned back or forward neither drops an entry early nor
// keeps it for good. An entry saved during this boot keeps its exact age across restarts of the
// program. One from an earlier boot (or a file without boot times) is aged once, when it is read,
// by the wall clock, which may have been wrong when the entry was made or be wrong now:
// - an age below this boot's own seconds (negative included) is impossible for an entry of an
//   earlier boot: the age says nothing, and the entry counts as DURATA old (refused once as
//   possibly run, never sent again as new);
// - any other age counts SCARTO_OROLOGIO more, the largest error of a wall clock that is still
//   plausibly set (a hardware clock kept in local time is off by its zone's offset, at most 14 h),
//   so its main's record (86,400 s on the main's running time) outlives it for such an error.
//   A clock wrong by more than SCARTO_OROLOGIO that still gives an age above the boot's seconds
//   is not told apart.
// The answer of an entry errs the other way: kept too long it refuses one call more, dropped too
// early it lets the call run twice. Its age from an earlier boot is what the wall clock can vouch
// for, the wall clock's age less SCARTO_OROLOGIO, and never less than this boot's seconds (it
// came before this boot began); a wall clock that gives an impossible age vouches for nothing.
//
// Pairing again (after a revoke, a new root, a restore of the main, or with another main) keeps
// the file: each entry names the pairing it was sent under (`legame`, a digest of its token), the
// main's replay epoch of that pairing (`epoca`, crm/stations.hpp) and the machine identity it was
// paired under (`macchina`). The same call sent again under another pairing reuses the request id
// only when both epochs are known and equal and both identities are known and equal: the main then
// finds its record through the computer's identity. Otherwise (the main's record was emptied by a
// restore, it is another main, or the operating system was installed again or copied with the data
// kept, so the main knows this computer by another identity), and whenever the entry is DURATA old
// or more (the main's record may be gone), the call is not sent: it is refused once with
// "postazione/forse-eseguita" and the entry is dropped, so the user checks and a call entered again
// runs as a new one. An unanswered entry stays until then, or until MASSIME newer ones push it out.
//
// Format: a JSON array of {"id": 32 lower-case hex, "impronta": 64 lower-case hex, "tempo":
// integer, "risposta": integer, 0 while unanswered, "avvio": text, "nato": integer, "risposto":
// integer, "epoca": text, "legame": text, "macchina": text}, oldest first: "tempo" and "risposta"
// in Unix seconds, "nato" and "risposto" the same moments on the boot clock of the start "avvio".
// An entry without "legame" (written before pairings were named) is taken, when the client reads
// the file, for one of the pairing it was read under; one without "macchina" has an unknown
// identity. A file that does not read counts as empty: the entries
// it held can only make a repeated call run twice, never lose one.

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
// Seconds added to the wall-clock age of an entry of an earlier boot: a time zone's largest offset.
inline constexpr std::int64_t SCARTO_OROLOGIO = 50400;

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
    std::string epoca;          // the main's replay epoch of the pairing it was sent under
    std::string legame;         // that pairing (`legame_di` its token)
    std::string macchina;       // the machine identity of that pairing ("" when unknown)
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
// seconds): its age and the age of its answer are kept when it was saved during this boot, else
// taken from the wall clock as said above; either way between 0 and DURATA.
void adotta(Incerta& e, std::int64_t adesso, const Avvio& ora);

// Whether an entry is kept at `ora` on the boot clock: an unanswered one always (until it is
// refused or pushed out), an answered one while its answer is under DURATA old.
inline bool da_tenere(const Incerta& e, std::int64_t ora) {
    return e.risposta == 0 || ora - e.risposto < DURATA;
}

// The name of a pairing in the entries: a digest of its device token (never the token itself).
std::string legame_di(std::string_view token);

// The pairing a call is sent under: its name, the main's epoch it was given and the machine
// identity it was made under.
struct Abbinamento {
    std::string_view legame;
    std::string_view epoca;
    std::string_view macchina;
};

// Whether a standing entry may be sent again under its request id by the pairing `a`, at `ora`:
// under DURATA old, and sent under that pairing, or under another one of the same known epoch and
// the same known machine identity.
bool ripetibile(const Incerta& e, std::int64_t ora, const Abbinamento& a);

}  // namespace postazioni::incerte
