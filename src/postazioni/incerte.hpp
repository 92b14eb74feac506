#pragma once
// postazione-incerte.json: the writes a secondary sent, or is about to send, without knowing yet
// whether the main ran them, beside postazione.json. Each entry keeps the request id under the
// SHA-256 of the call's JSON text and the Unix second it was first sent: the same call sent
// again, even after a crash or a restart, reuses the id and the main answers it from its replay
// record instead of running it twice. An entry is saved before its request leaves.
//
// An answered entry stays on disk for GRAZIA seconds with the second of its answer: a crash
// between the main's answer and the page showing it leaves the user without an answer, and the
// call they enter again after the restart must still reuse the id. In the run that got the
// answer the entry is never reused.
//
// Format: a JSON array of {"id": 32 lower-case hex, "impronta": 64 lower-case hex, "tempo":
// integer, "risposta": integer, 0 while unanswered}, oldest first. A file that does not read counts
// as empty: the entries it held can only make a repeated call run twice, never lose one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/crypto.hpp"

namespace postazioni::incerte {

inline constexpr std::string_view NOME_FILE = "postazione-incerte.json";
inline constexpr std::size_t MASSIME = 64;
inline constexpr std::int64_t DURATA = 82800;  // seconds, below the main's 86400 of replay
inline constexpr std::int64_t GRAZIA = 900;    // seconds an answered entry stays on disk

struct Incerta {
    std::string id;
    util::Digest impronta{};
    std::int64_t tempo = 0;
    std::int64_t risposta = 0;  // Unix second of the main's answer, 0 while none came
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

// Whether an entry still stands at `adesso`: first sent under DURATA ago, answered (if it was)
// under GRAZIA ago, never in the future.
inline bool corrente(const Incerta& e, std::int64_t adesso) {
    const std::int64_t eta = adesso - e.tempo;
    const std::int64_t dopo = adesso - e.risposta;
    return eta >= 0 && eta < DURATA && (e.risposta == 0 || (dopo >= 0 && dopo < GRAZIA));
}

}  // namespace postazioni::incerte
