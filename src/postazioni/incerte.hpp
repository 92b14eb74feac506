#pragma once
// postazione-incerte.json: the writes a secondary sent, or is about to send, without knowing yet
// whether the main ran them, beside postazione.json. Each entry keeps the request id under the
// SHA-256 of the call's JSON text and the Unix second it was first sent: the same call sent
// again, even after a crash or a restart, reuses the id and the main answers it from its replay
// record instead of running it twice. An entry is saved before its request leaves.
//
// Format: a JSON array of {"id": 32 lower-case hex, "impronta": 64 lower-case hex, "tempo":
// integer}, oldest first. A file that does not read counts as empty: the entries it held can
// only make a repeated call run twice, never lose one.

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

struct Incerta {
    std::string id;
    util::Digest impronta{};
    std::int64_t tempo = 0;

    bool operator==(const Incerta&) const = default;
};

// `dir`/postazione-incerte.json
std::filesystem::path percorso(const std::filesystem::path& dir);

std::string scrivi(const std::vector<Incerta>& lista);
// The entries of a file's text; entries of the wrong shape are skipped, at most the MASSIME
// newest are kept.
std::vector<Incerta> analizza(std::string_view text);

// The entries in `dir` (none when the file is missing or does not read).
std::vector<Incerta> leggi(const std::filesystem::path& dir);
// Replaces the file atomically (mode 0600, synced); an empty list removes it.
std::expected<void, std::string> salva(const std::filesystem::path& dir,
                                       const std::vector<Incerta>& lista);

// Whether an entry first sent at `tempo` still stands at `adesso` (never one from the future).
inline bool corrente(std::int64_t tempo, std::int64_t adesso) {
    const std::int64_t eta = adesso - tempo;
    return eta >= 0 && eta < DURATA;
}

}  // namespace postazioni::incerte
